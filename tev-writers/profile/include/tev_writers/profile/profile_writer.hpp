#pragma once

// The geological profile writer. A profile is a collection of parts, each
// tagged with its sub-feature kind; one kind marks the position line, the
// line in plan along which the profile runs. The writer opens no file of
// its own: the position line goes to its own writer, every other kind to
// the multigeometry writer registered for it (unchanged in 3-D, or first
// converted into paper coordinates, station and height), and last the
// additional lines (posts on the position line's vertices, a zero line and
// the position line itself) to the writer registered for them. The output
// set travels from one writer to the next.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry_writer.hpp"
#include "tev_writers/profile/paper_coordinates.hpp"
#include "tev_writers/profile/subfeature_kind.hpp"

namespace tev_writers::profile {

using tev_geometry::BufferedGeometry;
using tev_geometry::BufferedPointSet;

// Paper2d: converted into (station, height) before it is written, output
// names end in "_2d"; RealWorld3d: written unchanged, names end in "_3d".
enum class CoordinateSpace : std::uint8_t { Paper2d = 0, RealWorld3d = 1 };

// One registered writer, the space its geometries are written in, and how
// its layer is made when it is a GeoPackage writer appending to the
// position line's GeoPackage.
struct KindWriter {
    std::unique_ptr<MultigeometryWriter> writer;
    CoordinateSpace space = CoordinateSpace::Paper2d;
    std::optional<GdalLayerOptions> layer_options;
};
using KindWriters = std::map<SubfeatureKindName, KindWriter>;

inline constexpr std::string_view kDefaultPositionLineKind = "Position Line";

// The writer's state, built once by the writer factory. Its registered
// writers serve one write: the first write takes them all, and a later
// write with the same state finds none.
class ProfileWriter {
public:
    ProfileWriter(BoxedWriter<BufferedGeometry> position_line_writer, std::optional<std::string> position_line_kind_name)
        : position_line_kind_name_(std::move(position_line_kind_name)),
          position_line_writer_(std::move(position_line_writer)) {}

    // Adds the writer of a kind; an entry of the same kind is replaced.
    void register_writer(SubfeatureKindName kind, std::unique_ptr<MultigeometryWriter> writer, CoordinateSpace space,
                         std::optional<GdalLayerOptions> layer_options = std::nullopt);
    // Moves the registry out under the lock, leaving it empty.
    KindWriters take_writers();

    [[nodiscard]] const BoxedWriter<BufferedGeometry>& position_line_writer() const { return position_line_writer_; }
    // The configured kind, else "Position Line".
    [[nodiscard]] std::string position_line_kind() const {
        return position_line_kind_name_.value_or(std::string(kDefaultPositionLineKind));
    }

private:
    std::optional<std::string> position_line_kind_name_;
    BoxedWriter<BufferedGeometry> position_line_writer_;
    std::mutex mutex_;
    KindWriters writers_;
};

// Writes one profile. The first failure ends the write; files of earlier
// steps stay in the output directory.
asio::awaitable<Result<FileWriter>> write_file(std::shared_ptr<ProfileWriter> state, FileWriter files,
                                               BufferedGeometry geometry);

// The profile writer as the factory hands it out.
BoxedWriter<BufferedGeometry> boxed_profile_writer(std::shared_ptr<ProfileWriter> state);

// prefix + "_" + the words of `name` joined by "_" (every character that is
// neither a letter, a number nor white space then "_") + "_2d" or "_3d".
std::string suffixed_path(std::string_view prefix, std::string_view name, CoordinateSpace space);

// Converts the points of a point set, multi-line, 2-D SEG-Y line or a
// collection of these into paper coordinates in place (a point list shared
// with another geometry is copied first); other kinds fail with
// "Unsupported geometry type".
Result<void> project_geometry_onto_position_line(BufferedGeometry& geometry, std::span<const Point2> position_line,
                                                 std::span<const double> lengths, HeightRange* heights);

// The GeoPackage the position-line writer made, for the kinds' GeoPackage
// writers to append their layers to: only when that writer writes
// GeoPackages and the set holds exactly one file, open or written.
std::optional<std::filesystem::path> single_gdal_target(const BoxedWriter<BufferedGeometry>& position_line_writer,
                                                        const FileWriter& files);
// Offers a kind's writer, in one call, the GeoPackage target, its layer
// name and the options that layer is made with; true when it is a
// GeoPackage writer, which then writes into that layer.
bool lookup_entry_name(MultigeometryWriter& writer, const std::optional<std::filesystem::path>& target,
                       std::string_view layer_name, const std::optional<GdalLayerOptions>& layer_options);
// Whether the writer writes Shapefile archives.
bool is_shapefile_writer(const BoxedWriter<BufferedGeometry>& writer);

// Writes the geometries of one kind, in order, through its writer, and
// finishes it. `heights` is widened by every point converted.
asio::awaitable<Result<FileWriter>> write_profile_lines(std::vector<BufferedGeometry> geometries, std::string kind_text,
                                                        FileWriter files, KindWriter entry, std::string prefix,
                                                        std::vector<double> lengths, std::vector<Point2> position_line,
                                                        std::optional<std::filesystem::path> target,
                                                        HeightRange* heights);

// A vertical line at the vertex's plan position from the lowest to the
// highest height, named prefix + "_" + post_name.
BufferedGeometry build_post(const tev_geometry::Point& vertex, std::string_view prefix, std::string_view post_name,
                            bool temporal_z_axis, HeightRange heights);

// The posts (start_post, bend_1, ..., end_post), the zero line when the
// line leaves height 0, and the position line itself, renamed to its 2-D
// output name (also as its Oname), written under "additional_lines".
asio::awaitable<Result<FileWriter>> write_posts(FileWriter files, KindWriter entry, BufferedPointSet position_line,
                                                std::string prefix, HeightRange heights, std::string position_line_kind,
                                                std::vector<double> lengths,
                                                std::optional<std::filesystem::path> target);

} // namespace tev_writers::profile
