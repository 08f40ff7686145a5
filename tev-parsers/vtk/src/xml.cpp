#include "tev_parsers/vtk/xml.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <cstdlib>

#include <pugixml.hpp>

#include "ascii_values.hpp"
#include "codec.hpp"
#include "xml_head.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_helper/base64.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::vtk {

namespace {

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view s) : s_(s) {}
    [[nodiscard]] std::uint64_t size() const override { return s_.size(); }
    tev_helper::Result<std::span<const unsigned char>> bytes(std::uint64_t at, std::size_t n,
                                                             std::vector<unsigned char>&) const override {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s_.data()) + at, n);
    }

private:
    std::string_view s_;
};

// The appended data of a file, from `start` to the file's end as it was
// when the read began.
class FileSource final : public ByteSource {
public:
    FileSource(LocalFile& file, std::uint64_t start, std::uint64_t size) : file_(&file), start_(start), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    tev_helper::Result<std::span<const unsigned char>> bytes(std::uint64_t at, std::size_t n,
                                                             std::vector<unsigned char>& scratch) const override {
        if (scratch.size() < n) scratch.resize(n);
        if (auto r = file_->seek_to(start_ + at); !r) return std::unexpected(std::move(r).error());
        std::size_t got = 0;
        while (got < n) {
            auto m = file_->read(std::span<char>(reinterpret_cast<char*>(scratch.data()) + got, n - got));
            if (!m) return std::unexpected(std::move(m).error());
            if (*m == 0) return tev_helper::fail("The file ends inside its appended data");
            got += *m;
        }
        return std::span<const unsigned char>(scratch.data(), n);
    }

private:
    LocalFile* file_;
    std::uint64_t start_;
    std::uint64_t size_;
};

struct XmlContext {
    bool big_endian = false;
    bool header64 = false;
    codec::Compressor compressor = codec::Compressor::None;
    std::string_view appended;  // bytes after the "_" marker, in memory
    // Raw appended bytes left in the file instead (`appended` is empty).
    const ByteSource* appended_file = nullptr;
    bool appended_base64 = false;
    // The file being read, where its appended data starts, and the texts
    // of the inline arrays left in it (none for a text read from memory).
    LocalFile* file = nullptr;
    std::uint64_t appended_at = 0;
    const std::vector<LiftedText>* lifted = nullptr;
};

std::optional<ScalarType> xml_scalar_type(std::string_view t) {
    struct Entry {
        std::string_view name;
        ScalarType type;
    };
    static constexpr Entry kTypes[] = {
        {"Int8", ScalarType::Int8},       {"UInt8", ScalarType::UInt8},     {"Int16", ScalarType::Int16},
        {"UInt16", ScalarType::UInt16},   {"Int32", ScalarType::Int32},     {"UInt32", ScalarType::UInt32},
        {"Int64", ScalarType::Int64},     {"UInt64", ScalarType::UInt64},   {"Float32", ScalarType::Float32},
        {"Float64", ScalarType::Float64}, {"Bit", ScalarType::Bit},         {"Char", ScalarType::Int8},
        {"UChar", ScalarType::UInt8},
    };
    for (const auto& e : kTypes) {
        if (e.name == t) return e.type;
    }
    return std::nullopt;
}

