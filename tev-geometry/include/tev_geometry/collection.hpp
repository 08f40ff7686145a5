#pragma once

// The part collector of multi-part features. Readers are templates over the
// sink type (`GeometryCollectionSink`): the same parse fills this in-memory
// collector or streams each part to the server. A part start is an
// awaitable yielding a pointer to the new part's payload, valid until the
// next push on the same sink; the reader fills the payload through it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/column_ledger.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_geometry {

// What a reader announces of a split face before its cells arrive: its
// name, whether it is sided, and how many cell faces it holds.
struct SplitFaceDescription {
    std::string name;
    bool sided = false;
    std::uint64_t len = 0;
};

class SubdividedGeometryCollector {
public:
    // The collection's common data comes from the reader's metadata (z is
    // never time) or from a parsed object header.
    static SubdividedGeometryCollector from_parser_metadata(ParserMetadata meta, PropertyList properties);
    static SubdividedGeometryCollector from_object_header(const ObjectHeader& header, PropertyList properties);

    // Overrides the collection's name for the parts pushed from now on.
    std::optional<std::string> part_name;
    // Overrides the collection's origin for the parts pushed from now on
    // (a grid whose parts place their samples differently).
    std::optional<Point> part_origin;

    // Sets the origin of the collection and of every part pushed so far:
    // for a reader that knows it only once the parts' data is read.
    void set_origin(Point origin);

    // Room for `n` more parts, a count the reader knows (features it has
    // selected, not a header's claim): the part list then fills once instead
    // of being copied into fresh memory at every doubling. Room the system
    // refuses is not taken; the list then grows as it would anyway.
    void reserve_parts(std::size_t n);

    // `properties`: absent copies the collection's list (columns shared),
    // present (even empty) is the part's own.
    tev_helper::Result<BufferedPointSet*> push_point_set_now(AttributeList attributes,
                                                             std::optional<PropertyList> properties);
    tev_helper::Result<LineMesh*> push_multi_line_now(AttributeList attributes, std::optional<PropertyList> properties);
    tev_helper::Result<TinMesh*> push_tin_now(AttributeList attributes, std::optional<PropertyList> properties);
    tev_helper::Result<TetraMesh*> push_tetrahedral_now(AttributeList attributes,
                                                        std::optional<PropertyList> properties);
    tev_helper::Result<BufferedVoxet*> push_voxet_now(GridBound bounds, GridOrientation orientation,
                                                      std::optional<RegionFlags> region_flags,
                                                      std::optional<ElevationValues> elevation,
                                                      AttributeList attributes,
                                                      std::optional<PropertyList> properties);
    // Reserves room for the node count of the bounds (at most 2^24 nodes
    // up front); a node count that does not fit: "Invalid SGrid: grid too
    // large". `node_flags` asks for a node-flag store.
    tev_helper::Result<BufferedSGrid*> push_sgrid_now(GridBound bounds, std::optional<RegionFlags> region_flags,
                                                      bool node_flags, std::vector<SplitFaceDescription> split_faces,
                                                      GridPropertyAlignment prop_alignment, AttributeList attributes,
                                                      std::optional<PropertyList> properties);
    tev_helper::Result<BufferedVoxet*> push_elevation_grid_now(GridBound bounds, GridOrientation orientation,
                                                               std::optional<RegionFlags> region_flags,
                                                               std::optional<ElevationValues> elevation,
                                                               AttributeList attributes,
                                                               std::optional<PropertyList> properties);
    tev_helper::Result<LineMesh*> push_segy2d_now(AttributeList attributes, std::optional<PropertyList> properties);
    tev_helper::Result<BufferedVoxet*> push_segy3d_now(GridBound bounds, GridOrientation orientation,
                                                       std::optional<RegionFlags> region_flags,
                                                       std::optional<ElevationValues> elevation,
                                                       AttributeList attributes,
                                                       std::optional<PropertyList> properties);

