#pragma once

// The copies of a read: stored values turned into their column's values
// (missing ones marked) and placed u fastest, from boxes the library reads
// or straight from a contiguous field's file, in whole cache lines where
// the layout lets them. The in-memory read and the band reader both copy
// through these.

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_helper/mapped_file.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {
// Asks the system for huge pages under a large new buffer (before its first
// touch): a read writes every value of a column across the whole of it,
// and on small pages each of its pages costs a fault on first touch and a
// TLB entry on every later one. A hint only: where the system declines,
// the buffer is the same.
void advise_huge_pages(void* data, std::size_t bytes);

// Whether the copies take their 512-bit forms: the processor has AVX-512 F
// and no test has turned them off (use_wide_vectors_for_testing).
bool wide_vectors();

// Maps the pages of a new buffer of the read for writing, where all of it
// is about to be written (the budget holds it before the read starts): in
// huge pages while the system hands them over at once, in small pages for
// the rest from the first huge page that maps slowly. Huge pages cut from
// memory the system has left unused for a while come back several times
// slower than small ones (a read of a grid in one compressed chunk took up
// to twice as long as the same read just before it); small pages mapped in
// one call come back steadily for a fraction of faulting them in one by one.
void map_for_writing(void* data, std::size_t bytes);

// Resizes a buffer of the read to n values, a new one mapped as above
// before the resize writes all of it.
template <class T>
void resize_read_buffer(std::vector<T>& buffer, std::size_t n) {
    if (n > buffer.capacity()) {
        std::vector<T>().swap(buffer);
        buffer.reserve(n);
        map_for_writing(buffer.data(), n * sizeof(T));
    }
    buffer.resize(n);
}

// A read's box buffer, not zeroed (the library writes every value of a box
// before it is read), on huge pages where it is large.
class BoxBuffer {
public:
    void* hold(std::size_t bytes) {
        if (bytes > size_) {
            bytes_.reset();
            bytes_.reset(new unsigned char[bytes]);
            size_ = bytes;
            advise_huge_pages(bytes_.get(), bytes);
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
};

// The kind a field's values are read in: every integer as a 64-bit one,
// 32- and 64-bit floats as themselves; packed integers of up to 32 bits
// (which a double holds exactly) as Float64, the type they unpack into,
// so that they take the Float64 copies.
enum class ReadKind : std::uint8_t { Integer, Float32, Float64 };

bool packed_small_integer(const ValueField& field);

ReadKind read_kind_of(const ValueField& field);

std::size_t read_size(ReadKind k);

// A field whose stored values are copied straight from its file: a
// contiguous netCDF-4 field of little-endian floats of its read's own type,
// the file mapped read-only. A streamed read's bands of a few w-planes then
// copy their part of every stored run once, where the library passes the
// whole field through its sieve buffer for each band (the runs being
// shorter than it) and copies the part out of it. The mapping is guarded:
// a file cut while it is read reads zeros past its new end and fails the
// read (`unchanged`) instead of ending the process.
//
// Runs of whole stored rows long enough for a call each are read from the
// file instead (`read_runs`), into a bounded box: the mapping's pages would
// count in the process's resident size for as long as the read touches
// them, and each fault in on its first touch, where a read copies them
// straight from the page cache.
struct StoredField {
    std::unique_ptr<tev_helper::Mapping> mapping;
    const unsigned char* values = nullptr;
    std::size_t value_size = 0;
    std::string file;
    int fd = -1;
    std::uint64_t offset = 0;  // of the first value in the file

    StoredField() = default;
    StoredField(const StoredField&) = delete;
    StoredField& operator=(const StoredField&) = delete;
    ~StoredField() {
        if (fd >= 0) ::close(fd);
    }

    // The bytes of a run read from the file of at least this many bytes
    // cost one call each, where copying them from the mapping first faults
    // every page in.
    static constexpr std::size_t kReadRunBytes = std::size_t{4} << 10U;

    // Reads `bytes` bytes from value `first` on into `to`; a file cut
    // while it is read fails the read.
    [[nodiscard]] tev_helper::Result<void> read_run(std::uint64_t first, std::size_t bytes, unsigned char* to) const {
        std::uint64_t at = offset + first * value_size;
        while (bytes > 0) {
            const auto got = ::pread(fd, to, bytes, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return tev_helper::failf("netCDF file {} changed while it was read", file);
            const auto n = static_cast<std::size_t>(got);
            to += n;
            at += n;
            bytes -= n;
        }
        return {};
    }

    [[nodiscard]] tev_helper::Result<void> unchanged() const {
        if (mapping->changed()) [[unlikely]] return tev_helper::failf("netCDF file {} changed while it was read", file);
        return {};
    }
    // A read is done with `count` values from value `first` on: their pages
    // are handed back (Mapping::release), so that a read of the whole field
    // does not add the field's size to the process's resident one.
    void done_with(std::uint64_t first, std::uint64_t count) const {
        const auto offset = static_cast<std::uint64_t>(values - mapping->bytes().data());
        mapping->release(offset + first * value_size, count * value_size);
    }
};

// The stored values of `field` for copying from its file, or nothing (the
// library reads them then).
std::shared_ptr<const StoredField> stored_field(const PreparedGrid& grid, const ValueField& field);

// A box of the field in its read kind into `out`, as the library gives it
// (the field's last dimension fastest), in one call; copied from the file
// where its values are `stored` there.
tev_helper::Result<void> get_box(const PreparedGrid& grid, const ValueField& field, const std::size_t* start,
                                 const std::size_t* count, void* out, const StoredField* stored = nullptr);

// How one field turns a value as read into its column's value: whether
// it is missing (compared with the stored value), and its value when not.
template <class R, class V>
struct Decoder {
    std::vector<R> equal;
    bool nan = false;
    bool unsigned64 = false;  // R holds the bits of unsigned 64-bit values
    std::optional<double> low, high;
    bool packed = false;
    double scale = 1, offset = 0;

    [[nodiscard]] double number(R v) const {
        if constexpr (std::is_same_v<R, std::int64_t>) {
            if (unsigned64) return static_cast<double>(static_cast<std::uint64_t>(v));
        }
        return static_cast<double>(v);
    }
    [[nodiscard]] bool is_missing(R v) const {
        for (const R e : equal) {
            if (v == e) return true;
        }
        if constexpr (std::is_floating_point_v<R>) {
            if (nan && std::isnan(v)) return true;
        }
        if (low && number(v) < *low) return true;
        if (high && number(v) > *high) return true;
        return false;
    }
    // Whether any of n values may be missing or beyond Int64: each test
    // over the whole block, so that the loops carry no branch per value
    // (and, over blocks of a fixed size, vectorise).
    template <std::size_t N = 0>
    [[nodiscard]] bool needs_look(const R* p, std::size_t n = N) const {
        if constexpr (N != 0) n = N;
        const auto each = [&](auto&& test) {
            unsigned hit = 0;
            if constexpr (N != 0) {
                for (std::size_t i = 0; i < N; ++i) hit |= test(p[i]) ? 1U : 0U;
            } else {
                for (std::size_t i = 0; i < n; ++i) hit |= test(p[i]) ? 1U : 0U;
            }
            return hit != 0;
        };
        if constexpr (std::is_same_v<R, std::int64_t>) {
            if (unsigned64) return true;  // rare: every value through is_missing
        }
        for (const R e : equal) {
            if (each([e](R v) { return v == e; })) return true;
        }
        if constexpr (std::is_floating_point_v<R>) {
            if (nan && each([](R v) { return v != v; })) return true;
        }
        if (low && each([l = *low](R v) { return static_cast<double>(v) < l; })) return true;
        if (high && each([h = *high](R v) { return static_cast<double>(v) > h; })) return true;
        return false;
    }
    [[nodiscard]] V value(R v) const {
        if constexpr (std::is_same_v<V, double>) {
            if (packed) return number(v) * scale + offset;
        }
        return static_cast<V>(v);
    }
};

template <class R, class V>
Decoder<R, V> decoder_of(const ValueField& field) {
    Decoder<R, V> d;
    const auto& c = field.coding;
    if constexpr (std::is_same_v<R, std::int64_t>) {
        d.equal.assign(c.missing_integers.begin(), c.missing_integers.end());
        d.unsigned64 = field.nc_type == NC_UINT64;
    } else if (is_integer_type(static_cast<nc_type>(field.nc_type))) {
        // Packed integers read as doubles: their missing values too.
        for (const std::int64_t m : c.missing_integers) d.equal.push_back(static_cast<R>(m));
    } else {
        for (const double m : c.missing) d.equal.push_back(static_cast<R>(m));
        d.nan = c.missing_nan;
    }
    d.low = c.valid_min;
    d.high = c.valid_max;
    d.packed = c.packed();
    d.scale = c.scale.value_or(1.0);
    d.offset = c.offset.value_or(0.0);
    return d;
}

// An unsigned 64-bit value beyond what the Int64 column holds.
tev_helper::Error too_large(const ValueField& field, std::int64_t bits);

// A box of values as read: a slowest, c fastest, value (a, b, c) at
// (a·B + b)·S + c, where S ≥ C is the length of the stored c rows (the
// box may be a few planes of c out of a wider one), and the target it goes
// to, whose first dimension runs fastest: (a, b, c) at b·row + c·plane + a.
struct BoxPlaces {
    std::size_t A = 0, B = 0, C = 0, S = 0;
    std::size_t row = 0, plane = 0;
};

// The tiles a box is turned in: one cache line of c by kTileA values of a,
// for every b; `tile(b, a0, na, c0, c1)` turns the tile of the na values of
// a from a0 and the values of c from c0 up to c1. Shared by transpose_box
// and its vector forms, which differ only in how a tile is turned.
template <std::size_t kTileA, std::size_t kTileC, class Tile>
[[gnu::always_inline]] inline void for_each_tile(const BoxPlaces& p, Tile&& tile) {
    for (std::size_t b = 0; b < p.B; ++b) {
        for (std::size_t a0 = 0; a0 < p.A; a0 += kTileA) {
            const std::size_t na = std::min(p.A - a0, kTileA);
            for (std::size_t c0 = 0; c0 < p.C; c0 += kTileC) tile(b, a0, na, c0, std::min(p.C, c0 + kTileC));
        }
    }
}

// The values of a box converted to their places. The copy goes in tiles of
// one cache line of c by 64 values of a, so that each line read is used
// whole while it is in cache and each line written is written in one go; a
// walk along one side alone would touch a new line per value on the other.
// Kept out of line: inlined into the read's loops, its pointers spill to
// the stack and each value waits on the last one's store.
template <class R, class V, class Convert>
[[gnu::noinline]] void transpose_box(const R* src, const BoxPlaces& p, V* dst, Convert convert) {
    constexpr std::size_t kTileA = 64;
    constexpr std::size_t kTileC = std::max<std::size_t>(64 / sizeof(R), 1);
    const std::size_t B = p.B, S = p.S, row = p.row, plane = p.plane;
    const std::size_t stride = B * S;
    for_each_tile<kTileA, kTileC>(p, [&](std::size_t b, std::size_t a0, std::size_t na, std::size_t c0, std::size_t c1) __attribute__((always_inline)) {
        for (std::size_t c = c0; c < c1; ++c) {
            const R* from = src + (a0 * B + b) * S + c;
            V* to = dst + b * row + c * plane + a0;
            for (std::size_t a = 0; a < na; ++a) to[a] = convert(from[a * stride]);
        }
    });
}

// The values of a box converted to their places, unpacked where the field
// is packed; missing values are mended after.
template <class R, class V>
void convert_box(const R* src, const BoxPlaces& p, V* dst, const Decoder<R, V>& decoder) {
    if constexpr (std::is_same_v<V, double>) {
        if (decoder.packed) {
            const double scale = decoder.scale;
            const double offset = decoder.offset;
            if constexpr (std::is_same_v<R, std::int64_t>) {
                if (decoder.unsigned64) {
                    transpose_box(src, p, dst, [=](R v) {
                        return static_cast<double>(static_cast<std::uint64_t>(v)) * scale + offset;
                    });
                    return;
                }
            }
            transpose_box(src, p, dst, [=](R v) { return static_cast<double>(v) * scale + offset; });
            return;
        }
    }
    transpose_box(src, p, dst, [](R v) { return static_cast<V>(v); });
}

// The n values of a stored run starting at place `at` of the box (counted
// as if its rows were whole) tested one by one: a missing one's slot set to
// 0 and `mark(target index)` called; the first unsigned 64-bit value beyond
// Int64 that is not missing kept in `beyond`.
template <class R, class V, class Mark>
void mend_run(const R* run, std::size_t at, std::size_t n, const BoxPlaces& p, V* dst, const Decoder<R, V>& decoder,
              Mark& mark, std::optional<R>& beyond) {
    for (std::size_t o = 0; o < n; ++o) {
        const R v = run[o];
        const bool missing = decoder.is_missing(v);
        if constexpr (std::is_same_v<R, std::int64_t>) {
            if (!missing && decoder.unsigned64 && v < 0 && !beyond) beyond = v;
        }
        if (!missing) continue;
        const std::size_t c = (at + o) % p.C;
        const std::size_t ab = (at + o) / p.C;
        const std::size_t t = (ab % p.B) * p.row + c * p.plane + ab / p.B;
        dst[t] = V{};
        mark(t);
    }
}

// Values are looked at in blocks of this many: each test over a whole
// block, without a branch per value.
inline constexpr std::size_t kLookBlock = 256;

// Whether a block of the n stored values at `src` may hold a missing value
// (or one beyond Int64), one bit per kLookBlock values.
template <class R, class V>
void blocks_to_look(const R* src, std::size_t n, const Decoder<R, V>& decoder, std::vector<std::uint64_t>& bits) {
    const std::size_t blocks = (n + kLookBlock - 1) / kLookBlock;
    bits.assign((blocks + 63) / 64, 0);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t first = i * kLookBlock;
        const bool look = n - first >= kLookBlock ? decoder.template needs_look<kLookBlock>(src + first)
                                                  : decoder.needs_look(src + first, n - first);
        if (look) bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
}

// A whole box (stored rows as long as its c rows) decoded into its places:
// converted in one pass, then the blocks that may hold a missing value
// mended value by value. Returns the first unsigned 64-bit value beyond
// Int64 that is not missing.
template <class R, class V, class Mark>
std::optional<R> mend_box(const R* src, const BoxPlaces& p, V* dst, const Decoder<R, V>& decoder, Mark&& mark) {
    std::optional<R> beyond;
    const std::size_t n = p.A * p.B * p.C;
    for (std::size_t first = 0; first < n; first += kLookBlock) {
        const std::size_t count = std::min(kLookBlock, n - first);
        const bool look = count == kLookBlock ? decoder.template needs_look<kLookBlock>(src + first)
                                              : decoder.needs_look(src + first, count);
        if (look) mend_run(src + first, first, count, p, dst, decoder, mark, beyond);
    }
    return beyond;
}

// A value at `p`, which need not be aligned: the mapped file's values start
// wherever the library placed them (one byte past a multiple of 8 in the
// files python3-netcdf4 writes).
template <class T>
[[nodiscard]] inline T load_value(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// The whole-line copy of slabs of contiguous Float64 storage (below): the
// missing test of a Float64 field, two values at a time, folded into the
// copy, which loads every value anyway (a pass of its own over the box
// costs about a third of the copy). Never false where a value is missing;
// fields with more than two missing values are always looked at. A field
// with its default fill alone (the usual case) takes one comparison, not
// the five of the whole test.
struct PairLook {
    __m128d equal0, equal1, nan, low, high;
    __m128d scale, offset;  // of a packed field, which unpacks after the test
    bool always = false;
    bool packed = false;
    bool one = false;  // at most one value to compare with and nothing else (a field's default fill)

    explicit PairLook(const Decoder<double, double>& d) {
        constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
        constexpr double kInf = std::numeric_limits<double>::infinity();
        // A NaN compares unequal to everything: an unused slot.
        equal0 = _mm_set1_pd(d.equal.empty() ? kNan : d.equal[0]);
        equal1 = _mm_set1_pd(d.equal.size() < 2 ? kNan : d.equal[1]);
        nan = _mm_castsi128_pd(_mm_set1_epi64x(d.nan ? -1 : 0));
        low = _mm_set1_pd(d.low ? *d.low : -kInf);
        high = _mm_set1_pd(d.high ? *d.high : kInf);
        always = d.equal.size() > 2;
        one = d.equal.size() <= 1 && !d.nan && !d.low && !d.high;
        packed = d.packed;
        scale = _mm_set1_pd(d.scale);
        offset = _mm_set1_pd(d.offset);
    }
    // A value as stored to its column's value (stored · scale + offset
    // where packed, as the common path computes it).
    template <bool kPacked>
    [[nodiscard]] __m128d value(__m128d x) const {
        if constexpr (kPacked) return _mm_add_pd(_mm_mul_pd(x, scale), offset);
        return x;
    }
    [[nodiscard]] __m128d operator()(__m128d x) const {
        if (one) return _mm_cmpeq_pd(x, equal0);
        const __m128d eq = _mm_or_pd(_mm_cmpeq_pd(x, equal0), _mm_cmpeq_pd(x, equal1));
        const __m128d out = _mm_or_pd(_mm_cmplt_pd(x, low), _mm_cmpgt_pd(x, high));
        return _mm_or_pd(_mm_or_pd(eq, out), _mm_and_pd(_mm_cmpunord_pd(x, x), nan));
    }
};

#if defined(__x86_64__)
// The copies' 512-bit forms: compiled for AVX-512 F alone, taken where the
// processor has it (wide_vectors), the 128-bit forms otherwise. A line of
// Float64 values is one such vector, so a turn of eight slabs is eight
// loads, shuffles within registers and eight whole-line stores.
#define NETCDF_WIDE __attribute__((target("avx512f")))

// PairLook's test eight values at a time: the same comparisons (a field's
// equal values, its NaN, its valid range), one bit a value.
struct WideLook {
    double equal0, equal1, low, high, scale, offset;
    bool nan = false;
    bool always = false;
    bool packed = false;
    bool one = false;

    explicit WideLook(const Decoder<double, double>& d) {
        constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
        constexpr double kInf = std::numeric_limits<double>::infinity();
        equal0 = d.equal.empty() ? kNan : d.equal[0];
        equal1 = d.equal.size() < 2 ? kNan : d.equal[1];
        low = d.low ? *d.low : -kInf;
        high = d.high ? *d.high : kInf;
        nan = d.nan;
        always = d.equal.size() > 2;
        one = d.equal.size() <= 1 && !d.nan && !d.low && !d.high;
        packed = d.packed;
        scale = d.scale;
        offset = d.offset;
    }
    NETCDF_WIDE [[nodiscard]] __mmask8 operator()(__m512d x) const {
        const __mmask8 eq0 = _mm512_cmp_pd_mask(x, _mm512_set1_pd(equal0), _CMP_EQ_OQ);
        if (one) return eq0;
        __mmask8 hit = eq0 | _mm512_cmp_pd_mask(x, _mm512_set1_pd(equal1), _CMP_EQ_OQ);
        hit |= _mm512_cmp_pd_mask(x, _mm512_set1_pd(low), _CMP_LT_OS);
        hit |= _mm512_cmp_pd_mask(x, _mm512_set1_pd(high), _CMP_GT_OS);
        if (nan) hit |= _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
        return hit;
    }
    // As PairLook::value: a multiply, then an add, never fused, as the
    // common path computes it. The target's instructions include fused
    // ones, which the compiler would contract a plain multiply and add
    // into; the rounding forms are opaque to it (masked with every lane
    // on: the unmasked ones start from an undefined vector, which this
    // compiler warns of wherever they are inlined).
    template <bool kPacked>
    NETCDF_WIDE [[nodiscard]] __m512d value(__m512d x) const {
        if constexpr (kPacked) {
            constexpr auto kAll = static_cast<__mmask8>(0xFF);
            const __m512d product = _mm512_maskz_mul_round_pd(kAll, x, _mm512_set1_pd(scale), _MM_FROUND_CUR_DIRECTION);
            return _mm512_maskz_add_round_pd(kAll, product, _mm512_set1_pd(offset), _MM_FROUND_CUR_DIRECTION);
        }
        return x;
    }
};
#endif

// Eight slabs of u of contiguous Float64 storage (value (a, b, c) at
// (a·B + b)·C + c) to their places in the u-fastest column (b·row +
// c·plane + a): each (b, c) takes one whole line of the column, written
// past the cache (no line is read for ownership, none evicts the box),
// while the box, a few MiB, stays in cache. `dst` and `row` keep every
// line whole: dst on a line, row a multiple of 8. Answers whether a value
// may be missing.
//
// `groups` sets of eight slabs follow each other in the box (8·groups
// slabs): each (b, c) then takes that many lines one after the other,
// written together (the streamed lines of one row are far apart in
// memory, and memory takes a run of lines faster than lines scattered
// one by one).
template <bool kPacked>
[[gnu::noinline]] bool stream_slabs8(const double* src, std::size_t B, std::size_t C, std::size_t row,
                                     std::size_t plane, double* dst, const PairLook& look, std::size_t groups = 1) {
    const std::size_t slab = B * C;
    __m128d hit = _mm_setzero_pd();
    for (std::size_t b = 0; b < B; ++b) {
        const double* from_b = src + b * C;
        double* to = dst + b * row;
        std::size_t c = 0;
        for (; c + 2 <= C; c += 2) {
            double* t0 = to + c * plane;
            double* t1 = t0 + plane;
            for (std::size_t g = 0; g < groups; ++g) {
                const double* from = from_b + 8 * g * slab + c;
                __m128d r[8];
                for (std::size_t a = 0; a < 8; ++a) {
                    r[a] = _mm_loadu_pd(from + a * slab);
                    hit = _mm_or_pd(hit, look(r[a]));
                    r[a] = look.value<kPacked>(r[a]);
                }
                for (std::size_t a = 0; a < 8; a += 2) {
                    _mm_stream_pd(t0 + 8 * g + a, _mm_unpacklo_pd(r[a], r[a + 1]));
                    _mm_stream_pd(t1 + 8 * g + a, _mm_unpackhi_pd(r[a], r[a + 1]));
                }
            }
        }
        if (c < C) {
            double* t0 = to + c * plane;
            for (std::size_t g = 0; g < groups; ++g) {
                const double* from = from_b + 8 * g * slab + c;
                for (std::size_t a = 0; a < 8; a += 2) {
                    const __m128d x = _mm_set_pd(load_value(from + (a + 1) * slab), load_value(from + a * slab));
                    hit = _mm_or_pd(hit, look(x));
                    _mm_stream_pd(t0 + 8 * g + a, look.value<kPacked>(x));
                }
            }
        }
    }
    // The streamed lines are ordered before any later store (the mending).
    _mm_sfence();
    return look.always || _mm_movemask_pd(hit) != 0;
}

#if defined(__x86_64__)
// Lanes 0 and 2 of x, then of y (as a lane shuffle of immediate 0x88),
// and lanes 1 and 3 of each (0xdd). Written as shuffles of the compiler's
// own vectors, as the turn's unpacks are: the intrinsics' forms of these
// warn of their undefined pass-through operand.
NETCDF_WIDE [[gnu::always_inline]] inline __v8df even_lanes(__v8df x, __v8df y) {
    return __builtin_shufflevector(x, y, 0, 1, 4, 5, 8, 9, 12, 13);
}
NETCDF_WIDE [[gnu::always_inline]] inline __v8df odd_lanes(__v8df x, __v8df y) {
    return __builtin_shufflevector(x, y, 2, 3, 6, 7, 10, 11, 14, 15);
}

// Values 0, 2, 4, 6 of x, each followed by the same one of y (an unpack
// of the low values), and 1, 3, 5, 7 (of the high ones).
NETCDF_WIDE [[gnu::always_inline]] inline __v8df low_pairs(__m512d x, __m512d y) {
    return __builtin_shufflevector(__v8df(x), __v8df(y), 0, 8, 2, 10, 4, 12, 6, 14);
}
NETCDF_WIDE [[gnu::always_inline]] inline __v8df high_pairs(__m512d x, __m512d y) {
    return __builtin_shufflevector(__v8df(x), __v8df(y), 1, 9, 3, 11, 5, 13, 7, 15);
}

// Eight vectors of eight values (vector a holding values c..c+7 of slab
// a) turned in their registers, so that vector j holds value c+j of the
// eight slabs: pairs within 128-bit lanes, then lanes across the vectors.
// Written out in full, without loops or arrays, so that every step stays
// in a register.
NETCDF_WIDE [[gnu::always_inline]] inline void turn8x8(__m512d& r0, __m512d& r1, __m512d& r2, __m512d& r3,
                                                       __m512d& r4, __m512d& r5, __m512d& r6, __m512d& r7) {
    const __v8df t0 = low_pairs(r0, r1), t1 = high_pairs(r0, r1), t2 = low_pairs(r2, r3), t3 = high_pairs(r2, r3);
    const __v8df t4 = low_pairs(r4, r5), t5 = high_pairs(r4, r5), t6 = low_pairs(r6, r7), t7 = high_pairs(r6, r7);
    const __v8df q0 = even_lanes(t0, t2), q1 = even_lanes(t1, t3), q2 = odd_lanes(t0, t2), q3 = odd_lanes(t1, t3);
    const __v8df q4 = even_lanes(t4, t6), q5 = even_lanes(t5, t7), q6 = odd_lanes(t4, t6), q7 = odd_lanes(t5, t7);
    r0 = __m512d(even_lanes(q0, q4));
    r1 = __m512d(even_lanes(q1, q5));
    r2 = __m512d(even_lanes(q2, q6));
    r3 = __m512d(even_lanes(q3, q7));
    r4 = __m512d(odd_lanes(q0, q4));
    r5 = __m512d(odd_lanes(q1, q5));
    r6 = __m512d(odd_lanes(q2, q6));
    r7 = __m512d(odd_lanes(q3, q7));
}

// The values of `mask` from p (the rest zero), tested (a hit is set in
// `hit`) and turned into their column's values. kOne: the field's test is
// its one equal value alone (WideLook::one).
template <bool kPacked, bool kOne>
NETCDF_WIDE [[gnu::always_inline]] inline __m512d load_tested(const double* p, __mmask8 mask, const WideLook& look,
                                                              __mmask8& hit) {
    const __m512d x = _mm512_maskz_loadu_pd(mask, p);
    if constexpr (kOne) {
        hit |= _mm512_mask_cmp_pd_mask(mask, x, _mm512_set1_pd(look.equal0), _CMP_EQ_OQ);
    } else {
        hit |= static_cast<__mmask8>(look(x) & mask);
    }
    return look.value<kPacked>(x);
}

// stream_slabs8 in 512-bit vectors: eight values of c of the eight slabs
// loaded as eight vectors, turned in registers and stored as eight whole
// lines. The last C mod 8 values of c take the same turn from loads that
// leave out what lies past C (and their test with them); only the lines
// of those values are stored. kOne as load_tested's.
template <bool kPacked, bool kOne>
NETCDF_WIDE [[gnu::noinline]] bool stream_slabs8_wide(const double* src, std::size_t B, std::size_t C,
                                                      std::size_t row, std::size_t plane, double* dst,
                                                      const WideLook& field_look, std::size_t groups) {
    // A copy of its own: the stores cannot reach it, so the values it
    // compares with stay in registers across them.
    const WideLook look = field_look;
    const std::size_t slab = B * C;
    const std::size_t tail = C % 8;
    const auto tail_mask = static_cast<__mmask8>((1U << tail) - 1U);
    __mmask8 hit = 0;
    for (std::size_t b = 0; b < B; ++b) {
        const double* from_b = src + b * C;
        double* to = dst + b * row;
        for (std::size_t c = 0; c < C; c += 8) {
            const bool whole = c + 8 <= C;
            const __mmask8 mask = whole ? __mmask8(0xFF) : tail_mask;
            double* t0 = to + c * plane;
            for (std::size_t g = 0; g < groups; ++g) {
                const double* from = from_b + 8 * g * slab + c;
                __m512d r0, r1, r2, r3, r4, r5, r6, r7;
                r0 = load_tested<kPacked, kOne>(from, mask, look, hit);
                r1 = load_tested<kPacked, kOne>(from + slab, mask, look, hit);
                r2 = load_tested<kPacked, kOne>(from + 2 * slab, mask, look, hit);
                r3 = load_tested<kPacked, kOne>(from + 3 * slab, mask, look, hit);
                r4 = load_tested<kPacked, kOne>(from + 4 * slab, mask, look, hit);
                r5 = load_tested<kPacked, kOne>(from + 5 * slab, mask, look, hit);
                r6 = load_tested<kPacked, kOne>(from + 6 * slab, mask, look, hit);
                r7 = load_tested<kPacked, kOne>(from + 7 * slab, mask, look, hit);
                turn8x8(r0, r1, r2, r3, r4, r5, r6, r7);
                double* t = t0 + 8 * g;
                if (whole) {
                    _mm512_stream_pd(t, r0);
                    _mm512_stream_pd(t + plane, r1);
                    _mm512_stream_pd(t + 2 * plane, r2);
                    _mm512_stream_pd(t + 3 * plane, r3);
                    _mm512_stream_pd(t + 4 * plane, r4);
                    _mm512_stream_pd(t + 5 * plane, r5);
                    _mm512_stream_pd(t + 6 * plane, r6);
                    _mm512_stream_pd(t + 7 * plane, r7);
                } else {
                    const __m512d lines[7] = {r0, r1, r2, r3, r4, r5, r6};
                    for (std::size_t j = 0; j < tail; ++j) _mm512_stream_pd(t + j * plane, lines[j]);
                }
            }
        }
    }
    // As stream_slabs8's.
    _mm_sfence();
    return look.always || hit != 0;
}
#endif

#if !defined(__x86_64__)
struct WideLook;
#endif

// stream_slabs8 in its 512-bit form where `wide` is given.
template <bool kPacked>
bool stream_slabs8_either(const double* src, std::size_t B, std::size_t C, std::size_t row, std::size_t plane,
                          double* dst, const PairLook& look, [[maybe_unused]] const WideLook* wide,
                          std::size_t groups = 1) {
#if defined(__x86_64__)
    if (wide != nullptr) {
        return wide->one ? stream_slabs8_wide<kPacked, true>(src, B, C, row, plane, dst, *wide, groups)
                         : stream_slabs8_wide<kPacked, false>(src, B, C, row, plane, dst, *wide, groups);
    }
#endif
    return stream_slabs8<kPacked>(src, B, C, row, plane, dst, look, groups);
}

// transpose_box for Float64 to Float64, in the same tiles, two values of a
// by two of c at a time (two loads, two shuffles, two stores for four
// values, where the plain copy moves one value at a time), the missing
// test folded in. Answers whether a value may be missing.
template <bool kPacked>
[[gnu::noinline]] bool transpose_doubles(const double* src, const BoxPlaces& p, double* dst, const PairLook& look) {
    constexpr std::size_t kTileA = 64;
    constexpr std::size_t kTileC = 8;
    const std::size_t B = p.B, S = p.S, row = p.row, plane = p.plane;
    const std::size_t stride = B * S;
    __m128d hit = _mm_setzero_pd();
    for_each_tile<kTileA, kTileC>(p, [&](std::size_t b, std::size_t a0, std::size_t na, std::size_t c0, std::size_t c1) __attribute__((always_inline)) {
        std::size_t c = c0;
        for (; c + 2 <= c1; c += 2) {
            const double* from = src + (a0 * B + b) * S + c;
            double* t0 = dst + b * row + c * plane + a0;
            double* t1 = t0 + plane;
            std::size_t a = 0;
            for (; a + 2 <= na; a += 2) {
                const __m128d x = _mm_loadu_pd(from + a * stride);
                const __m128d y = _mm_loadu_pd(from + (a + 1) * stride);
                hit = _mm_or_pd(hit, _mm_or_pd(look(x), look(y)));
                const __m128d vx = look.value<kPacked>(x);
                const __m128d vy = look.value<kPacked>(y);
                _mm_storeu_pd(t0 + a, _mm_unpacklo_pd(vx, vy));
                _mm_storeu_pd(t1 + a, _mm_unpackhi_pd(vx, vy));
            }
            if (a < na) {
                const __m128d x = _mm_loadu_pd(from + a * stride);
                hit = _mm_or_pd(hit, look(x));
                const __m128d vx = look.value<kPacked>(x);
                _mm_storel_pd(t0 + a, vx);
                _mm_storeh_pd(t1 + a, vx);
            }
        }
        if (c < c1) {
            const double* from = src + (a0 * B + b) * S + c;
            double* to = dst + b * row + c * plane + a0;
            for (std::size_t a = 0; a < na; ++a) {
                const __m128d x = _mm_set1_pd(from[a * stride]);
                hit = _mm_or_pd(hit, look(x));
                _mm_storel_pd(to + a, look.value<kPacked>(x));
            }
        }
    });
    return look.always || _mm_movemask_pd(hit) != 0;
}

// The bytes ahead of a walk through a mapped file that turn_mapped_rows
// asks the memory for: its streams take one or two lines of every row of
// a few KiB, a stride the hardware's prefetch does not run far enough
// ahead on (without it an upload of 400^3 values took 0.16 s, with it
// 0.10 s; 32 to 64 KiB ahead measured alike).
inline constexpr std::size_t kTurnAheadBytes = std::size_t{96} << 10U;

// Two or four slabs of u from `a` on, for turn_mapped_rows: each row b of
// the slabs read (its C values, which lie in one or two lines of the
// file), turned two values of c by two slabs at a time into the planes.
// Answers the missing test's bits.
template <bool kPacked, bool kFour>
[[gnu::always_inline]] inline __m128d turn_slabs(const double* src, std::size_t a, std::size_t A, std::size_t B,
                                                 std::size_t S, std::size_t C, double* dst, const PairLook& look) {
    const std::size_t plane = A * B;
    const std::size_t slab = B * S;
    const std::size_t ahead = std::max<std::size_t>(kTurnAheadBytes / (S * sizeof(double)), 1) * S;
    const std::size_t lines = C * sizeof(double) + 64;
    const double* x0 = src + a * slab;
    const double* x1 = x0 + slab;
    const double* x2 = kFour ? x1 + slab : x1;
    const double* x3 = kFour ? x2 + slab : x1;
    __m128d hit = _mm_setzero_pd();
    const auto pair = [&](const double* p, const double* q, double* to0, double* to1) {
        const __m128d x = _mm_loadu_pd(p);
        const __m128d y = _mm_loadu_pd(q);
        hit = _mm_or_pd(hit, _mm_or_pd(look(x), look(y)));
        const __m128d vx = look.value<kPacked>(x);
        const __m128d vy = look.value<kPacked>(y);
        _mm_storeu_pd(to0, _mm_unpacklo_pd(vx, vy));
        _mm_storeu_pd(to1, _mm_unpackhi_pd(vx, vy));
    };
    const auto last = [&](const double* p, const double* q, double* to) {
        const __m128d x = _mm_set_pd(load_value(q), load_value(p));
        hit = _mm_or_pd(hit, look(x));
        _mm_storeu_pd(to, look.value<kPacked>(x));
    };
    for (std::size_t b = 0; b < B; ++b, x0 += S, x1 += S, x2 += S, x3 += S) {
        if (b + ahead / S < B) {
            for (std::size_t at = 0; at < lines; at += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(x0 + ahead) + at, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(x1 + ahead) + at, _MM_HINT_T0);
                if constexpr (kFour) {
                    _mm_prefetch(reinterpret_cast<const char*>(x2 + ahead) + at, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(x3 + ahead) + at, _MM_HINT_T0);
                }
            }
        }
        double* to = dst + b * A + a;
        std::size_t c = 0;
        for (; c + 2 <= C; c += 2, to += 2 * plane) {
            pair(x0 + c, x1 + c, to, to + plane);
            if constexpr (kFour) pair(x2 + c, x3 + c, to + 2, to + plane + 2);
        }
        if (c < C) {
            last(x0 + c, x1 + c, to);
            if constexpr (kFour) last(x2 + c, x3 + c, to + 2);
        }
    }
    return hit;
}

// A few w-planes [0, C) of a Float64 field read straight from its mapped
// file (row (a, b) at (a·B + b)·S, the rows' values c fastest) to their
// places u fastest (value (a, b, c) at c·A·B + b·A + a), through the
// cache: four slabs of u at a time walk their rows front to back (four
// streams of the mapping, page after page), their values turned in pairs
// into the planes. The planes (a few MiB) are what the upload's messages
// copy next, so they are kept in cache rather than written past it.
// Answers whether a value may be missing. Slabs before `from` are left to
// the caller (turn_mapped_rows_wide's groups of eight).
template <bool kPacked>
[[gnu::noinline]] bool turn_mapped_rows(const double* src, std::size_t A, std::size_t B, std::size_t S, std::size_t C,
                                        double* dst, const PairLook& look, std::size_t from = 0) {
    __m128d hit = _mm_setzero_pd();
    std::size_t a = from;
    for (; a + 4 <= A; a += 4) hit = _mm_or_pd(hit, turn_slabs<kPacked, true>(src, a, A, B, S, C, dst, look));
    for (; a + 2 <= A; a += 2) hit = _mm_or_pd(hit, turn_slabs<kPacked, false>(src, a, A, B, S, C, dst, look));
    if (a < A) {
        const std::size_t plane = A * B;
        const double* s0 = src + a * B * S;
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t c = 0; c < C; ++c) {
                const __m128d x = _mm_set1_pd(load_value(s0 + b * S + c));
                hit = _mm_or_pd(hit, look(x));
                _mm_storel_pd(dst + c * plane + b * A + a, look.value<kPacked>(x));
            }
        }
    }
    return look.always || _mm_movemask_pd(hit) != 0;
}

#if defined(__x86_64__)
// kTurnAheadBytes for the eight streams of turn_mapped_rows_wide: the same
// distance would hold twice the lines in flight, about the whole first-level
// cache (uploads of 400^3 and 401^3 values: 32 KiB ahead 0.16-0.18 s at a
// load of 11, 48 and 96 KiB 0.17-0.20 s).
inline constexpr std::size_t kWideTurnAheadBytes = std::size_t{32} << 10U;

// Asks the memory for `lines` bytes of each of the eight slabs' rows
// `ahead` values on from x (slabs `slab` values apart), for the 512-bit
// band turns, whose eight streams the hardware's prefetch does not run
// far enough ahead on.
template <class T>
NETCDF_WIDE [[gnu::always_inline]] inline void prefetch_eight_rows(const T* x, std::size_t slab, std::size_t ahead,
                                                                   std::size_t lines) {
    for (std::size_t at = 0; at < lines; at += 64) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(x + i * slab + ahead) + at, _MM_HINT_T0);
        }
    }
}

