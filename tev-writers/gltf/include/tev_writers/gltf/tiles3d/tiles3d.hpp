#pragma once

// The 3D Tiles writer: the geometries of a transfer as one 3D Tiles 1.1
// tileset in the earth-centred frame (EPSG:4978). Every geometry goes from
// the writer's SRS to longitude and latitude ("OGC:CRS84") and on to
// earth-centred metres; each content file (GLB) holds its tile relative to
// the tile's centre, in the y-up axes of glTF, and the tile's transform
// carries the centre. Regions come from the longitude-latitude bounds.
//
// Large geometries become a tree of tiles: TINs with levels of detail (each
// inner node carries a simplified copy and refines into a grid of child
// tiles), other kinds cut once into flat tiles. Files are named after the
// tile's position in the tree, so two runs over the same input write the
// same bytes. Children are written one after the other: a run holds one
// root-to-leaf path of copies and one tile in flight.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/attributes.hpp>
#include <tev_geometry/color.hpp>
#include <tev_geometry/geometry.hpp>
#include <tev_geometry/transformator.hpp>
#include <tev_geometry/transformator/srs.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/writer_entries.hpp>
#include <tev_writers/multigeometry_writer.hpp>
#include <tev_writers/gltf/tiles3d/tileset.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometry::BufferedGeometry;
using file_writer::FileWriter;

struct TilePlacement {
    std::optional<std::uint32_t> parent;
    BoundingBox crs84_bounds;
    BoundingBox ecef_bounds; // relative to the centre
    double geometric_error = 0.0;
    std::array<double, 3> centre{};
};

struct TileRecord {
    std::string content_path; // relative to the output directory
    std::optional<TileMetadata> metadata;
    TilePlacement placement;
    std::uint32_t id = 0;
};

struct WrittenGeometry {
    enum class Kind : std::uint8_t { Tiles, Group };
    Kind kind = Kind::Tiles;
    std::string name;
    tev_geometry::AttributeList attributes;
    std::vector<TileRecord> tile_records;   // Tiles
    std::vector<WrittenGeometry> children;  // Group
};

// The two frames every geometry passes through, shared by all its tiles.
struct TilesetTransforms {
    std::shared_ptr<tev_geometry::PointTransformation> to_crs84;
    std::shared_ptr<tev_geometry::PointTransformation> to_ecef;
};
// `check`: the writer's one check of its record (a fresh one without).
tev_helper::Result<TilesetTransforms> tileset_transforms(const tev_geometry::transformator::srs::SrsDescription& srs,
                                                         std::shared_ptr<tev_geometry::RecordCheck> check = nullptr);

// The points in place, a block at a time through small reused buffers: no
// coordinate lists of the whole geometry beside it. A failure leaves the
// points partly moved; the writer drops the geometry then.
tev_helper::Result<void> transform_points_in_blocks(const tev_geometry::PointTransformation& t,
                                                   std::span<tev_geometry::Point> points);

// How far a voxet or SEG-Y cube drawn straight would lie from the earth:
// its frame (origin and axes) taken once into earth-centred metres, every
// section sharing it, against each point's own transformation. `off` bounds
// the distance over every point of the grid's box (every drawn vertex lies
// in it); `tolerance` is 1 cm per 10 km of the grid's largest horizontal
// extent (the largest distance between two of its corners brought down to
// the ellipsoid), so depth never widens it. Within it the grid is drawn
// straight; beyond it vertex by vertex.
struct StraightGridFit {
    double off = 0;
    double tolerance = 0;
    [[nodiscard]] bool holds() const { return off <= tolerance; }
};
tev_helper::Result<StraightGridFit> straight_grid_fit(const tev_geometry::BufferedVoxet& grid,
                                                      const TilesetTransforms& transforms);

// Says at debug level which road a grid takes ("vertex_by_vertex" true or
// false) and why (the fit and its tolerance).
void log_grid_road(const std::string& name, const StraightGridFit& fit);

