#pragma once

// Property columns: one optional value per vertex, point, primitive or cell.
//
// `PropertyContainer<V>` is the interface every column offers; two storage
// layouts sit behind it. Fixed-width numbers (and timestamps) use masked
// storage (`BufferedPropertyValues`): a dense value list plus one
// missing-bit per row, so a missing row costs one bit. Texts are packed end
// to end in one byte buffer beside an end per row, so a row costs its
// bytes and four more (twelve once rows are swapped or moved), not a
// string object and its own allocation. Booleans and lists use a plain
// list of optional elements.
//
// Hot loops should not pay a virtual call per row: `masked()` hands out the
// concrete masked storage of a column when it has one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tev_geometry/growth.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"

namespace tev_geometry {

using Timestamp = tev_helper::UtcDateTime;

struct MissingRun;

// Bit i is bit (i mod 64) of word (i div 64), least significant first; a
// set bit marks a missing row.
class MissingBits {
public:
    [[nodiscard]] std::size_t size() const { return n_; }
    [[nodiscard]] bool get(std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1U; }
    void set(std::size_t i, bool missing) {
        const std::uint64_t m = std::uint64_t{1} << (i & 63);
        if (missing) {
            words_[i >> 6] |= m;
        } else {
            words_[i >> 6] &= ~m;
        }
    }
    void push(bool missing) {
        if ((n_ & 63) == 0) {
            if (words_.size() == words_.capacity()) [[unlikely]] {
                reserve_for_growth(words_, words_.size() + 1);
            }
            words_.push_back(0);
        }
        if (missing) words_[n_ >> 6] |= std::uint64_t{1} << (n_ & 63);
        ++n_;
    }
    // Appends n bits, bit i being `missing(i)`: a whole word at a time once
    // the last word is full, rather than a test and a push per bit.
    template <typename Missing>
    void push_each(std::size_t n, Missing&& missing) {
        std::size_t i = 0;
        for (; i < n && (n_ & 63) != 0; ++i) push(missing(i));
        if (n - i >= 64) reserve_for_growth(words_, words_.size() + (n - i) / 64);
        for (; i + 64 <= n; i += 64) {
            std::uint64_t word = 0;
            for (std::size_t b = 0; b < 64; ++b) word |= std::uint64_t{missing(i + b) ? 1U : 0U} << b;
            words_.push_back(word);
            n_ += 64;
        }
        for (; i < n; ++i) push(missing(i));
    }
    void truncate(std::size_t n);
    // Appends the first n marks of `run` (n present rows when it has no
    // words), a word at a time where nothing is missing.
    void push_run(const MissingRun& run, std::size_t n);
    void clear() {
        words_.clear();
        n_ = 0;
    }
    void reserve(std::size_t more) { reserve_exactly(words_, (n_ + more + 63) / 64); }

    void shrink_to_fit() { words_.shrink_to_fit(); }
    void append(const MissingBits& other);
    [[nodiscard]] const std::vector<std::uint64_t>& words() const { return words_; }
    friend bool operator==(const MissingBits&, const MissingBits&) = default;

private:
    std::vector<std::uint64_t> words_;
    std::size_t n_ = 0;
};

// The missing entries of a run of values: bit i of the run is bit
// (first + i) of `words`, least significant first within each 64-bit word
// (the layout of `MissingBits`), a set bit marking a missing entry. Without
// words no entry of the run is missing.
struct MissingRun {
    const std::uint64_t* words = nullptr;
    std::size_t first = 0;

    static MissingRun of(const MissingBits& bits, std::size_t first = 0) {
        return MissingRun{bits.words().empty() ? nullptr : bits.words().data(), first};
    }
    [[nodiscard]] bool any() const { return words != nullptr; }
    [[nodiscard]] bool get(std::size_t i) const {
        const std::size_t b = first + i;
        return words != nullptr && ((words[b >> 6] >> (b & 63)) & 1U) != 0;
    }
    [[nodiscard]] MissingRun after(std::size_t n) const { return MissingRun{words, words ? first + n : 0}; }
};

// Masked storage: `missing` and `values` always have the same length; a
// missing row's value slot holds 0.
template <typename T>
struct BufferedPropertyValues {
    MissingBits missing;
    std::vector<T> values;