// Eight slabs of u from `a` on, for turn_mapped_rows_wide: each row b of
// the slabs read (its C <= 8 values, one run of 64 bytes of the file, in
// one or two lines), the eight rows turned in registers into eight values
// of u for each c, stored whole. Answers the missing test's bits (of the
// values read: a short band's loads leave the lanes past C zero).
template <bool kPacked, bool kWhole>
NETCDF_WIDE [[gnu::always_inline]] inline unsigned turn_slabs8(const double* src, std::size_t a, std::size_t A,
                                                               std::size_t B, std::size_t S, std::size_t C,
                                                               double* dst, const WideLook& wide) {
    // A copy of its own, which the stores cannot alias: its vectors stay in
    // registers.
    const WideLook look = wide;
    const std::size_t plane = A * B;
    const std::size_t slab = B * S;
    const std::size_t ahead = std::max<std::size_t>(kWideTurnAheadBytes / (S * sizeof(double)), 1) * S;
    const std::size_t lines = C * sizeof(double) + 64;
    const auto take = static_cast<__mmask8>(kWhole ? 0xFFU : (1U << C) - 1U);
    const double* x = src + a * slab;
    unsigned hit = 0;
    for (std::size_t b = 0; b < B; ++b, x += S) {
        if (b + ahead / S < B) prefetch_eight_rows(x, slab, ahead, lines);
        __m512d r[8];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) {
            r[i] = kWhole ? _mm512_loadu_pd(x + i * slab) : _mm512_maskz_loadu_pd(take, x + i * slab);
            hit |= look(r[i]);
            r[i] = look.value<kPacked>(r[i]);
        }
        turn8x8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
        double* to = dst + b * A + a;
#pragma GCC unroll 8
        for (std::size_t c = 0; c < 8; ++c) {
            if (kWhole || c < C) _mm512_storeu_pd(to + c * plane, r[c]);
        }
    }
    return hit & take;
}

