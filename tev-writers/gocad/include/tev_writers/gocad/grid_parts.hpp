#pragma once

// The pieces of the GOCAD writer that a grid object is written from, from
// memory or part by part as its streams arrive (the download form in
// tev-network/writer_downloads): the header lines and data files
// of an SGrid, its points, split nodes and faces, staged columns, the
// checks of what the writer refuses and the clean-up of a failed write.

#include <cstdint>
#include <memory>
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

inline Result<void> fail_count(std::string_view name, std::uint64_t has, std::uint64_t needs) {
    return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name, has, needs);
}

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

// The part's subfeature kind, a colon, a blank and its name; its name alone
// without a kind.
std::string part_header_name(const BufferedGeometry& part);

// A split-face cell the reader reads back (at most the largest signed
// 64-bit value).
Result<void> check_face_cell(std::string_view face, std::uint64_t cell);

// Every check of what the writer refuses (keys, values, property names,
// split-face cells) for every object a write of `geometry` makes, parts of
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
