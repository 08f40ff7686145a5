/*
 * Writes the viewer's raw buffers (positions, strip indices, texture coordinates, colours) as
 * packed 32-bit values, and reads single typed values out of attribute lists. The buffers carry no
 * header or count, so a reader has to learn their length elsewhere. Positions are stored relative
 * to an origin the caller passes, which has to be the one given to the viewer. Writers stop at the
 * first failed write, and what was already written stays in the stream.
 */
#include "tev_writers/tev_web/bin_shared.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tev_writers::tev_web::bin_shared {

// Values are copied from memory as they lie, without swapping bytes, so a big-endian host would
// produce files with reversed numbers.
static_assert(std::endian::native == std::endian::little, "the viewer's buffers are little-endian");

namespace {

template <typename T, std::size_t N>
Result<void> put_values(OutputStream& out, const std::array<T, N>& values) {
    return out.write(std::string_view(reinterpret_cast<const char*>(values.data()), sizeof(T) * N));
}

// The origin is subtracted before narrowing to float. Floats near 500000 are 0.03125 apart, so
// 500000.01 narrowed first would lose its fraction, while the offset from 500000 keeps about 0.01.
Result<void> put_offset(OutputStream& out, const Point& p, const Point& origin) {
    return put_values(out, std::array<float, 3>{static_cast<float>(p.x - origin.x), static_cast<float>(p.y - origin.y),
                                                static_cast<float>(p.z - origin.z)});
}

// Only the low 32 bits survive: 4294967296 would become 0. Vertex indices therefore have to pass
// check_line_indices first.
Result<void> put_index(OutputStream& out, std::uint64_t index) {
    return put_values(out, std::array<std::uint32_t, 1>{static_cast<std::uint32_t>(index)});
}

// The offset along one box axis as a fraction of its size; a flat axis
// has no extent to divide by, so every point sits at its start.
double planar_fraction(double offset, double size) { return size == 0.0 ? 0.0 : offset / size; }

} // namespace

Result<void> write_positions(std::span<const Point> points, Point origin, OutputStream& out) {
    // Blocks of whole points: one write per block rather than per point.
    constexpr std::size_t kPointsPerBlock = 4096;
    std::array<float, 3 * kPointsPerBlock> block;
    for (std::size_t at = 0; at < points.size(); at += kPointsPerBlock) {
        // The last block may be shorter: 5000 points go out as 4096 and then 904. Only the filled
        // part of the buffer is written, 12 bytes per point.
        const std::size_t n = std::min(kPointsPerBlock, points.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            const Point& p = points[at + i];
            block[3 * i] = static_cast<float>(p.x - origin.x);
            block[3 * i + 1] = static_cast<float>(p.y - origin.y);
            block[3 * i + 2] = static_cast<float>(p.z - origin.z);
        }
        if (auto r = out.write(std::string_view(reinterpret_cast<const char*>(block.data()), 12 * n)); !r) return r;
    }
    return {};
}

// Writes one position per index, in index order, so a point named twice is stored twice. Each
// index has to be below points.size(); it is not checked here.
Result<void> write_indexed_positions(std::span<const std::uint64_t> indices, std::span<const Point> points,
                                     Point origin, OutputStream& out) {
    for (const std::uint64_t i : indices) {
        if (auto r = put_offset(out, points[i], origin); !r) return r;
    }
    return {};
}

// Writes nothing itself, so a caller can refuse bad segments before creating any output.
Result<void> check_line_indices(std::span<const LineSegment> segments) {
    for (const LineSegment& s : segments) {
        for (const std::uint64_t v : s.vertices) {
            if (v > kMaxLineVertex) {
                return tev_helper::failf(
                    "Line vertex index {} is larger than 4294967294, the largest a line index file holds.", v);
            }
        }
    }
    return {};
}