template <typename T>
bool parse_int(std::string_view w, T& out) {
    while (!w.empty() && (w.front() == ' ' || w.front() == '\t' || w.front() == '\n' || w.front() == '\r')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t' || w.back() == '\n' || w.back() == '\r')) w.remove_suffix(1);
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
    return ec == std::errc() && p == w.data() + w.size();
}

// Blank-separated numbers of an attribute.
template <typename T, std::size_t N>
tev_helper::Result<std::array<T, N>> numbers_of(const pugi::xml_node& node, const char* attr) {
    const pugi::xml_attribute a = node.attribute(attr);
    if (!a) return tev_helper::failf("<{}> has no {}", node.name(), attr);
    constexpr ScalarType type = std::is_same_v<T, double>  ? ScalarType::Float64
                                : std::is_same_v<T, float> ? ScalarType::Float32
                                                           : ScalarType::Int32;
    auto parsed = parse_ascii_values(a.value(), type, N,
                                     fmt::format("{} of <{}>", attr, node.name()));
    if (!parsed) return std::unexpected(std::move(parsed).error());
    std::array<T, N> out{};
    const auto values = parsed->template as<T>();
    std::copy_n(values.begin(), std::min(values.size(), N), out.begin());
    return out;
}

tev_helper::Result<Extent> extent_of(const pugi::xml_node& node, const char* attr) {
    auto v = numbers_of<std::int32_t, 6>(node, attr);
    if (!v) return std::unexpected(std::move(v).error());
    NodeRanges r{};
    for (int i = 0; i < 3; ++i) r[i] = {(*v)[2 * i], (*v)[2 * i + 1]};
    return Extent(r);
}

std::uint64_t cells_of_extent(const Extent& e) {
    const auto n = extent_nodes(e);
    std::uint64_t c = 1;
    for (auto k : n) {
        if (k == 0) return 0;
        c *= std::max<std::uint64_t>(k - 1, 1);
    }
    return c;
}

tev_helper::Result<std::uint64_t> count_attr(const pugi::xml_node& node, const char* attr) {
    const pugi::xml_attribute a = node.attribute(attr);
    if (!a) return std::uint64_t{0};
    std::uint64_t n = 0;
    if (!parse_int(a.value(), n)) return tev_helper::failf("<{}> {}=\"{}\" is no count", node.name(), attr, a.value());
    return n;
}

// A header value (UInt32 or UInt64, the file's byte order) at `p`.
std::uint64_t header_value(const XmlContext& ctx, const unsigned char* p) {
    unsigned char b[8];
    const std::size_t n = ctx.header64 ? 8 : 4;
    std::memcpy(b, p, n);
    if (ctx.big_endian == codec::kLittleEndian) std::reverse(b, b + n);
    if (ctx.header64) {
        std::uint64_t v = 0;
        std::memcpy(&v, b, 8);
        return v;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, b, 4);
    return v;
}

// The binary form: a header, then the values (plain) or the blocks
// (compressed), at `base` of `src`. `declared` is the array's byte count
// when the file states it. The header is read and checked first; its
// `total` is the array's decoded size. Positions are relative to `base`.
struct BinaryLayout {
    std::uint64_t size = 0;  // the bytes from `base` on
    std::uint64_t total = 0;
    std::uint64_t at = 0;  // the values, or the first block
    std::uint64_t blocks = 0;
    std::uint64_t block_size = 0;
    std::uint64_t last_size = 0;
    std::vector<unsigned char> sizes;  // the compressed size of each block
    // Whether `total` stays within what the bytes that follow can expand
    // to (zlib's largest ratio), so that room for it all may be taken at
    // once: a header claiming more gets room only as the blocks yield.
    bool bounded = false;
};

// Pieces of plain values handed on at a time when they come from a file.
constexpr std::size_t kPlainPiece = std::size_t{1} << 20;

tev_helper::Result<BinaryLayout> binary_layout(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                               std::optional<std::uint64_t> declared) {
    const std::size_t hs = ctx.header64 ? 8 : 4;
    BinaryLayout l;
    l.size = src.size() - base;
    const std::uint64_t size = l.size;
    if (size < hs) return tev_helper::fail("The array's header is cut short");
    std::vector<unsigned char> scratch;
    if (ctx.compressor == codec::Compressor::None) {
        auto h = src.bytes(base, hs, scratch);
        if (!h) return std::unexpected(std::move(h).error());
        const std::uint64_t n = header_value(ctx, h->data());
        if (n > size - hs) {
            return tev_helper::failf("The array's header declares {} bytes; the file holds {} after it", n, size - hs);
        }
        if (declared && n != *declared) {
            return tev_helper::failf("The array's header declares {} bytes; its DataArray declares {}", n, *declared);
        }
        l.total = n;
        l.at = hs;
        l.bounded = true;
        if (auto fits = tev_helper::charge_read_memory_bytes("The array", n, "bytes", n); !fits) {
            return std::unexpected(std::move(fits).error());
        }
        return l;
    }
    if (size < 3 * hs) return tev_helper::fail("The compressed array's header is cut short");
    {
        auto h = src.bytes(base, 3 * hs, scratch);
        if (!h) return std::unexpected(std::move(h).error());
        l.blocks = header_value(ctx, h->data());
        l.block_size = header_value(ctx, h->data() + hs);
        l.last_size = header_value(ctx, h->data() + 2 * hs);
    }
    if (l.blocks > (size - 3 * hs) / hs) return tev_helper::failf("The compressed array's header lists {} blocks", l.blocks);
    if (l.blocks > 0) {
        const std::uint64_t last = l.last_size == 0 ? l.block_size : l.last_size;
        if (last > l.block_size && l.blocks > 1) return tev_helper::fail("The compressed array's last block is larger than a block");
        if (l.block_size != 0 && l.blocks - 1 > std::numeric_limits<std::uint64_t>::max() / l.block_size) {
            return tev_helper::fail("The compressed array's header sizes overflow");
        }
        l.total = (l.blocks - 1) * l.block_size + last;
    }
    if (declared && l.total != *declared) {
        return tev_helper::failf("The compressed array's header declares {} bytes; its DataArray declares {}", l.total,
                                 *declared);
    }
    {
        auto t = src.bytes(base + 3 * hs, static_cast<std::size_t>(l.blocks) * hs, scratch);
        if (!t) return std::unexpected(std::move(t).error());
        l.sizes.assign(t->begin(), t->end());
    }
    l.at = 3 * hs + l.blocks * hs;
    // What the blocks decode to is held before the first of them is
    // decoded: a few MB of compressed zeros stand for gigabytes.
    if (auto fits = tev_helper::charge_read_memory_bytes(
            "The compressed array", l.blocks, fmt::format("blocks of {} bytes", l.block_size), l.total);
        !fits) {
        return std::unexpected(std::move(fits).error());
    }
    constexpr std::uint64_t kMostExpansion = 1032;
    const std::uint64_t follow = size - l.at;
    l.bounded = follow <= (std::numeric_limits<std::uint64_t>::max() - 65536) / kMostExpansion &&
                l.total <= follow * kMostExpansion + 65536;
    return l;
}

// Calls `each(k, bytes, claim)` with the compressed bytes of each block in
// turn.
template <typename Each>
tev_helper::Result<void> each_block(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                    const BinaryLayout& l, Each&& each) {
    const std::size_t hs = ctx.header64 ? 8 : 4;
    std::vector<unsigned char> packed;
    std::uint64_t at = l.at;
    for (std::uint64_t k = 0; k < l.blocks; ++k) {
        const std::uint64_t csize = header_value(ctx, l.sizes.data() + k * hs);
        if (csize > l.size - at) {
            return tev_helper::failf("Compressed block {} of {} bytes runs past the array's end", k, csize);
        }
        const std::uint64_t claim = k + 1 == l.blocks ? (l.last_size == 0 ? l.block_size : l.last_size) : l.block_size;
        auto in = src.bytes(base + at, static_cast<std::size_t>(csize), packed);
        if (!in) return std::unexpected(std::move(in).error());
        if (auto r = each(static_cast<std::size_t>(k), *in, claim); !r) return r;
        at += csize;
    }
    return {};
}

// Calls `each(bytes)` with the plain values of an uncompressed layout,
// piece by piece.
template <typename Each>
tev_helper::Result<void> each_plain_piece(const ByteSource& src, std::uint64_t base, const BinaryLayout& l,
                                          Each&& each) {
    std::vector<unsigned char> scratch;
    for (std::uint64_t done = 0; done < l.total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(l.total - done, kPlainPiece));
        auto b = src.bytes(base + l.at + done, n, scratch);
        if (!b) return std::unexpected(std::move(b).error());
        each(*b);
        done += n;
    }
    return {};
}

