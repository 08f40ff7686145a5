#pragma once

// Grid parts over one grid in a collection whose other parts a writer
// writes one by one.

#include <initializer_list>
#include <vector>

#include "tev_geometry/collection.hpp"

namespace tev_geometry {

// The collection's parts (nested collections contributing theirs, in
// order), each as it is, except grid parts over one grid (a node part and
// a cell part, parts of one alignment over the same samples, with no
// column held twice): those are one grid, joined as merge_parts joins
// them, in the place of the first of them. No parts: EmptyCollection.
tev_helper::Result<std::vector<BufferedGeometry>> parts_with_grids_joined(ReadableSubdividedGeometry collection,
                                                                          const MergeContext& context = {});

// As merge_parts, for a writer that takes some kinds only: parts of
// several kinds merge into the first of `preferred` that is there (a
// writer of triangles takes the TINs beside a point set whichever comes
// first); the others are named as left out.
tev_helper::Result<BufferedGeometry> merge_parts_preferring(ReadableSubdividedGeometry collection,
                                                            const MergeContext& context,
                                                            std::initializer_list<GeometryKind> preferred);

} // namespace tev_geometry