    [[nodiscard]] std::size_t size() const { return values.size(); }
    void push(std::optional<T> v) {
        if (values.size() == values.capacity()) [[unlikely]] {
            reserve_for_growth(values, values.size() + 1);
        }
        values.push_back(v ? *v : T{});
        missing.push(!v.has_value());
    }
    // Appends a block of values with their marks (a missing row's slot
    // must hold 0); `bound` as for reserve_toward. No row is built or
    // pushed one by one.
    void append(std::span<const T> block, const MissingRun& marks, std::size_t bound) {
        reserve_toward(values, values.size() + block.size(), bound);
        values.insert(values.end(), block.begin(), block.end());
        missing.push_run(marks, block.size());
    }
    [[nodiscard]] std::optional<T> get(std::size_t i) const {
        tev_helper::invariant(i < missing.size() && i < values.size(), "row index inside the column");
        if (missing.get(i)) return std::nullopt;
        return values[i];
    }
};

// The byte buffer of a text column: appends copy only the text's own bytes
// (no zeroing first, no out-of-line insert for the few bytes of a typical
// field), and a large buffer grows by moving its pages (mremap) instead of
// copying them into fresh ones.
class TextBytes {
public:
    TextBytes() = default;
    TextBytes(const TextBytes& other) {
        reserve(other.size_);
        if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_);
        size_ = other.size_;
    }
    TextBytes(TextBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), tag_(std::exchange(other.tag_, 0)),
          mapped_(std::exchange(other.mapped_, false)) {}
    TextBytes& operator=(const TextBytes& other) {
        if (this != &other) *this = TextBytes(other);
        return *this;
    }
    TextBytes& operator=(TextBytes&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(tag_, other.tag_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }
    ~TextBytes() { release(); }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] const char* data() const { return data_; }
    // Room for at least n bytes in all (exactly n when it must grow).
    void reserve(std::size_t n);
    // Appends n bytes, for which there must be room.
    [[gnu::always_inline]] void append_unchecked(const char* from, std::size_t n) {
        char* to = data_ + size_;
        // Short texts by two overlapping loads and stores of a fixed width,
        // which read and write nothing outside the n bytes.
        const auto overlapping = [&]<typename W>(W a, W b) __attribute__((always_inline)) {
            std::memcpy(&a, from, sizeof(W));
            std::memcpy(&b, from + n - sizeof(W), sizeof(W));
            std::memcpy(to, &a, sizeof(W));
            std::memcpy(to + n - sizeof(W), &b, sizeof(W));
        };
        if (n >= 8 && n <= 16) {
            overlapping(std::uint64_t{0}, std::uint64_t{0});
        } else if (n >= 4 && n < 8) {
            overlapping(std::uint32_t{0}, std::uint32_t{0});
        } else if (n > 0 && n < 4) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        } else if (n > 16) {
            std::memcpy(to, from, n);
        }
        size_ += n;
    }
    // Keeps the first n bytes (n no more than the size).
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }
    void shrink_to_fit();

private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // The memory account the mapped pages are charged to (0: none). The
    // allocator never sees them, so the buffer credits them itself when it
    // gives them back, wherever that is.
    std::uint64_t tag_ = 0;
    bool mapped_ = false;  // pages of its own (mmap), else from malloc
};

// The growth of growth.hpp for a text buffer.
inline void reserve_exactly(TextBytes& b, std::size_t wanted) {
    if (b.capacity() >= wanted) return;
    b.reserve(wanted);
    advise_huge_pages(b.data() + b.size(), b.capacity() - b.size());
}
inline void reserve_for_growth(TextBytes& b, std::size_t wanted) {
    if (b.capacity() >= wanted) return;
    reserve_exactly(b, std::max(wanted, 2 * b.capacity()));
}