// turn_mapped_rows' 512-bit form: eight slabs of u at a time (eight
// streams of the mapping), the slabs past the last eight the 128-bit way.
// The same values and the same answer.
template <bool kPacked>
NETCDF_WIDE [[gnu::noinline]] bool turn_mapped_rows_wide(const double* src, std::size_t A, std::size_t B, std::size_t S,
                                                         std::size_t C, double* dst, const WideLook& wide,
                                                         const PairLook& look) {
    unsigned hit = 0;
    std::size_t a = 0;
    // A row's C values are one vector: deeper bands (none are asked for)
    // go the 128-bit way whole.
    if (C == 8) {
        for (; a + 8 <= A; a += 8) hit |= turn_slabs8<kPacked, true>(src, a, A, B, S, C, dst, wide);
    } else if (C < 8) {
        for (; a + 8 <= A; a += 8) hit |= turn_slabs8<kPacked, false>(src, a, A, B, S, C, dst, wide);
    }
    const bool rest = a < A && turn_mapped_rows<kPacked>(src, A, B, S, C, dst, look, a);
    return wide.always || hit != 0 || rest;
}
#endif

// turn_mapped_rows in the widest form the processor takes.
template <bool kPacked>
bool turn_mapped_doubles(const double* src, std::size_t A, std::size_t B, std::size_t S, std::size_t C, double* dst,
                         const Decoder<double, double>& decoder, const PairLook& look) {
#if defined(__x86_64__)
    if (wide_vectors()) return turn_mapped_rows_wide<kPacked>(src, A, B, S, C, dst, WideLook(decoder), look);
#endif
    return turn_mapped_rows<kPacked>(src, A, B, S, C, dst, look);
}

