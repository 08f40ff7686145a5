// The stream items of the senders' chunks, written straight into the
// message bytes: the bytes the generated classes write for the same
// message, without a message object per chunk or per item. The senders
// (sending_geometry.cpp) decide what goes out when; this is only how a
// chunk is spelled on the wire.

#include "chunk_encoding.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

namespace tev_network::sending_geometry::encoding {

namespace {
template <typename V>
void put_le(std::string& out, V v) {
    char b[sizeof(V)];
    std::memcpy(b, &v, sizeof(V));  // little-endian machines only (x86-64, aarch64)
    out.append(b, sizeof(V));
}
} // namespace
// `tpe` of a binary-encoded chunk: 0 integers and timestamps, 1 Float32,
// 2 Float64.
::BinaryEncodedPropertyBuffer binary_chunk(const tev_geometry::PropertyBuffer& buf) {
    ::BinaryEncodedPropertyBuffer out;
    out.set_missing_length(buf.entries());
    out.set_missing(buf.missing());
    std::string data;
    std::visit(
        [&](const auto& vals) {
            using V = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>) {
                data.resize(vals.size() * sizeof(V));
                if (!vals.empty()) std::memcpy(data.data(), vals.data(), data.size());
                out.set_data_length(static_cast<std::int64_t>(vals.size()));
                const int tpe = std::is_same_v<V, double> ? 2 : std::is_same_v<V, float> ? 1 : 0;
                out.set_tpe(static_cast<::PropertyDataTypeProto>(tpe));
            } else if constexpr (std::is_same_v<V, tev_geometry::Timestamp>) {
                data.reserve(vals.size() * 8);
                for (const auto& t : vals) put_le<std::int64_t>(data, tev_geometry::timestamp_millis(t));
                out.set_data_length(static_cast<std::int64_t>(vals.size()));
                out.set_tpe(static_cast<::PropertyDataTypeProto>(0));
            }
        },
        buf.values());
    out.set_data(std::move(data));
    return out;
}

namespace {

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Size of a varint field (nothing for 0, as proto3 leaves it out) and of a
// length-delimited one (nothing when empty unless `always`).
std::size_t varint_field(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
std::size_t bytes_field(std::size_t n, bool always = false) {
    return n == 0 && !always ? 0 : 1 + varint_size(n) + n;
}

} // namespace
namespace {

// What a fixed-width chunk's item holds: `entries` entries, their missing
// bits (`missing_size` bytes of them; all zero where `missing` is null),
// and `count` present values of `width` bytes at `raw` (or the timestamps
// `stamps`), of type `tpe`.
struct FixedChunk {
    std::size_t entries = 0;
    const std::string* missing = nullptr;
    std::size_t missing_size = 0;
    const void* raw = nullptr;
    const std::vector<tev_geometry::Timestamp>* stamps = nullptr;
    std::size_t count = 0;
    std::size_t width = 0;
    std::uint64_t tpe = 0;
};

void write_fixed_chunk(const FixedChunk& c, std::uint32_t number, const PartId& id, std::string& out) {
    const std::size_t data = c.count * c.width;
    const std::size_t inner = varint_field(c.entries) + bytes_field(c.missing_size) + varint_field(c.count) +
                              bytes_field(data) + varint_field(c.tpe);
    const std::size_t outer = varint_field(number) + bytes_field(id.size()) + bytes_field(inner, true);
    out.reserve(out.size() + bytes_field(outer, true));
    out.push_back(static_cast<char>((4 << 3) | 2));
    put_varint(out, outer);
    if (number != 0) {
        out.push_back(static_cast<char>((1 << 3) | 0));
        put_varint(out, number);
    }
    out.push_back(static_cast<char>((6 << 3) | 2));
    put_varint(out, id.size());
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
    out.push_back(static_cast<char>((12 << 3) | 2));
    put_varint(out, inner);
    if (c.entries != 0) {
        out.push_back(static_cast<char>((1 << 3) | 0));
        put_varint(out, c.entries);
    }
    if (c.missing_size != 0) {
        out.push_back(static_cast<char>((2 << 3) | 2));
        put_varint(out, c.missing_size);
        if (c.missing != nullptr) {
            out.append(*c.missing);
        } else {
            out.append(c.missing_size, '\0');
        }
    }
    if (c.count != 0) {
        out.push_back(static_cast<char>((3 << 3) | 0));
        put_varint(out, c.count);
        out.push_back(static_cast<char>((4 << 3) | 2));
        put_varint(out, data);
        if (c.stamps) {
            for (const auto& t : *c.stamps) put_le<std::int64_t>(out, tev_geometry::timestamp_millis(t));
        } else {
            out.append(static_cast<const char*>(c.raw), data);  // little-endian machines only
        }
    }
    if (c.tpe != 0) {
        out.push_back(static_cast<char>((5 << 3) | 0));
        put_varint(out, c.tpe);
    }
}

} // namespace

// The stream item of a fixed-width column's chunk (Integer, Float64, Float32,
// Timestamp), written straight from the buffer into `out`: the bytes the
// generated classes write for the same message (fields in tag order, zero
// and empty ones left out), without building the message and copying the
// values into it first. The property alternative has tag 4 in both
// families. False (nothing written) for the other types.
bool encode_binary_chunk(const tev_geometry::PropertyBuffer& buf, std::uint32_t number, const PartId& id,
                         std::string& out) {
    FixedChunk c;
    std::visit(
        [&](const auto& vals) {
            using V = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>) {
                c.count = vals.size();
                c.width = sizeof(V);
                c.raw = vals.data();
                c.tpe = std::is_same_v<V, double> ? 2 : std::is_same_v<V, float> ? 1 : 0;
            } else if constexpr (std::is_same_v<V, tev_geometry::Timestamp>) {
                c.count = vals.size();
                c.width = 8;
                c.stamps = &vals;
            }
        },
        buf.values());
    if (c.width == 0) return false;
    c.entries = buf.entries();
    c.missing = &buf.missing();
    c.missing_size = buf.missing().size();
    write_fixed_chunk(c, number, id, out);
    return true;
}