// Packed text storage: the texts end to end in `bytes`, in one of two
// layouts. Ordered (the layout of rows that are only pushed, as a reader
// fills a column): row i is the bytes from the end of row i - 1 (0 for the
// first) to its own end, and a row costs its bytes and a 32-bit end
// (`ends` keeps each end modulo 4 GiB; `wraps` lists, ascending, the rows
// whose end passed another multiple of 4 GiB, none below 4 GiB of text).
// Scattered (`scattered`): row i is `sizes[i]` bytes from `starts[i]`; a
// swap, or a text set into a row that does not have its length, scatters
// the column once. Then a swap exchanges only the two rows' starts and a
// longer text set into a row goes to the end of the buffer: `dead` counts
// the bytes no row refers to any more, and once they outweigh the live
// ones the buffer is rewritten in row order, ordered again, so repeated
// changes stay linear in what they write. A missing row has its bit set
// and no bytes in either layout.
struct PackedTexts {
    MissingBits missing;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> wraps;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> sizes;
    TextBytes bytes;
    std::uint64_t dead = 0;
    bool scattered = false;

    [[nodiscard]] std::size_t rows() const { return scattered ? starts.size() : ends.size(); }
    // Where row i's text starts in `bytes`, and its length.
    [[nodiscard]] std::uint64_t start_of(std::size_t i) const {
        if (scattered) return starts[i];
        return i == 0 ? 0 : end_of(i - 1);
    }
    [[nodiscard]] std::uint64_t size_of(std::size_t i) const {
        if (scattered) return sizes[i];
        return end_of(i) - start_of(i);
    }
    [[nodiscard]] std::optional<std::string_view> text(std::size_t i) const {
        if (missing.get(i)) return std::nullopt;
        const std::uint64_t start = start_of(i);
        return std::string_view(bytes.data() + start, size_of(i));
    }

    // Appends one row at the end. Inline while no list must grow, so that a
    // reader filling a column of its own pays neither a virtual call nor a
    // text object per row. A text of 4 GiB or more does not fit a row.
    [[gnu::always_inline]] void push(std::optional<std::string_view> text) {
        const std::size_t n = text ? text->size() : 0;
        const std::size_t at = bytes.size();
        if (scattered || ends.size() == ends.capacity() || bytes.capacity() - at < n ||
            n > std::numeric_limits<std::uint32_t>::max() || ((at + n) >> 32) != (at >> 32)) [[unlikely]] {
            push_growing(text);
            return;
        }
        bytes.append_unchecked(text ? text->data() : nullptr, n);
        ends.push_back(static_cast<std::uint32_t>(at + n));
        missing.push(!text.has_value());
    }
    // push, where a list must grow first, the column is scattered or the
    // end passes a multiple of 4 GiB.
    void push_growing(std::optional<std::string_view> text);
    // Appends bytes no row refers to yet.
    void append(std::string_view text) {
        if (bytes.capacity() - bytes.size() < text.size()) [[unlikely]] {
            reserve_for_growth(bytes, bytes.size() + text.size());
        }
        bytes.append_unchecked(text.data(), text.size());
    }
    // Gives every row a start and a length (the scattered layout).
    void scatter();

private:
    [[nodiscard]] std::uint64_t end_of(std::size_t i) const {
        std::uint64_t high = 0;
        if (!wraps.empty()) [[unlikely]] high = wraps_through(i);
        return (high << 32) | ends[i];
    }
    [[nodiscard]] std::uint64_t wraps_through(std::size_t i) const;
};