// PairLook's twin for Float32, four values at a time. A valid range makes
// every value a candidate (the scalar test compares in double, which a
// Float32 bound need not match).
struct QuadLook {
    __m128 equal0, equal1, nan;
    bool always = false;
    bool one = false;  // as PairLook's

    explicit QuadLook(const Decoder<float, float>& d) {
        constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
        equal0 = _mm_set1_ps(d.equal.empty() ? kNan : d.equal[0]);
        equal1 = _mm_set1_ps(d.equal.size() < 2 ? kNan : d.equal[1]);
        nan = _mm_castsi128_ps(_mm_set1_epi32(d.nan ? -1 : 0));
        always = d.equal.size() > 2 || d.low.has_value() || d.high.has_value();
        one = d.equal.size() <= 1 && !d.nan;
    }
    [[nodiscard]] __m128 operator()(__m128 x) const {
        if (one) return _mm_cmpeq_ps(x, equal0);
        const __m128 eq = _mm_or_ps(_mm_cmpeq_ps(x, equal0), _mm_cmpeq_ps(x, equal1));
        return _mm_or_ps(eq, _mm_and_ps(_mm_cmpunord_ps(x, x), nan));
    }
};

// One round of the windowed copy of contiguous storage (below): slabs
// from a0 of u at `slabs[i]` (value (b, c) of slab a0 + i at
// slabs[i][b·S + c], not necessarily aligned; those at n_u and beyond are
// never read), L values a cache line. Where every row starts on one
// phase, rounds at a0 = h, h + L, ... from the rows' first whole line h
// write each row's (b, c) of the u-fastest column (b·row + c·plane, from
// `column`) one whole line of their own slabs (slabs[0, L)), past the
// cache, the values of a row's tail one by one; slabs before h are no
// round's. A line is gathered straight from its L slabs, a scalar load a
// value, where four rows cannot be turned at once (a row-major tile of the
// window, cut at each row's phase, costs a second load and a store a value
// and was 10-15 % slower than the gather). Where rows start on different
// phases, rounds at a0 = 0, L, 2L, ... write every row the one whole line
// that starts in [a0, a0 + L), past the cache, and its values in [a0, a0
// + L) that lie in no whole line (its head and tail) one by one: their
// lines reach into the next round's slabs (slabs[0, 2L)); Float32 rows so
// take their values [a0, a0 + L) through the cache instead, four rows
// turned in registers at a time. Answers whether a value may be missing.
template <class T, bool kPacked, class Look, class Decode>
[[gnu::noinline]] bool stream_window(const T* const* slabs, std::size_t a0, std::size_t n_u, std::size_t B, std::size_t C,
                                     std::size_t S, std::size_t row, std::size_t plane, T* column, const Look& look,
                                     const Decode& decoder) {
    static_assert(!(std::is_same_v<T, float> && kPacked), "packed fields are read as Float64");
    constexpr std::size_t L = 64 / sizeof(T);
    constexpr std::size_t G = 16 / sizeof(T);  // values a vector
    const std::size_t phase0 = (reinterpret_cast<std::uintptr_t>(column) / sizeof(T)) % L;
    auto value = [&](T v) -> T {
        if constexpr (kPacked) {
            return static_cast<T>(static_cast<double>(v) * decoder.scale + decoder.offset);
        } else {
            return v;
        }
    };
    __m128d hit_pd = _mm_setzero_pd();
    __m128 hit_ps = _mm_setzero_ps();
    if constexpr (std::is_same_v<T, float> && !kPacked) {
        // Every row on one phase and this round's values one whole line of
        // each: four rows' lines at a time, from one load of four values
        // of each slab, turned in registers (four loads and shuffles for
        // sixteen values, where the gather takes sixteen loads).
        const std::size_t h = (L - phase0) % L;
        const std::size_t t = h >= n_u ? n_u : h + (n_u - h) / L * L;
        if (row % L == 0 && plane % L == 0 && a0 >= h && (a0 - h) % L == 0 && a0 + L <= t) {
            const auto line = [&](std::size_t bc, T* to) {
                for (std::size_t j = 0; j < L; j += G) {
                    const __m128 x = _mm_set_ps(load_value(slabs[j + 3] + bc), load_value(slabs[j + 2] + bc),
                                                load_value(slabs[j + 1] + bc), load_value(slabs[j] + bc));
                    hit_ps = _mm_or_ps(hit_ps, look(x));
                    _mm_stream_ps(to + j, x);
                }
            };
            for (std::size_t b = 0; b < B; ++b) {
                T* const to_b = column + b * row + a0;
                std::size_t c = 0;
                for (; c + 4 <= C; c += 4) {
                    const std::size_t bc = b * S + c;
                    T* const to = to_b + c * plane;
                    for (std::size_t j = 0; j < L; j += 4) {
                        __m128 r0 = _mm_loadu_ps(slabs[j] + bc);
                        __m128 r1 = _mm_loadu_ps(slabs[j + 1] + bc);
                        __m128 r2 = _mm_loadu_ps(slabs[j + 2] + bc);
                        __m128 r3 = _mm_loadu_ps(slabs[j + 3] + bc);
                        hit_ps = _mm_or_ps(hit_ps, _mm_or_ps(_mm_or_ps(look(r0), look(r1)), _mm_or_ps(look(r2), look(r3))));
                        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                        _mm_stream_ps(to + j, r0);
                        _mm_stream_ps(to + plane + j, r1);
                        _mm_stream_ps(to + 2 * plane + j, r2);
                        _mm_stream_ps(to + 3 * plane + j, r3);
                    }
                }
                for (; c < C; ++c) line(b * S + c, to_b + c * plane);
            }
            _mm_sfence();
            return look.always || _mm_movemask_ps(hit_ps) != 0;
        }
    }
    if constexpr (std::is_same_v<T, float>) {
        if (row % L != 0 || plane % L != 0) {
            // Rows on different phases: each round writes its own slabs'
            // values [a0, a0 + L) of every row, four rows at a time turned
            // in registers as above, through the cache (a row's lines do
            // not start where the turned values do; the sixteen loads a
            // line of a gather cost more than the stores' reads); the last
            // round's values one by one. (Float64 rows, two at a time,
            // were slower so than the gather.)
            const std::size_t a_end = std::min(a0 + L, n_u);
            for (std::size_t b = 0; b < B; ++b) {
                T* const to_b = column + b * row + a0;
                std::size_t c = 0;
                if (a_end == a0 + L) {
                    for (; c + 4 <= C; c += 4) {
                        const std::size_t bc = b * S + c;
                        T* const to = to_b + c * plane;
                        for (std::size_t j = 0; j < L; j += 4) {
                            __m128 r0 = _mm_loadu_ps(slabs[j] + bc);
                            __m128 r1 = _mm_loadu_ps(slabs[j + 1] + bc);
                            __m128 r2 = _mm_loadu_ps(slabs[j + 2] + bc);
                            __m128 r3 = _mm_loadu_ps(slabs[j + 3] + bc);
                            hit_ps = _mm_or_ps(hit_ps,
                                               _mm_or_ps(_mm_or_ps(look(r0), look(r1)), _mm_or_ps(look(r2), look(r3))));
                            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                            _mm_storeu_ps(to + j, r0);
                            _mm_storeu_ps(to + plane + j, r1);
                            _mm_storeu_ps(to + 2 * plane + j, r2);
                            _mm_storeu_ps(to + 3 * plane + j, r3);
                        }
                    }
                }
                for (; c < C; ++c) {
                    const std::size_t bc = b * S + c;
                    T* const to = to_b + c * plane;
                    for (std::size_t a = 0; a < a_end - a0; ++a) {
                        const T v = load_value(slabs[a] + bc);
                        hit_ps = _mm_or_ps(hit_ps, look(_mm_set1_ps(v)));
                        to[a] = v;
                    }
                }
            }
            return look.always || _mm_movemask_ps(hit_ps) != 0;
        }
    }
    const std::size_t a_end = std::min(a0 + L, n_u);
    for (std::size_t b = 0; b < B; ++b) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t bc = b * S + c;
            const std::size_t base = b * row + c * plane;
            std::size_t h = (L - (phase0 + base) % L) % L;
            std::size_t t = n_u;
            if (h >= n_u) {
                h = n_u;
            } else {
                t = h + (n_u - h) / L * L;
            }
            const std::size_t start = a0 + (h + L - a0 % L) % L;
            if (start + L <= t) {
                T* to = column + base + start;
                const T* const* sp = slabs + (start - a0);
                for (std::size_t j = 0; j < L; j += G) {
                    if constexpr (std::is_same_v<T, double>) {
                        const __m128d x = _mm_set_pd(load_value(sp[j + 1] + bc), load_value(sp[j] + bc));
                        hit_pd = _mm_or_pd(hit_pd, look(x));
                        _mm_stream_pd(to + j, look.template value<kPacked>(x));
                    } else {
                        const __m128 x = _mm_set_ps(load_value(sp[j + 3] + bc), load_value(sp[j + 2] + bc),
                                                    load_value(sp[j + 1] + bc), load_value(sp[j] + bc));
                        hit_ps = _mm_or_ps(hit_ps, look(x));
                        _mm_stream_ps(to + j, x);
                    }
                }
            }
            const auto scalars = [&](std::size_t first, std::size_t last) {
                for (std::size_t a = first; a < last; ++a) {
                    const T v = load_value(slabs[a - a0] + bc);
                    if constexpr (std::is_same_v<T, double>) {
                        hit_pd = _mm_or_pd(hit_pd, look(_mm_set1_pd(v)));
                    } else {
                        hit_ps = _mm_or_ps(hit_ps, look(_mm_set1_ps(v)));
                    }
                    column[base + a] = value(v);
                }
            };
            if (a0 < h) scalars(a0, std::min(a_end, h));
            if (a_end > t) scalars(std::max(a0, t), a_end);
        }
    }
    _mm_sfence();
    if constexpr (std::is_same_v<T, double>) {
        return look.always || _mm_movemask_pd(hit_pd) != 0;
    } else {
        return look.always || _mm_movemask_ps(hit_ps) != 0;
    }
}

#if defined(__x86_64__)
// Whether every row of stream_window's round at a0 has its whole line in
// it and no value beside that line: from the second round (a row's head
// lies before its first whole line, within 7 values of its start) to the
// ones whose lines end within 7 values of the rows' ends (t >= n_u - 7).
inline bool lines_only_round(std::size_t a0, std::size_t n_u) { return a0 >= 8 && a0 + 22 <= n_u; }

// A line of eight values, value bc of slabs sp[0, 8), a pair at a time.
NETCDF_WIDE [[gnu::always_inline]] inline __m512d wide_line(const double* const* sp, std::size_t bc) {
    const __m128d x0 = _mm_loadh_pd(_mm_load_sd(sp[0] + bc), sp[1] + bc);
    const __m128d x1 = _mm_loadh_pd(_mm_load_sd(sp[2] + bc), sp[3] + bc);
    const __m128d x2 = _mm_loadh_pd(_mm_load_sd(sp[4] + bc), sp[5] + bc);
    const __m128d x3 = _mm_loadh_pd(_mm_load_sd(sp[6] + bc), sp[7] + bc);
    // (The masked form with every lane on is the plain instruction; the
    // plain intrinsic starts from an undefined vector, which this compiler
    // warns of wherever it is inlined.)
    return _mm512_maskz_insertf64x4(static_cast<__mmask8>(0xFF), _mm512_castpd256_pd512(_mm256_set_m128d(x1, x0)),
                                    _mm256_set_m128d(x3, x2), 1);
}

// A round of stream_window for Float64 where lines_only_round, with
// 512-bit vectors (the same values in the same places, the same answer):
// each row's line gathered from its eight slabs as there, a pair of
// values at a time, then streamed as one vector, where the 128-bit form
// streams it in four parts (10-20 % slower; turning sixteen slabs by
// eight rows in registers and picking each row's line out by a permute
// was slower than this, its shuffles the bound). The rounds at the rows'
// ends, with their heads and tails, stay stream_window's. A row's phase
// in the column moves by the plane's from row to row of c.
template <bool kPacked>
[[gnu::noinline]] NETCDF_WIDE bool wide_window(const double* const* slabs, std::size_t a0, std::size_t B, std::size_t C,
                                               std::size_t S, std::size_t row, std::size_t plane, double* column,
                                               const WideLook& look) {
    constexpr std::size_t L = 8;
    const std::size_t phase0 = (reinterpret_cast<std::uintptr_t>(column) / sizeof(double)) % L;
    const std::size_t plane_phase = plane % L;
    __mmask8 hit = 0;
    for (std::size_t b = 0; b < B; ++b) {
        std::size_t q = (phase0 + b * row + a0) % L;  // the phase of the row's value a0
        double* to = column + b * row + a0;
        for (std::size_t bc = b * S, c_end = bc + C; bc < c_end; ++bc, to += plane) {
            const std::size_t s = (L - q) % L;  // its line starts s values on
            const __m512d x = wide_line(slabs + s, bc);
            hit |= look(x);
            _mm512_stream_pd(to + s, look.template value<kPacked>(x));
            q = (q + plane_phase) % L;
        }
    }
    _mm_sfence();
    return look.always || hit != 0;
}

