#pragma once

// The web-viewer writer's entry: its settings, the dispatch by output mode
// and the writer behind the writer interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/tev_web/grid_data.hpp"
#include "tev_writers/tev_web/id_index.hpp"

namespace tev_writers::tev_web {

// Every geometry on its own, under fixed names.
struct PlainMode {};
// The geometry must be a profile: its position line and sub-features.
struct ProfileMode {
    std::string position_line_kind_name;
    std::shared_ptr<const IdIndex> ids;
    std::map<std::string, std::string> profile_settings;
    // Feature id → the image attached to that subfeature.
    std::map<std::int64_t, std::string> images;
};
// A collection becomes one collection file listing its parts by token,
// each part with its attribute file; any other geometry is written plain.
struct SubGeometriesMode {
    std::shared_ptr<const IdIndex> ids;
};
using TevWebOutputMode = std::variant<PlainMode, ProfileMode, SubGeometriesMode>;

struct TevWebWriter {
    // Horizontal surface sections of a structured grid; absent: 11.
    std::optional<std::uint64_t> surface_section_count;
    TevWebOutputMode mode;
    // "{code type}:{code name}" of the feature's reference system; absent
    // when it has none or either text is empty.
    std::optional<std::string> srs_code;
    // The texture image; a relative path names a file in the output folder.
    std::optional<std::string> texture_path;
    // Colourings of the surface sections; absent: no sections are written.
    std::optional<std::vector<SectionColouring>> surface_section_colourings;
    // Carried for the viewer's slicing; no file depends on it.
    std::optional<std::map<std::string, std::string>> uvw_slice_config;

    // The settings are copied into the write, so the operation does not
    // borrow the writer.
    asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_boxed(file_writer::FileWriter files,
                                                                             tev_geometry::BufferedGeometry geometry) const;
};

// "{code type}:{code name}" when both texts are present.
std::optional<std::string> srs_code_text(std::string_view code_type, std::string_view code_name);

// The whole write in its span `write_file`.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_file(TevWebWriter settings,
                                                                        file_writer::FileWriter files,
                                                                        tev_geometry::BufferedGeometry geometry);
// The dispatch by output mode, without the span.
tev_helper::Result<void> write_geometry(const TevWebWriter& settings, file_writer::FileWriter& files,
                                        const tev_geometry::BufferedGeometry& geometry);

BoxedWriter<tev_geometry::BufferedGeometry> boxed_tev_web_writer(TevWebWriter settings);

} // namespace tev_writers::tev_web