template <typename V>
void encode_present_chunk(std::span<const V> values, std::uint32_t number, const PartId& id, std::string& out) {
    FixedChunk c;
    c.entries = values.size();
    c.missing_size = (values.size() + 7) / 8;
    c.raw = values.data();
    c.count = values.size();
    c.width = sizeof(V);
    c.tpe = std::is_same_v<V, double> ? 2 : std::is_same_v<V, float> ? 1 : 0;
    write_fixed_chunk(c, number, id, out);
}

template void encode_present_chunk<std::int64_t>(std::span<const std::int64_t>, std::uint32_t, const PartId&,
                                                 std::string&);
template void encode_present_chunk<double>(std::span<const double>, std::uint32_t, const PartId&, std::string&);
template void encode_present_chunk<float>(std::span<const float>, std::uint32_t, const PartId&, std::string&);

namespace {

// Size and writing of a varint at a raw position, for chunks whose size is
// known before they are written.
std::size_t varint_len(std::uint64_t v) { return static_cast<std::size_t>((70 - std::countl_zero(v | 1)) / 7); }

char* write_varint(char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

char* write_bytes(char* p, const void* data, std::size_t n) {
    std::memcpy(p, data, n);
    return p + n;
}

// Appends exactly `n` bytes that `write` puts at the position it is given
// (it answers where it stopped), without filling them with zeros first.
// The length is ours, not the one handed to the callback: GCC 12's
// library hands on the grown capacity when the buffer had to grow.
template <typename Write>
void append_exact(std::string& out, std::size_t n, Write&& write) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + n, [&](char* base, std::size_t) {
        [[maybe_unused]] char* end = write(base + old);
        assert(end == base + old + n);
        return old + n;
    });
}

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bytes of a `Point` message: a coordinate whose bits are all zero is left
// out, as the generated classes leave it (-0.0 is kept).
std::size_t point_len(const tev_geometry::Point& p) {
    return 9 * (static_cast<std::size_t>(bits_of(p.x) != 0) + static_cast<std::size_t>(bits_of(p.y) != 0) +
                static_cast<std::size_t>(bits_of(p.z) != 0));
}