// stream_window's other rounds for Float64 (those with heads or tails),
// with 512-bit vectors: the same values in the same places, the same
// answer, each whole line one vector, the values beside it one by one. A
// row's tail is written whole in the round it starts in (its values lie
// within the round's sixteen slabs), where stream_window writes it in the
// two rounds it spans. Those stores fill part of a line the read has not
// touched for a while, which must come from memory first: the lines of
// the rows 32 rows of c on are asked for ahead (they lie a plane apart,
// which no prefetcher follows).
template <bool kPacked>
[[gnu::noinline]] NETCDF_WIDE bool wide_window_ends(const double* const* slabs, std::size_t a0, std::size_t n_u,
                                                    std::size_t B, std::size_t C, std::size_t S, std::size_t row,
                                                    std::size_t plane, double* column, const WideLook& look) {
    constexpr std::size_t L = 8;
    constexpr std::size_t kAhead = 32;
    const std::size_t phase0 = (reinterpret_cast<std::uintptr_t>(column) / sizeof(double)) % L;
    const std::size_t plane_phase = plane % L;
    const std::size_t a_end = std::min(a0 + L, n_u);
    __mmask8 hit = 0;
    for (std::size_t b = 0; b < B; ++b) {
        std::size_t q = (phase0 + b * row) % L;  // the phase of the row's first value
        double* base = column + b * row;
        for (std::size_t bc = b * S, c_end = bc + C; bc < c_end; ++bc, base += plane) {
            if (bc + kAhead < c_end) {
                // A head's line holds the row's value a0, a tail starting
                // here that of a0 + 7.
                const double* ahead = base + kAhead * plane + a0;
                _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + L - 1), _MM_HINT_T0);
            }
            std::size_t h = (L - q) % L;
            std::size_t t = n_u;
            if (h >= n_u) {
                h = n_u;
            } else {
                t = h + (n_u - h) / L * L;
            }
            q = (q + plane_phase) % L;
            const std::size_t start = a0 + (h + L - a0 % L) % L;
            if (start + L <= t) {
                const __m512d x = wide_line(slabs + (start - a0), bc);
                hit |= look(x);
                _mm512_stream_pd(base + start, look.template value<kPacked>(x));
            }
            const auto one = [&](std::size_t a) NETCDF_WIDE {
                const __m512d x = _mm512_set1_pd(load_value(slabs[a - a0] + bc));
                hit |= static_cast<__mmask8>(look(x) & 1U);
                base[a] = _mm512_cvtsd_f64(look.template value<kPacked>(x));
            };
            // Values before the row's first whole line (in this round), and
            // its tail where it starts in this round: values [t, n_u) are
            // slabs [t - a0, n_u - a0) of the round's sixteen, n_u - t < 8.
            for (std::size_t a = a0, e = std::min(a_end, h); a < e; ++a) one(a);
            if (t >= a0 && t < a0 + L) {
                for (std::size_t a = t; a < n_u; ++a) one(a);
            }
        }
    }
    _mm_sfence();
    return look.always || hit != 0;
}

// wide_window's two rounds at once, a0 and a0 + 8 (both lines_only_round):
// each row takes its two lines in a run, from the 24 slabs [a0, a0 + 24)
// (memory takes two lines in a run much faster than two lines far apart:
// 16 against 25 ms for the lines of 401^3 values).
template <bool kPacked>
[[gnu::noinline]] NETCDF_WIDE bool wide_window_pairs(const double* const* slabs, std::size_t a0, std::size_t B,
                                                     std::size_t C, std::size_t S, std::size_t row, std::size_t plane,
                                                     double* column, const WideLook& look) {
    constexpr std::size_t L = 8;
    const std::size_t phase0 = (reinterpret_cast<std::uintptr_t>(column) / sizeof(double)) % L;
    const std::size_t plane_phase = plane % L;
    __mmask8 hit = 0;
    for (std::size_t b = 0; b < B; ++b) {
        std::size_t q = (phase0 + b * row + a0) % L;
        double* to = column + b * row + a0;
        for (std::size_t bc = b * S, c_end = bc + C; bc < c_end; ++bc, to += plane) {
            const std::size_t s = (L - q) % L;
            const __m512d x = wide_line(slabs + s, bc);
            const __m512d y = wide_line(slabs + s + L, bc);
            hit |= look(x) | look(y);
            _mm512_stream_pd(to + s, look.template value<kPacked>(x));
            _mm512_stream_pd(to + s + L, look.template value<kPacked>(y));
            q = (q + plane_phase) % L;
        }
    }
    _mm_sfence();
    return look.always || hit != 0;
}
#endif
#endif

// turn_mapped_rows for Float32: four slabs of u at a time, four values of
// c of each turned in registers into four planes (a vector of four u
// each); a last slab or three value by value. Answers whether a value may
// be missing. Slabs before `from` are left to the caller
// (turn_mapped_floats_wide's groups of eight).
[[gnu::noinline]] inline bool turn_mapped_floats(const float* src, std::size_t A, std::size_t B, std::size_t S,
                                                 std::size_t C, float* dst, const QuadLook& look, std::size_t from = 0) {
    const std::size_t plane = A * B;
    const std::size_t slab = B * S;
    const std::size_t ahead = std::max<std::size_t>(kTurnAheadBytes / (S * sizeof(float)), 1) * S;
    const std::size_t lines = C * sizeof(float) + 64;
    __m128 hit = _mm_setzero_ps();
    std::size_t a = from;
    for (; a + 4 <= A; a += 4) {
        const float* x0 = src + a * slab;
        const float* x1 = x0 + slab;
        const float* x2 = x1 + slab;
        const float* x3 = x2 + slab;
        for (std::size_t b = 0; b < B; ++b, x0 += S, x1 += S, x2 += S, x3 += S) {
            if (b + ahead / S < B) {
                for (std::size_t at = 0; at < lines; at += 64) {
                    _mm_prefetch(reinterpret_cast<const char*>(x0 + ahead) + at, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(x1 + ahead) + at, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(x2 + ahead) + at, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(x3 + ahead) + at, _MM_HINT_T0);
                }
            }
            float* to = dst + b * A + a;
            std::size_t c = 0;
            for (; c + 4 <= C; c += 4, to += 4 * plane) {
                __m128 r0 = _mm_loadu_ps(x0 + c);
                __m128 r1 = _mm_loadu_ps(x1 + c);
                __m128 r2 = _mm_loadu_ps(x2 + c);
                __m128 r3 = _mm_loadu_ps(x3 + c);
                hit = _mm_or_ps(hit, _mm_or_ps(_mm_or_ps(look(r0), look(r1)), _mm_or_ps(look(r2), look(r3))));
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(to, r0);
                _mm_storeu_ps(to + plane, r1);
                _mm_storeu_ps(to + 2 * plane, r2);
                _mm_storeu_ps(to + 3 * plane, r3);
            }
            for (; c < C; ++c, to += plane) {
                const __m128 x = _mm_set_ps(load_value(x3 + c), load_value(x2 + c), load_value(x1 + c), load_value(x0 + c));
                hit = _mm_or_ps(hit, look(x));
                _mm_storeu_ps(to, x);
            }
        }
    }
    for (; a < A; ++a) {
        const float* s0 = src + a * slab;
        for (std::size_t b = 0; b < B; ++b) {
            for (std::size_t c = 0; c < C; ++c) {
                const float v = load_value(s0 + b * S + c);
                hit = _mm_or_ps(hit, look(_mm_set1_ps(v)));
                dst[c * plane + b * A + a] = v;
            }
        }
    }
    return look.always || _mm_movemask_ps(hit) != 0;
}

#if defined(__x86_64__)
// QuadLook's test sixteen values at a time, one bit a value.
struct WideQuadLook {
    float equal0, equal1;
    bool nan = false;
    bool always = false;
    bool one = false;

    explicit WideQuadLook(const Decoder<float, float>& d) {
        constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
        equal0 = d.equal.empty() ? kNan : d.equal[0];
        equal1 = d.equal.size() < 2 ? kNan : d.equal[1];
        nan = d.nan;
        always = d.equal.size() > 2 || d.low.has_value() || d.high.has_value();
        one = d.equal.size() <= 1 && !d.nan;
    }
    NETCDF_WIDE [[nodiscard]] __mmask16 operator()(__m512 x) const {
        const __mmask16 eq0 = _mm512_cmp_ps_mask(x, _mm512_set1_ps(equal0), _CMP_EQ_OQ);
        if (one) return eq0;
        __mmask16 hit = eq0 | _mm512_cmp_ps_mask(x, _mm512_set1_ps(equal1), _CMP_EQ_OQ);
        if (nan) hit |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        return hit;
    }
};

// Eight slabs of u from `a` on, for turn_mapped_floats_wide: each row b of
// the slabs read (its C <= 16 values, one run of 64 bytes of the file), the
// eight rows turned in registers (pairs of rows interleaved, then pairs of
// pairs, then 128-bit lanes) into eight values of u for each c, stored as
// 256-bit runs. Answers the missing test's bits of the values read.
template <bool kWhole>
NETCDF_WIDE [[gnu::always_inline]] inline unsigned turn_float_slabs8(const float* src, std::size_t a, std::size_t A,
                                                                     std::size_t B, std::size_t S, std::size_t C,
                                                                     float* dst, const WideQuadLook& wide) {
    // A copy of its own, which the stores cannot alias (as turn_slabs8).
    const WideQuadLook look = wide;
    constexpr __mmask8 kAll = 0xFF;
    const std::size_t plane = A * B;
    const std::size_t slab = B * S;
    const std::size_t ahead = std::max<std::size_t>(kWideTurnAheadBytes / (S * sizeof(float)), 1) * S;
    const std::size_t lines = C * sizeof(float) + 64;
    const auto take = static_cast<__mmask16>(kWhole ? 0xFFFFU : (1U << C) - 1U);
    // Lanes 0 and 1 (2 and 3) of two vectors, interleaved.
    const __m512i low = _mm512_set_epi32(23, 22, 21, 20, 7, 6, 5, 4, 19, 18, 17, 16, 3, 2, 1, 0);
    const __m512i high = _mm512_set_epi32(31, 30, 29, 28, 15, 14, 13, 12, 27, 26, 25, 24, 11, 10, 9, 8);
    const float* x = src + a * slab;
    unsigned hit = 0;
    for (std::size_t b = 0; b < B; ++b, x += S) {
        if (b + ahead / S < B) prefetch_eight_rows(x, slab, ahead, lines);
        __m512 r[8];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) {
            r[i] = kWhole ? _mm512_loadu_ps(x + i * slab) : _mm512_maskz_loadu_ps(take, x + i * slab);
            hit |= look(r[i]);
        }
        // t: rows 2m and 2m + 1 interleaved, values 0-1 (even t) or 2-3
        // (odd t) of each lane's four.
        __m512d t[8];
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; i += 2) {
            t[i] = _mm512_castps_pd(_mm512_mask_unpacklo_ps(r[i], 0xFFFF, r[i], r[i + 1]));
            t[i + 1] = _mm512_castps_pd(_mm512_mask_unpackhi_ps(r[i], 0xFFFF, r[i], r[i + 1]));
        }
        // s[k] (s[4 + k]): rows 0-3 (4-7) of the values 4l + k of lane l.
        __m512 q[8];
#pragma GCC unroll 8
        for (std::size_t h = 0; h < 8; h += 4) {
            q[h + 0] = _mm512_castpd_ps(_mm512_mask_unpacklo_pd(t[h], kAll, t[h], t[h + 2]));
            q[h + 1] = _mm512_castpd_ps(_mm512_mask_unpackhi_pd(t[h], kAll, t[h], t[h + 2]));
            q[h + 2] = _mm512_castpd_ps(_mm512_mask_unpacklo_pd(t[h + 1], kAll, t[h + 1], t[h + 3]));
            q[h + 3] = _mm512_castpd_ps(_mm512_mask_unpackhi_pd(t[h + 1], kAll, t[h + 1], t[h + 3]));
        }
        float* to = dst + b * A + a;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 4; ++k) {
            // Values k and 4 + k (8 + k and 12 + k) of the eight rows.
            const __m512 lo = _mm512_permutex2var_ps(q[k], low, q[4 + k]);
            const __m512 hi = _mm512_permutex2var_ps(q[k], high, q[4 + k]);
            const std::size_t c[4] = {k, 4 + k, 8 + k, 12 + k};
            // (Masked, every lane taken: GCC 12's cast and extract start
            // from an undefined vector, which it warns of. The halves'
            // numbers are written out: an unoptimised build takes only
            // literal immediates.)
            const __m512d wide_lo = _mm512_castps_pd(lo);
            const __m512d wide_hi = _mm512_castps_pd(hi);
            const __m256d halves[4] = {_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), kAll, wide_lo, 0),
                                       _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), kAll, wide_lo, 1),
                                       _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), kAll, wide_hi, 0),
                                       _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), kAll, wide_hi, 1)};
#pragma GCC unroll 8
            for (std::size_t e = 0; e < 4; ++e) {
                if (!kWhole && c[e] >= C) continue;
                _mm256_storeu_pd(reinterpret_cast<double*>(to + c[e] * plane), halves[e]);
            }
        }
    }
    return hit & take;
}

// turn_mapped_floats' 512-bit form: eight slabs of u at a time (eight
// streams of the mapping, a line of each row a band of sixteen planes),
// the slabs past the last eight the 128-bit way. The same values and the
// same answer.
NETCDF_WIDE [[gnu::noinline]] inline bool turn_mapped_floats_wide(const float* src, std::size_t A, std::size_t B,
                                                                  std::size_t S, std::size_t C, float* dst,
                                                                  const WideQuadLook& wide, const QuadLook& look) {
    unsigned hit = 0;
    std::size_t a = 0;
    // As turn_mapped_rows_wide: deeper bands the 128-bit way whole.
    if (C == 16) {
        for (; a + 8 <= A; a += 8) hit |= turn_float_slabs8<true>(src, a, A, B, S, C, dst, wide);
    } else if (C < 16) {
        for (; a + 8 <= A; a += 8) hit |= turn_float_slabs8<false>(src, a, A, B, S, C, dst, wide);
    }
    const bool rest = a < A && turn_mapped_floats(src, A, B, S, C, dst, look, a);
    return wide.always || hit != 0 || rest;
}

