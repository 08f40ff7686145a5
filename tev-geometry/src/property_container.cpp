/*
 * Implements the storage behind property columns: a mask of missing rows, a packed text buffer,
 * and three column classes behind the PropertyContainer interface. new_column picks the class for
 * a value type; callers then push, read, reorder and append rows without seeing how they are
 * stored. Fixed-size values sit beside a MissingBits mask, texts lie end to end in a TextBytes
 * buffer described by PackedTexts, and the other types are a vector of optionals. Values and mask
 * are changed together, since row i of one belongs to row i of the other. Large text buffers on
 * Linux are mapped pages charged to an allocation account.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ranges>
#include <stdexcept>

#include "tev_geometry/common/property_container_types.hpp"
#include "tev_helper/memory_budget.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tev_geometry {

using tev_helper::invariant;

// Shortens only; a larger n does nothing. The bits past the new length in the last word must be
// cleared, because the code that lengthens the mask relies on them being zero. For n = 70 two
// words remain and the second keeps its low 6 bits. A multiple of 64, including 0, has no partial
// word to clean.
void MissingBits::truncate(std::size_t n) {
    if (n >= n_) return;
    n_ = n;
    words_.resize((n + 63) / 64);
    if ((n & 63) != 0) words_.back() &= (std::uint64_t{1} << (n & 63)) - 1;
}

// When this mask ends on a word boundary, the other's words can be taken over as they are, with
// its unused tail bits already clear. Otherwise the bits would have to be shifted, so they are
// pushed one by one.
void MissingBits::append(const MissingBits& other) {
    if ((n_ & 63) == 0) {
        words_.insert(words_.end(), other.words_.begin(), other.words_.end());
        n_ += other.n_;
        return;
    }
    // No exact reserve: appending batch after batch must not copy the mask
    // each time; push grows it geometrically.
    for (std::size_t i = 0; i < other.n_; ++i) push(other.get(i));
}

void MissingBits::push_run(const MissingRun& run, std::size_t n) {
    if (!run.any()) {
        // Bits past the length are always clear: present rows only
        // lengthen the mask.
        const std::size_t total = n_ + n;
        const std::size_t words = (total + 63) / 64;
        // The resize below then finds its room ready, and growth follows the helper's policy
        // rather than that of resize.
        if (words > words_.capacity()) reserve_for_growth(words_, words);
        words_.resize(words, 0);
        n_ = total;
        return;
    }
    push_each(n, [&run](std::size_t i) { return run.get(i); });
}

// Adds a row in either layout. A missing text is stored as an empty one with its missing bit set,
// so row numbers stay aligned.
void PackedTexts::push_growing(std::optional<std::string_view> text) {
    const std::size_t n = text ? text->size() : 0;
    // Lengths are kept in 32 bits. The limit also means that a single row crosses at most one 4
    // GiB boundary, so one entry in wraps is enough for it.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a text of 4 GiB or more in a column row");
    const std::uint64_t at = bytes.size();
    // Every room first: a refused one leaves the column as it was.
    if (bytes.capacity() - at < n) reserve_for_growth(bytes, at + n);
    if (scattered) {
        reserve_for_growth(starts, starts.size() + 1);
        reserve_for_growth(sizes, sizes.size() + 1);
        starts.push_back(at);
        sizes.push_back(static_cast<std::uint32_t>(n));
    } else {
        reserve_for_growth(ends, ends.size() + 1);
        // ends keeps the low 32 bits of an end, and wraps lists the rows where the high part goes
        // up by one. With at = 4294967290 and n = 10 the end is 4294967300: the high part goes
        // from 0 to 1, the row number is noted in wraps and 4 is stored in ends.
        const bool wrap = ((at + n) >> 32) != (at >> 32);
        if (wrap) reserve_for_growth(wraps, wraps.size() + 1);
        if (wrap) wraps.push_back(ends.size());
        ends.push_back(static_cast<std::uint32_t>(at + n));
    }
    if (n > 0) bytes.append_unchecked(text->data(), n);
    missing.push(!text.has_value());
}

namespace {
// From this size on a text buffer is mapped pages of its own: growing it
// moves the pages it has (mremap) rather than copying them into fresh
// ones, which would fault in every page again.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;
} // namespace

// Grows the buffer to at least n bytes and never shrinks it. Small buffers come from realloc,
// large ones on Linux from a mapping; the first large request moves the bytes from one to the
// other. If room is refused, bad_alloc is thrown and the old buffer, its capacity and its account
// are as before.
void TextBytes::reserve(std::size_t n) {
    if (n <= capacity_) return;
#if defined(__linux__)
    if (n >= kMappedBytes) {
        // Without this test the rounding up to whole pages could overflow to a tiny size.
        if (n > std::numeric_limits<std::size_t>::max() - kPage) throw std::bad_alloc();
        // Rounds up to whole pages: 1048577 becomes 1052672, which is 257 pages. The mask works
        // because kPage is a power of two.
        const std::size_t mapped = (n + kPage - 1) & ~(kPage - 1);
        // The pages are charged to the running read before they are taken,
        // as the allocator charges its blocks: only the growth when the
        // mapping is charged to that read already, else the whole of it,
        // and the old pages leave their account (as a realloc moves a block
        // to the account current where it is grown).
        const std::uint64_t tag = tev_helper::current_allocation_tag();
        const bool same_account = mapped_ && tag == tag_;
        // Growing from 1 MiB to 2 MiB charges 1 MiB if the account is unchanged. Under another
        // account the full 2 MiB are charged there, and the old account gets its 1 MiB back once
        // the growth has succeeded.
        const std::size_t charged = same_account ? mapped - capacity_ : mapped;
        const std::uint64_t charged_to = tev_helper::charge_mapped_pages(charged);
        void* grown = MAP_FAILED;
        if (mapped_) {
            // The mapping may move to another address, so pointers into the buffer do not survive
            // a growth.
            grown = ::mremap(data_, capacity_, mapped, MREMAP_MAYMOVE);
        } else {
            grown = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // The old heap block is freed only once the new pages exist and hold its bytes.
            if (grown != MAP_FAILED) {
                if (size_ > 0) std::memcpy(grown, data_, size_);
                std::free(data_);
            }
        }
        // A failed mremap leaves the old mapping in place, so taking back the charge is all there
        // is to undo.
        if (grown == MAP_FAILED) {
            tev_helper::credit_mapped_pages(charged_to, charged);
            throw std::bad_alloc();
        }
        if (mapped_ && !same_account) tev_helper::credit_mapped_pages(tag_, capacity_);
        data_ = static_cast<char*>(grown);
        capacity_ = mapped;
        // Remembered so that release() and a later growth credit the account that really carries
        // these pages.
        tag_ = charged_to;
        mapped_ = true;
        // The huge-page hint covers the whole mapping: a hint on part of it
        // (the free part the caller would mark) splits it into regions that
        // the next mremap cannot grow as one, and that growth would fail.
        (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
        return;
    }
#endif
    // A mapped buffer cannot get here: its capacity is at least kMappedBytes, so a larger n has
    // taken the branch above. realloc therefore sees a heap block or null. On failure the old
    // block stays valid and owned.
    void* grown = std::realloc(data_, n);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = n;
}

void TextBytes::release() {
#if defined(__linux__)
    // A mapping must go back through munmap with its full capacity, and a heap block through free;
    // mapped_ records which one this is.
    if (mapped_) {
        ::munmap(data_, capacity_);
        tev_helper::credit_mapped_pages(tag_, capacity_);
    } else {
        std::free(data_);
    }
#else
    std::free(data_);
#endif
    // Back to the empty state, so the buffer can be filled again and a second release does
    // nothing, as free accepts null.
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    tag_ = 0;
    mapped_ = false;
}

void TextBytes::shrink_to_fit() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
        release();
        return;
    }
    // A smaller copy of the bytes, in the room that suits its size.
    TextBytes fitted(*this);
    *this = std::move(fitted);
}

// Counts the 4 GiB crossings up to and including row i, which is the high part of that row's end.
// With wraps = {5}, row 4 gives 0 and row 5 gives 1. The binary search needs wraps in ascending
// order, which holds because rows are added at the end.
std::uint64_t PackedTexts::wraps_through(std::size_t i) const {
    return static_cast<std::uint64_t>(std::upper_bound(wraps.begin(), wraps.end(), i) - wraps.begin());
}

// Switches from ends to a start and a size per row, so that rows can point anywhere in the buffer.
// The bytes do not move: ends 3, 3, 8 become starts 0, 3, 3 and sizes 3, 0, 5. A column that is
// already scattered is left alone.
void PackedTexts::scatter() {
    if (scattered) return;
    const std::size_t n = ends.size();
    // The new arrays are built aside, so a failed allocation leaves the ordered layout intact.
    std::vector<std::uint64_t> s;
    std::vector<std::uint32_t> z;
    reserve_for_growth(s, n);
    reserve_for_growth(z, n);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t end = end_of(i);
        s.push_back(previous);
        z.push_back(static_cast<std::uint32_t>(end - previous));
        previous = end;
    }
    starts = std::move(s);
    sizes = std::move(z);
    ends = {};
    wraps = {};
    scattered = true;
}

// Cuts the nanoseconds to whole milliseconds. For days = 1, second 1 and 500999999 ns the result
// is 86400000 + 1000 + 500 = 86401500.
std::int64_t timestamp_to_millis(const Timestamp& t) {
    const std::int64_t days = tev_helper::days_from_civil(t.year, t.month, t.day);
    return days * 86'400'000 + std::int64_t{t.second_of_day} * 1000 + t.nanos / 1'000'000;
}

// Inverse of timestamp_to_millis. Both divisions round down, so that the second of the day and the
// milliseconds stay non-negative for negative counts: -1 ms gives second -1 with 999 ms left,
// hence day -1, second 86399 and 999000000 ns.
Timestamp timestamp_from_millis(std::int64_t ms) {
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        // C++ division rounds toward zero; an inexact negative quotient has to go one lower.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t rem_ms = ms - secs * 1000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    tev_helper::civil_from_days(days, y, m, d);
    // Checked on the 64-bit year, before the cast to 32 bits below could change it.
    invariant(y >= tev_helper::kMinYear && y <= tev_helper::kMaxYear,
              "a millisecond count was created from a date-time, so its date fits the calendar");
    return Timestamp{static_cast<std::int32_t>(y), m, d, static_cast<std::uint32_t>(sod),
                     static_cast<std::uint32_t>(rem_ms * 1'000'000)};
}

namespace {

// The last branch catches each type not named above, so a new value type would be reported as
// timestamp until it gets a branch of its own.
template <typename V>
const char* element_name_of() {
    if constexpr (std::is_same_v<V, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<V, double>) return "float64";
    else if constexpr (std::is_same_v<V, float>) return "float32";
    else if constexpr (std::is_same_v<V, bool>) return "bool";
    else if constexpr (std::is_same_v<V, std::string>) return "string";
    else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) return "list<int64>";
    else if constexpr (std::is_same_v<V, std::vector<double>>) return "list<float64>";
    else if constexpr (std::is_same_v<V, std::vector<float>>) return "list<float32>";
    else if constexpr (std::is_same_v<V, std::vector<bool>>) return "list<bool>";
    else return "timestamp";
}

// V seen through the interface, S stored.
template <typename V, typename S>
struct Conv {
    static S in(const V& v) { return v; }
    static V out(const S& s) { return s; }
};
// Applies when timestamps are stored as millisecond counts: what is read back has lost anything
// finer than a millisecond. A column that stores Timestamp itself uses the general form above and
// keeps the nanoseconds.
template <>
struct Conv<Timestamp, std::int64_t> {
    static std::int64_t in(const Timestamp& v) { return timestamp_to_millis(v); }
    static Timestamp out(std::int64_t s) { return timestamp_from_millis(s); }
};

// Column of fixed-size values with a separate mask of missing rows. values and missing have the
// same length at all times; a missing row still occupies a slot in values, filled with S{}, so an
// index means the same row in both.
template <typename V, typename S>
class MaskedColumn final : public PropertyContainer<V> {
public:
    using Storage = BufferedPropertyValues<S>;
    Storage data;

    std::size_t len() const override { return data.values.size(); }
    // Room for k more rows. Callers reserve per batch, so the values grow
    // geometrically (an exact reserve would copy the column at every batch)
    // and the mask is left to its own geometric growth as rows are pushed.
    void reserve(std::size_t k) override { reserve_for_growth(data.values, data.values.size() + k); }
    void shrink_to_fit() override {
        data.values.shrink_to_fit();
        data.missing.shrink_to_fit();
    }
    void swap(std::size_t i, std::size_t j) override {
        invariant(i < data.missing.size() && j < data.missing.size(), "swap rows inside the column");
        const bool mi = data.missing.get(i);
        data.missing.set(i, data.missing.get(j));
        data.missing.set(j, mi);
        invariant(i < data.values.size() && j < data.values.size(), "swap rows inside the column");
        std::swap(data.values[i], data.values[j]);
    }
    void clear() override {
        data.values.clear();
        data.missing.clear();
    }
    void truncate(std::size_t n) override {
        if (n < data.values.size()) data.values.resize(n);
        data.missing.truncate(n);
    }
    // Identifies the stored form, not the value type. append compares it before casting the
    // untyped pointer from storage(), so two timestamp columns, one in milliseconds and one in
    // full, cannot be appended to each other.
    const std::type_info& storage_type() const override { return typeid(Storage); }
    void* storage() override { return &data; }
    // Takes over the other column's rows and leaves it empty. The other must be a different
    // column, since a vector cannot insert a range of its own elements into itself.
    void append(ColumnBase& other) override {
        invariant(other.storage_type() == typeid(Storage), "We know that type");
        auto& o = *static_cast<Storage*>(other.storage());
        data.missing.append(o.missing);
        data.values.insert(data.values.end(), o.values.begin(), o.values.end());
        o.missing.clear();
        o.values.clear();
    }
    const char* element_name() const override { return element_name_of<V>(); }

    Row<V> get(std::size_t i) const override {
        auto s = data.get(i);
        if (!s) return std::nullopt;
        return Conv<V, S>::out(*s);
    }
    void push(std::optional<V> v) override {
        // Room is made here, through the shared growth helper, so that push_back finds capacity
        // and never applies its own growth.
        if (data.values.size() == data.values.capacity()) [[unlikely]] {
            reserve_for_growth(data.values, data.values.size() + 1);
        }
        if (v) {
            data.values.push_back(Conv<V, S>::in(*v));
        } else {
            data.values.push_back(S{});
        }
        data.missing.push(!v.has_value());
    }
    void push_rows(std::span<const std::optional<V>> rows, std::size_t bound) override {
        // Geometric growth: a batch per call stays linear.
        auto& values = data.values;
        reserve_toward(values, values.size() + rows.size(), bound);
        // One insert of a sized range: the loop has no capacity test per row.
        const auto stored =
            std::views::transform(rows, [](const std::optional<V>& r) { return r ? Conv<V, S>::in(*r) : S{}; });
        values.insert(values.end(), stored.begin(), stored.end());
        // The mask is filled from the same rows in the same order as the values above, which keeps
        // the two aligned.
        data.missing.push_each(rows.size(), [&](std::size_t i) { return !rows[i].has_value(); });
    }
    void set(std::size_t i, std::optional<V> v) override {
        invariant(i < data.values.size(), "set a row inside the column");
        // Setting a row to missing also overwrites its old value with S{}, so no stale value stays
        // behind the mask.
        data.values[i] = v ? Conv<V, S>::in(*v) : S{};
        invariant(i < data.missing.size(), "set a row inside the column");
        data.missing.set(i, !v.has_value());
    }
    std::unique_ptr<PropertyContainer<V>> box_clone() const override {
        auto c = std::make_unique<MaskedColumn>();
        c->data = data;
        return c;
    }
    // Direct access to values and mask for callers that want to skip the per-row calls. It exists
    // only where the stored type is the value type; a timestamp column in milliseconds returns
    // null and has to be read row by row.
    const BufferedPropertyValues<V>* masked() const override {
        if constexpr (std::is_same_v<V, S>) {
            return &data;
        } else {
            return nullptr;
        }
    }

    // Refers to the column's storage without owning it, so the column must outlive the iterator.
    // At the end next returns false and leaves out untouched.
    class Iter final : public RowIter<V> {
    public:
        explicit Iter(const Storage& s) : s_(s) {}
        bool next(Row<V>& out) override {
            if (i_ >= s_.values.size()) return false;
            out = s_.missing.get(i_) ? Row<V>{} : Row<V>{Conv<V, S>::out(s_.values[i_])};
            ++i_;
            return true;
        }
        std::size_t remaining() const override { return s_.values.size() - i_; }

    private:
        const Storage& s_;
        std::size_t i_ = 0;
    };
    std::unique_ptr<RowIter<V>> iter() const override { return std::make_unique<Iter>(data); }
};

// Column for the types that new_column gives no special storage, bool and the lists. Missing rows
// are empty optionals, so there is no mask to keep in step.
template <typename V>
class OptionalColumn final : public PropertyContainer<V> {
public:
    using Storage = std::vector<std::optional<V>>;
    Storage rows;

    std::size_t len() const override { return rows.size(); }
    void reserve(std::size_t k) override { reserve_for_growth(rows, rows.size() + k); }
    void shrink_to_fit() override { rows.shrink_to_fit(); }
    void swap(std::size_t i, std::size_t j) override {
        invariant(i < rows.size() && j < rows.size(), "swap rows inside the column");
        std::swap(rows[i], rows[j]);
    }
    void clear() override { rows.clear(); }
    void truncate(std::size_t n) override {
        if (n < rows.size()) rows.resize(n);
    }
    const std::type_info& storage_type() const override { return typeid(Storage); }
    void* storage() override { return &rows; }
    void append(ColumnBase& other) override {
        invariant(other.storage_type() == typeid(Storage), "We know that type");
        auto& o = *static_cast<Storage*>(other.storage());
        // The rows are moved, so the lists hand over their buffers instead of being copied; clear
        // then removes the emptied rows.
        rows.insert(rows.end(), std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
        o.clear();
    }
    const char* element_name() const override { return element_name_of<V>(); }

    Row<V> get(std::size_t i) const override {
        invariant(i < rows.size(), "row index inside the column");
        if constexpr (kIsScalarRow<V>) {
            return rows[i];
        } else {
            // Lists are returned as a pointer into the column, null for a missing row. It becomes
            // invalid when the rows move or change, for instance on a push that grows the vector.
            return rows[i] ? &*rows[i] : nullptr;
        }
    }
    void push(std::optional<V> v) override {
        // Large columns fill fresh pages: grow as the masked columns do, so
        // a new buffer is marked for huge pages before it is written.
        if (rows.size() == rows.capacity()) [[unlikely]] {
            reserve_for_growth(rows, rows.size() + 1);
        }
        rows.push_back(std::move(v));
    }
    void push_rows(std::span<const std::optional<V>> more, std::size_t bound) override {
        reserve_toward(rows, rows.size() + more.size(), bound);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    void set(std::size_t i, std::optional<V> v) override {
        invariant(i < rows.size(), "set a row inside the column");
        rows[i] = std::move(v);
    }
    std::unique_ptr<PropertyContainer<V>> box_clone() const override {
        auto c = std::make_unique<OptionalColumn>();
        c->rows = rows;
        return c;
    }

    class Iter final : public RowIter<V> {
    public:
        explicit Iter(const Storage& s) : s_(s) {}
        bool next(Row<V>& out) override {
            if (i_ >= s_.size()) return false;
            if constexpr (kIsScalarRow<V>) {
                out = s_[i_];
            } else {
                out = s_[i_] ? &*s_[i_] : nullptr;
            }
            ++i_;
            return true;
        }
        std::size_t remaining() const override { return s_.size() - i_; }

    private:
        const Storage& s_;
        std::size_t i_ = 0;
    };
    std::unique_ptr<RowIter<V>> iter() const override { return std::make_unique<Iter>(rows); }
};


// Text column over one byte buffer, in one of two layouts. A new column is ordered: the texts lie
// in row order and an end per row is enough. A swap, or giving an inner row a text of another
// length, scatters it; each row then has its own start and size, and replaced bytes stay in the
// buffer, counted in dead. Compacting dead bytes away or clearing makes it ordered again.
class TextColumn final : public PropertyContainer<std::string> {
public:
    using Storage = PackedTexts;
    Storage data;

    std::size_t len() const override { return data.rows(); }
    // Room for k more rows, and for their bytes at the mean length of the
    // rows so far (none without rows): a reader that reserves after its
    // first rows fills the buffer once instead of copying it into fresh
    // memory at every doubling. Room beyond what the rows fill is never
    // touched; rows longer than the mean make it grow as usual.
    void reserve(std::size_t k) override {
        if (data.scattered) {
            reserve_for_growth(data.starts, data.starts.size() + k);
            reserve_for_growth(data.sizes, data.sizes.size() + k);
        } else {
            reserve_for_growth(data.ends, data.ends.size() + k);
        }
        const std::size_t rows = data.rows();
        const std::size_t live = data.bytes.size() - data.dead;
        // Also keeps the mean at 1 or more, so the division in the overflow test below is defined.
        if (rows == 0 || live == 0) return;
        // Rounded up: 10 live bytes in 4 rows give a mean of 3, so k = 100 asks for 300 more
        // bytes.
        const std::size_t mean = (live + rows - 1) / rows;
        // If the estimate would overflow, it is dropped; the byte room is only a hint and pushes
        // still grow the buffer themselves.
        if (k > (std::numeric_limits<std::size_t>::max() - data.bytes.size()) / mean) return;
        reserve_for_growth(data.bytes, data.bytes.size() + k * mean);
    }
    void shrink_to_fit() override {
        // Must come first, so that the dead bytes are gone before the buffers are cut to size.
        compact();
        data.ends.shrink_to_fit();
        data.wraps.shrink_to_fit();
        data.starts.shrink_to_fit();
        data.sizes.shrink_to_fit();
        data.bytes.shrink_to_fit();
        data.missing.shrink_to_fit();
    }
    void swap(std::size_t i, std::size_t j) override {
        invariant(i < len() && j < len(), "swap rows inside the column");
        // Returning early also spares an ordered column from being scattered for nothing.
        if (i == j) return;
        data.scatter();
        const bool mi = data.missing.get(i);
        data.missing.set(i, data.missing.get(j));
        data.missing.set(j, mi);
        // Only the starts and sizes trade places; the text bytes stay where they are.
        std::swap(data.starts[i], data.starts[j]);
        std::swap(data.sizes[i], data.sizes[j]);
    }
    void clear() override {
        data.missing.clear();
        data.ends.clear();
        data.wraps.clear();
        data.starts.clear();
        data.sizes.clear();
        data.bytes.clear();
        data.dead = 0;
        // With no rows left the column can go back to the ordered layout.
        data.scattered = false;
    }
    void truncate(std::size_t n) override {
        if (n >= len()) return;
        if (n == 0) {
            clear();
            return;
        }
        data.missing.truncate(n);
        if (!data.scattered) {
            // The rows past n are the tail of the buffer.
            data.bytes.truncate(data.start_of(n));
            // The wraps of the dropped rows must go too: a leftover entry would add 4 GiB to the
            // end of a row pushed later. They are ascending, so popping from the back is enough.
            data.ends.resize(n);
            while (!data.wraps.empty() && data.wraps.back() >= n) data.wraps.pop_back();
            return;
        }
        // In the scattered layout the dropped texts can lie anywhere in the buffer, so they are
        // counted as dead instead of being cut off.
        for (std::size_t i = n; i < data.sizes.size(); ++i) data.dead += data.sizes[i];
        data.starts.resize(n);
        data.sizes.resize(n);
        compact_when_mostly_dead();
    }
    const std::type_info& storage_type() const override { return typeid(Storage); }
    void* storage() override { return &data; }
    // Appends the other column's rows and leaves it empty; this column's own layout is kept. An
    // ordered column takes a scattered one text by text, and in the other cases the bytes are
    // copied in one block and the offsets shifted. With 100 bytes here, ends 4 and 9 of the other
    // become 104 and 109.
    void append(ColumnBase& other) override {
        invariant(other.storage_type() == typeid(Storage), "We know that type");
        auto& o = *static_cast<Storage*>(other.storage());
        const std::size_t n = o.rows();
        if (!data.scattered) {
            if (o.scattered) {
                // Its live texts, in row order: this column stays ordered.
                reserve_for_growth(data.ends, data.ends.size() + n);
                reserve_for_growth(data.bytes, data.bytes.size() + (o.bytes.size() - o.dead));
                for (std::size_t i = 0; i < n; ++i) data.push(o.text(i));
            } else {
                const std::uint64_t shift = data.bytes.size();
                reserve_for_growth(data.bytes, data.bytes.size() + o.bytes.size());
                data.bytes.append_unchecked(o.bytes.data(), o.bytes.size());
                reserve_for_growth(data.ends, data.ends.size() + n);
                // The other's wraps cannot be copied, because the shift moves the points where a 4
                // GiB boundary is crossed. They are found anew by comparing the high parts of
                // successive ends, beginning with the end of this column's own bytes.
                std::uint64_t previous = shift;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint64_t end = o.start_of(i) + o.size_of(i) + shift;
                    if ((end >> 32) != (previous >> 32)) {
                        reserve_for_growth(data.wraps, data.wraps.size() + 1);
                        data.wraps.push_back(data.ends.size());
                    }
                    data.ends.push_back(static_cast<std::uint32_t>(end));
                    previous = end;
                }
                data.missing.append(o.missing);
            }
        } else {
            const std::uint64_t shift = data.bytes.size();
            reserve_for_growth(data.bytes, data.bytes.size() + o.bytes.size());
            data.bytes.append_unchecked(o.bytes.data(), o.bytes.size());
            reserve_for_growth(data.starts, data.starts.size() + n);
            reserve_for_growth(data.sizes, data.sizes.size() + n);
            for (std::size_t i = 0; i < n; ++i) {
                data.starts.push_back(o.start_of(i) + shift);
                data.sizes.push_back(static_cast<std::uint32_t>(o.size_of(i)));
            }
            data.missing.append(o.missing);
            // The block copy brought the other's dead bytes along, so they count here too.
            data.dead += o.dead;
        }
        // Resets the layout flag and the dead count together with the rows.
        o = Storage{};
    }
    const char* element_name() const override { return element_name_of<std::string>(); }

    Row<std::string> get(std::size_t i) const override {
        invariant(i < len(), "row index inside the column");
        return data.text(i);
    }
    void push(std::optional<std::string> v) override {
        data.push(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }
    void push_rows(std::span<const std::optional<std::string>> rows, std::size_t bound) override {
        if (data.scattered) {
            reserve_toward(data.starts, data.starts.size() + rows.size(), bound);
            reserve_toward(data.sizes, data.sizes.size() + rows.size(), bound);
        } else {
            reserve_toward(data.ends, data.ends.size() + rows.size(), bound);
        }
        // The lengths are added up first, so the byte buffer grows at most once for the batch.
        std::size_t more = 0;
        for (const auto& r : rows) more += r ? r->size() : 0;
        reserve_for_growth(data.bytes, data.bytes.size() + more);
        for (const auto& r : rows) data.push(r ? std::optional<std::string_view>(*r) : std::nullopt);
    }
    // Replaces a row at the least cost the layout allows: in place for an equal length, by
    // dropping and pushing again for the last row, and otherwise by scattering the column.
    void set(std::size_t i, std::optional<std::string> v) override {
        invariant(i < len(), "set a row inside the column");
        const std::size_t size = v ? v->size() : 0;
        // Tested before any change, so a text that is too long leaves the column untouched.
        check_size(size);
        const std::uint64_t old = data.size_of(i);
        if (!data.scattered) {
            // Also covers a change between an empty and a missing text: both have length 0, so
            // only the mask bit differs.
            if (size == old) {
                // Its own length: written where the old text was.
                if (size > 0) std::memcpy(data.bytes.data() + data.start_of(i), v->data(), size);
                data.missing.set(i, !v.has_value());
                return;
            }
            if (i + 1 == len()) {
                // The last row: the buffer's tail.
                truncate_last();
                data.push(v ? std::optional<std::string_view>(*v) : std::nullopt);
                return;
            }
            // In the ordered layout another length would shift the ends of all later rows, hence
            // the change to separate starts and sizes.
            data.scatter();
        }
        if (size <= old) {
            // Fits where the old text was: the rest of its bytes die.
            if (size > 0) std::memcpy(data.bytes.data() + data.starts[i], v->data(), size);
            // A text of 5 bytes over one of 8 leaves 3 dead bytes.
            data.dead += old - size;
        } else {
            // The new text goes to the end of the buffer and all old bytes die. size exceeds old
            // here, so v holds a text and can be dereferenced.
            data.dead += old;
            data.starts[i] = data.bytes.size();
            data.append(*v);
        }
        data.sizes[i] = static_cast<std::uint32_t>(size);
        data.missing.set(i, !v.has_value());
        // Comes last because compacting reads the rows through their sizes and missing bits, which
        // must already describe the new text.
        compact_when_mostly_dead();
    }
    std::unique_ptr<PropertyContainer<std::string>> box_clone() const override {
        auto c = std::make_unique<TextColumn>();
        c->data = data;
        // The copy may be compacted although this column is const and keeps its dead bytes.
        c->compact_when_mostly_dead();
        return c;
    }

    class Iter final : public RowIter<std::string> {
    public:
        // The storage is only referred to, so the iterator is valid as long as the column lives.
        explicit Iter(const Storage& s) : s_(s) {}
        bool next(Row<std::string>& out) override {
            if (i_ >= s_.rows()) return false;
            out = s_.text(i_);
            ++i_;
            return true;
        }
        std::size_t remaining() const override { return s_.rows() - i_; }

    private:
        const Storage& s_;
        std::size_t i_ = 0;
    };
    std::unique_ptr<RowIter<std::string>> iter() const override { return std::make_unique<Iter>(data); }

private:
    // A row's length is kept in 32 bits; a longer text is beyond what any
    // column is made for, as a list longer than max_size() is.
    static void check_size(std::size_t size) {
        if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a text of 4 GiB or more in a column row");
    }
    // Drops the last row of the ordered layout.
    void truncate_last() {
        // Needs at least one row; with none the subtraction would wrap around.
        const std::size_t n = len() - 1;
        data.bytes.truncate(data.start_of(n));
        data.ends.pop_back();
        // A single test is enough, as a row appears in wraps at most once.
        if (!data.wraps.empty() && data.wraps.back() >= n) data.wraps.pop_back();
        data.missing.truncate(n);
    }
    // Compacts when dead bytes exceed both 4096 and half the buffer: with 10000 bytes, 5001 dead
    // ones trigger it and 5000 do not. Each rewrite thus copies fewer bytes than it drops, which
    // keeps repeated set calls cheap.
    void compact_when_mostly_dead() {
        if (data.dead > 4096 && data.dead > data.bytes.size() / 2) compact();
    }
    // Rewrites the live texts in row order, dropping the dead bytes: the
    // column is ordered again.
    void compact() {
        // A scattered column without dead bytes stays scattered, since there is nothing to gain in
        // room.
        if (!data.scattered || data.dead == 0) return;
        Storage fresh;
        // Both final sizes are known, so no spare room is taken. The new storage is complete
        // before it replaces the old one, and a failure on the way leaves the column as it was.
        reserve_exactly(fresh.bytes, data.bytes.size() - data.dead);
        reserve_exactly(fresh.ends, data.starts.size());
        for (std::size_t i = 0; i < data.starts.size(); ++i) fresh.push(data.text(i));
        data = std::move(fresh);
    }
};
} // namespace

// Chooses the storage for a value type. Timestamps go into 64-bit millisecond counts; bool and the
// list types fall through to the optional rows.
template <typename V>
std::unique_ptr<PropertyContainer<V>> new_column() {
    if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>) {
        return std::make_unique<MaskedColumn<V, V>>();
    } else if constexpr (std::is_same_v<V, Timestamp>) {
        return std::make_unique<MaskedColumn<Timestamp, std::int64_t>>();
    } else if constexpr (std::is_same_v<V, std::string>) {
        return std::make_unique<TextColumn>();
    } else {
        return std::make_unique<OptionalColumn<V>>();
    }
}

// Keeps timestamps whole, nanoseconds included, unlike new_column. Its storage type differs, so
// its rows cannot be appended to a column from new_column, nor the other way round.
std::unique_ptr<PropertyContainer<Timestamp>> new_datetime_timestamp_column() {
    return std::make_unique<MaskedColumn<Timestamp, Timestamp>>();
}

// The template's body is visible only in this source file, so other sources can link against just
// the value types instantiated here.
template std::unique_ptr<PropertyContainer<std::int64_t>> new_column();
template std::unique_ptr<PropertyContainer<double>> new_column();
template std::unique_ptr<PropertyContainer<float>> new_column();
template std::unique_ptr<PropertyContainer<bool>> new_column();
template std::unique_ptr<PropertyContainer<std::string>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<std::int64_t>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<double>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<float>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<bool>>> new_column();
template std::unique_ptr<PropertyContainer<Timestamp>> new_column();

} // namespace tev_geometry
