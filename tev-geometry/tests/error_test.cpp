/*
 * Pins the wording of the geometry errors and the ways to get a typed variant back out of a
 * general error. The first test runs a table of variants through message() and marks the index of
 * each one it meets, so a variant without a row fails by number. The second covers the debug form
 * and the trip through tev_helper::Error, where geometry_cause finds the typed value again beneath
 * an added context line.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"

using namespace tev_geometry;
using namespace tev_geometry::geometry_error;

TEST(GeometryError, EveryVariantDisplaysItsText) {
    struct Case {
        GeometryError e;
        const char* text;
    };
    const std::vector<Case> cases{
        {PropertyTypeMismatch{}, "Mismatch between property type and values"},
        {StreamExhausted{}, "Try to pull an already exhausted stream again"},
        {NotEnoughPointsForConcaveHull{}, "Cannot calculate the concave hull for less than 3 vertices"},
        {PropertyNotFound{}, "Desired property was not found"},
        {NamedPropertyNotFound{""}, "Property by the name of \"\" not found."},
        {NamedPropertyNotFound{"depth"}, "Property by the name of \"depth\" not found."},
        {BrokenConcaveHull{}, "Was not able to calculate the geometry hull of this object."},
        {NoPartsForCollection{"tile", 7},
         "At least one tile is required to create the collection from parts for geometry \"tile (7)\"."},
        {NoPartsForCollection{"Horizon A", -3},
         "At least one tile is required to create the collection from parts for geometry \"Horizon A (-3)\"."},
        {EmptyCollection{}, "The collection is empty."},
        {InvalidRegionFlags{}, "Voxet Region Flags data is corrupt."},
        {InvalidGridOrientation{{Vec3{1, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 1}}},
         "Parallel vectors are not valid to describe a Grid."},
        {InvalidSGrid{"grid too large"}, "Invalid SGrid: grid too large"},
        {InvalidSGridPropertyOutputType{},
         "It is currently not possible to create this output for point-based properties."},
        {InvalidElevationGrid{""}, "Voxet is not a valid elevation grid ()"},
        {InvalidHex{"#12"}, "Invalid hex code: #12"},
        {InvalidGeologicalProfile{0, "missing"}, "Invalid geological profile line 0: missing"},
        {NormalizedZeroNormal{},
         "Tried to normalize a zero normal. This might indicate that a geometry contains alternating normals"},
        {DegeneratedTriangle{Triangle{{4, 5, 6}}, {Point{1, 2, 3}, Point{1, 2, 3}, Point{0.5, 0, -1}}},
         "Encountered a degenerated triangle: Triangle { vertices: [4, 5, 6] }\n\t [Point { x: 1.0, y: 2.0, z: 3.0 }, "
         "Point { x: 1.0, y: 2.0, z: 3.0 }, Point { x: 0.5, y: 0.0, z: -1.0 }]"},
    };
    // One slot for each variant index: the 19 rows cover 17 variants, as NamedPropertyNotFound and
    // NoPartsForCollection come twice. A new variant needs a row and a larger size here, because
    // index() is used below as a subscript that vector does not range check.
    std::vector<bool> seen(17, false);
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.text);
        seen[c.e.index()] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " has no case";
}

TEST(GeometryError, DebugFormAndTypedCause) {
    EXPECT_EQ(GeometryError(EmptyCollection{}).debug(), "EmptyCollection");
    // String fields are quoted and escaped, so the quote inside the name comes out with a
    // backslash, while the number stays bare.
    EXPECT_EQ(GeometryError(NoPartsForCollection{"a\"b", -1}).debug(),
              "NoPartsForCollection { feature_name: \"a\\\"b\", feature_id: -1 }");
    EXPECT_EQ(GeometryError(InvalidSGrid{"x"}).source(), nullptr);

    tev_helper::Error err = GeometryError(InvalidSGrid{"grid too large"}).into_error();
    // Context goes in front of the message: root() still answers the innermost text, and full()
    // joins from the outside in with a colon.
    err.context("while reading grid");
    EXPECT_EQ(err.root(), "Invalid SGrid: grid too large");
    EXPECT_EQ(err.full(), "while reading grid: Invalid SGrid: grid too large");
    const GeometryError* cause = geometry_cause(err);
    ASSERT_NE(cause, nullptr);
    ASSERT_TRUE(cause->is<InvalidSGrid>());
    EXPECT_EQ(cause->get_if<InvalidSGrid>()->msg, "grid too large");
    // An error built from plain text holds no GeometryError, so callers of geometry_cause have to
    // expect null.
    EXPECT_EQ(geometry_cause(tev_helper::Error("plain")), nullptr);
}