char* write_coordinate(char* p, std::uint8_t key, double v) {
    if (bits_of(v) == 0) return p;
    *p++ = static_cast<char>(key);
    return write_bytes(p, &v, 8);  // little-endian machines only
}

} // namespace
// The stream item of a chunk of points (alternative 2 in both families),
// written straight into `out`: the bytes the generated classes write for
// the `PointBuffer` of the same points and id, without a message object
// per point.
void encode_chunk(std::span<const tev_geometry::Point> items, const PartId& id, std::string& out) {
    std::size_t body = bytes_field(id.size());
    for (const auto& pt : items) body += 2 + point_len(pt);  // a point is at most 27 bytes: one length byte
    append_exact(out, 1 + varint_len(body) + body, [&](char* p) {
        *p++ = static_cast<char>((2 << 3) | 2);
        p = write_varint(p, body);
        for (const auto& pt : items) {
            *p++ = static_cast<char>((1 << 3) | 2);
            *p++ = static_cast<char>(point_len(pt));
            p = write_coordinate(p, (1 << 3) | 1, pt.x);
            p = write_coordinate(p, (2 << 3) | 1, pt.y);
            p = write_coordinate(p, (3 << 3) | 1, pt.z);
        }
        *p++ = static_cast<char>((2 << 3) | 2);
        p = write_varint(p, id.size());
        return write_bytes(p, id.data(), id.size());
    });
}

namespace {

// Bytes of a `Primitive` message: its indices as one packed field.
template <typename P>
std::size_t primitive_len(const P& e) {
    std::size_t packed = 0;
    for (auto v : e.vertices) packed += varint_len(v);
    return packed == 0 ? 0 : 1 + varint_len(packed) + packed;
}

} // namespace
// The stream item of a chunk of primitives (alternative 3 in both
// families), written straight into `out` as the generated classes write
// the `PrimitiveBuffer` of the same primitives and id.
template <typename P>
void encode_chunk(std::span<const P> items, const PartId& id, std::string& out) {
    std::size_t body = bytes_field(id.size());
    for (const auto& e : items) {
        const std::size_t n = primitive_len(e);
        body += 1 + varint_len(n) + n;
    }
    append_exact(out, 1 + varint_len(body) + body, [&](char* p) {
        *p++ = static_cast<char>((3 << 3) | 2);
        p = write_varint(p, body);
        for (const auto& e : items) {
            std::size_t packed = 0;
            for (auto v : e.vertices) packed += varint_len(v);
            *p++ = static_cast<char>((1 << 3) | 2);
            if (packed == 0) {
                *p++ = 0;
                continue;
            }
            p = write_varint(p, 1 + varint_len(packed) + packed);
            *p++ = static_cast<char>((1 << 3) | 2);
            p = write_varint(p, packed);
            for (auto v : e.vertices) p = write_varint(p, v);
        }
        *p++ = static_cast<char>((2 << 3) | 2);
        p = write_varint(p, id.size());
        return write_bytes(p, id.data(), id.size());
    });
}

