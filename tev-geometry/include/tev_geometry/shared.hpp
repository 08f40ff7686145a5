#pragma once

// One copy-on-write handle for every large buffer of the geometry model:
// mesh points and primitives, structured-grid lists, flag bytes and
// property columns.
//
// A handle points at an intrusive block with a strong count (holders) and a
// weak count (observers, plus one that all holders share). It also keeps a
// `known_unique` flag: set, the handle is known to be the only holder and
// changes its value in place without touching the counts.
//
// Copying a handle shares the block and clears `known_unique` on both the
// copy and the source. The flag is a `mutable` member of the handle, so
// copying from a const handle clears it too: a handle belongs to one thread
// at a time, and copying it counts as a write to it.
//
// Before a change (`make_mut`) a handle without the flag tests whether it
// is in fact the only holder: it swaps a weak count of exactly 1 for a
// locked marker (acquire), reads the strong count, and puts the weak count
// back (release). Alone, it sets the flag and changes in place; otherwise it
// copies the value into a new block of its own. A relaxed `use_count` is
// for reports only and never decides uniqueness.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tev_geometry/growth.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

template <typename T>
struct CopyValue {
    T operator()(const T& v) const { return T(v); }
};

// Vectors copy into a list whose capacity is the old length.
template <typename T>
struct CopyValue<std::vector<T>> {
    std::vector<T> operator()(const std::vector<T>& v) const {
        std::vector<T> out;
        out.reserve(v.size());
        out.insert(out.end(), v.begin(), v.end());
        return out;
    }
};

namespace detail {
inline constexpr std::size_t kWeakLocked = std::numeric_limits<std::size_t>::max();

template <typename T>
struct SharedBlock {
    std::atomic<std::size_t> strong{1};
    std::atomic<std::size_t> weak{1};
    std::optional<T> value;

    template <typename... A>
    explicit SharedBlock(std::in_place_t, A&&... a) : value(std::in_place, std::forward<A>(a)...) {}

    void drop_weak() {
        if (weak.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete this;
        }
    }
    void drop_strong() {
        if (strong.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            value.reset();
            drop_weak();
        }
    }
};
} // namespace detail

template <typename T, typename Copier>
class WeakShared;

template <typename T, typename Copier = CopyValue<T>>
class Shared {
public:
    using value_type = T;

    Shared() : Shared(T{}) {}
    explicit Shared(T value) : block_(new detail::SharedBlock<T>(std::in_place, std::move(value))) {}

    Shared(const Shared& other) noexcept : block_(other.block_), known_unique_(false) {
        other.known_unique_ = false;
        block_->strong.fetch_add(1, std::memory_order_relaxed);
    }
    Shared(Shared&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)), known_unique_(std::exchange(other.known_unique_, false)) {}
    Shared& operator=(const Shared& other) noexcept {
        if (this != &other) {
            Shared tmp(other);
            swap(tmp);
        }
        return *this;
    }
    Shared& operator=(Shared&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
            known_unique_ = std::exchange(other.known_unique_, false);
        }
        return *this;
    }
    ~Shared() { release(); }

    void swap(Shared& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(known_unique_, other.known_unique_);
    }

    [[nodiscard]] const T& get() const { return *block_->value; }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }

    // The value for changing: in place when this handle is the only
    // holder, else a private copy first.
    T& make_mut() {
        // The known-unique case is the hot one (every push after the
        // first): kept small enough to inline into the caller's loop.
        if (known_unique_) [[likely]] {
            return *block_->value;
        }
        return make_mut_slow();
    }

    // Only holder and no observers, by the acquire test described above.
    [[nodiscard]] bool is_unique() const {
        std::size_t one = 1;
        if (!block_->weak.compare_exchange_strong(one, detail::kWeakLocked, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            return false;
        }
        const bool alone = block_->strong.load(std::memory_order_acquire) == 1;
        block_->weak.store(1, std::memory_order_release);
        return alone;
    }

    [[nodiscard]] bool known_unique() const { return known_unique_; }
    // For reports and tests only (relaxed).
    [[nodiscard]] std::size_t use_count() const { return block_->strong.load(std::memory_order_relaxed); }
    [[nodiscard]] bool same_block(const Shared& other) const { return block_ == other.block_; }

    // Takes the value out: moved when this handle was the only holder,
    // copied otherwise. The handle holds a fresh default value afterwards.
    T take() {
        T out = is_unique() ? std::move(*block_->value) : Copier{}(*block_->value);
        *this = Shared(T{});
        return out;
    }

    [[nodiscard]] WeakShared<T, Copier> downgrade() const;

private:
    friend class WeakShared<T, Copier>;
    explicit Shared(detail::SharedBlock<T>* block) : block_(block) {}
    [[gnu::noinline]] T& make_mut_slow() {
        if (!is_unique()) {
            auto* fresh = new detail::SharedBlock<T>(std::in_place, Copier{}(*block_->value));
            block_->drop_strong();
            block_ = fresh;
        }
        known_unique_ = true;
        return *block_->value;
    }
    void release() {
        if (block_ != nullptr) {
            block_->drop_strong();
            block_ = nullptr;
        }
    }

    detail::SharedBlock<T>* block_ = nullptr;
    mutable bool known_unique_ = true;
};