// The decoded bytes onto the end of `out`, growing it only as the blocks
// yield (for a header that may lie).
tev_helper::Result<void> decode_growing(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                        const BinaryLayout& l, std::vector<unsigned char>& out) {
    if (ctx.compressor == codec::Compressor::None) {
        out.reserve(static_cast<std::size_t>(l.total));
        return each_plain_piece(src, base, l, [&](std::span<const unsigned char> b) { out.insert(out.end(), b.begin(), b.end()); });
    }
    // Room for the whole array at once: growing block by block would copy
    // the bytes decoded so far and fault in fresh pages at every step. The
    // room stays within what the bytes that follow can expand to, so a
    // header claiming far more reserves no more.
    if (l.bounded) {
        try {
            out.reserve(static_cast<std::size_t>(l.total));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    return each_block(ctx, src, base, l, [&](std::size_t k, std::span<const unsigned char> in, std::uint64_t claim) {
        return codec::append_block(ctx.compressor, in, claim, out, k);
    });
}

// Values of `T` loaded from bytes at any alignment: a vector built from a
// range of them is written once, without being zeroed first.
template <typename T>
class UnalignedValues {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    UnalignedValues() = default;
    explicit UnalignedValues(const unsigned char* p) : p_(p) {}
    T operator*() const {
        T v;
        std::memcpy(&v, p_, sizeof(T));
        return v;
    }
    T operator[](difference_type n) const { return *(*this + n); }
    UnalignedValues& operator++() { return p_ += sizeof(T), *this; }
    UnalignedValues operator++(int) { auto t = *this; ++*this; return t; }
    UnalignedValues& operator--() { return p_ -= sizeof(T), *this; }
    UnalignedValues operator--(int) { auto t = *this; --*this; return t; }
    UnalignedValues& operator+=(difference_type n) { return p_ += n * static_cast<difference_type>(sizeof(T)), *this; }
    UnalignedValues& operator-=(difference_type n) { return p_ -= n * static_cast<difference_type>(sizeof(T)), *this; }
    friend UnalignedValues operator+(UnalignedValues a, difference_type n) { return a += n; }
    friend UnalignedValues operator+(difference_type n, UnalignedValues a) { return a += n; }
    friend UnalignedValues operator-(UnalignedValues a, difference_type n) { return a -= n; }
    friend difference_type operator-(const UnalignedValues& a, const UnalignedValues& b) {
        return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
    }
    friend bool operator==(const UnalignedValues&, const UnalignedValues&) = default;
    friend auto operator<=>(const UnalignedValues&, const UnalignedValues&) = default;

private:
    const unsigned char* p_ = nullptr;
};

// What a decode does with values just appended: nothing.
struct NoPass {
    template <typename T>
    void operator()(T*, std::size_t) {}
};

// Appends the values of a byte stream that arrives in pieces of any
// length to `out`, and hands each run of values just appended to `pass`
// while it is still in cache.
//
// The vector's free room is mapped for writing a window at a time just
// ahead of the values (tev_geometry::populate_for_writing): a fault per
// window instead of one a page, and never much more memory mapped than the
// values written, whatever total a file's header claims.
template <typename T, typename Pass = NoPass>
class ValueAppender {
public:
    explicit ValueAppender(std::vector<T>& out, Pass pass = {})
        : out_(&out), pass_(std::move(pass)), mapped_(out.size()) {}
    void operator()(std::span<const unsigned char> b) {
        const std::size_t first = out_->size();
        map_for(first + b.size() / sizeof(T) + 1);
        if (pending_ > 0) {
            const std::size_t n = std::min(sizeof(T) - pending_, b.size());
            std::memcpy(part_ + pending_, b.data(), n);
            pending_ += n;
            b = b.subspan(n);
            if (pending_ < sizeof(T)) return;
            out_->push_back(*UnalignedValues<T>(part_));
            pending_ = 0;
        }
        const std::size_t whole = b.size() / sizeof(T);
        if (reinterpret_cast<std::uintptr_t>(b.data()) % alignof(T) == 0) {
            // Values at their alignment (a piece at the start of a read
            // buffer): one block copy.
            const T* values = std::launder(reinterpret_cast<const T*>(b.data()));
            out_->insert(out_->end(), values, values + whole);
        } else {
            out_->insert(out_->end(), UnalignedValues<T>(b.data()), UnalignedValues<T>(b.data() + whole * sizeof(T)));
        }
        pending_ = b.size() - whole * sizeof(T);
        if (pending_ > 0) std::memcpy(part_, b.data() + whole * sizeof(T), pending_);
        pass_(out_->data() + first, out_->size() - first);
    }
    [[nodiscard]] const Pass& pass() const { return pass_; }

private:
    static constexpr std::size_t kWindow = (std::size_t{4} << 20) / sizeof(T);

    // Maps the room up to item `end` (and a window beyond) that is not
    // mapped yet, within the capacity.
    void map_for(std::size_t end) {
        if (end <= mapped_) return;
        const std::size_t to = std::min(out_->capacity(), std::max(end, mapped_ + kWindow));
        if (to > mapped_) tev_geometry::populate_for_writing(out_->data() + mapped_, (to - mapped_) * sizeof(T));
        mapped_ = to;
    }

    std::vector<T>* out_;
    Pass pass_;
    unsigned char part_[sizeof(T)] = {};
    std::size_t pending_ = 0;
    std::size_t mapped_ = 0;
};

// The values of a bounded layout whose total is a whole number of `T`s
// into `out`, room taken once: each block goes from a small buffer that
// stays in cache straight to the vector, and the vector's memory is written
// once. `pass` sees each run of values as it is appended; answers it.
template <typename T, typename Pass = NoPass>
tev_helper::Result<Pass> decode_values(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                       const BinaryLayout& l, std::vector<T>& out, Pass pass = {}) {
    out.clear();
    out.reserve(static_cast<std::size_t>(l.total / sizeof(T)));
    // The first write to each fresh page is most of what a large array
    // costs. Small pages mapped a window at a time cost the same in every
    // read; huge pages were faster on a good run but, taken from memory
    // the system had left unused for a while, sometimes cost several times
    // the whole read in the kernel.
    ValueAppender<T, Pass> append(out, std::move(pass));
    tev_helper::Result<void> r;
    if (ctx.compressor == codec::Compressor::None) {
        r = each_plain_piece(src, base, l, std::ref(append));
    } else {
        const std::function<void(std::span<const unsigned char>)> emit = std::ref(append);
        std::vector<unsigned char> scratch;
        r = each_block(ctx, src, base, l, [&](std::size_t k, std::span<const unsigned char> in, std::uint64_t claim) {
            return codec::decode_block(ctx.compressor, in, claim, scratch, emit, k);
        });
    }
    if (!r) return std::unexpected(std::move(r).error());
    return append.pass();
}

// The array's values into `out`: Float32, Float64 and Int64 values of a
// bounded layout into a vector of their own type (which a column can take
// over; with `points`, Float64 triples as points, which a mesh takes
// over), anything else as bytes. Values are left in the file's byte order.
tev_helper::Result<void> decode_binary(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                       std::optional<std::uint64_t> declared, TypedBuffer& out, bool points) {
    auto l = binary_layout(ctx, src, base, declared);
    if (!l) return std::unexpected(std::move(l).error());
    auto typed = [&]<typename T>(T*) -> std::optional<tev_helper::Result<void>> {
        if (!l->bounded || l->total % sizeof(T) != 0) return std::nullopt;
        std::vector<T> v;
        auto r = decode_values(ctx, src, base, *l, v);
        if (!r) return std::unexpected(std::move(r).error());
        out.values = std::move(v);
        return tev_helper::Result<void>{};
    };
    std::optional<tev_helper::Result<void>> done;
    switch (out.type) {
    case ScalarType::Float32: done = typed(static_cast<float*>(nullptr)); break;
    case ScalarType::Float64:
        if (points) done = typed(static_cast<tev_geometry::Point*>(nullptr));
        if (!done) done = typed(static_cast<double*>(nullptr));
        break;
    case ScalarType::Int64: done = typed(static_cast<std::int64_t*>(nullptr)); break;
    default: break;
    }
    if (done) return *done;
    return decode_growing(ctx, src, base, *l, out.bytes);
}

// Over each run of indices as it is decoded: the machine's byte order,
// the largest value (a signed one below zero is at least 2^63), and, for
// offsets, whether each cell ends three indices after the one before.
struct IndexPass {
    bool swap = false;
    bool offsets = false;
    std::uint64_t top = 0;
    std::uint64_t off_triples = 0;  // 0 while the offsets are 3, 6, 9, ...
    std::uint64_t seen = 0;

    template <typename T>
    void operator()(T* first, std::size_t count) {
        auto* v = reinterpret_cast<std::uint64_t*>(first);
        const std::size_t n = count * (sizeof(T) / sizeof(std::uint64_t));
        // Branch-free loops, so that they run at the cache's speed.
        if (swap) {
            for (std::size_t i = 0; i < n; ++i) v[i] = std::byteswap(v[i]);
        }
        std::uint64_t t = top;
        for (std::size_t i = 0; i < n; ++i) t = std::max(t, v[i]);
        top = t;
        if (offsets) {
            std::uint64_t o = off_triples;
            for (std::size_t i = 0; i < n; ++i) o |= v[i] ^ (3 * (seen + i) + 3);
            off_triples = o;
        }
        seen += n;
    }
};

// Integer values, a whole number of triples, as triangles (`top`: the
// largest index); a negative or fractional value is refused.
tev_helper::Result<std::vector<tev_geometry::Triangle>> typed_triangles(const TypedBuffer& b, std::string_view what,
                                                                        std::uint64_t& top) {
    std::vector<tev_geometry::Triangle> out;
    out.resize(static_cast<std::size_t>(b.count / 3));
    bool bad = false;
    const bool numeric = visit_values(b, [&](auto span) {
        using T = typename decltype(span)::value_type;
        if constexpr (std::is_floating_point_v<T>) {
            bad = true;
        } else {
            const std::size_t n = std::min(span.size() / 3, out.size());
            std::uint64_t t = 0;
            bool negative = false;
            for (std::size_t k = 0; k < n; ++k) {
                for (std::size_t j = 0; j < 3; ++j) {
                    const T v = span[3 * k + j];
                    if constexpr (std::is_signed_v<T>) negative = negative || v < 0;
                    out[k].vertices[j] = static_cast<std::uint64_t>(v);
                    t = std::max(t, out[k].vertices[j]);
                }
            }
            bad = negative;
            top = t;
        }
    });
    if (!numeric || bad) return tev_helper::failf("{} holds a value that is no index", what);
    return out;
}

// 64-bit binary indices as the reader keeps them: a plain list, or, when
// asked and the count allows, triples a mesh can take over as its
// triangles without a copy; with what the pass over them found.
struct WideIndices {
    bool triples = false;
    bool offsets = false;
    std::vector<std::uint64_t> list;
    std::vector<tev_geometry::Triangle> triangles;
    bool as_triangles = false;
    IndexPass pass;

    [[nodiscard]] std::size_t size() const { return as_triangles ? 3 * triangles.size() : list.size(); }
    [[nodiscard]] IndexList into_list() && {
        if (as_triangles) return IndexList(std::move(triangles));
        return IndexList(std::move(list));
    }
};

// Int64 or UInt64 indices of a bounded layout straight into `out` (in the
// machine's byte order); false when the array is of another kind.
tev_helper::Result<bool> decode_wide_indices(const XmlContext& ctx, const ByteSource& src, std::uint64_t base,
                                             std::optional<std::uint64_t> declared, ScalarType type,
                                             WideIndices& out) {
    if (type != ScalarType::Int64 && type != ScalarType::UInt64) return false;
    auto l = binary_layout(ctx, src, base, declared);
    if (!l) return std::unexpected(std::move(l).error());
    if (!l->bounded || l->total % 8 != 0) return false;
    out.as_triangles = out.triples && l->total % sizeof(tev_geometry::Triangle) == 0;
    IndexPass pass;
    pass.swap = ctx.big_endian == codec::kLittleEndian;
    pass.offsets = out.offsets;
    auto r = out.as_triangles ? decode_values(ctx, src, base, *l, out.triangles, pass)
                              : decode_values(ctx, src, base, *l, out.list, pass);
    if (!r) return std::unexpected(std::move(r).error());
    out.pass = *r;
    return true;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

struct ArraySpec {
    std::string name;
    ScalarType type = ScalarType::Float32;
    std::uint32_t components = 1;
    TypedBuffer data;
    // The values went straight into the caller's index list.
    bool indexed = false;
};

// One <DataArray>: its values, `tuples` tuples when the file says how many
// (every array but the cell lists). With `indices`, binary 64-bit integers
// go straight into that list instead (`indexed`), unchecked for sign. With
// `points`, binary Float64 triples are held as points.
tev_helper::Result<ArraySpec> read_array(const XmlContext& ctx, const pugi::xml_node& node,
                                         std::optional<std::uint64_t> tuples,
                                         WideIndices* indices = nullptr, bool points = false) {
    ArraySpec a;
    a.name = node.attribute("Name").value();
    const std::string_view type_name = node.attribute("type").value();
    auto type = xml_scalar_type(type_name);
    // Where the array stands in the file (the parsed text may leave the
    // texts of arrays before it out).
    const auto tag = static_cast<std::size_t>(std::max<std::ptrdiff_t>(node.offset_debug(), 0));
    const LiftedText* lifted = ctx.lifted != nullptr && ctx.file != nullptr ? lifted_at(*ctx.lifted, tag) : nullptr;
    const std::uint64_t at_byte = ctx.lifted != nullptr ? file_offset(*ctx.lifted, tag) : tag;
    auto fail_here = [&](const tev_helper::Error& e) {
        return tev_helper::Error(fmt::format("DataArray `{}` (at byte {} of the XML text): {}", a.name, at_byte,
                                             e.message()));
    };
    if (!type) return std::unexpected(fail_here(tev_helper::Error(fmt::format("Unsupported type `{}`", type_name))));
    a.type = *type;
    {
        auto c = count_attr(node, "NumberOfComponents");
        if (!c) return std::unexpected(fail_here(c.error()));
        a.components = *c == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(*c, 0xffffffffU));
    }
    std::optional<std::uint64_t> count;
    if (tuples) {
        if (*tuples > std::numeric_limits<std::uint64_t>::max() / a.components) {
            return std::unexpected(fail_here(tev_helper::Error("too many values")));
        }
        count = *tuples * a.components;
    }
    const std::size_t vsize = scalar_size(a.type);
    std::optional<std::uint64_t> declared_bytes;
    if (count) {
        declared_bytes = vsize == 0 ? (*count + 7) / 8 : *count * vsize;
    }
    const std::string_view format = node.attribute("format").value();
    if (format == "ascii") {
        // A long text left in the file is parsed as it is read from there.
        auto v = lifted != nullptr
                     ? parse_ascii_values(*ctx.file, lifted->at, lifted->length, a.type, count, a.name)
                     : parse_ascii_values(node.child_value(), a.type, count, a.name);
        if (!v) return std::unexpected(fail_here(v.error()));
        a.data = std::move(*v);
        return a;
    }
    // The bytes of the binary form: decoded base64 text, or the raw
    // appended bytes (in memory or in the file).
    std::string decoded;
    std::string_view binary;
    const ByteSource* file_bytes = nullptr;
    std::uint64_t file_at = 0;
    // Base64 text in the file, decoded as the values are read.
    std::optional<Base64FileSource> base64;
    if (format == "binary" && lifted != nullptr) {
        base64.emplace(*ctx.file, lifted->at, lifted->length, false);
        file_bytes = &*base64;
    } else if (format == "binary") {
        if (!tev_helper::base64_decode_append(node.child_value(), decoded)) {
            return std::unexpected(fail_here(tev_helper::Error("The base64 text is malformed")));
        }
        binary = decoded;
    } else if (format == "appended") {
        std::uint64_t offset = 0;
        if (!parse_int(node.attribute("offset").value(), offset)) {
            return std::unexpected(fail_here(tev_helper::Error("An appended array needs an offset")));
        }
        const std::uint64_t appended_size = ctx.appended_file ? ctx.appended_file->size() : ctx.appended.size();
        if (offset > appended_size) {
            return std::unexpected(fail_here(tev_helper::Error(
                fmt::format("Offset {} lies past the appended data ({} bytes)", offset, appended_size))));
        }
        std::string_view rest = ctx.appended_file ? std::string_view() : ctx.appended.substr(static_cast<std::size_t>(offset));
        if (ctx.appended_file != nullptr && ctx.appended_base64) {
            // Its run of base64 from the offset on, read where it lies.
            base64.emplace(*ctx.file, ctx.appended_at + offset, appended_size - offset, true);
            file_bytes = &*base64;
        } else if (ctx.appended_file != nullptr) {
            file_bytes = ctx.appended_file;
            file_at = offset;
        } else if (ctx.appended_base64) {
            std::size_t end = 0;
            while (end < rest.size() && is_base64_char(rest[end])) ++end;
            if (!tev_helper::base64_decode_append(rest.substr(0, end), decoded)) {
                return std::unexpected(fail_here(tev_helper::Error("The base64 text is malformed")));
            }
            binary = decoded;
        } else {
            binary = rest;
        }
    } else {
        return std::unexpected(fail_here(tev_helper::Error(fmt::format("Unknown format `{}`", format))));
    }
    const MemorySource memory(binary);
    const ByteSource& src = file_bytes ? *file_bytes : static_cast<const ByteSource&>(memory);
    const std::uint64_t base = file_bytes ? file_at : 0;
    if (indices != nullptr) {
        auto wide = decode_wide_indices(ctx, src, base, declared_bytes, a.type, *indices);
        if (!wide) return std::unexpected(fail_here(wide.error()));
        if (*wide) {
            a.data.type = a.type;
            a.data.count = indices->size();
            a.indexed = true;
            return a;
        }
    }
    a.data.type = a.type;
    try {
        if (auto d = decode_binary(ctx, src, base, declared_bytes, a.data, points); !d) {
            return std::unexpected(fail_here(d.error()));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(fail_here(tev_helper::Error("out of memory while decoding its values")));
    } catch (const std::length_error&) {
        return std::unexpected(fail_here(tev_helper::Error("out of memory while decoding its values")));
    }
    const bool typed = !std::holds_alternative<std::monostate>(a.data.values);
    const std::size_t held = typed ? std::visit(
                                         [](const auto& v) -> std::size_t {
                                             if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                                                 return 0;
                                             } else {
                                                 return v.size() * sizeof(v[0]);
                                             }
                                         },
                                         a.data.values)
                                   : a.data.bytes.size();
    if (vsize == 0) {
        a.data.count = count ? *count : held * 8;
    } else {
        if (held % vsize != 0) {
            return std::unexpected(fail_here(tev_helper::Error(
                fmt::format("{} bytes are no whole number of {}-byte values", held, vsize))));
        }
        a.data.count = held / vsize;
        if (ctx.big_endian == codec::kLittleEndian) {
            unsigned char* data = a.data.bytes.data();
            std::visit(
                [&](auto& v) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                        data = reinterpret_cast<unsigned char*>(v.data());
                    }
                },
                a.data.values);
            codec::swap_each(data, a.data.count, vsize);
        }
    }
    return a;
}