// What `get` answers: numbers, booleans and date-times by value, texts as a
// view of the column's bytes and lists as a read-only pointer (empty or
// nullptr for a missing row). Views and pointers hold until the column
// next changes.
template <typename V>
struct RowOf {
    using type = std::optional<V>;
};
template <>
struct RowOf<std::string> {
    using type = std::optional<std::string_view>;
};
template <typename E>
struct RowOf<std::vector<E>> {
    using type = const std::vector<E>*;
};
template <typename V>
using Row = typename RowOf<V>::type;

template <typename V>
constexpr bool kIsScalarRow = !std::is_same_v<V, std::string> && !requires { typename V::allocator_type; };

// An owned row cursor.
template <typename V>
class RowIter {
public:
    virtual ~RowIter() = default;
    // False when the rows are exhausted.
    virtual bool next(Row<V>& out) = 0;
    [[nodiscard]] virtual std::size_t remaining() const = 0;
};

// Operations every column has, whatever its element type.
class ColumnBase {
public:
    virtual ~ColumnBase() = default;
    [[nodiscard]] virtual std::size_t len() const = 0;
    [[nodiscard]] bool is_empty() const { return len() == 0; }
    virtual void reserve(std::size_t additional) = 0;
    virtual void shrink_to_fit() = 0;
    virtual void swap(std::size_t i, std::size_t j) = 0;
    virtual void clear() = 0;
    virtual void truncate(std::size_t n) = 0;
    // The concrete storage, type-erased: `append` checks it.
    [[nodiscard]] virtual const std::type_info& storage_type() const = 0;
    virtual void* storage() = 0;
    // Moves every row of `other` to the end of this column; `other` is left
    // empty. A column of another storage type is a broken invariant.
    virtual void append(ColumnBase& other) = 0;
    // Element type name for the diagnostic text of a handle.
    [[nodiscard]] virtual const char* element_name() const = 0;
};

template <typename V>
class PropertyContainer : public ColumnBase {
public:
    using value_type = V;
    [[nodiscard]] virtual std::unique_ptr<RowIter<V>> iter() const = 0;
    [[nodiscard]] virtual Row<V> get(std::size_t i) const = 0;
    virtual void push(std::optional<V> v) = 0;
    // Appends the rows in order: a reader's batch at one call. `bound`
    // (0: none) is the most rows the column can reach, for its growth (see
    // reserve_toward). Columns that can do better than a push per row
    // override it.
    virtual void push_rows(std::span<const std::optional<V>> rows, std::size_t bound) {
        (void)bound;
        for (const auto& r : rows) push(r);
    }
    virtual void set(std::size_t i, std::optional<V> v) = 0;
    [[nodiscard]] virtual std::unique_ptr<PropertyContainer<V>> box_clone() const = 0;
    // The masked storage of the column's own element type, or nullptr.
    [[nodiscard]] virtual const BufferedPropertyValues<V>* masked() const { return nullptr; }
    // Present value of a row, copied (texts and lists too).
    [[nodiscard]] std::optional<V> get_owned(std::size_t i) const;
};

// Millisecond counts of timestamps.
std::int64_t timestamp_to_millis(const Timestamp& t);
Timestamp timestamp_from_millis(std::int64_t ms);

// Constructors of empty columns in the standard layouts: masked for
// Integer, Float64, Float32 and Timestamp (millisecond counts), optional
// lists for the rest.
template <typename V>
std::unique_ptr<PropertyContainer<V>> new_column();
// Timestamps stored as date-times (the streamed download's layout).
std::unique_ptr<PropertyContainer<Timestamp>> new_datetime_timestamp_column();

template <typename V>
std::optional<V> PropertyContainer<V>::get_owned(std::size_t i) const {
    if constexpr (kIsScalarRow<V>) {
        return get(i);
    } else if constexpr (std::is_same_v<V, std::string>) {
        const auto text = get(i);
        if (!text) return std::nullopt;
        return std::string(*text);
    } else {
        const V* p = get(i);
        if (p == nullptr) return std::nullopt;
        return *p;
    }
}

} // namespace tev_geometry
