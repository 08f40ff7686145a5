#pragma once

// What the GOCAD writer's sources share.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/gocad/grid_parts.hpp"
#include "tev_writers/gocad/text.hpp"

namespace tev_writers::gocad::detail {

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

// The property header block of one grid column (PROPERTY k ... PROP_FILE),
// for the column types with a staging form.
// `on_cells` adds the property's own "PROP_ALIGNMENT k CELLS" (a regular
// grid's cell column, one value per sample like its point columns).
Result<void> write_property_block(OutputStream& out, std::uint64_t k, const std::string& name,
                                  tev_geometry::PropertyType type, const std::string& file_name,
                                  bool on_cells = false);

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
// or from a download): each part is an object of its own under its own
// name with its own columns, in the one file or, with separate files, in
// files of its own.
class PartWriter {
public:
    PartWriter(FileWriter& files, const GocadWriter& writer, GeometryKind collection_kind, std::string header_name)
        : files_(files), writer_(writer), kind_(collection_kind), header_name_(std::move(header_name)) {}
    // A part that is itself a collection is not written here: it comes back
    // for the caller to walk (`own_files`: into files of its own, joined to
    // these once it is done), so nesting never deepens the stack.
    struct Nested {
        bool own_files = false;
    };
    Result<std::optional<Nested>> add(const BufferedGeometry& part);
    // A SubdividedGeometry without parts in one file: EmptyCollection.
    Result<void> finish();
    [[nodiscard]] FileWriter& files() const { return files_; }

private:
    FileWriter& files_;
    const GocadWriter& writer_;
    GeometryKind kind_;
    std::string header_name_;
    std::size_t count_ = 0;
};

// Writes one geometry (parts included) into the file set.
Result<void> write_into(FileWriter& files, const std::string& header_name, const BufferedGeometry& g,
                        const GocadWriter& writer);

// ---- What the writer refuses (checks.cpp) ----
//
// The reader takes the first HEADER entry "name" for the object's name and
// the colour keys for its colour, keeps one value per key, reads keys
// bare (up to a control character, ':', ';', '{' or '}') or in double
// quotes, and drops the blanks that begin a value. Property names are
// words: bare up to white space, '{' or '}', or in double quotes. The
// checks a grid streamed from the download makes too (split-face cells,
// every written object, column names) are in tev_writers/gocad/grid_parts.hpp.

// The key as a HEADER line begins: bare, or quoted where the bare form
// would read back otherwise; an error naming the attribute when neither
// reads back.
Result<std::string> header_key_text(std::string_view key);
// A value that reads back exactly after "key: ".
Result<void> check_attribute_value(std::string_view key, std::string_view value);
// Whether an attribute gets a HEADER line (not Color, Oname, the SEG-Y
// keys or an unset value).
bool writes_attribute(const tev_geometry::ObjectAttributeKey& key, const tev_geometry::ObjectAttributeValue& value);
// Every attribute line of the object reads back as the attribute: keys
// writable, one per stored name, no custom key spelled as another
// attribute's name, values writable.
Result<void> check_header_attributes(const BufferedGeometry& object);
// The property name as a word of the file: bare, or quoted.
Result<std::string> property_word(std::string_view name);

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