// PointData or CellData.
tev_helper::Result<void> read_attributes(const XmlContext& ctx, const pugi::xml_node& node, std::uint64_t tuples,
                                         std::vector<Attribute>& out, Piece& piece) {
    if (!node) return {};
    const std::string_view normals = node.attribute("Normals").value();
    const std::string_view vectors = node.attribute("Vectors").value();
    const std::string_view tensors = node.attribute("Tensors").value();
    const std::string_view tcoords = node.attribute("TCoords").value();
    // VTK writes arrays of texts as <Array>, not <DataArray>.
    for (const auto& child : node.children("Array")) {
        piece.leave_out(fmt::format("{} ({})", tev_helper::quoted(child.attribute("Name").value()),
                                    child.attribute("type").value()));
    }
    for (const auto& child : node.children("DataArray")) {
        // Arrays of texts and other types no reader takes are passed over,
        // and so are arrays of several components, which never become a
        // property (ParaView writes some whose length follows the cells'
        // corners, not the cells): each is counted in the read's WARN.
        // Unsigned 64-bit and bit values have no column type either.
        if (const auto t = xml_scalar_type(child.attribute("type").value());
            !t || *t == ScalarType::UInt64 || *t == ScalarType::Bit) {
            piece.leave_out(fmt::format("{} ({})", tev_helper::quoted(child.attribute("Name").value()),
                                        child.attribute("type").value()));
            continue;
        }
        if (auto c = count_attr(child, "NumberOfComponents"); !c || *c > 1) {
            piece.leave_out(fmt::format("{} ({}, {} components)", tev_helper::quoted(child.attribute("Name").value()),
                                        child.attribute("type").value(),
                                        c ? fmt::format("{}", *c) : std::string("unreadable")));
            continue;
        }
        auto a = read_array(ctx, child, tuples);
        if (!a) return std::unexpected(std::move(a).error());
        DataArray d;
        d.name = a->name;
        d.components = a->components;
        d.data = std::move(a->data);
        d.kind = ElementKind::Generic;
        if (!d.name.empty()) {
            if (d.name == normals) d.kind = ElementKind::Normals;
            else if (d.name == vectors) d.kind = ElementKind::Vectors;
            else if (d.name == tensors) d.kind = ElementKind::Tensors;
            else if (d.name == tcoords) d.kind = ElementKind::TextureCoordinates;
        }
        out.emplace_back(std::move(d));
    }
    return {};
}

