#pragma once

// What the GOCAD writer's sources share.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/gocad/text.hpp"

#define GOCAD_TRY(expr)                                                                                               \
    do {                                                                                                              \
        if (auto gocad_try_r = (expr); !gocad_try_r) return std::unexpected(std::move(gocad_try_r.error()));       \
    } while (0)

namespace tev_writers::gocad::detail {

inline Result<void> line(OutputStream& out, std::string_view text) {
    GOCAD_TRY(out.write(text));
    return out.put('\n');
}

template <typename... Args>
Result<void> linef(OutputStream& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    text.push_back('\n');
    return out.write(std::string_view(text.data(), text.size()));
}

// Numbers in the formatter of fmt: the writer's own positional texts.
struct Num {
    double v;
};
struct Flt {
    float v;
};

// One big-endian element into a buffered file.
template <typename T>
Result<void> put_be(OutputStream& out, T value) {
    auto room = out.prepare(sizeof(T));
    if (!room) return std::unexpected(std::move(room.error()));
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                                                   std::uint16_t>>;
    U bits = std::byteswap(std::bit_cast<U>(value));
    std::memcpy(*room, &bits, sizeof(T));
    out.commit(sizeof(T));
    return {};
}

// A text that had to change on its way into the file: a WARN event the
// desktop shows, naming what changed.
inline std::string cleaned(CleanText c, std::string_view what) {
    if (c.changed) {
        TEV_WARN(kTarget,
                 fmt::format("Replaced characters the GOCAD format cannot carry in the {} \"{}\"", what, c.text),
                 tev_helper::log::field("desktop", true));
    }
    return std::move(c.text);
}

inline Result<void> fail_count(std::string_view name, std::uint64_t has, std::uint64_t needs) {
    return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name, has, needs);
}

// Writing of the grid kinds, each into its open header file.
Result<void> write_voxet(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                         const std::string& header_name, const tev_geometry::BufferedVoxet& grid,
                         bool write_feature_attributes);
Result<void> write_s_grid(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                          const std::string& header_name, const tev_geometry::BufferedSGrid& grid,
                          bool write_feature_attributes);

// The mesh bodies; the id of the object's first vertex in, the next id out.
Result<std::uint64_t> write_body(OutputStream& out, const BufferedGeometry& object,
                                 std::span<const tev_geometry::PropertyType> declared, std::uint64_t first_id);

// The vertex-aligned properties of a mesh object (primitive-aligned ones
// are left out, with a WARN event).
std::vector<const tev_geometry::Property*> vertex_properties(const tev_geometry::PropertyList& properties,
                                                             std::string_view object_name, bool warn = true);

// Writes the parts of one collection in order, as they come (from memory
// or from a download): in one file, the first part and the mesh parts of
// the same kind that directly follow it form one object under the
// collection's name, vertex ids running on from part to part, and every
// other part is written as objects of its own; with separate files each
// part goes to files of its own.
class PartWriter {
public:
    PartWriter(FileWriter& files, const GocadWriter& writer, GeometryKind collection_kind, std::string header_name)
        : files_(files), writer_(writer), kind_(collection_kind), header_name_(std::move(header_name)) {}
    Result<void> add(const BufferedGeometry& part);
    // Ends the open object; a SubdividedGeometry without parts in one file:
    // EmptyCollection.
    Result<void> finish();

private:
    Result<void> finish_object();

    FileWriter& files_;
    const GocadWriter& writer_;
    GeometryKind kind_;
    std::string header_name_;
    std::size_t count_ = 0;
    // The shared object while it is open.
    bool open_ = false;
    std::string_view kind_word_;
    std::vector<tev_geometry::PropertyType> declared_;
    std::uint64_t next_id_ = 0;
};

// Writes one geometry (parts included) into the file set.
Result<void> write_into(FileWriter& files, const std::string& header_name, const BufferedGeometry& g,
                        const GocadWriter& writer);

// The part's subfeature kind, a colon, a blank and its name; its name alone
// without a kind.
std::string part_header_name(const BufferedGeometry& part);

} // namespace tev_writers::gocad::detail

template <>
struct fmt::formatter<tev_writers::gocad::detail::Num> : fmt::formatter<std::string_view> {
    auto format(tev_writers::gocad::detail::Num n, format_context& ctx) const {
        char buf[tev_writers::gocad::kNumberRoom];
        const char* end = tev_writers::gocad::format_double(buf, n.v);
        return fmt::formatter<std::string_view>::format(std::string_view(buf, static_cast<std::size_t>(end - buf)), ctx);
    }
};
template <>
struct fmt::formatter<tev_writers::gocad::detail::Flt> : fmt::formatter<std::string_view> {
    auto format(tev_writers::gocad::detail::Flt n, format_context& ctx) const {
        char buf[tev_writers::gocad::kNumberRoom];
        const char* end = tev_writers::gocad::format_float(buf, n.v);
        return fmt::formatter<std::string_view>::format(std::string_view(buf, static_cast<std::size_t>(end - buf)), ctx);
    }
};