// An observer that does not hold the value; while it lives, holders count
// as shared and copy before a change.
template <typename T, typename Copier>
class WeakShared {
public:
    WeakShared(const WeakShared&) = delete;
    WeakShared& operator=(const WeakShared&) = delete;
    WeakShared(WeakShared&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    ~WeakShared() {
        if (block_ != nullptr) block_->drop_weak();
    }
    // A holder again, unless every holder is gone.
    [[nodiscard]] std::optional<Shared<T, Copier>> upgrade() const {
        std::size_t n = block_->strong.load(std::memory_order_relaxed);
        while (n != 0) {
            if (block_->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                Shared<T, Copier> s(block_);
                s.known_unique_ = false;
                return s;
            }
        }
        return std::nullopt;
    }

private:
    friend class Shared<T, Copier>;
    explicit WeakShared(detail::SharedBlock<T>* b) : block_(b) {}
    detail::SharedBlock<T>* block_;
};

template <typename T, typename Copier>
WeakShared<T, Copier> Shared<T, Copier>::downgrade() const {
    known_unique_ = false;
    std::size_t cur = block_->weak.load(std::memory_order_relaxed);
    for (;;) {
        if (cur == detail::kWeakLocked) {
            cur = block_->weak.load(std::memory_order_relaxed);
            continue;
        }
        if (block_->weak.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return WeakShared<T, Copier>(block_);
        }
    }
}

// A shared list with the pushes the readers use.
template <typename T>
class SharedList : public Shared<std::vector<T>> {
public:
    using Base = Shared<std::vector<T>>;
    using Base::Base;
    SharedList() : Base(std::vector<T>{}) {}
    explicit SharedList(std::vector<T> v) : Base(std::move(v)) {}

    [[nodiscard]] std::size_t size() const { return this->get().size(); }
    [[nodiscard]] bool empty() const { return this->get().empty(); }
    const T& operator[](std::size_t i) const { return this->get()[i]; }
    [[nodiscard]] std::span<const T> span() const { return this->get(); }
    auto begin() const { return this->get().begin(); }
    auto end() const { return this->get().end(); }

    // Appends and answers the new item's index.
    [[gnu::always_inline]] inline std::uint64_t push(const T& item) {
        auto& v = this->make_mut();
        if (v.size() == v.capacity()) [[unlikely]] {
            reserve_for_growth(v, v.size() + 1);
        }
        v.push_back(item);
        return v.size() - 1;
    }
    // Appends every item of `items` and answers the index of the first.
    // Growth is geometric, so a reader calling this once per batch stays
    // linear; `bound`, when known, is the most items the list can reach
    // (see reserve_toward).
    std::uint64_t extend(std::span<const T> items, std::size_t bound = 0) {
        auto& v = this->make_mut();
        const std::size_t first = v.size();
        reserve_toward(v, first + items.size(), bound);
        v.insert(v.end(), items.begin(), items.end());
        return first;
    }
    // Room for exactly `additional` more items.
    void reserve_more(std::size_t additional) {
        auto& v = this->make_mut();
        reserve_exactly(v, v.size() + additional);
    }
    std::vector<T>& mut() { return this->make_mut(); }
};

using SharedBytes = SharedList<std::uint8_t>;

} // namespace tev_geometry
