#pragma once

// Two steps that turn a reference to geometry held elsewhere into plain
// coordinates: the spatial limitation of a download (a box, rings given
// directly, a polygon file, or a feature on the server) into the
// protocol's `AreaLimiter`, and the navigation line of the SEG-Y readers
// (a file path) into its points.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "query_filter.pb.h"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/srs_api.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::stable_api {
class TevStableApi;
}

namespace tev3_api::feature_api {

using tev_geometry::Point;

// Four corners of a box (origin and the ends of its three axes), copied
// unchanged into the request.
struct SelectionBox {
    std::array<Point, 4> corners{};
};

// A polygon file on disk, read by the default reader of its format.
struct PolygonFile {
    std::string file_name;
    std::string directory;
    client_helper::FileFormat format = client_helper::FileFormat::SFS;
};
// A feature on the server, downloaded as SFS.
struct PolygonFeature {
    std::int64_t feature_id = 0;
};
using PolygonSource = std::variant<PolygonFile, PolygonFeature>;

struct SelectionPolygon {
    std::optional<double> z_min;
    std::optional<double> z_max;
    // Used when not empty; otherwise the rings come from `source`.
    std::vector<std::vector<Point>> rings;
    PolygonSource source{PolygonFeature{}};
};

using Selection = std::variant<SelectionBox, SelectionPolygon>;

// The two two-valued switches of the limiter: the first value is sent as 1,
// the second (and absence) as 0.
enum class LoadMode : std::uint8_t { First, Second };
enum class LoadThreshold : std::uint8_t { First, Second };

struct AreaLimiterArgs {
    std::optional<double> safe_area_width;
    Selection selection{SelectionBox{}};
    std::optional<srs_api::SrsChoice> selection_srs;
    std::optional<srs_api::AxisMapping> selection_axis_mapping;
    bool load_primitives_touching_selection = false;
    std::optional<LoadMode> load_mode;
    std::optional<LoadThreshold> load_threshold;
};

namespace intern {

// The closed 2-D ring of a point list: z dropped, order kept, the first
// point appended again when the last differs from it in x or y (a NaN
// counts as different). An empty list stays empty.
::Polygon2 closed_ring(const std::vector<Point>& points);

// The limiter of a download. A polygon without rings is read from its file
// or downloaded from the server first; every failure of those steps comes
// back unchanged, and nothing partial is returned.
asio::awaitable<tev_helper::Result<::AreaLimiter>> resolve_area_limiter(stable_api::TevStableApi& api,
                                                                        const AreaLimiterArgs& args);

// Rings from geometries read, in read order: a point set gives one ring of
// its points, a multi-line one ring per line (its segments joined end to
// start; without segments, its vertex list). A ring inside an odd number of
// the others is a hole: holes run clockwise, every other ring counter-
// clockwise. Anything but these kinds is "Unsupported geometry selected as
// polygon", nothing at all "Empty geometry selected for polygon".
tev_helper::Result<std::vector<::Polygon2>> rings_from_geometries(const std::vector<tev_geometry::BufferedGeometry>& parts);

// The navigation line of the SEG-Y readers: nothing, a file to read, or
// the points themselves.
using NavigationLine = std::variant<std::monostate, std::filesystem::path, std::vector<Point>>;

// Replaces a file path by the points of the file's first geometry (a point
// set as it is, a multi-line as its line strings end to end). Anything but
// a path returns at once unchanged; on failure the path stays.
asio::awaitable<tev_helper::Result<void>> resolve_navigation_line(NavigationLine& line);

// The reader format of a navigation file's extension (exact, case matters).
tev_helper::Result<client_helper::FileFormat> navigation_format(const std::filesystem::path& path);

} // namespace intern

} // namespace tev3_api::feature_api