// Sixteen vectors of sixteen values (vector i holding values c..c+15 of
// slab i) turned, into `out`: vector j holds value c+j of the sixteen
// slabs. Pairs, then pairs of pairs within 128-bit lanes, then the lanes
// across the vectors.
NETCDF_WIDE [[gnu::always_inline]] inline void turn16x16(const __m512 (&r)[16], __m512 (&out)[16]) {
    __v16sf t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        const __v16sf x = __v16sf(r[i]), y = __v16sf(r[i + 1]);
        t[i] = __builtin_shufflevector(x, y, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t[i + 1] = __builtin_shufflevector(x, y, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    }
    __v16sf u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
    // u[4i + j], lane l: value 4l + j of slabs 4i .. 4i + 3.
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __v16sf v0 = __builtin_shufflevector(u[j], u[4 + j], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const __v16sf v1 = __builtin_shufflevector(u[j], u[4 + j], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        const __v16sf w0 = __builtin_shufflevector(u[8 + j], u[12 + j], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const __v16sf w1 = __builtin_shufflevector(u[8 + j], u[12 + j], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        out[j] = __m512(__builtin_shufflevector(v0, w0, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
        out[4 + j] = __m512(__builtin_shufflevector(v0, w0, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
        out[8 + j] = __m512(__builtin_shufflevector(v1, w1, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
        out[12 + j] = __m512(__builtin_shufflevector(v1, w1, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
    }
}

// Values c .. c+15 (those of `take`) of the `valid` first of sixteen slabs
// at `sp`, turned (the others zero).
NETCDF_WIDE [[gnu::always_inline]] inline void load_turned(const float* const* sp, std::size_t valid, std::size_t bc,
                                                          __mmask16 take, __m512 (&out)[16]) {
    __m512 r[16];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) r[i] = i < valid ? _mm512_maskz_loadu_ps(take, sp[i] + bc) : _mm512_setzero_ps();
    turn16x16(r, out);
}

// The values c .. c+15 (those of `take`) of the round's 32 slabs at `sp`
// (the `valid` first of them), slab x and slab 16 + x merged into one
// vector by `merge[x]` (bit j set: value j of slab x, else of slab 16 +
// x), then turned: vector j holds the line of row c + j whose line starts
// h_j slabs on, turned by h_j (lanes [h_j, 16) its first values, [0, h_j)
// its last), where merge[x] sets bit j for x >= h_j. One turn and one
// permute a line, where turning both halves and picking each line out of
// them took twice the shuffles.
NETCDF_WIDE [[gnu::always_inline]] inline void load_merged(const float* const* sp, std::size_t valid, std::size_t bc,
                                                          __mmask16 take, const __mmask16 (&merge)[16],
                                                          __m512 (&out)[16]) {
    __m512 r[16];
#pragma GCC unroll 16
    for (std::size_t x = 0; x < 16; ++x) {
        const __m512 first = x < valid ? _mm512_maskz_loadu_ps(take, sp[x] + bc) : _mm512_setzero_ps();
        const __m512 second = x + 16 < valid ? _mm512_maskz_loadu_ps(take, sp[x + 16] + bc) : _mm512_setzero_ps();
        r[x] = _mm512_mask_blend_ps(merge[x], second, first);
    }
    turn16x16(r, out);
}

// Asks for the values two blocks of c on of the `n` slabs at `sp`: a
// round's sixteen or 32 streams of the ring (read from the file just
// before, often from memory) are more than the hardware's prefetch
// follows (the rounds of a read of 201^3 values: 5.4 -> 5.0 ms, 200^3
// 2.8 -> 2.55 ms).
NETCDF_WIDE [[gnu::always_inline]] inline void ask_ahead(const float* const* sp, std::size_t n, std::size_t bc) {
    for (std::size_t i = 0; i < n; ++i) _mm_prefetch(reinterpret_cast<const char*>(sp[i] + bc + 32), _MM_HINT_T0);
}

// Round a0 of the windowed copy for Float32 rows on different phases,
// with 512-bit vectors (see read_window_slabs). Each row (b, c) starts
// on phase q, its first whole line h = (16 - q) % 16 values on, and has m
// whole lines and a tail of r < 16 values after them; round k writes its
// line k, [16k + h, 16k + h + 16), from slabs [h, h + 16) of the round's
// 32, streamed. Its tail and the next row's head share one line: written
// in round m, streamed too, from this round's slabs and the first
// sixteen (`heads`, which the ring keeps for the whole band). The band's
// first row's head and its last row's tail meet rows of other bands (or
// lie beside the column's ends): written value by value, through the
// cache. Sixteen values of c are turned at a time in registers; where
// the plane is not a multiple of a line, rows of c start on different
// phases: the round's two halves are merged row by row before the turn
// (load_merged) and each row's line put in order by one permute. Answers
// whether a value may be missing.
NETCDF_WIDE [[gnu::noinline]] inline bool wide_float_window(const float* const* slabs, const float* const* heads,
                                                             std::size_t a0, std::size_t n_u, std::size_t B,
                                                             std::size_t C, std::size_t S, std::size_t row,
                                                             std::size_t plane, float* column, const WideQuadLook& look) {
    constexpr std::size_t L = 16;
    alignas(64) static constexpr std::int32_t kSeq[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const std::size_t k = a0 / L;
    const std::size_t phase0 = (reinterpret_cast<std::uintptr_t>(column) / sizeof(float)) % L;
    const std::size_t plane_phase = plane % L;
    // Slabs of the round inside the field (the others are never read).
    const std::size_t valid = std::min<std::size_t>(2 * L, n_u - a0);
    __mmask16 hit = 0;
    const auto one = [&](float v, float* to) NETCDF_WIDE {
        hit |= static_cast<__mmask16>(look(_mm512_set1_ps(v)) & 1U);
        *to = v;
    };
    for (std::size_t b = 0; b < B; ++b) {
        const std::size_t q_b = (phase0 + b * row) % L;
        float* const to_b = column + b * row;
        const bool joined = b + 1 < B;  // the next row's head is this band's
        // Where rows of c start on phases of their own: the first whole
        // line of each of sixteen rows (the same in every block of c:
        // sixteen planes are a multiple of a line), and load_merged's
        // merges for them.
        alignas(64) std::int32_t hs[16] = {};
        __mmask16 merge[16] = {};
        if (plane_phase != 0) {
            for (std::size_t j = 0; j < L; ++j) hs[j] = static_cast<std::int32_t>((L - (q_b + j * plane_phase) % L) % L);
            const __m512i firsts = _mm512_load_si512(hs);
            for (std::size_t x = 0; x < L; ++x) {
                merge[x] = _mm512_cmple_epi32_mask(firsts, _mm512_set1_epi32(static_cast<std::int32_t>(x)));
            }
        }
        for (std::size_t c0 = 0; c0 < C; c0 += L) {
            const std::size_t n = std::min(L, C - c0);
            const auto take = static_cast<__mmask16>(n == L ? 0xFFFFU : (1U << n) - 1U);
            const std::size_t bc = b * S + c0;
            if (plane_phase == 0) {
                // Every row of c on the phase of its row b.
                const std::size_t h = (L - q_b) % L;
                const std::size_t m = (n_u - h) / L;
                const std::size_t r = (n_u - h) % L;
                if (k < m) {
                    ask_ahead(slabs + h, L, bc);
                    __m512 x[16];
                    load_turned(slabs + h, L, bc, take, x);
                    float* to = to_b + c0 * plane + a0 + h;
#pragma GCC unroll 16
                    for (std::size_t j = 0; j < L; ++j, to += plane) {
                        if (j >= n) break;
                        hit |= look(x[j]);
                        _mm512_stream_ps(to, x[j]);
                    }
                } else if (k == m && r > 0) {
                    __m512 x[16];
                    load_turned(slabs + h, r, bc, take, x);
                    float* to = to_b + c0 * plane + n_u - r;
                    if (joined) {
                        __m512 y[16];
                        load_turned(heads, L - r, bc + S, take, y);
                        const __m512i shift = _mm512_loadu_si512(kSeq + L - r);
                        const auto tail = static_cast<__mmask16>((1U << r) - 1U);
#pragma GCC unroll 16
                        for (std::size_t j = 0; j < L; ++j, to += plane) {
                            if (j >= n) break;
                            const __m512 line = _mm512_mask_blend_ps(tail, _mm512_permutex2var_ps(y[j], shift, y[j]), x[j]);
                            hit |= look(line);
                            _mm512_stream_ps(to, line);
                        }
                    } else {
                        for (std::size_t j = 0; j < n; ++j, to += plane) {
                            for (std::size_t i = 0; i < r; ++i) one(load_value(slabs[h + i] + bc + j), to + i);
                        }
                    }
                }
                if (k == 0 && b == 0) {
                    for (std::size_t j = 0; j < n; ++j) {
                        for (std::size_t a = 0; a < h; ++a) one(load_value(slabs[a] + bc + j), to_b + (c0 + j) * plane + a);
                    }
                }
                continue;
            }
            // Rows of c on phases of their own.
            float* to = to_b + c0 * plane;
            if (a0 + 2 * L <= n_u) {
                // Every row has its line here, and all 32 slabs are the field's.
                ask_ahead(slabs, 2 * L, bc);
                __m512 x[16];
                load_merged(slabs, 2 * L, bc, take, merge, x);
#pragma GCC unroll 16
                for (std::size_t j = 0; j < L; ++j, to += plane) {
                    if (j >= n) break;
                    const __m512i turn = _mm512_loadu_si512(kSeq + hs[j]);
                    const __m512 line = _mm512_permutex2var_ps(x[j], turn, x[j]);
                    hit |= look(line);
                    _mm512_stream_ps(to + a0 + static_cast<std::size_t>(hs[j]), line);
                }
            } else {
                bool lines = false, tails = false;
                for (std::size_t j = 0; j < n; ++j) {
                    const auto m = (n_u - static_cast<std::size_t>(hs[j])) / L;
                    lines = lines || k < m;
                    tails = tails || (k == m && (n_u - static_cast<std::size_t>(hs[j])) % L > 0);
                }
                if (lines || tails) {
                    __m512 lines_of[16];
                    load_merged(slabs, valid, bc, take, merge, lines_of);
                    // (The next row's heads, turned where a tail joins them.)
                    __m512 y[16];
                    load_turned(heads, tails && joined ? L : 0, bc + S, take, y);
                    for (std::size_t j = 0; j < n; ++j, to += plane) {
                        const auto h = static_cast<std::size_t>(hs[j]);
                        const std::size_t m = (n_u - h) / L;
                        const std::size_t r = (n_u - h) % L;
                        if (k > m || (k == m && r == 0)) continue;
                        const __m512 x = _mm512_permutex2var_ps(lines_of[j], _mm512_loadu_si512(kSeq + h), lines_of[j]);
                        if (k < m) {
                            hit |= look(x);
                            _mm512_stream_ps(to + a0 + h, x);
                        } else if (joined) {
                            const __m512i shift = _mm512_loadu_si512(kSeq + L - r);
                            const __m512 line = _mm512_mask_blend_ps(static_cast<__mmask16>((1U << r) - 1U),
                                                                     _mm512_permutex2var_ps(y[j], shift, y[j]), x);
                            hit |= look(line);
                            _mm512_stream_ps(to + n_u - r, line);
                        } else {
                            for (std::size_t i = 0; i < r; ++i) one(load_value(slabs[h + i] + bc + j), to + n_u - r + i);
                        }
                    }
                }
            }
            if (k == 0 && b == 0) {
                for (std::size_t j = 0; j < n; ++j) {
                    for (std::size_t a = 0; a < static_cast<std::size_t>(hs[j]); ++a) one(load_value(slabs[a] + bc + j), to_b + (c0 + j) * plane + a);
                }
            }
        }
    }
    _mm_sfence();
    return look.always || hit != 0;
}
#endif

// transpose_box for Float32 to Float32, in the same tiles, four values of
// a by four of c at a time (four loads, one turn in registers, four stores
// for sixteen values, where the plain copy moves one value at a time), the
// missing test folded in. Rows of a past the last four take their four
// values of c from one load each; the last C mod 4 values of c go one at a
// time. Answers whether a value may be missing.
[[gnu::noinline]] inline bool transpose_floats(const float* src, const BoxPlaces& p, float* dst, const QuadLook& look) {
    constexpr std::size_t kTileA = 64;
    constexpr std::size_t kTileC = 16;
    const std::size_t B = p.B, S = p.S, row = p.row, plane = p.plane;
    const std::size_t stride = B * S;
    __m128 hit = _mm_setzero_ps();
    for_each_tile<kTileA, kTileC>(p, [&](std::size_t b, std::size_t a0, std::size_t na, std::size_t c0, std::size_t c1) __attribute__((always_inline)) {
        std::size_t c = c0;
        for (; c + 4 <= c1; c += 4) {
            const float* from = src + (a0 * B + b) * S + c;
            float* t0 = dst + b * row + c * plane + a0;
            float* t1 = t0 + plane;
            float* t2 = t1 + plane;
            float* t3 = t2 + plane;
            std::size_t a = 0;
            for (; a + 4 <= na; a += 4) {
                __m128 r0 = _mm_loadu_ps(from + a * stride);
                __m128 r1 = _mm_loadu_ps(from + (a + 1) * stride);
                __m128 r2 = _mm_loadu_ps(from + (a + 2) * stride);
                __m128 r3 = _mm_loadu_ps(from + (a + 3) * stride);
                hit = _mm_or_ps(hit, _mm_or_ps(_mm_or_ps(look(r0), look(r1)), _mm_or_ps(look(r2), look(r3))));
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(t0 + a, r0);
                _mm_storeu_ps(t1 + a, r1);
                _mm_storeu_ps(t2 + a, r2);
                _mm_storeu_ps(t3 + a, r3);
            }
            for (; a < na; ++a) {
                const __m128 x = _mm_loadu_ps(from + a * stride);
                hit = _mm_or_ps(hit, look(x));
                _mm_store_ss(t0 + a, x);
                _mm_store_ss(t1 + a, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
                _mm_store_ss(t2 + a, _mm_movehl_ps(x, x));
                _mm_store_ss(t3 + a, _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3)));
            }
        }
        for (; c < c1; ++c) {
            const float* from = src + (a0 * B + b) * S + c;
            float* to = dst + b * row + c * plane + a0;
            for (std::size_t a = 0; a < na; ++a) {
                const __m128 x = _mm_set1_ps(from[a * stride]);
                hit = _mm_or_ps(hit, look(x));
                _mm_store_ss(to + a, x);
            }
        }
    });
    return look.always || _mm_movemask_ps(hit) != 0;
}

// turn_mapped_floats in the widest form the processor takes.
inline bool turn_mapped_singles(const float* src, std::size_t A, std::size_t B, std::size_t S, std::size_t C, float* dst,
                                const Decoder<float, float>& decoder) {
    const QuadLook look(decoder);
#if defined(__x86_64__)
    if (wide_vectors()) return turn_mapped_floats_wide(src, A, B, S, C, dst, WideQuadLook(decoder), look);
#endif
    return turn_mapped_floats(src, A, B, S, C, dst, look);
}

// The values of a box converted to their places (convert_box); answers
// whether a value may be missing (or beyond Int64), where that is learnt
// in the copy, else true.
template <class R, class V>
bool convert_box_looking(const R* src, const BoxPlaces& p, V* dst, const Decoder<R, V>& decoder) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<R, double> && std::is_same_v<V, double>) {
        const PairLook look(decoder);
        return decoder.packed ? transpose_doubles<true>(src, p, dst, look) : transpose_doubles<false>(src, p, dst, look);
    }
    // Packed Float32 fields are read as Float64: a Float32 column holds its
    // values as stored.
    if constexpr (std::is_same_v<R, float> && std::is_same_v<V, float>) return transpose_floats(src, p, dst, QuadLook(decoder));
#endif
    convert_box(src, p, dst, decoder);
    return true;
}

// Whether the copy learns of missing values itself (convert_box_looking).
template <class R, class V>
bool looks_in_copy(const Decoder<R, V>& decoder) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<R, double> && std::is_same_v<V, double>) return true;
    if constexpr (std::is_same_v<R, float> && std::is_same_v<V, float>) return true;
#endif
    (void)decoder;
    return false;
}

template <class R, class V, class Mark>
std::optional<R> place_box(const R* src, const BoxPlaces& p, V* dst, const Decoder<R, V>& decoder, Mark&& mark) {
    if (!convert_box_looking(src, p, dst, decoder)) return std::nullopt;
    return mend_box(src, p, dst, decoder, mark);
}

// Calls `f` with a null pointer of the read kind's value type and of the
// column's value type.
template <class F>
auto with_kinds(const ValueField& field, F&& f) {
    const bool to_double = field.column == tev_geometry::PropertyType::Float64;
    switch (read_kind_of(field)) {
    case ReadKind::Float32:
        if (to_double) return f(static_cast<float*>(nullptr), static_cast<double*>(nullptr));
        return f(static_cast<float*>(nullptr), static_cast<float*>(nullptr));
    case ReadKind::Float64: return f(static_cast<double*>(nullptr), static_cast<double*>(nullptr));
    case ReadKind::Integer: break;
    }
    if (to_double) return f(static_cast<std::int64_t*>(nullptr), static_cast<double*>(nullptr));
    return f(static_cast<std::int64_t*>(nullptr), static_cast<std::int64_t*>(nullptr));
}

template <class V>
std::vector<V>& band_values(Band& band) {
    if constexpr (std::is_same_v<V, std::int64_t>) {
        return band.integers;
    } else if constexpr (std::is_same_v<V, float>) {
        return band.floats;
    } else {
        return band.doubles;
    }
}

#if defined(__SSE2__)
// The bytes of a stored run the library reads straight into the caller's
// buffer: shorter ones go through its sieve buffer (64 KiB by default),
// which is refilled from the file for every run that is not in it.
inline constexpr std::size_t kDirectRunBytes = (std::size_t{64} << 10U) + 64;

// Contiguous storage whose rows do not all start on one phase of a line
// (n_u not a multiple of a line's values), and Float32: slabs of u read a
// line's worth at a time into a window of two such groups, each round
// writing whole lines past the cache wherever a row has one
// (stream_window), the rest of each row value by value. The window holds
// a band of v rows of its slabs, each slab's part one stored run long
// enough to be read straight into it, so that the window (a few MiB at
// most) stays in cache while it is copied; bands of v take their turns.
//
// Where the field's values are `stored` in its mapped file, the rounds
// gather their lines from the file itself in bands of a few rows (a
// window of 64 KiB stays in the first two cache levels while the next
// bytes stream in), which saves copying every value into the window
// first: a sixth to a quarter of a Float64 read; the ring then holds only
// what is mended or read the common way. A Float32 field whose rounds
// reach into the next one's slabs would read 32 streams of the file at
// once, slower than copying its window from the file into the ring, in
// bands as small (a copy from the file has no run length to keep up):
// 15 % faster than the library's bands. (The 512-bit Float32 rounds of a
// whole field of small planes gather from the file in place: see
// `gathered`.) The file's pages stay mapped
// until the read ends: every band reads from every slab, and handing a
// band's rows back does not shrink the process (the page cache's large
// folios are mapped whole again by the next band's first touch), while
// going through the file slab by slab instead read the window's slabs
// twice and was slower. They are the page cache's own, clean pages. (A
// Float64 field's bands of a few w-planes are the exception: its file is
// large beside a Float32 one's, and copying whole slabs, each handed back
// once copied, is faster than the gathering besides.)
//
// Answers false, having read nothing, where the window outgrows the boxes'
// room.
// The most bytes of the mapped file a gathered read (below) holds: three
// groups of 200 x 200 or 201 x 201 planes; those of 401 x 401 planes,
// 31 MiB, read slower so than through the ring (0.083 against 0.072 s).
inline constexpr std::size_t kGatheredBytes = std::size_t{8} << 20U;

template <class T, class Hold>
tev_helper::Result<bool> read_window_slabs(const PreparedGrid& grid, const ValueField& field,
                                           const Decoder<T, T>& decoder, T* values, tev_geometry::MissingBits& missing,
                                           std::uint64_t w_first, std::uint64_t w_count, std::uint64_t box_values,
                                           Hold&& hold, const StoredField* stored = nullptr) {
    constexpr std::size_t L = 64 / sizeof(T);
    const auto n_u = static_cast<std::size_t>(grid.extents[0]);
    const auto n_v = static_cast<std::size_t>(grid.extents[1]);
    const auto W = static_cast<std::size_t>(w_count);
    const auto address = reinterpret_cast<std::uintptr_t>(values);
    if (address % sizeof(T) != 0 || n_u == 0 || n_v == 0 || W == 0) return false;
    // Rows of a multiple of L values all start on the column's phase: the
    // rounds start at their first whole line.
    const bool one_phase = n_u % L == 0;
    const auto n_w = static_cast<std::size_t>(grid.extents[2]);
    // Bands of all of w read their slabs' runs from the file into the
    // ring, in bands as deep as the library's own reads (runs long enough
    // for a call each); shorter ones gather from the mapping.
    const bool whole_w = stored != nullptr && w_first == 0 && W == n_w &&
                         std::min(n_v, std::max<std::size_t>((kDirectRunBytes + W * sizeof(T) - 1) / (W * sizeof(T)), 1)) *
                                 W * sizeof(T) >= StoredField::kReadRunBytes;
    const bool mapped = stored != nullptr && !whole_w;
    // Float64 bands of a few w-planes copy whole slabs (all of v) into the
    // ring instead, from the mapping, which hands each slab's pages back
    // (get_box): gathered in place, every band would map every page of the
    // field again and hold them all.
    const bool slabbed = mapped && sizeof(T) == 8;
    // Float32 bands of a few w-planes copy their windows from the mapping
    // into the ring too: gathered in place, a round's slabs lie a slab of
    // the field apart, which for many shapes (400 x 400 Float32 values) is
    // a multiple of a page, so every stream falls on the same cache sets
    // (an upload of 400^3 values took 0.098 s gathering, 0.073 s copying).
#if defined(__x86_64__)
    // All of a stored Float32 field whose rows start on different phases,
    // where the 512-bit rounds take it (wide_float_window): gathered from
    // the mapped file itself in one band of all v, each group of slabs
    // handed back once its rounds are done (the heads' group at the end),
    // which saves copying the field into the ring first (reads of 200^3
    // and 201^3 values 15.7 -> 14.8 and 16.4 -> 15.3 ms at a load of 10;
    // 3-5 MiB more at the peak, the three groups' pages). Not where those
    // pages would hold more than kGatheredBytes, or the three groups'
    // room outgrow the boxes'.
    const std::size_t gathered_groups = 3 * L * n_v * n_w;
    const bool gathered = std::is_same_v<T, float> && stored != nullptr && !one_phase && w_first == 0 && W == n_w &&
                          n_u >= 2 * L && gathered_groups * sizeof(T) <= kGatheredBytes && gathered_groups <= box_values &&
                          wide_vectors();
#else
    constexpr bool gathered = false;
#endif
    const bool direct = (mapped && !slabbed && one_phase && W == n_w) || gathered;
    const T* file_values = direct ? reinterpret_cast<const T*>(stored->values) : nullptr;
    const std::size_t S = direct ? n_w : W;  // the distance of a slab's v rows
    // Bands of v rows. Through the library, each at least `least` deep
    // where n_v has that many (the rows a band's runs need to be read
    // directly): n_v / bands rows, one more in the first n_v % bands. From
    // the file, as many as a window of 64 KiB (read in place) or 128 KiB
    // (copied) holds, at least one.
    std::size_t bands = 0;
    if (slabbed || gathered) {
        bands = 1;
    } else if (mapped) {
        const std::size_t window = direct ? std::size_t{64} << 10U : std::size_t{128} << 10U;
        const std::size_t most = std::min(n_v, std::max<std::size_t>(window / (2 * L * W * sizeof(T)), 1));
        bands = (n_v + most - 1) / most;
    } else {
        const std::size_t least =
            std::min(n_v, std::max<std::size_t>((kDirectRunBytes + W * sizeof(T) - 1) / (W * sizeof(T)), 1));
        bands = std::max<std::size_t>(n_v / least, 1);
    }
    const std::size_t depth = (n_v + bands - 1) / bands;
    const std::size_t slab = depth * W;  // the room of one slab's part
    if (2 * L * slab > std::max<std::uint64_t>(box_values, 1)) return false;
#if defined(__x86_64__)
    const bool wide = std::is_same_v<T, double> && wide_vectors();
#else
    constexpr bool wide = false;
#endif
    // The 512-bit Float64 copies hold three groups where the room allows,
    // so that a row can take two rounds' lines in a run (wide_window_pairs).
    const std::size_t groups = wide && !direct && 3 * L * slab <= box_values ? 3 : 2;
#if defined(__x86_64__)
    // The 512-bit Float32 copy of rows on different phases keeps the first
    // group (the rows' heads) for the whole band beside the two it turns
    // (wide_float_window); rows shorter than two lines go the 128-bit way.
    const bool wide_floats = std::is_same_v<T, float> && !one_phase && (!direct || gathered) && n_u >= 2 * L &&
                             3 * L * slab <= box_values && wide_vectors();
#else
    constexpr bool wide_floats = false;
#endif
    const std::size_t slots = wide_floats ? 3 : groups;
    // The groups loaded ahead of a round, and where group g lies.
    const std::size_t ahead = wide_floats ? 2 : groups;
    const auto slot = [&](std::size_t g) { return wide_floats ? (g == 0 ? 0 : 1 + (g - 1) % 2) : g % groups; };
    T* ring = static_cast<T*>(hold(slots * L * slab * sizeof(T)));
    const std::size_t row = n_u;
    const std::size_t plane = n_u * n_v;
    const std::size_t first = one_phase ? std::min(n_u, (L - (address / sizeof(T)) % L) % L) : 0;
    const std::size_t halves = (n_u - first + L - 1) / L;
    const T* slabs[3 * L];
    for (std::size_t band_index = 0, v0 = 0; band_index < bands; ++band_index) {
        const std::size_t rows = n_v / bands + (band_index < n_v % bands ? 1 : 0);
        const std::size_t part = rows * W;
        if (first > 0) {
            // The slabs before the first whole line, the common way.
            const std::size_t start[3] = {0, v0, static_cast<std::size_t>(w_first)};
            const std::size_t extent[3] = {first, rows, W};
            if (auto r = get_box(grid, field, start, extent, ring, stored); !r) return std::unexpected(std::move(r).error());
            const std::size_t base = v0 * row;
            place_box(static_cast<const T*>(ring), BoxPlaces{first, rows, W, W, row, plane}, values + base, decoder,
                      [&](std::size_t t) { missing.set(base + t, true); });
        }
        const auto load = [&](std::size_t k) -> tev_helper::Result<void> {
            if (k >= halves) return {};
            const std::size_t start[3] = {first + k * L, v0, static_cast<std::size_t>(w_first)};
            const std::size_t extent[3] = {std::min(L, n_u - first - k * L), rows, W};
            return get_box(grid, field, start, extent, ring + slot(k) * L * part, stored);
        };
        if (!direct) {
            for (std::size_t g = 0; g < ahead; ++g) {
                if (auto r = load(g); !r) return std::unexpected(std::move(r).error());
            }
        }
        T* band = values + v0 * row;
        // A round's lines reach into the next half: a half is looked at
        // where its round or the one before may have met a missing value.
        bool last_may_miss = false;
        bool any_may_miss = false;  // (of the wide Float32 rounds)
        for (std::size_t k = 0; k < halves;) {
            if (direct) {
                // Slabs beyond the field are never read.
                for (std::size_t i = 0; i < 2 * L; ++i) {
                    const std::size_t a = std::min(first + k * L + i, n_u - 1);
                    slabs[i] = file_values + (a * n_v + v0) * n_w + w_first;
                }
            } else {
                for (std::size_t i = 0; i < ahead * L; ++i) slabs[i] = ring + slot(k + i / L) * L * part + (i % L) * part;
            }
            const std::size_t a0 = first + k * L;
            bool may_miss = false;
            // Two rounds at once (halves k and k + 1) where the ring holds
            // their 24 slabs and both write whole lines alone.
            const bool pair = groups == 3 && lines_only_round(a0, n_u) && lines_only_round(a0 + L, n_u);
            if constexpr (std::is_same_v<T, double>) {
#if defined(__x86_64__)
                if (pair) {
                    const WideLook look(decoder);
                    may_miss = look.packed ? wide_window_pairs<true>(slabs, a0, rows, W, S, row, plane, band, look)
                                           : wide_window_pairs<false>(slabs, a0, rows, W, S, row, plane, band, look);
                } else if (wide && lines_only_round(a0, n_u)) {
                    const WideLook look(decoder);
                    may_miss = look.packed ? wide_window<true>(slabs, a0, rows, W, S, row, plane, band, look)
                                           : wide_window<false>(slabs, a0, rows, W, S, row, plane, band, look);
                } else if (wide) {
                    // Every other round of the read, since a tail is written
                    // in the round it starts in.
                    const WideLook look(decoder);
                    may_miss = look.packed
                                   ? wide_window_ends<true>(slabs, a0, n_u, rows, W, S, row, plane, band, look)
                                   : wide_window_ends<false>(slabs, a0, n_u, rows, W, S, row, plane, band, look);
                } else
#endif
                {
                    const PairLook look(decoder);
                    may_miss = look.packed
                                   ? stream_window<double, true>(slabs, a0, n_u, rows, W, S, row, plane, band, look, decoder)
                                   : stream_window<double, false>(slabs, a0, n_u, rows, W, S, row, plane, band, look, decoder);
                }
            } else {
#if defined(__x86_64__)
                if (wide_floats) {
                    const float* heads[L];
                    for (std::size_t i = 0; i < L; ++i) {
                        heads[i] = direct ? file_values + (i * n_v + v0) * n_w : ring + i * part;
                    }
                    may_miss = wide_float_window(slabs, heads, a0, n_u, rows, W, S, row, plane, band, WideQuadLook(decoder));
                    any_may_miss = any_may_miss || may_miss;
                } else
#endif
                {
                    may_miss = stream_window<float, false>(slabs, a0, n_u, rows, W, S, row, plane, band, QuadLook(decoder),
                                                           decoder);
                }
            }
            // Slabs [a0, a0 + L) (and the next L of a pair) are written
            // whole now (by this round and the last): mended, then their
            // room takes the slabs `groups` halves on.
            const bool look_here = may_miss || last_may_miss;
            last_may_miss = may_miss;
            const std::size_t next = k + (pair ? 2 : 1);
            for (std::size_t h = k; look_here && h < next; ++h) {
                const std::size_t at = first + h * L;
                const std::size_t base = v0 * row + at;
                const BoxPlaces places{std::min(L, n_u - at), rows, W, W, row, plane};
                // From the file, the half is copied first: the mending reads
                // its values as aligned ones.
                if (direct) {
                    if (auto r = load(h); !r) return std::unexpected(std::move(r).error());
                }
                mend_box(ring + slot(h) * L * part, places, values + base, decoder,
                         [&](std::size_t t) { missing.set(base + t, true); });
            }
            if (!direct) {
                for (std::size_t g = k + ahead; g < next + ahead; ++g) {
                    if (auto r = load(g); !r) return std::unexpected(std::move(r).error());
                }
            }
            if (gathered && k > 0) stored->done_with(k * L * n_v * n_w, std::min(L, n_u - k * L) * n_v * n_w);
            k = next;
        }
        if (any_may_miss) {
            // The rows' heads are written with the tails before them, in
            // any round: their half is mended again once all are written.
            const BoxPlaces places{std::min(L, n_u), rows, W, W, row, plane};
            const std::size_t base = v0 * row;
            if (direct) {
                if (auto r = load(0); !r) return std::unexpected(std::move(r).error());
            }
            mend_box(ring, places, values + base, decoder, [&](std::size_t t) { missing.set(base + t, true); });
        }
        if (gathered) stored->done_with(0, std::min(L, n_u) * n_v * n_w);
        v0 += rows;
        if (direct) {
            if (auto r = stored->unchanged(); !r) return std::unexpected(std::move(r).error());
        }
    }
    return true;
}

// The most bytes of a box of 32 slabs of a large field (below): a few
// MiB stay in cache while they are copied, and each slab's part of it is
// rows of v long enough that the calls that read them stay few (a call a
// few KiB long costs more in the kernel than the copy saves).
inline constexpr std::size_t kCloseBoxBytes = std::size_t{4} << 20U;
// The slabs of u such a box holds: each row of the column takes four
// lines in a run from it.
inline constexpr std::size_t kCloseSlabs = 32;

// A Float64 field of contiguous storage, planes [w_first, w_first +
// w_count) of it, read in boxes of whole slabs of u (one stored run each
// where the planes are all of w, read straight into the box), eight slabs
// at a time streamed as whole lines into `values`, the field's planes u
// fastest (stream_slabs8); the slabs before the first whole line and
// after the last go the common way. Boxes take at most `box_values`
// values, from `hold(bytes)`. Answers false, having read nothing, where
// eight slabs outgrow the boxes' room; rows that do not all start on one
// phase of a line (n_u not a multiple of 8) take the windowed copy.
// Large fields read whole from their file take boxes of 32 slabs of a few
// rows of v instead (kCloseBoxBytes).
template <class Hold>
tev_helper::Result<bool> read_streamed_slabs(const PreparedGrid& grid, const ValueField& field,
                                             const Decoder<double, double>& decoder, double* values,
                                             tev_geometry::MissingBits& missing, std::uint64_t w_first,
                                             std::uint64_t w_count, std::uint64_t box_values, Hold&& hold,
                                             const StoredField* stored = nullptr) {
    const auto n_u = grid.extents[0];
    const auto n_v = grid.extents[1];
    const std::uint64_t budget_values = std::max<std::uint64_t>(box_values, 1);
    const std::uint64_t slab = n_v * w_count;
    const auto address = reinterpret_cast<std::uintptr_t>(values);
    if (n_u % 8 != 0 || address % 16 != 0) {
        return read_window_slabs(grid, field, decoder, values, missing, w_first, w_count, box_values, hold, stored);
    }
    if (8 * slab > budget_values) return false;
    // Slabs [0, head) fill the column's first line, partly; from head on,
    // every eight slabs fill whole lines.
    const std::uint64_t head = ((64 - address % 64) % 64) / sizeof(double);
    const std::uint64_t groups = (n_u - head) / 8;
    if (groups == 0) return false;
    // A few MiB a box, so that it stays in cache while it is copied.
    constexpr std::uint64_t kBoxValues = (std::uint64_t{4} << 20U) / sizeof(double);
    const std::uint64_t per_box = std::clamp<std::uint64_t>(kBoxValues / (8 * slab), 1, std::min(groups, budget_values / (8 * slab)));
    // All of w of a field stored in its file: each box's slabs are one run
    // of it, read into the box (get_box). Where a slab is too short for a
    // call of its own, the eight-slab copies read the mapped file itself
    // (see read_window_slabs), front to back, handing each box's slabs
    // back as they go (StoredField::done_with); the box then holds what is
    // mended or read the common way.
    const bool direct = stored != nullptr && w_first == 0 && w_count == grid.extents[2] &&
                        slab * sizeof(double) < StoredField::kReadRunBytes;
    // The lines of one row of the column lie far apart in memory, and
    // memory takes a run of lines faster than lines scattered one by one:
    // a field read whole from its file whose 32 whole slabs outgrow a box
    // of kCloseBoxBytes is read in boxes of 32 slabs of a band of v rows
    // (each slab's part one run of the file, read straight into the box),
    // each row of the column taking four whole lines in a run. The room
    // held is the larger of such a box and the eight-slab boxes.
    const std::uint64_t band_most = kCloseBoxBytes / (kCloseSlabs * w_count * sizeof(double));
    const bool banded = stored != nullptr && !direct && w_first == 0 && w_count == grid.extents[2] &&
                        kCloseSlabs * slab * sizeof(double) > kCloseBoxBytes && band_most >= 1 &&
                        band_most * w_count * sizeof(double) >= StoredField::kReadRunBytes &&
                        kCloseSlabs * band_most * w_count <= budget_values;
    const std::uint64_t room_values = std::max(per_box * 8 * slab, banded ? kCloseSlabs * band_most * w_count : 0);
    void* buffer = nullptr;
    const auto room = [&] {
        if (buffer == nullptr) buffer = hold(static_cast<std::size_t>(room_values) * sizeof(double));
        return buffer;
    };
    const std::size_t row = static_cast<std::size_t>(n_u);
    const std::size_t plane = static_cast<std::size_t>(n_u * n_v);
    const PairLook look(decoder);
#if defined(__x86_64__)
    const std::optional<WideLook> wide_look =
        wide_vectors() ? std::optional<WideLook>(std::in_place, decoder) : std::nullopt;
    const WideLook* wide = wide_look ? &*wide_look : nullptr;
#else
    const WideLook* wide = nullptr;
#endif
    const auto read_slabs = [&](std::uint64_t u, std::uint64_t count) -> tev_helper::Result<bool> {
        const std::size_t start[3] = {static_cast<std::size_t>(u), 0, static_cast<std::size_t>(w_first)};
        const std::size_t extent[3] = {static_cast<std::size_t>(count), static_cast<std::size_t>(n_v),
                                       static_cast<std::size_t>(w_count)};
        const bool whole_lines = count % 8 == 0 && u >= head;
        const auto copy = [&]() -> tev_helper::Result<const double*> {
            if (auto r = get_box(grid, field, start, extent, room(), stored); !r) return std::unexpected(std::move(r).error());
            return static_cast<const double*>(buffer);
        };
        const double* box = nullptr;
        if (direct && whole_lines) {
            box = reinterpret_cast<const double*>(stored->values) + u * slab;
        } else {
            auto copied = copy();
            if (!copied) return std::unexpected(std::move(copied).error());
            box = *copied;
        }
        const BoxPlaces places{extent[0], extent[1], extent[2], extent[2], row, plane};
        const std::size_t base = start[0];
        bool may_miss = true;
        if (whole_lines) {
            may_miss = false;
            for (std::uint64_t g = 0; g < count; g += 8) {
                const double* from = box + g * slab;
                may_miss = (look.packed ? stream_slabs8_either<true>(from, extent[1], extent[2], row, plane,
                                                                     values + base + g, look, wide)
                                        : stream_slabs8_either<false>(from, extent[1], extent[2], row, plane,
                                                                      values + base + g, look, wide)) ||
                           may_miss;
            }
        } else {
            may_miss = convert_box_looking(box, places, values + base, decoder);
        }
        if (may_miss) {
            // Values from the file are copied first: the mending reads them
            // as aligned ones.
            if (box != buffer) {
                auto copied = copy();
                if (!copied) return std::unexpected(std::move(copied).error());
                box = *copied;
            }
            mend_box(box, places, values + base, decoder, [&](std::size_t t) { missing.set(base + t, true); });
        }
        if (direct) stored->done_with(u * slab, count * slab);
        return true;
    };
    if (head > 0) {
        if (auto r = read_slabs(0, head); !r) return r;
    }
    const std::uint64_t whole_end = head + groups * 8;
    if (banded) {
        const std::uint64_t bands = (n_v + band_most - 1) / band_most;
        for (std::uint64_t u = head; u < whole_end;) {
            const std::uint64_t count = std::min<std::uint64_t>(kCloseSlabs, whole_end - u);
            for (std::uint64_t band = 0, v0 = 0; band < bands; ++band) {
                const std::uint64_t rows = n_v / bands + (band < n_v % bands ? 1 : 0);
                const std::size_t start[3] = {static_cast<std::size_t>(u), static_cast<std::size_t>(v0), 0};
                const std::size_t extent[3] = {static_cast<std::size_t>(count), static_cast<std::size_t>(rows),
                                               static_cast<std::size_t>(w_count)};
                if (auto r = get_box(grid, field, start, extent, room(), stored); !r) return std::unexpected(std::move(r).error());
                const auto* box = static_cast<const double*>(buffer);
                const std::size_t base = static_cast<std::size_t>(u + v0 * row);
                const std::size_t groups = count / 8;
                const bool may_miss =
                    look.packed
                        ? stream_slabs8_either<true>(box, extent[1], extent[2], row, plane, values + base, look, wide, groups)
                        : stream_slabs8_either<false>(box, extent[1], extent[2], row, plane, values + base, look, wide, groups);
                if (may_miss) {
                    mend_box(box, BoxPlaces{extent[0], extent[1], extent[2], extent[2], row, plane}, values + base, decoder,
                             [&](std::size_t t) { missing.set(base + t, true); });
                }
                v0 += rows;
            }
            u += count;
        }
    } else {
        for (std::uint64_t u = head; u < whole_end; u += per_box * 8) {
            if (auto r = read_slabs(u, std::min(per_box * 8, whole_end - u)); !r) return r;
        }
    }
    if (whole_end < n_u) {
        if (auto r = read_slabs(whole_end, n_u - whole_end); !r) return r;
    }
    if (direct) {
        if (auto r = stored->unchanged(); !r) return std::unexpected(std::move(r).error());
    }
    return true;
}
#endif

} // namespace netcdf_reader_detail
} // namespace tev_parsers::netcdf
