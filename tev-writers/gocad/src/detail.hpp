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

// The entries of a FACE_SET / SIDED_FACE_SET block: "cell \tdirection"
// with a sign or a blank, five to a line (tab-separated), the block ending
// with a line end.
class FaceEntries {
public:
    explicit FaceEntries(bool with_signs) : signs_(with_signs) { buffer_.reserve(200); }
    Result<void> add(OutputStream& out, std::uint64_t cell, tev_geometry::SplitFaceDirection direction);
    Result<void> finish(OutputStream& out);

private:
    bool signs_;
    std::uint64_t count_ = 0;
    std::string buffer_;
};

// One grid column's values in its staged form (big-endian, missing as the
// form's no-data value), row by row; a present value equal to the no-data
// value fails (see staging::value_is_no_data).
class StagedColumn {
public:
    StagedColumn(std::string name, tev_geometry::PropertyType type) : name_(std::move(name)), type_(type) {}
    [[nodiscard]] tev_geometry::PropertyType type() const { return type_; }
    Result<void> put_integer(OutputStream& out, std::optional<std::int64_t> v);
    Result<void> put_float64(OutputStream& out, std::optional<double> v);
    Result<void> put_float32(OutputStream& out, std::optional<float> v);
    Result<void> put_bool(OutputStream& out, std::optional<bool> v);
    // Milliseconds since 1970.
    Result<void> put_timestamp(OutputStream& out, std::optional<std::int64_t> millis);
    // A value of the column's type.
    Result<void> put(OutputStream& out, const tev_geometry::PropertyValue& v);

private:
    std::string name_;
    tev_geometry::PropertyType type_;
    std::uint64_t row_ = 0;
};

// The property header block of one grid column (PROPERTY k ... PROP_FILE),
// for the column types with a staging form.
// `on_cells` adds the property's own "PROP_ALIGNMENT k CELLS" (a regular
// grid's cell column, one value per sample like its point columns).
Result<void> write_property_block(OutputStream& out, std::uint64_t k, const std::string& name,
                                  tev_geometry::PropertyType type, const std::string& file_name,
                                  bool on_cells = false);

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

// An SGrid after its header lines: the grid's counts and the open data
// files, for the data phase (from memory or streamed). The main file takes
// the split nodes, then the split faces, then END.
struct SGridHead {
    std::uint64_t u = 0, v = 0, w = 0, nodes = 0, cells = 0;
    bool time = false;
    bool per_node = false;
    std::shared_ptr<OutputStream> points;
    std::shared_ptr<OutputStream> node_flags;    // null without node flags
    std::shared_ptr<OutputStream> region_flags;  // null without a region block
    std::vector<std::shared_ptr<OutputStream>> properties;
};

// Header lines and data files of `grid`, whose data (points, flags,
// values, split nodes and faces) may be absent: only names, types,
// bounds, alignment and the region list are used.
Result<SGridHead> write_s_grid_head(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                                    const std::string& header_name, const tev_geometry::BufferedSGrid& grid,
                                    bool write_feature_attributes);
// One SPLIT line (grid-relative node, destination, running number, cells).
Result<void> write_split_node(OutputStream& out, const SGridHead& head, const tev_geometry::FullSplitNode& node,
                              std::uint64_t number);
// One node's point, three big-endian doubles (z negated in time).
Result<void> write_point(OutputStream& out, const SGridHead& head, const tev_geometry::Point& p);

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

// The part's subfeature kind, a colon, a blank and its name; its name alone
// without a kind.
std::string part_header_name(const BufferedGeometry& part);

// ---- What the writer refuses (checks.cpp) ----
//
// The reader takes the first HEADER entry "name" for the object's name and
// the colour keys for its colour, keeps one value per key, reads keys
// bare (up to a control character, ':', ';', '{' or '}') or in double
// quotes, and drops the blanks that begin a value. Property names are
// words: bare up to white space, '{' or '}', or in double quotes.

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
// A split-face cell the reader reads back (at most the largest signed
// 64-bit value).
Result<void> check_face_cell(std::string_view face, std::uint64_t cell);
// All of the above for every object a write of `geometry` makes, parts of
// collections included; attributes only when they are written.
Result<void> check_written_objects(const BufferedGeometry& geometry, bool attributes);
// Names the properties of every object a write of `geometry` makes (a
// mesh's vertex columns, a grid's columns): a column without a name is
// "column_{k}" after its place (numbered where another column of the
// object holds that name). Each change goes to the write's ledger, for its
// WARN. Two columns of one name keep it: the reader reads them apart.
void name_properties(BufferedGeometry& geometry, const FileWriter& files);

// ---- A failed write leaves nothing of itself ----

// The files a set knows: its entries and the outputs it recorded.
std::vector<std::string> known_files(const FileWriter& files);
// Closes the set and removes every file it knows that `before` does not
// list: what this write created. Files that were there before the write
// are never touched (the set creates its files under new names).
void remove_new_files(FileWriter files, const std::vector<std::string>& before);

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