namespace {

// The packed field of a list value's elements: its payload's size, and
// the payload written.
template <typename E>
std::size_t packed_payload(const std::vector<E>& v) {
    if constexpr (std::is_same_v<E, std::int64_t>) {
        std::size_t n = 0;
        for (auto x : v) n += varint_len(static_cast<std::uint64_t>(x));
        return n;
    } else if constexpr (std::is_same_v<E, bool>) {
        return v.size();
    } else {
        return v.size() * sizeof(E);
    }
}

template <typename E>
char* write_packed_payload(char* p, const std::vector<E>& v) {
    if constexpr (std::is_same_v<E, std::int64_t>) {
        for (auto x : v) p = write_varint(p, static_cast<std::uint64_t>(x));
        return p;
    } else if constexpr (std::is_same_v<E, bool>) {
        for (bool x : v) *p++ = static_cast<char>(x ? 1 : 0);
        return p;
    } else {
        return v.empty() ? p : write_bytes(p, v.data(), v.size() * sizeof(E));  // little-endian machines only
    }
}

// One value of a column whose values are lists: a nested message holding
// the list as one packed field (left out when the list is empty).
template <typename E>
std::size_t list_value_len(const std::vector<E>& v) {
    const std::size_t n = packed_payload(v);
    return n == 0 ? 0 : 1 + varint_len(n) + n;
}

// The values field (tag 2) of a Bool, String or list column's buffer.
template <typename V>
std::size_t column_values_len(const std::vector<V>& vals) {
    if constexpr (std::is_same_v<V, bool>) {
        return vals.empty() ? 0 : 1 + varint_len(vals.size()) + vals.size();
    } else if constexpr (std::is_same_v<V, std::string>) {
        std::size_t n = 0;
        for (const auto& x : vals) n += 1 + varint_len(x.size()) + x.size();
        return n;
    } else {
        std::size_t n = 0;
        for (const auto& x : vals) {
            const std::size_t k = list_value_len(x);
            n += 1 + varint_len(k) + k;
        }
        return n;
    }
}

template <typename V>
char* write_column_values(char* p, const std::vector<V>& vals) {
    constexpr char kValues = static_cast<char>((2 << 3) | 2);
    if constexpr (std::is_same_v<V, bool>) {
        if (vals.empty()) return p;
        *p++ = kValues;
        p = write_varint(p, vals.size());
        for (bool x : vals) *p++ = static_cast<char>(x ? 1 : 0);
    } else if constexpr (std::is_same_v<V, std::string>) {
        for (const auto& x : vals) {
            *p++ = kValues;
            p = write_varint(p, x.size());
            p = write_bytes(p, x.data(), x.size());
        }
    } else {
        for (const auto& x : vals) {
            *p++ = kValues;
            const std::size_t n = packed_payload(x);
            if (n == 0) {
                *p++ = 0;
                continue;
            }
            p = write_varint(p, 1 + varint_len(n) + n);
            *p++ = static_cast<char>((1 << 3) | 2);
            p = write_varint(p, n);
            p = write_packed_payload(p, x);
        }
    }
    return p;
}

} // namespace
// The stream item of a Bool, String or list column's chunk, written
// straight into `out` as the generated classes write the `PropertyBuffer`
// of `build_chunk` (fields in tag order: the Bool and String buffers come
// before the id, the list buffers after it). False (nothing written) for
// the fixed-width types.
bool encode_column_chunk(const tev_geometry::PropertyBuffer& buf, std::uint32_t number, const PartId& id,
                         std::string& out) {
    return std::visit(
        [&](const auto& vals) {
            using V = typename std::decay_t<decltype(vals)>::value_type;
            std::uint32_t tag = 0;
            if constexpr (std::is_same_v<V, bool>) tag = 4;
            else if constexpr (std::is_same_v<V, std::string>) tag = 5;
            else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) tag = 8;
            else if constexpr (std::is_same_v<V, std::vector<double>>) tag = 9;
            else if constexpr (std::is_same_v<V, std::vector<float>>) tag = 10;
            else if constexpr (std::is_same_v<V, std::vector<bool>>) tag = 11;
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float> ||
                          std::is_same_v<V, tev_geometry::Timestamp>) {
                return false;
            } else {
                const std::size_t values = column_values_len(vals);
                const std::size_t inner = values + varint_field(buf.entries()) + bytes_field(buf.missing().size());
                const std::size_t outer = varint_field(number) + bytes_field(id.size()) + bytes_field(inner, true);
                append_exact(out, 1 + varint_len(outer) + outer, [&](char* p) {
                    auto write_id = [&](char* q) {
                        *q++ = static_cast<char>((6 << 3) | 2);
                        q = write_varint(q, id.size());
                        return write_bytes(q, id.data(), id.size());
                    };
                    *p++ = static_cast<char>((4 << 3) | 2);
                    p = write_varint(p, outer);
                    if (number != 0) {
                        *p++ = static_cast<char>((1 << 3) | 0);
                        p = write_varint(p, number);
                    }
                    if (tag > 6) p = write_id(p);
                    *p++ = static_cast<char>((tag << 3) | 2);
                    p = write_varint(p, inner);
                    p = write_column_values(p, vals);
                    if (buf.entries() != 0) {
                        *p++ = static_cast<char>((3 << 3) | 0);
                        p = write_varint(p, buf.entries());
                    }
                    if (!buf.missing().empty()) {
                        *p++ = static_cast<char>((4 << 3) | 2);
                        p = write_varint(p, buf.missing().size());
                        p = write_bytes(p, buf.missing().data(), buf.missing().size());
                    }
                    if (tag < 6) p = write_id(p);
                    return p;
                });
                return true;
            }
        },
        buf.values());
}


template void encode_chunk(std::span<const tev_geometry::Triangle>, const PartId&, std::string&);
template void encode_chunk(std::span<const tev_geometry::LineSegment>, const PartId&, std::string&);
template void encode_chunk(std::span<const tev_geometry::Tetrahedron>, const PartId&, std::string&);

} // namespace tev_network::sending_geometry::encoding