    // The sink operations: ready at once.
    asio::awaitable<tev_helper::Result<BufferedPointSet*>> push_point_set(AttributeList a, std::optional<PropertyList> p) {
        co_return push_point_set_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<LineMesh*>> push_multi_line(AttributeList a, std::optional<PropertyList> p) {
        co_return push_multi_line_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<TinMesh*>> push_tin(AttributeList a, std::optional<PropertyList> p) {
        co_return push_tin_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<TetraMesh*>> push_tetrahedral(AttributeList a, std::optional<PropertyList> p) {
        co_return push_tetrahedral_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<BufferedVoxet*>> push_voxet(GridBound b, GridOrientation o,
                                                                   std::optional<RegionFlags> r,
                                                                   std::optional<ElevationValues> e, AttributeList a,
                                                                   std::optional<PropertyList> p) {
        co_return push_voxet_now(b, o, std::move(r), std::move(e), std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<BufferedSGrid*>> push_sgrid(GridBound b, std::optional<RegionFlags> r,
                                                                   bool node_flags,
                                                                   std::vector<SplitFaceDescription> faces,
                                                                   GridPropertyAlignment align, AttributeList a,
                                                                   std::optional<PropertyList> p) {
        co_return push_sgrid_now(b, std::move(r), node_flags, std::move(faces), align, std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<BufferedVoxet*>> push_elevation_grid(GridBound b, GridOrientation o,
                                                                            std::optional<RegionFlags> r,
                                                                            std::optional<ElevationValues> e,
                                                                            AttributeList a,
                                                                            std::optional<PropertyList> p) {
        co_return push_elevation_grid_now(b, o, std::move(r), std::move(e), std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<LineMesh*>> push_segy2d(AttributeList a, std::optional<PropertyList> p) {
        co_return push_segy2d_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<BufferedVoxet*>> push_segy3d(GridBound b, GridOrientation o,
                                                                    std::optional<RegionFlags> r,
                                                                    std::optional<ElevationValues> e, AttributeList a,
                                                                    std::optional<PropertyList> p) {
        co_return push_segy3d_now(b, o, std::move(r), std::move(e), std::move(a), std::move(p));
    }

    [[nodiscard]] const ReadableSubdividedGeometry& geometry() const { return collection_; }
    // The collection, leaving the collector empty.
    ReadableSubdividedGeometry take() { return std::move(collection_); }

private:
    explicit SubdividedGeometryCollector(CommonData metadata) : collection_{std::move(metadata), {}} {}
    CommonData part_metadata(AttributeList attributes, std::optional<PropertyList> properties) const;
    template <GeometryKind K>
    typename BufferedGeometry::template PayloadOf<K>* append(typename BufferedGeometry::template PayloadOf<K> payload);

    ReadableSubdividedGeometry collection_;
};

// What a multi-part reader needs of a sink.
template <typename S>
concept GeometryCollectionSink = requires(S& s, AttributeList a, std::optional<PropertyList> p) {
    s.push_point_set(a, p);
    s.push_multi_line(a, p);
    s.push_tin(a, p);
    s.push_tetrahedral(a, p);
    s.push_voxet(GridBound{}, GridOrientation{}, std::optional<RegionFlags>{}, std::optional<ElevationValues>{}, a, p);
    s.push_sgrid(GridBound{}, std::optional<RegionFlags>{}, true, std::vector<SplitFaceDescription>{},
                 GridPropertyAlignment::Cell, a, p);
    s.push_elevation_grid(GridBound{}, GridOrientation{}, std::optional<RegionFlags>{},
                          std::optional<ElevationValues>{}, a, p);
    s.push_segy2d(a, p);
    s.push_segy3d(GridBound{}, GridOrientation{}, std::optional<RegionFlags>{}, std::optional<ElevationValues>{}, a, p);
};
static_assert(GeometryCollectionSink<SubdividedGeometryCollector>);

// The complete geometry of a finished one: itself, parts in order. (A
// geometry still arriving from a streamed download waits for its buffers.)
inline asio::awaitable<tev_helper::Result<BufferedGeometry>> into_buffered(BufferedGeometry geometry) {
    tev_helper::Result<BufferedGeometry> done(std::move(geometry));
    co_return done;
}

// ---- Merging the parts of a collection ----

// Who merges, for the texts a merge gives: the writer's name as a user
// knows it ("legacy VTK") and the extension of the file the merged
// geometry goes to (the WARN names "<name>.<extension>").
// With the ledger of the write, what the merge leaves out or fills goes
// there (named in the write's one WARN) instead of a WARN of its own.
struct MergeContext {
    std::string_view writer = "This writer";
    std::string_view extension;
    ColumnLedger* ledger = nullptr;
};

// Whether two grid parts lie over one grid and differ only in the
// alignment of their columns: structured grids with the same bounds and
// the same node positions bit for bit (split nodes alike); voxets (or
// seismic cubes, elevation grids, each with its own kind) with the same
// orientation bit for bit and either the same samples (bounds and origin)
// or the one's samples on the other's corners (a node part beside a cell
// part: one more sample per axis of several, its origin half a step
// before; two node parts so placed are two grids). Parts of any other
// kind never do.
bool same_grid(const BufferedGeometry& a, const BufferedGeometry& b);

// Whether the collection holds two or more grid parts over the first's
// grid, of either alignment, and no column name is held by two of them.
bool parts_over_one_grid(const ReadableSubdividedGeometry& collection);

// Grid parts over one grid, for a writer that holds both alignments on one
// grid: the cell side (the cell part of the least name, the others' cell
// columns and those of voxets over the same samples added, by name) and
// the node parts' columns (one value per node of the cell side's grid: a structured
// grid's nodes, a voxet's cell corners). A collection that is not
// parts_over_one_grid is an error.
struct GridSides {
    BufferedGeometry cells;
    PropertyList node_columns;
};
tev_helper::Result<GridSides> grid_sides(ReadableSubdividedGeometry collection);

// One part: that part unchanged. Several: the parts of the first mergeable
// kind (point set, TIN, multi-line, tetrahedral, SEG-Y 2-D) concatenated,
// vertex indices shifted, property columns merged by name (a column some
// parts lack is filled with missing rows for them, and a WARN names it;
// one name of two types is refused naming the column, its parts and both
// types); parts of other kinds are dropped with a WARN naming how many and which
// kinds. Grid parts over one grid (parts_over_one_grid) are one grid: the
// parts of the cell alignment (the first of them, the others' columns
// added), or, where no part has cell columns, the node parts likewise;
// voxets over the same samples keep every column. The columns left out
// are named in one WARN (file, columns, why). Any other collection of
// grids only is refused with a text naming its parts ("{writer}
// writes one grid, and the parts of {name} are not one grid: part 1 …"),
// a nested collection first with "Cannot merge a collection whose first
// part is a {kind}". No parts: EmptyCollection.
tev_helper::Result<BufferedGeometry> merge_parts(ReadableSubdividedGeometry collection, const MergeContext& context = {});

// The collection's parts as the groups a writer writes whole: nested
// collections contribute their parts (in order); parts of a mergeable kind
// (point set, TIN, multi-line, tetrahedral, SEG-Y 2-D) merge into one
// geometry per kind, as merge_parts merges them, each group carrying the
// name, attributes and colour of its own first part; a grid cannot merge
// with another grid, so each grid part is a group of its own, except
// grid parts over one grid (same_grid), which are one group that merges
// as merge_parts merges them. Groups come in the order their kinds (or
// grids) first occur. A collection of one kind gives the one geometry
// merge_parts gives. No parts: EmptyCollection.
tev_helper::Result<std::vector<BufferedGeometry>> group_parts(ReadableSubdividedGeometry collection,
                                                              const MergeContext& context = {});

// What a writer that holds several objects writes for a collection: every
// part an object of its own, under its own name with its own columns
// (nested collections contributing theirs, in order), except grid parts
// over one grid, which are one grid (parts_with_grids_joined). Parts of one
// kind are never merged here: only a format that holds one object merges
// them (merge_parts). No parts: EmptyCollection.
tev_helper::Result<std::vector<BufferedGeometry>> objects_to_write(ReadableSubdividedGeometry collection,
                                                                   const MergeContext& context = {});

// Whether the collection's first part is a TIN; later parts play no role.
// No parts: EmptyCollection.
tev_helper::Result<bool> first_part_is_tin(const ReadableSubdividedGeometry& collection);

// Consecutive segments (0,1), (1,2), ... of a point set's points.
LineMesh multiline_from_polyline(BufferedPointSet point_set);

} // namespace tev_geometry