tev_helper::Result<std::optional<TypedBuffer>> read_piece_points(const XmlContext& ctx, const pugi::xml_node& piece,
                                                           std::uint64_t n) {
    const pugi::xml_node points = piece.child("Points");
    if (!points) return std::optional<TypedBuffer>{};
    const pugi::xml_node arr = points.child("DataArray");
    if (!arr) return std::optional<TypedBuffer>{};
    auto a = read_array(ctx, arr, n, nullptr, true);
    if (!a) return std::unexpected(std::move(a).error());
    if (a->components != 3) return tev_helper::failf("Points have {} components, not 3", a->components);
    return std::optional<TypedBuffer>(std::move(a->data));
}

// connectivity and offsets of a cell block (Cells, Verts, Lines, ...) of
// `n` cells.
tev_helper::Result<Cells> read_cell_block(const XmlContext& ctx, const pugi::xml_node& block, std::uint64_t n,
                                     std::vector<std::uint8_t>* types) {
    Cells c;
    bool have_conn = false;
    bool have_off = false;
    // A list of indices: 64-bit binary values straight from the file's
    // bytes (an unstructured grid's connectivity as triples where it can
    // be, for a mesh of triangles to take over), others through their typed
    // values.
    auto index_list = [&](const pugi::xml_node& child, std::optional<std::uint64_t> tuples, std::string_view what,
                          bool triples, bool offsets) -> tev_helper::Result<WideIndices> {
        WideIndices wide;
        wide.triples = triples;
        wide.offsets = offsets;
        auto a = read_array(ctx, child, tuples, &wide);
        if (!a) return std::unexpected(std::move(a).error());
        if (a->indexed) {
            if (a->type == ScalarType::Int64 && (wide.pass.top >> 63) != 0) {
                return tev_helper::failf("{} holds a value that is no index", what);
            }
            return wide;
        }
        WideIndices plain;
        // Text (or narrow) connectivity in triples goes straight into
        // triangles a mesh takes over, as 64-bit binary values do: a plain
        // index list would be copied into triangles again, both held at
        // once.
        if (triples && a->data.count % 3 == 0) {
            auto t = typed_triangles(a->data, what, plain.pass.top);
            if (!t) return std::unexpected(std::move(t).error());
            plain.triangles = std::move(*t);
            plain.as_triangles = true;
            return plain;
        }
        auto idx = buffer_indices(a->data, what);
        if (!idx) return std::unexpected(std::move(idx).error());
        plain.list = std::move(*idx);
        return plain;
    };
    for (const auto& child : block.children("DataArray")) {
        const std::string_view name = child.attribute("Name").value();
        if (name == "connectivity") {
            auto list = index_list(child, std::nullopt, "connectivity", types != nullptr, false);
            if (!list) return std::unexpected(std::move(list).error());
            if (list->as_triangles) c.largest_index = list->pass.top;
            c.connectivity = std::move(*list).into_list();
            have_conn = true;
        } else if (name == "offsets") {
            auto list = index_list(child, n, "offsets", false, true);
            if (!list) return std::unexpected(std::move(list).error());
            c.triples = list->offsets && list->pass.seen == list->size() && list->pass.off_triples == 0;
            c.offsets = std::move(*list).into_list();
            have_off = true;
        } else if (name == "types" && types != nullptr) {
            auto a = read_array(ctx, child, n);
            if (!a) return std::unexpected(std::move(a).error());
            // Straight from the typed values: an index list of 64-bit
            // values would be eight times the size of the types.
            bool index = true;
            const bool numeric = visit_values(a->data, [&](auto span) {
                using T = typename decltype(span)::value_type;
                for (T v : span) {
                    if constexpr (std::is_floating_point_v<T>) {
                        index = false;
                    } else if constexpr (std::is_signed_v<T>) {
                        index = index && v >= 0;
                    }
                }
            });
            if (!numeric || !index) return tev_helper::fail("types holds a value that is no index");
            types->reserve(a->data.count);
            std::optional<std::uint64_t> invalid;
            visit_values(a->data, [&](auto span) {
                using T = typename decltype(span)::value_type;
                if constexpr (!std::is_floating_point_v<T>) {
                    for (T v : span) {
                        const auto t = static_cast<std::uint64_t>(v);
                        if (t > 255) {
                            invalid = t;
                            return;
                        }
                        types->push_back(static_cast<std::uint8_t>(t));
                    }
                }
            });
            if (invalid) return tev_helper::failf("Invalid cell type {}", *invalid);
        }
    }
    if (n > 0 && (!have_conn || !have_off)) {
        return tev_helper::failf("<{}> lacks its connectivity or offsets", block.name());
    }
    // Offsets of three indices a cell over as many indices need no check.
    c.triples = c.triples && c.connectivity.size() == 3 * c.offsets.size();
    if (!c.triples) {
        if (auto ok = check_cells(c); !ok) return std::unexpected(std::move(ok).error());
    }
    return c;
}