// Smallest and largest coordinates of the points passed to `add`.
struct Extent {
    tev_geometry::Point low{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
    tev_geometry::Point high{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    void add(const tev_geometry::Point& p);
    [[nodiscard]] BoundingBox box() const;
};

// A point of the writer's SRS in earth-centred metres, through OGC:CRS84.
tev_helper::Result<tev_geometry::Point> placed_point(const TilesetTransforms& transforms, tev_geometry::Point point);

// The vertex road: drawn vertices of a grid taken from the SRS through
// OGC:CRS84 into earth-centred metres one by one, then about `centre` (in
// earth-centred metres) into a content's y-up frame. `crs84` and `ecef`
// (about the centre, before the turn to y up) grow by every vertex placed.
struct VertexPlacement {
    TilesetTransforms transforms;
    tev_geometry::Point centre;
    Extent crs84;
    Extent ecef;
    tev_helper::Result<void> place(std::span<tev_geometry::Point> points);
};

// The move by minus `centre`.
tev_geometry::CustomTransform centring_transform(const std::array<double, 3>& centre);

// Element count of a geometry: points, vertices, nodes, grid cells; summed
// over the parts of a collection.
std::uint64_t element_count(const BufferedGeometry& geometry);

namespace lod {

inline constexpr std::uint64_t kDefaultThreshold = 20000;
inline constexpr std::uint8_t kDefaultLevels = 4;

struct LodSettings {
    std::string name;
    std::optional<std::string> texture_path;
    std::uint64_t threshold = kDefaultThreshold; // T
    std::uint64_t root_count = 0;                // N
    double factor = 2.0;                         // B
    bool write_normals = false;
    bool flat = true;
    std::uint8_t levels = kDefaultLevels; // L

    // L = max_lod (4 when absent), 0 when N/T <= 1; B = max((N/T)^(1/L), 2).
    static LodSettings make(const BufferedGeometry& geometry, std::optional<std::uint64_t> tiling_threshold,
                            std::optional<std::uint8_t> max_lod, std::optional<std::string> texture_path,
                            bool write_normals, bool refine);
};

struct OwnContent {
    BufferedGeometry geometry; // simplified, in earth-centred metres around the centre
    TilePlacement placement;
};

struct Leaf {};
struct Split {
    std::optional<OwnContent> content;
    std::uint64_t child_target = 0; // F
};
using LodDecision = std::variant<Leaf, Split>;

// What one node of the tree does: stay a leaf, or split into children
// (with a simplified copy of its own for a TIN above the threshold).
// `geometry` is in OGC:CRS84.
tev_helper::Result<LodDecision> decide(const LodSettings& settings, const BufferedGeometry& geometry,
                                       std::uint64_t count, std::uint8_t level, std::optional<std::uint32_t> parent,
                                       const tev_geometry::PointTransformation& to_ecef);

} // namespace lod

// The writer state, from construction to finalisation.
struct Tiles3dWriter {
    tev_geometry::transformator::srs::SrsDescription srs;
    std::optional<std::uint64_t> tiling_threshold;
    std::optional<double> geometric_error_exaggeration;
    std::vector<WrittenGeometry> results;
    // Set only by callers that colour grids and sections; the factory's
    // writer has none.
    std::optional<tev_geometry::Colormap> colour_map;
    std::optional<std::string> texture_path;
    std::optional<std::string> base_uri;
    std::optional<std::string> tileset_name;
    std::optional<std::string> property_name;
    std::optional<std::uint8_t> max_lod;
    bool write_normals = false;
    bool enforce_triangulation = false;
    bool voxet_segmentation = false;

    // The one check of the record's code against its PROJ text for all the
    // transformations this writer builds.
    std::shared_ptr<tev_geometry::RecordCheck> srs_check;

    Tiles3dWriter(tev_geometry::transformator::srs::SrsDescription srs, std::optional<std::string> base_uri)
        : srs(std::move(srs)), base_uri(std::move(base_uri)), srs_check(tev_geometry::record_check(this->srs)) {}
};

// Writes one geometry (a collection merged first) and appends its result;
// on failure nothing is appended. Geometries with a non-finite coordinate
// are refused before any file exists.
asio::awaitable<tev_helper::Result<FileWriter>> write_glb_tiles(std::shared_ptr<Tiles3dWriter> writer,
                                                                FileWriter files, BufferedGeometry geometry);

// The tileset of everything written, as "<tileset name>.json"; the entry is
// closed afterwards, so a second tileset of the same name gets "_1".
// Nothing written: "Cannot finalise 3D Tiles archive: No non-empty
// geometries.".
tev_helper::Result<void> finalise(Tiles3dWriter writer, FileWriter& files);

// The writer state the factory makes from its settings (absent stays
// absent).
struct Tiles3dSettings {
    bool write_normals = false;
    std::optional<std::uint64_t> tiling_threshold;
    std::optional<std::uint8_t> max_lod;
    std::optional<std::string> base_uri;
    bool enforce_triangulation = false;
    bool voxet_segmentation = false;
    std::optional<double> geometric_error_exaggeration;
};
Tiles3dWriter make_writer(tev_geometry::transformator::srs::SrsDescription srs, Tiles3dSettings settings);

// One geometry, one tileset: every write works on a copy of `writer`, names
// the tileset after the geometry (unless the writer names it), writes the
// geometry and finalises, so a second geometry of the same name gets
// "<name>_1.json".
BoxedWriter<BufferedGeometry> boxed_tiles3d_writer(Tiles3dWriter writer);

// Many geometries, one tileset: the first archive name names it (unless
// the writer does); `finish` finalises.
std::unique_ptr<MultigeometryWriter> tiles3d_archive_writer(Tiles3dWriter writer);

// The tileset record that finalisation writes, for tests and callers that
// serialise it elsewhere.
tev_helper::Result<Tileset> build_tileset(const Tiles3dWriter& writer, std::string& name);

// The metadata of a geometry's tile ("geometry_name" appended when asked):
// the attributes as properties, its class added to the schema (name,
// name-2, ... when a different class holds the name).
TileMetadata attribute_metadata(const std::string& name, const tev_geometry::AttributeList& attributes,
                                MetadataSchema& schema, bool with_geometry_name);

} // namespace tev_writers::gltf::tiles3d