// Joins consecutive segments into strips as long as one ends where the next begins. Segments
// (0,1), (1,2), (5,6) give 0 1 2 end 5 6 end. Order and direction count: (0,1), (2,1) share a
// vertex but give 0 1 end 2 1 end.
Result<void> write_line_indices(std::span<const LineSegment> segments, OutputStream& out) {
    if (auto r = check_line_indices(segments); !r) return r;
    // front() and back() need at least one segment; an empty list writes nothing, not even a strip
    // end.
    if (segments.empty()) return {};
    if (auto r = put_index(out, segments.front().vertices[0]); !r) return r;
    // Each round writes the end of one segment and, at a gap, the start of the next. The last
    // segment's end is left for after the loop, which a single segment skips entirely.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::uint64_t end = segments[i].vertices[1];
        const std::uint64_t next = segments[i + 1].vertices[0];
        if (auto r = put_index(out, end); !r) return r;
        if (end != next) {
            if (auto r = put_index(out, kStripEnd); !r) return r;
            if (auto r = put_index(out, next); !r) return r;
        }
    }
    if (auto r = put_index(out, segments.back().vertices[1]); !r) return r;
    return put_index(out, kStripEnd);
}

// Projects the points straight down, so z plays no part. A point 50 along an axis of size 200 gets
// 0.25; points outside the box get values below 0 or above 1, as nothing is clamped.
Result<void> write_planar_texture_coordinates(std::span<const Point> points, Point origin, double size_x,
                                              double size_y, OutputStream& out) {
    for (const Point& p : points) {
        const std::array<float, 2> uv{static_cast<float>(planar_fraction(p.x - origin.x, size_x)),
                                      static_cast<float>(planar_fraction(p.y - origin.y, size_y))};
        if (auto r = put_values(out, uv); !r) return r;
    }
    return {};
}

// Alpha is not written; a colour takes 12 bytes.
Result<void> write_colour_channels(const tev_geometry::Color& colour, OutputStream& out) {
    return put_values(out, std::array<float, 3>{colour.r, colour.g, colour.b});
}

// The id must be stored as an integer. One held as text or float is not converted and fails just
// like a missing one.
Result<std::int64_t> geometry_id(const tev_geometry::AttributeList& attributes) {
    const auto& value =
        tev_geometry::attribute_lookup(attributes, tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::Id));
    if (const auto* id = std::get_if<std::int64_t>(&value)) return *id;
    return tev_helper::fail("Should have an `m_gid` attribute.");
}

} // namespace tev_writers::tev_web::bin_shared

namespace tev_writers::tev_web {

namespace {

// Only custom keys are compared, so another kind of key with the same text is passed over. The
// first match wins, and the pointer refers into `attributes`.
const tev_geometry::ObjectAttributeValue* find_custom(std::string_view name,
                                                      const tev_geometry::AttributeList& attributes) {
    for (const auto& [key, value] : attributes) {
        if (key.kind() == tev_geometry::ObjectAttributeKey::Kind::Custom && key.custom_text() == name) return &value;
    }
    return nullptr;
}

} // namespace

// An absent attribute gives nothing, but a present one of another kind gives 0.0: an integer 5 is
// not converted. A caller can thus tell "not set" from "set".
std::optional<double> custom_attribute_float(std::string_view name, const tev_geometry::AttributeList& attributes) {
    const auto* value = find_custom(name, attributes);
    if (value == nullptr) return std::nullopt;
    const auto* f = std::get_if<double>(value);
    return f != nullptr ? *f : 0.0;
}

// Present but not a boolean counts as false, so the text "true" reads as false.
std::optional<bool> custom_attribute_bool(std::string_view name, const tev_geometry::AttributeList& attributes) {
    const auto* value = find_custom(name, attributes);
    if (value == nullptr) return std::nullopt;
    const auto* b = std::get_if<bool>(value);
    return b != nullptr && *b;
}

// Another kind of value gives an empty text, not its printed form.
std::optional<std::string> custom_attribute_string(std::string_view name,
                                                   const tev_geometry::AttributeList& attributes) {
    const auto* value = find_custom(name, attributes);
    if (value == nullptr) return std::nullopt;
    const auto* s = std::get_if<std::string>(value);
    return s != nullptr ? *s : std::string();
}

} // namespace tev_writers::tev_web
