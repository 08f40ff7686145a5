#pragma once

// Where a GOCAD grid goes: the grid readers are templates over a sink that
// opens the collection (in memory, or the request stream of an upload) and
// over the part it then pushes. The in-memory forms are here; the upload
// forms are the readers' upload collection and part
// (tev_parsers/upload_sink.hpp), reached through the same calls
// (push_voxet, push_elevation, push_point, ...).

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/grid_sink.hpp"

namespace tev_parsers::gocad {

// What the grid readers tell of the feature before its part.
struct GridMeta {
    std::string name;
    tev_geometry::Point origin;
    tev_geometry::AttributeList attributes;
    bool temporal_z_axis = false;
    // The HEADER block's colour and attributes, which only the in-memory
    // sinks keep.
    tev_geometry::AttributeList header_attributes;
};

// A grid sink: `open(meta, columns)` yields the open collection.
template <typename S>
concept GridSink = requires(S& s, GridMeta m, tev_geometry::PropertyList p) {
    { s.open(std::move(m), std::move(p)) };
};

// What a sink's open yields.
template <typename Sink>
using CollectionOf = typename decltype(std::declval<Sink&>().open(
    std::declval<GridMeta>(), std::declval<tev_geometry::PropertyList>()))::value_type::value_type;

// The in-memory sink: the collection is a collector, ready at once.
struct MemoryGridSink {
    using Collection = tev_geometry::SubdividedGeometryCollector;
    asio::awaitable<tev_helper::Result<Collection>> open(GridMeta meta, tev_geometry::PropertyList columns) const {
        tev_geometry::ObjectHeader header{std::move(meta.name),
                                          tev_geometry::complete_attributes(std::move(meta.attributes),
                                                                            meta.header_attributes),
                                          meta.origin, meta.temporal_z_axis};
        co_return Collection::from_object_header(header, std::move(columns));
    }
};

// The collection behind what a sink's open yields.
inline tev_geometry::SubdividedGeometryCollector& collection_of(tev_geometry::SubdividedGeometryCollector& c) {
    return c;
}
template <typename T>
T& collection_of(std::unique_ptr<T>& c) {
    return *c;
}
// A collection a sink keeps itself.
template <typename T>
T& collection_of(T* c) {
    return *c;
}

// The part operations (append_points, append_node_flags, append_split_node,
// split_face_number, append_cell_faces, ...) are the shared ones of
// tev_parsers/grid_sink.hpp, found from this namespace as its parent's.

} // namespace tev_parsers::gocad