tev_helper::Result<Piece> read_piece(const XmlContext& ctx, DataSetKind kind, const pugi::xml_node& node) {
    Piece p;
    std::uint64_t points = 0;
    std::uint64_t cells = 0;
    if (kind == DataSetKind::ImageData || kind == DataSetKind::StructuredGrid ||
        kind == DataSetKind::RectilinearGrid) {
        auto e = extent_of(node, "Extent");
        if (!e) return std::unexpected(std::move(e).error());
        p.extent = *e;
        const auto n = extent_nodes(*e);
        points = n[0] * n[1] * n[2];
        cells = cells_of_extent(*e);
        if (kind == DataSetKind::StructuredGrid) {
            auto pts = read_piece_points(ctx, node, points);
            if (!pts) return std::unexpected(std::move(pts).error());
            p.points = std::move(*pts);
        }
    } else if (kind == DataSetKind::UnstructuredGrid) {
        auto np = count_attr(node, "NumberOfPoints");
        if (!np) return std::unexpected(std::move(np).error());
        auto nc = count_attr(node, "NumberOfCells");
        if (!nc) return std::unexpected(std::move(nc).error());
        points = *np;
        cells = *nc;
        auto pts = read_piece_points(ctx, node, points);
        if (!pts) return std::unexpected(std::move(pts).error());
        p.points = std::move(*pts);
        if (const auto block = node.child("Cells")) {
            auto c = read_cell_block(ctx, block, cells, &p.cell_types);
            if (!c) return std::unexpected(std::move(c).error());
            p.cells = std::move(*c);
        }
        if (p.cells.size() != cells || p.cell_types.size() != cells) {
            return tev_helper::failf("The piece declares {} cells, its cell lists hold {} and {} types", cells,
                                     p.cells.size(), p.cell_types.size());
        }
    } else if (kind == DataSetKind::PolyData) {
        auto np = count_attr(node, "NumberOfPoints");
        if (!np) return std::unexpected(std::move(np).error());
        points = *np;
        auto pts = read_piece_points(ctx, node, points);
        if (!pts) return std::unexpected(std::move(pts).error());
        p.points = std::move(*pts);
        struct Topo {
            const char* block;
            const char* count;
            std::optional<Cells> Piece::*slot;
        };
        static constexpr Topo kTopos[] = {{"Verts", "NumberOfVerts", &Piece::verts},
                                          {"Lines", "NumberOfLines", &Piece::lines},
                                          {"Strips", "NumberOfStrips", &Piece::strips},
                                          {"Polys", "NumberOfPolys", &Piece::polys}};
        for (const auto& t : kTopos) {
            auto n = count_attr(node, t.count);
            if (!n) return std::unexpected(std::move(n).error());
            cells += *n;
            const auto block = node.child(t.block);
            if (!block) {
                if (*n > 0) return tev_helper::failf("The piece declares {} {} and has no <{}>", *n, t.block, t.block);
                continue;
            }
            auto c = read_cell_block(ctx, block, *n, nullptr);
            if (!c) return std::unexpected(std::move(c).error());
            if (c->size() != *n) return tev_helper::failf("<{}> holds {} cells, {} declared", t.block, c->size(), *n);
            p.*(t.slot) = std::move(*c);
        }
    }
    if (auto r = read_attributes(ctx, node.child("PointData"), points, p.data.point, p); !r) {
        return std::unexpected(std::move(r).error());
    }
    if (auto r = read_attributes(ctx, node.child("CellData"), cells, p.data.cell, p); !r) {
        return std::unexpected(std::move(r).error());
    }
    return p;
}

