/*
 * Tests coordinate transformations from single points up to entire geometries. An axis-swapping
 * scale and shift and a GDAL-backed change of reference system both rewrite x, y and z vectors in
 * place and can hand out an inverse; the geometry tests wrap them in a pass and apply it to
 * meshes, grids and collections. Because the vectors are overwritten, many checks feed one call's
 * output into the next, and expected values have to be saved beforehand. Tests that read log
 * output swap the global sink for a capture.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include "tev_geometry/grids.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_helper/log.hpp"

using namespace tev_geometry;
using namespace tev_geometry::transformator::srs;

namespace {
// Returns a new reference on each call, since a transformation takes its target over by move.
SpatialRef wgs84() {
    auto r = spatial_ref_from_definition(SrsDescription{"", "EPSG", "4326", std::nullopt, std::nullopt});
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
// From UTM zone 32 to longitude and latitude. With temporal set, the third coordinate is a time
// and not a height.
GdalTransformation utm_to_lonlat(bool temporal) {
    auto t = transformation_from_definitions(SrsDescription{"", "epsg", "25832", std::nullopt, std::nullopt}, wgs84(),
                                             temporal);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}
} // namespace

TEST(CustomTransform, MatrixPointsAndInverseTable) {
    // The first vector is the fixed point of the scaling, the second a shift added afterwards, the
    // third the scale per axis. For x = 1 that gives 10 + 2 · (1 − 10) + 0 = −8, and for z = 3 it
    // gives 3 + 5 = 8.
    const CustomTransform t({10, 0, 0}, {0, 0, 5}, {2, 1, 1}, Axis::X, Axis::Y, Axis::Z);
    std::vector<double> x{1}, y{2}, z{3};
    ASSERT_TRUE(t.transform_points(x, y, z).has_value());
    EXPECT_EQ((std::array<double, 3>{x[0], y[0], z[0]}), (std::array<double, 3>{-8, 2, 8}));
    // The last row of an affine matrix, which leaves the homogeneous coordinate at 1.
    EXPECT_EQ(t.matrix[3], (std::array<double, 4>{0, 0, 0, 1}));
    auto inv = t.inverse();
    ASSERT_TRUE(inv.has_value());
    // Continues with the vectors the forward call has overwritten, so the inverse starts from (−8,
    // 2, 8): 10 + (−8 − 10) / 2 = 1 and 8 − 5 = 3.
    ASSERT_TRUE((*inv)->transform_points(x, y, z).has_value());
    EXPECT_EQ((std::array<double, 3>{x[0], y[0], z[0]}), (std::array<double, 3>{1, 2, 3}));

    struct Case {
        Axis sel[3];
        std::optional<std::array<Axis, 3>> inverse;  // none: cannot be inverted
    };
    // sel names the source axis each target axis reads. With Y, Z, X the target x holds the old y,
    // y the old z and z the old x, so the way back reads Z, X, Y. X, X, Z loses the old y and has
    // no inverse.
    const std::vector<Case> cases{
        {{Axis::Y, Axis::X, Axis::Z}, std::array{Axis::Y, Axis::X, Axis::Z}},
        {{Axis::Y, Axis::Z, Axis::X}, std::array{Axis::Z, Axis::X, Axis::Y}},
        {{Axis::X, Axis::X, Axis::Z}, std::nullopt},
    };
    for (const auto& c : cases) {
        const CustomTransform s({}, {}, {1, 1, 1}, c.sel[0], c.sel[1], c.sel[2]);
        auto r = s.inverse();
        ASSERT_EQ(r.has_value(), c.inverse.has_value());
        if (!r) {
            EXPECT_EQ(r.error().message(), "CustomTransform cannot be inverted");
            continue;
        }
        // The inverse comes back as the base type; the cast gives access to the axis choice.
        const auto* ct = dynamic_cast<const CustomTransform*>(r->get());
        EXPECT_EQ((std::array{ct->x_axis_swap, ct->y_axis_swap, ct->z_axis_swap}), *c.inverse);
        // Round trip through forward and inverse.
        std::vector<double> a{1.5}, b{-2}, d{7};
        // Exact comparison is possible because scale 1 without shift merely moves values between
        // axes.
        ASSERT_TRUE(s.transform_points(a, b, d).has_value());
        ASSERT_TRUE((*r)->transform_points(a, b, d).has_value());
        EXPECT_EQ((std::array{a[0], b[0], d[0]}), (std::array{1.5, -2.0, 7.0}));
    }
    // A single unusable scale is enough to refuse the inverse: zero flattens the axis, and NaN or
    // infinity has no usable reciprocal.
    for (double bad : {0.0, std::nan(""), static_cast<double>(INFINITY)}) {
        const CustomTransform s({}, {}, {1, bad, 1}, Axis::X, Axis::Y, Axis::Z);
        EXPECT_EQ(s.inverse().error().message(), "CustomTransform cannot be inverted");
    }
    // Only the shortest length is transformed.
    const CustomTransform swap({}, {}, {1, 1, 1}, Axis::Y, Axis::X, Axis::Z);
    // With lengths 3, 2 and 5 the first two triples are swapped; the third x and the last three z
    // values stay, and the call still succeeds. The GDAL transformation below refuses lengths 2, 1
    // and 2 instead.
    std::vector<double> xs{1, 2, 3}, ys{10, 20}, zs{5, 6, 7, 8, 9};
    ASSERT_TRUE(swap.transform_points(xs, ys, zs).has_value());
    EXPECT_EQ(xs, (std::vector<double>{10, 20, 3}));
    EXPECT_EQ(ys, (std::vector<double>{1, 2}));
    EXPECT_EQ(zs, (std::vector<double>{5, 6, 7, 8, 9}));
    EXPECT_NE(swap.debug().find("x_axis_swap: Y"), std::string::npos);
}

TEST(SpatialRefs, DefinitionsTable) {
    struct Case {
        SrsDescription d;
        const char* expect;  // authority:code of the result, or the error's start
        bool ok;
    };
    const std::string utm = "+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs";
    // Where a row has both a code and a PROJ text, the last field decides: with −3 the code wins,
    // with 12 or no value the text does. Codes are read as unsigned 32-bit numbers, so a leading
    // plus passes, while a trailing blank, a minus sign and 4294967296, one above the maximum,
    // each give their own error.
    const std::vector<Case> cases{
        {{"", "epsg", "25832", std::nullopt, std::nullopt}, "EPSG:25832", true},
        {{"", "EPSG", "+4326", std::nullopt, std::nullopt}, "EPSG:4326", true},
        {{"", "EPSG", "4326 ", std::nullopt, std::nullopt}, "invalid digit found in string", false},
        {{"", "EPSG", "", std::nullopt, std::nullopt}, "cannot parse integer from empty string", false},
        {{"", "EPSG", "-1", std::nullopt, std::nullopt}, "invalid digit found in string", false},
        {{"", "EPSG", "4294967296", std::nullopt, std::nullopt}, "number too large to fit in target type", false},
        {{"", "EPSG", "4326", utm, std::nullopt}, "", true},
        {{"", "EPSG", "4326", utm, -3}, "EPSG:4326", true},
        {{"", "EPSG", "4326", utm, 12}, "", true},
        // GDAL 3.6 reads OGC:CRS84 without a root authority: checked as geographic.
        {{"", "ogc", "CRS84", std::nullopt, std::nullopt}, "*", true},
        {{"", "custom", "1", std::nullopt, std::nullopt},
         "Any custom SRS authority needs to use `proj4_param` to define how the SRS actually looks like", false},
        {{"", "", "", std::string("+proj=nonsense"), std::nullopt}, "OGR method 'OSRImportFromProj4' returned error", false},
    };
    for (const auto& c : cases) {
        auto r = spatial_ref_from_definition(c.d);
        ASSERT_EQ(r.has_value(), c.ok) << c.d.code_type << ":" << c.d.code_value;
        if (!c.ok) {
            // Compares the beginning alone, so a message may carry further detail after it.
            EXPECT_TRUE(r.error().message().starts_with(c.expect)) << r.error().message();
            continue;
        }
        // Longitude comes before latitude whatever the authority prescribes. EPSG itself defines
        // 4326 with latitude first, so without this setting x and y would be swapped.
        EXPECT_EQ(OSRGetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(r->get())), OAMS_TRADITIONAL_GIS_ORDER);
        const char* auth = OSRGetAuthorityName(static_cast<OGRSpatialReferenceH>(r->get()), nullptr);
        if (std::string(c.expect) == "*") {
            EXPECT_TRUE(OSRIsGeographic(static_cast<OGRSpatialReferenceH>(r->get())));
        } else if (*c.expect == '\0') {
            EXPECT_EQ(auth, nullptr);  // the PROJ.4 text decided
        } else {
            // Has to stop the test on null, because the std::string built from auth in the next
            // statement needs a valid pointer.
            ASSERT_NE(auth, nullptr) << c.expect;
            EXPECT_EQ(std::string(auth) + ":" + OSRGetAuthorityCode(static_cast<OGRSpatialReferenceH>(r->get()), nullptr),
                      c.expect);
        }
    }
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Error);
    tev_helper::log::set_sink(capture);
    (void)spatial_ref_from_definition(SrsDescription{"", "custom", "9", std::nullopt, std::nullopt});
    tev_helper::log::set_sink(nullptr);
    ASSERT_EQ(capture->events().size(), 1U);
    // The authority is logged in upper case although the definition spelled it in lower case.
    EXPECT_EQ(*capture->events()[0].field("auth"), "CUSTOM");

    auto epsg = definition_from_epsg(25832);
    ASSERT_TRUE(epsg.has_value());
    EXPECT_EQ(epsg->code_type, "EPSG");
    EXPECT_EQ(epsg->code_value, "25832");
    EXPECT_NE(epsg->name.find("UTM zone 32N"), std::string::npos);
    // Text that cannot be parsed is handed back unchanged in the definition, without an error at
    // this point; the failure appears once a reference is built from it, as in the last row of the
    // table.
    EXPECT_EQ(definition_from_proj4("+proj=nonsense").proj4_param, std::optional<std::string>("+proj=nonsense"));
    // A valid projection that matches no registered code: name and code type stay empty and the
    // text alone describes it.
    const auto custom = definition_from_proj4("+proj=tmerc +lat_0=0 +lon_0=7 +k=1 +x_0=0 +y_0=0 +ellps=GRS80 +units=m");
    EXPECT_TRUE(custom.name.empty() && custom.code_type.empty());
    ASSERT_TRUE(custom.proj4_param.has_value());
    EXPECT_NE(custom.proj4_param->find("+proj=tmerc"), std::string::npos);
    EXPECT_EQ(srs_definition_from_user_input("EPSG:4326")->code_value, "4326");
    EXPECT_FALSE(srs_definition_from_user_input("not an srs").has_value());
    // The text holds three codes. The one wanted belongs to the outermost element, 4326, and not
    // to the spheroid (7030) or the datum (6326).
    auto wkt = definition_from_wkt(R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]])");
    ASSERT_TRUE(wkt.has_value());
    EXPECT_EQ(wkt->code_value, "4326");
}

TEST(GdalTransformation, PointsTimeAxisEmptyListsAndFailures) {
    const auto t = utm_to_lonlat(false);
    std::vector<double> x{500000}, y{5500000}, z{100};
    ASSERT_TRUE(t.transform_points(x, y, z).has_value());
    EXPECT_NEAR(x[0], 9.0, 1e-9);  // zone 32's central meridian, lon first
    EXPECT_NEAR(y[0], 49.652542923, 1e-8);

    const auto timed = utm_to_lonlat(true);
    std::vector<double> tx{500000}, ty{5500000}, tz{1234.5};
    // The same point as above with a time in the third place: the time comes back exactly, and x
    // is bit for bit what the call with a height gave.
    ASSERT_TRUE(timed.transform_points(tx, ty, tz).has_value());
    EXPECT_EQ(tz[0], 1234.5);
    EXPECT_EQ(tx[0], x[0]);

    std::vector<double> e1, e2, e3;
    EXPECT_TRUE(t.transform_points(e1, e2, e3).has_value());
    std::vector<double> px{1}, py{2};
    // An empty z list beside one x and one y makes the call a successful no-op: the point keeps
    // its old coordinates.
    EXPECT_TRUE(t.transform_points(px, py, e3).has_value());
    EXPECT_EQ(px[0], 1);
    // Unequal lengths without an empty list are an error, so the vectors are not cut to the
    // shortest.
    std::vector<double> a{1, 2}, b{1}, c{1, 2};
    EXPECT_FALSE(t.transform_points(a, b, c).has_value());

    // Out of range: the error names both references, and the next call works.
    auto back = t.inverse();
    ASSERT_TRUE(back.has_value());
    // No longitude of 400 or latitude of 95 exists, so the projection to UTM has to fail.
    std::vector<double> bx{400}, by{95}, bz{0};
    auto bad = (*back)->transform_points(bx, by, bz);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with(
        "Invalid coordinate range while transforming points from 'EPSG:4326' to 'EPSG:25832': '"))
        << bad.error().message();
    // The forward result from the top of this test goes back through the object that has just
    // failed and has to return to 500000 and 5500000.
    std::vector<double> ox{x[0]}, oy{y[0]}, oz{100};
    ASSERT_TRUE((*back)->transform_points(ox, oy, oz).has_value());
    EXPECT_NEAR(ox[0], 500000, 1e-6);
    EXPECT_NEAR(oy[0], 5500000, 1e-6);
    // The inverse of the inverse goes forward again.
    auto again = (*back)->inverse();
    std::vector<double> fx{500000}, fy{5500000}, fz{0};
    ASSERT_TRUE((*again)->transform_points(fx, fy, fz).has_value());
    EXPECT_NEAR(fx[0], 9.0, 1e-9);

    // A custom authority without a PROJ text fails while the source reference is built, and that
    // error is passed on instead of a transformation.
    auto failing = transformation_from_definitions(SrsDescription{"", "custom", "1", std::nullopt, std::nullopt},
                                                   wgs84(), false);
    EXPECT_FALSE(failing.has_value());
}

// A height counts in its system's unit, as x and y do: a projected system
// of feet or kilometres without a vertical axis gives its heights to a
// system of metres (geographic, earth-centred, UTM) in metres, and takes
// them back in its own unit; metres stay metres and a time axis stays as
// given. The earth-centred rows hold the height as the distance from the
// point at height 0.
TEST(GdalTransformation, HeightsCountInTheUnitOfTheirSystem) {
    // The US survey foot in metres, about 0.3048006; the foot of the projected system used here.
    const double us_foot = 1200.0 / 3937.0;
    const SrsDescription feet{"", "EPSG", "2263", std::nullopt, std::nullopt};
    const SrsDescription km{"", "", "", "+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs", std::nullopt};
    const SrsDescription utm{"", "EPSG", "32632", std::nullopt, std::nullopt};
    const SrsDescription lonlat{"", "EPSG", "4326", std::nullopt, std::nullopt};
    const SrsDescription ecef{"", "EPSG", "4978", std::nullopt, std::nullopt};
    // x, y and z are in the source's units. from and to point at the descriptions above, which
    // lets the check recognise the earth-centred target by address.
    struct Row {
        const char* name;
        const SrsDescription* from;
        const SrsDescription* to;
        double x, y, z;
        double height;  // the height in the target's unit
        bool temporal = false;
    };
    // The heights all describe 100 m below zero: −100 / us_foot is about −328.08 feet, and −0.1 km
    // is −100 m. The last row carries a time, which must come through as the same 1234.5 although
    // its system counts in kilometres.
    const std::vector<Row> rows = {
        {"feet to degrees", &feet, &lonlat, 1000000, 200000, -100 / us_foot, -100},
        {"km to degrees", &km, &lonlat, 500, 5700, -0.1, -100},
        {"km to UTM in metres", &km, &utm, 500, 5700, -0.1, -100},
        {"UTM in metres to km", &utm, &km, 500000, 5700000, -100, -0.1},
        {"feet to earth-centred", &feet, &ecef, 1000000, 200000, -100 / us_foot, -100},
        {"km to earth-centred", &km, &ecef, 500, 5700, -0.1, -100},
        {"metres to degrees", &utm, &lonlat, 500000, 5700000, -100, -100},
        {"km with a time axis", &km, &lonlat, 500, 5700, 1234.5, 1234.5, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, because the transformation below takes it over by move.
        auto target = spatial_ref_from_definition(*row.to);
        ASSERT_TRUE(target.has_value());
        auto t = transformation_from_definitions(*row.from, std::move(*target), row.temporal);
        ASSERT_TRUE(t.has_value()) << t.error().full();
        // Two points over the same place, one at the row's height and one at height 0; the second
        // is the reference for the earth-centred rows.
        std::vector<double> x{row.x, row.x}, y{row.y, row.y}, z{row.z, 0.0};
        ASSERT_TRUE(t->transform_points(x, y, z).has_value());
        if (row.to == &ecef) {
            // Earth-centred coordinates have no height axis, but both points lie on one ellipsoid
            // normal, so their distance is the size of the height. The sign is lost in it, hence
            // fabs.
            EXPECT_NEAR(std::hypot(x[0] - x[1], y[0] - y[1], z[0] - z[1]), std::fabs(row.height), 1e-6);
        } else {
            EXPECT_NEAR(z[0], row.height, 1e-9);
        }
        // And back into the source's unit.
        auto back = t->inverse();
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE((*back)->transform_points(x, y, z).has_value());
        // The tolerance grows with the height: about 3.3e-4 for −328 feet, and a flat 1e-6 for
        // −0.1 km.
        EXPECT_NEAR(z[0], row.z, 1e-6 * std::max(1.0, std::fabs(row.z)));
        EXPECT_NEAR(x[0], row.x, 1e-6);
    }
}

// The transformation is built once and reused: calls from many threads at
// once, on the object and on a copy, give exactly what one thread gets.
TEST(GdalTransformation, SharedAcrossThreads) {
    const auto t = utm_to_lonlat(false);
    // Copied before the first call, so whatever a transformation sets up on first use is also
    // exercised through the copy.
    const auto copy = t;
    constexpr std::size_t kPoints = 2000;
    std::vector<double> ex(kPoints), ey(kPoints), ez(kPoints, 0.0);
    for (std::size_t i = 0; i < kPoints; ++i) {
        // Spreads the points from 400000 to 473963 in x and from 5500000 to 5521989 in y, so a
        // result mixed up between threads would differ.
        ex[i] = 400000.0 + 37.0 * static_cast<double>(i);
        ey[i] = 5500000.0 + 11.0 * static_cast<double>(i);
    }
    // The inputs have to be saved before the next call overwrites ex and ey, which then hold the
    // single-threaded results the threads compare with.
    const std::vector<double> x0 = ex, y0 = ey;
    ASSERT_TRUE(t.transform_points(ex, ey, ez).has_value());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; ++i) {
        const GdalTransformation& used = i % 2 == 0 ? t : copy;
        // Binds used to the object itself, t or copy; both outlive the threads, while the name
        // ends with the loop pass.
        threads.emplace_back([&, &used = used] {
            for (int k = 0; k < 20; ++k) {
                std::vector<double> x = x0, y = y0, z(kPoints, 0.0);
                // Each round works on vectors of its own and compares exactly, without a
                // tolerance; ex and ey are just read, so good is the only thing the threads write
                // in common.
                if (used.transform_points(x, y, z).has_value() && x == ex && y == ey) ++good;
            }
        });
    }
    // Joining first makes the count final and ends all use of the locals before they go out of
    // scope.
    for (auto& th : threads) th.join();
    // 6 threads with 20 rounds each.
    EXPECT_EQ(good.load(), 120);
}

TEST(TransformGeometry, KindsSharingAndGrids) {
    auto mesh = TinMesh::new_empty("m", {}, {}, {}, false);
    mesh.push_point({1, 2, 3});
    auto g = BufferedGeometry::make<GeometryKind::Tin>(mesh);
    // Taken before the pass runs. It has to keep the old point, so writing through g must not
    // reach points that the copy may share.
    const auto copy = g;
    // The same numbers as in the first test, so (1, 2, 3) again becomes (−8, 2, 8).
    const auto pass = new_transform_pass(CustomTransform({10, 0, 0}, {0, 0, 5}, {2, 1, 1}, Axis::X, Axis::Y, Axis::Z));
    ASSERT_TRUE(transform_geometry(pass, g).has_value());
    EXPECT_EQ(g.get_if<GeometryKind::Tin>()->points[0], (Point{-8, 2, 8}));
    EXPECT_EQ(copy.get_if<GeometryKind::Tin>()->points[0], (Point{1, 2, 3}));

    // Origin (1, 1, 1) and unit axes, so changes to origin and axes can be read off directly.
    auto voxet = [](GridBound b) {
        return BufferedGeometry::make<GeometryKind::Voxet>(BufferedVoxet::create(
            "v", {1, 1, 1}, b, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt, std::nullopt));
    };
    auto shift = new_transform_pass(CustomTransform({}, {5, 0, 0}, {1, 1, 1}, Axis::X, Axis::Y, Axis::Z));
    auto v = voxet({{0, 0, 0}, {2, 3, 4}});
    ASSERT_TRUE(transform_geometry(shift, v).has_value());
    EXPECT_EQ(v.metadata().origin, (Point{6, 1, 1}));
    // A shift moves the origin from 1 to 6 but not the directions, which are differences between
    // points.
    EXPECT_EQ(v.get_if<GeometryKind::Voxet>()->orientation.u_direction, (Vec3{1, 0, 0}));
    auto twice = new_transform_pass(CustomTransform({}, {}, {2, 2, 2}, Axis::X, Axis::Y, Axis::Z));
    // Dividing the transformed w edge by its number of steps would divide by zero here.
    auto flat = voxet({{0, 0, 0}, {2, 3, 0}});  // no extent along w
    ASSERT_TRUE(transform_geometry(twice, flat).has_value());
    const auto& o = flat.get_if<GeometryKind::Voxet>()->orientation;
    EXPECT_EQ(o.u_direction, (Vec3{2, 0, 0}));
    EXPECT_EQ(o.w_direction, (Vec3{0, 0, 2}));  // finite: one step transformed
    // The scale goes into the axes; the index bounds stay as they were.
    EXPECT_EQ(flat.get_if<GeometryKind::Voxet>()->bounds, (GridBound{{0, 0, 0}, {2, 3, 0}}));

    // A failing second part leaves the first transformed.
    auto ps = BufferedPointSet::create("p", {}, {}, {}, false);
    ps.points = {{500000, 5500000, 0}};
    auto far = BufferedPointSet::create("q", {}, {}, {}, false);
    far.points = {{400, 95, 0}};
    ReadableSubdividedGeometry c{CommonData{}, {}};
    c.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(ps));
    c.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(far));
    auto coll = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    auto back = utm_to_lonlat(false).inverse();
    GeometryTransformation to_lonlat{std::make_shared<GdalTransformation>(utm_to_lonlat(false))};
    // First part to lon/lat succeeds; second part's (400, 95) is valid UTM too,
    // so use the inverse with a lon/lat point out of range instead.
    GeometryTransformation to_utm{*back};
    // A reference into the collection, so the changes made by the pass are visible through it
    // afterwards.
    auto& parts = coll.get_if<GeometryKind::SubdividedGeometry>()->parts;
    // Replaces the projected point with longitude 9 and latitude 49, which the pass to UTM can
    // handle. Longitude 9 is the zone's central meridian, hence the easting of 500000 expected
    // below.
    parts[0].get_if<GeometryKind::PointSet>()->points = {{9, 49, 0}};
    auto r = transform_geometry(to_utm, coll);
    // An error does not mean an unchanged geometry: parts before the failing one are already
    // converted, so a caller who needs all or nothing has to keep a copy.
    ASSERT_FALSE(r.has_value());
    EXPECT_NEAR(parts[0].get_if<GeometryKind::PointSet>()->points[0].x, 500000, 1);
    EXPECT_EQ(parts[1].get_if<GeometryKind::PointSet>()->points[0].x, 400);
    EXPECT_TRUE(points_2d_to_3d({}).empty());
    EXPECT_EQ(points_2d_to_3d({{1, 2}})[0], (Point{1, 2, 0}));
}

// A grid whose cells lie far from its origin (lower bounds of thousands of
// steps) keeps its block of cells where the transformation puts the
// corners its axes are fitted to (the lower corner and the far end of each
// edge from it): the origin follows the fitted axes, not its own far place.
TEST(TransformGeometry, GridsFarFromTheirOriginKeepTheirCorners) {
    // The lower corner lies 2000 · 25 = 50000 east and 1000 · 20 = 20000 north of the origin, at
    // (450000, 5620000), though the block itself spans just 4 by 3 by 2 steps.
    const GridBound bounds{{2000, 1000, 0}, {2004, 1003, 2}};
    const GridOrientation axes{{25, 0, 0}, {0, 20, 0}, {0, 0, -10}};
    const Point origin{400000, 5600000, 0};
    auto g = BufferedGeometry::make<GeometryKind::Voxet>(
        BufferedVoxet::create("v", origin, bounds, axes, {}, {}, false, std::nullopt, std::nullopt));
    const auto& l = bounds.lower;
    // One corner and three edge ends fix an origin and three axes completely, so these four can be
    // met exactly. The opposite corners are left out because the projection is curved and straight
    // axes reach them only approximately.
    const std::vector<IndexPoint> corners{
        l, {bounds.upper.x, l.y, l.z}, {l.x, bounds.upper.y, l.z}, {l.x, l.y, bounds.upper.z}};
    std::vector<double> x, y, z;
    for (const auto& c : corners) {
        const Point p = world_position(origin, axes, c);
        x.push_back(p.x);
        y.push_back(p.y);
        z.push_back(p.z);
    }
    const auto to_lonlat = utm_to_lonlat(false);
    // The expected positions come from sending the corners through the transformation directly,
    // without the grid.
    ASSERT_TRUE(to_lonlat.transform_points(x, y, z).has_value());
    GeometryTransformation pass{std::make_shared<GdalTransformation>(to_lonlat)};
    ASSERT_TRUE(transform_geometry(pass, g).has_value());
    const auto& v = *g.get_if<GeometryKind::Voxet>();
    for (std::size_t n = 0; n < corners.size(); ++n) {
        // The indices are the old ones; origin and axes are the fitted ones, and they have to
        // match together.
        const Point got = world_position(v.metadata.origin, v.orientation, corners[n]);
        EXPECT_NEAR(got.x, x[n], 1e-10) << n;  // degrees: about 10 µm
        EXPECT_NEAR(got.y, y[n], 1e-10) << n;
        EXPECT_NEAR(got.z, z[n], 1e-9) << n;
    }
}

// The per-point pass that does nothing: it and its inverse (an object of
// its own, held by nobody else) leave every point bit for bit, infinite and
// NaN coordinates included, and never fail.
TEST(EmptyPass, LeavesEveryPointAndInvertsToAnotherEmptyPass) {
    const std::shared_ptr<PointStep> pass = std::make_shared<EmptyPass>();
    const auto inverse = pass->inverse();
    ASSERT_NE(inverse, nullptr);
    EXPECT_NE(inverse.get(), pass.get());
    EXPECT_EQ(inverse.use_count(), 1);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative zero, values near the limits, infinities and NaN are the cases that arithmetic such
    // as adding 0 or multiplying by 1 might alter.
    const std::vector<std::array<double, 3>> points{
        {0, 0, 0}, {-0.0, 1e308, -1e-308}, {inf, -inf, 5}, {nan, 1, -nan}, {512345.125, 5765432.5, -1200.25}};
    for (const auto* step : {pass.get(), inverse.get()}) {
        EXPECT_EQ(step->debug(), "EmptyPass");
        EXPECT_TRUE(step->is_identity());
        for (const auto& p : points) {
            auto q = p;
            ASSERT_TRUE(step->transform_point(q[0], q[1], q[2]));
            // Compares bit patterns, because NaN is unequal to itself and −0.0 equals 0.0, so ==
            // would fail on the one and miss a lost sign on the other.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(std::bit_cast<std::uint64_t>(q[k]), std::bit_cast<std::uint64_t>(p[k]));
        }
    }
}

namespace {

// x + 1 on every point, or a failure before anything changes.
class ShiftX final : public PointTransformation {
public:
    explicit ShiftX(bool fail) : fail_(fail) {}
    std::string debug() const override { return "ShiftX"; }
    bool is_identity() const override { return false; }
    tev_helper::Result<void> transform_points(std::span<double> x, std::span<double>, std::span<double>) const override {
        // Counted before the failure check, so a refused call counts too.
        ++calls;
        if (fail_) return tev_helper::fail("no transform today");
        for (auto& v : x) v += 1.0;
        return {};
    }
    tev_helper::Result<std::shared_ptr<PointTransformation>> inverse() const override {
        return tev_helper::fail("not inverted");
    }
    // Mutable because transform_points is const; the test reads it to learn how often the pass was
    // called.
    mutable int calls = 0;

private:
    bool fail_;
};

} // namespace

TEST(TransformGeometry, SplitNodeDestinations) {
    const struct {
        const char* name;
        bool with_split_nodes;
        bool fail;
    } cases[] = {{"shifted", true, false}, {"failing transform", true, true}, {"no split nodes", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two nodes along x, so each of the two split nodes pushed below has a grid node to refer
        // to, 0 and 1.
        auto grid = BufferedSGrid::create(CommonData{}, {{0, 0, 0}, {2, 1, 1}}, {{0, 0, 0}, {1, 0, 0}}, std::nullopt,
                                          false, {}, {}, GridPropertyAlignment::Point);
        ASSERT_TRUE(grid.has_value()) << grid.error().full();
        if (c.with_split_nodes) {
            grid->split_nodes.push(FullSplitNode{0, {5, 6, 7}, {true}});
            grid->split_nodes.push(FullSplitNode{1, {8, 9, 10}, {false, true}});
        }
        auto geometry = BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
        // Held here as well as in the pass, so the call count can be read after the
        // transformation.
        auto shift = std::make_shared<ShiftX>(c.fail);
        auto r = transform_geometry(GeometryTransformation{shift}, geometry);
        EXPECT_EQ(r.has_value(), !c.fail);
        const auto& nodes = geometry.get_if<GeometryKind::SGrid>()->split_nodes.vec.get();
        if (!c.with_split_nodes) {
            EXPECT_TRUE(nodes.empty());
            // Without split nodes there are no destinations to compare, so this case ends at the
            // empty list.
            continue;
        }
        // After a failure the destinations must be exactly the old ones, so the expected shift is
        // 0.
        const double dx = c.fail ? 0.0 : 1.0;
        ASSERT_EQ(nodes.size(), 2U);
        EXPECT_EQ(nodes[0].destination, (Point{5 + dx, 6, 7}));
        EXPECT_EQ(nodes[1].destination, (Point{8 + dx, 9, 10}));
        // One call for all split nodes (then, on success, the grid's points).
        EXPECT_EQ(shift->calls, c.fail ? 1 : 2);
    }
}

// A record holding an EPSG code and a PROJ text that place a point of the
// data more than 1 m apart (Gauss-Krüger zone 3 on Bessel without the
// datum shift its code implies: some 150 m) is named once by the
// transformation that follows its text, with both definitions and the
// distance; the record with its shift (0.5 m here) and one of a code alone
// are not.
TEST(SrsRecords, ACodeAndATextThatDisagreeAreNamedOnce) {
    const std::string bare = "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel +units=m +no_defs";
    const std::string shifted = "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel "
                                "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs";
    // The trailing 2 makes the text take precedence over the code, and it reappears as "SRS 2" in
    // the warning.
    const SrsDescription without{"DHDN / 3-degree Gauss-Kruger zone 3", "EPSG", "31467", bare, 2};
    const SrsDescription with{"DHDN / 3-degree Gauss-Kruger zone 3", "EPSG", "31467", shifted, 2};
    // 3510000 lies 10 km east of the central meridian, whose false easting is 3500000, so the
    // point is well inside the zone.
    const auto off = record_disagreement(without, 3510000, 5600000);
    ASSERT_TRUE(off);
    EXPECT_GT(*off, 100.0);
    EXPECT_LT(*off, 200.0);
    const auto near = record_disagreement(with, 3510000, 5600000);
    ASSERT_TRUE(near);
    EXPECT_LT(*near, 1.0);
    // With a code alone there is nothing to compare, so the result is empty and not a distance of
    // zero.
    EXPECT_FALSE(record_disagreement(SrsDescription{"", "EPSG", "31467", std::nullopt, std::nullopt}, 3510000, 5600000));

    for (const auto* record : {&without, &with}) {
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto t = transformation_from_definitions(*record, wgs84(), false);
        ASSERT_TRUE(t.has_value());
        // Copied before the first call: the warning must come once for the original and its copy
        // together, so they have to share the note that it was given.
        const GdalTransformation copy = *t;
        // The cast gives both list entries the same const pointer type, which the deduction of the
        // list's element type needs.
        for (const GdalTransformation* each : {static_cast<const GdalTransformation*>(&*t), &copy}) {
            std::vector<double> x{3510000, 3511000}, y{5600000, 5601000}, z{0, 0};
            ASSERT_TRUE(each->transform_points(x, y, z).has_value());
        }
        tev_helper::log::set_sink(nullptr);
        const auto lines = capture->lines(tev_helper::log::Level::Warn);
        if (record == &with) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Two calls with two points each on disagreeing definitions still leave a single line.
        ASSERT_EQ(lines.size(), 1U);
        // The closing 1 is the first digit of the distance, which fits the range of 100 to 200
        // checked above; the point named is the first of the call.
        EXPECT_NE(lines[0].find("SRS 2 \"DHDN / 3-degree Gauss-Kruger zone 3\" places (3510000, 5600000) 1"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("its code EPSG:31467"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(bare), std::string::npos) << lines[0];
    }
}
