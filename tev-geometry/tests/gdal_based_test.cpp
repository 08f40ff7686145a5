/*
 * Checks that sub_geometry_points appends one list of points for each part in the half-open range
 * from start to end of a GDAL geometry, with an empty list for an empty part, and leaves the
 * parent intact.
 */
#include <vector>

#include <gtest/gtest.h>
#include <ogr_api.h>

#include "tev_geometry/gdal_based.hpp"
#include "tev_helper/error.hpp"

namespace {

using tev_geometry::gdal_based::GdalPoint;
using tev_geometry::gdal_based::sub_geometry_points;

// OGR_G_CreateFromWkt moves the text pointer forward as it reads, so it gets a local copy. The
// caller owns the returned handle and has to destroy it.
OGRGeometryH from_wkt(const char* wkt) {
    OGRGeometryH g = nullptr;
    char* text = const_cast<char*>(wkt);
    EXPECT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &g), OGRERR_NONE) << wkt;
    return g;
}

TEST(GdalBased, SubGeometryPoints) {
    OGRGeometryH lines = from_wkt("MULTILINESTRING Z ((0 0 1,1 0 2),(5 5 5,6 6 6,7 7 7),EMPTY)");
    OGRGeometryH points = from_wkt("MULTIPOINT Z ((1 2 3),(4 5 6))");
    const struct {
        const char* name;
        OGRGeometryH g;
        int start, end;
        std::vector<std::vector<GdalPoint>> want;
    } cases[] = {
        {"all parts, the empty one too", lines, 0, 3, {{{0, 0, 1}, {1, 0, 2}}, {{5, 5, 5}, {6, 6, 6}, {7, 7, 7}}, {}}},
        {"a sub-range", lines, 1, 2, {{{5, 5, 5}, {6, 6, 6}, {7, 7, 7}}}},
        {"start equal to end", lines, 2, 2, {}},
        {"points of a multipoint", points, 0, 2, {{{1, 2, 3}}, {{4, 5, 6}}}},
    };
    for (const auto& c : cases) {
        // The row already in the output has to survive in front of the new ones, which tells
        // appending from overwriting.
        std::vector<std::vector<GdalPoint>> out{{{9, 9, 9}}};
        sub_geometry_points(c.g, c.start, c.end, out);
        auto want = c.want;
        want.insert(want.begin(), std::vector<GdalPoint>{{9, 9, 9}});
        EXPECT_EQ(out, want) << c.name;
    }
    // The parent still owns its parts: it stays whole and can be destroyed.
    EXPECT_EQ(OGR_G_GetGeometryCount(lines), 3);
    OGR_G_DestroyGeometry(lines);
    OGR_G_DestroyGeometry(points);
    std::vector<std::vector<GdalPoint>> out;
    // A null parent throws instead of answering with no points.
    EXPECT_THROW(sub_geometry_points(nullptr, 0, 1, out), tev_helper::InvariantError);
}

} // namespace