struct KindName {
    std::string_view name;
    DataSetKind kind;
    bool parallel;
};
constexpr KindName kKinds[] = {
    {"ImageData", DataSetKind::ImageData, false},
    {"StructuredGrid", DataSetKind::StructuredGrid, false},
    {"RectilinearGrid", DataSetKind::RectilinearGrid, false},
    {"UnstructuredGrid", DataSetKind::UnstructuredGrid, false},
    {"PolyData", DataSetKind::PolyData, false},
    {"PImageData", DataSetKind::ImageData, true},
    {"PStructuredGrid", DataSetKind::StructuredGrid, true},
    {"PRectilinearGrid", DataSetKind::RectilinearGrid, true},
    {"PUnstructuredGrid", DataSetKind::UnstructuredGrid, true},
    {"PPolyData", DataSetKind::PolyData, true},
};

struct Document {
    pugi::xml_document doc;
    std::string text;
    XmlContext ctx;
    DataSetKind kind = DataSetKind::FieldData;
    bool parallel = false;
    pugi::xml_node data_set;
};

// Parses the XML part; raw appended bytes stay outside the parse.
tev_helper::Result<void> load_document(std::string_view bytes, Document& d) {
    std::string_view xml_part = bytes;
    const std::size_t tag = bytes.find("<AppendedData");
    bool appended = false;
    if (tag != std::string_view::npos) {
        const std::size_t close = bytes.find('>', tag);
        if (close == std::string_view::npos) return tev_helper::fail("<AppendedData> is not closed");
        const std::size_t mark = bytes.find('_', close);
        if (mark == std::string_view::npos) return tev_helper::fail("<AppendedData> has no \"_\" marker");
        for (std::size_t i = close + 1; i < mark; ++i) {
            const char c = bytes[i];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                return tev_helper::fail("<AppendedData> holds text before its \"_\" marker");
            }
        }
        xml_part = bytes.substr(0, close + 1);
        d.ctx.appended = bytes.substr(mark + 1);
        appended = true;
    }
    d.text.reserve(xml_part.size() + 32);
    d.text.assign(xml_part);
    if (appended) d.text += "</AppendedData></VTKFile>";
    // The parser's tree takes some tens of bytes per element, of a text
    // that may hold nothing else: its pages are allocated within the
    // read's budget, and the parser, which takes a refused page well,
    // stops at the first it is refused.
    static const bool within_budget = [] {
        pugi::set_memory_management_functions(tev_helper::malloc_within_budget, std::free);
        return true;
    }();
    (void)within_budget;
    const pugi::xml_parse_result pr = d.doc.load_buffer_inplace(d.text.data(), d.text.size(), pugi::parse_default);
    if (pr.status == pugi::status_out_of_memory) {
        if (auto refusal = tev_helper::take_allocation_refusal()) return std::unexpected(std::move(*refusal));
    }
    if (!pr) return tev_helper::failf("Malformed XML at byte {}: {}", pr.offset, pr.description());
    const pugi::xml_node root = d.doc.document_element();
    if (std::string_view(root.name()) != "VTKFile") {
        return tev_helper::failf("The XML root is <{}>, not <VTKFile>", root.name());
    }
    const std::string_view order = root.attribute("byte_order").value();
    d.ctx.big_endian = order == "BigEndian";
    const std::string_view header = root.attribute("header_type").value();
    if (header == "UInt64") {
        d.ctx.header64 = true;
    } else if (!header.empty() && header != "UInt32") {
        return tev_helper::failf("Unsupported header_type `{}`", header);
    }
    const std::string_view compressor = root.attribute("compressor").value();
    if (compressor == "vtkZLibDataCompressor") {
        d.ctx.compressor = codec::Compressor::ZLib;
    } else if (compressor == "vtkLZ4DataCompressor") {
        d.ctx.compressor = codec::Compressor::LZ4;
    } else if (compressor == "vtkLZMADataCompressor") {
        d.ctx.compressor = codec::Compressor::LZMA;
    } else if (!compressor.empty()) {
        return tev_helper::failf("Unsupported compressor `{}`", compressor);
    }
    if (appended) {
        const pugi::xml_node a = root.child("AppendedData");
        const std::string_view enc = a.attribute("encoding").value();
        if (enc == "base64") {
            d.ctx.appended_base64 = true;
        } else if (enc != "raw") {
            return tev_helper::failf("Unsupported appended encoding `{}`", enc);
        }
    }
    const std::string_view type = root.attribute("type").value();
    for (const auto& k : kKinds) {
        if (k.name == type) {
            d.kind = k.kind;
            d.parallel = k.parallel;
            d.data_set = root.child(std::string(type).c_str());
            if (!d.data_set) return tev_helper::failf("The file of type {} has no <{}>", type, type);
            return {};
        }
    }
    return tev_helper::failf("Unsupported VTK file type `{}`", type);
}

} // namespace

namespace {

tev_helper::Result<VtkModel> model_of(Document& d) {
    VtkModel model;
    DataSet& ds = model.data_set;
    ds.kind = d.kind;
    if (d.kind == DataSetKind::ImageData || d.kind == DataSetKind::StructuredGrid ||
        d.kind == DataSetKind::RectilinearGrid) {
        auto e = extent_of(d.data_set, "WholeExtent");
        if (!e) return std::unexpected(std::move(e).error());
        ds.extent = *e;
    }
    if (d.kind == DataSetKind::ImageData) {
        if (d.data_set.attribute("Origin")) {
            auto o = numbers_of<double, 3>(d.data_set, "Origin");
            if (!o) return std::unexpected(std::move(o).error());
            ds.origin = *o;
        }
        if (d.data_set.attribute("Spacing")) {
            auto s = numbers_of<double, 3>(d.data_set, "Spacing");
            if (!s) return std::unexpected(std::move(s).error());
            ds.spacing = *s;
        }
        // A turned image: its axes are the direction's columns.
        if (d.data_set.attribute("Direction")) {
            auto m = numbers_of<double, 9>(d.data_set, "Direction");
            if (!m) return std::unexpected(std::move(m).error());
            ds.direction = *m;
        }
    }
    for (const auto& piece : d.data_set.children("Piece")) {
        if (d.parallel) {
            const pugi::xml_attribute src = piece.attribute("Source");
            if (!src) return tev_helper::fail("A piece of a parallel data set names no Source");
            ds.pieces.emplace_back(std::string(src.value()));
            continue;
        }
        auto p = read_piece(d.ctx, d.kind, piece);
        if (!p) return std::unexpected(std::move(p).error());
        ds.pieces.emplace_back(std::make_shared<Piece>(std::move(*p)));
    }
    return model;
}

tev_helper::Result<Piece> piece_of(Document& d) {
    if (d.parallel) return tev_helper::fail("A piece file may not be a parallel data set itself");
    const pugi::xml_node piece = d.data_set.child("Piece");
    if (!piece) return tev_helper::fail("File does not contain data");
    return read_piece(d.ctx, d.kind, piece);
}

// Reads the document of `file`: appended data stays in the file and is
// read where each array lies, straight into its values, and so do the long
// texts of inline arrays, so that the file's bytes never sit in memory
// whole. A file whose text the scan does not take apart is read whole.
template <typename Out, typename Make>
tev_helper::Result<Out> read_document(LocalFile& file, Make make) {
    auto head = read_head(file);
    if (!head) return std::unexpected(std::move(head).error());
    Document d;
    if (head->whole) {
        if (auto r = file.seek_to(0); !r) return std::unexpected(std::move(r).error());
        auto text = read_range(file, 0, head->size);
        if (!text) return std::unexpected(std::move(text).error());
        std::vector<char> chunk(std::size_t{64} << 10);
        for (;;) {
            auto n = file.read(std::span<char>(chunk));
            if (!n) return std::unexpected(std::move(n).error());
            if (*n == 0) break;
            text->append(chunk.data(), *n);
        }
        if (auto r = load_document(*text, d); !r) return std::unexpected(std::move(r).error());
        return make(d);
    }
    if (auto r = load_document(head->text, d); !r) return std::unexpected(std::move(r).error());
    d.ctx.file = &file;
    d.ctx.lifted = &head->lifted;
    if (head->appended_at) {
        const std::uint64_t end = std::max<std::uint64_t>(head->size, *head->appended_at);
        const FileSource appended(file, *head->appended_at, end - *head->appended_at);
        d.ctx.appended = {};
        d.ctx.appended_file = &appended;
        d.ctx.appended_at = *head->appended_at;
        return make(d);
    }
    return make(d);
}

} // namespace

tev_helper::Result<VtkModel> parse_xml(std::string_view bytes) {
    Document d;
    if (auto r = load_document(bytes, d); !r) return std::unexpected(std::move(r).error());
    return model_of(d);
}

tev_helper::Result<Piece> parse_xml_piece_file(std::string_view bytes) {
    Document d;
    if (auto r = load_document(bytes, d); !r) return std::unexpected(std::move(r).error());
    return piece_of(d);
}

tev_helper::Result<VtkModel> read_xml(LocalFile& file) {
    return read_document<VtkModel>(file, [](Document& d) { return model_of(d); });
}

tev_helper::Result<Piece> read_xml_piece_file(LocalFile& file) {
    return read_document<Piece>(file, [](Document& d) { return piece_of(d); });
}

} // namespace tev_parsers::vtk
