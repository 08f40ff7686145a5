/*
 * Tests how RESQML arrays, point sets and local coordinate systems are read. A Python script
 * writes the HDF5 arrays once for the suite, and each fixture test reads them through its own
 * ArrayFiles and object store. The tests go from typed reads, count checks and streaming to
 * lattices, Z values and block reads, and most compare formatted text, so that a value and an
 * error can be checked the same way. The coordinate system tests need no files. The last test
 * walks the records of real packages and compares the sum of each HDF5 array with the one the
 * script prints.
 */
#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/point_dataset.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace resqml_arrays_test {

using namespace tev_parsers::resqml;

// Fixed ids: kProxy is the file proxy behind each dataset made by hdf5(), kCrs the coordinate
// system under test, and kGrid an id that turns up in error texts and is never put in a store.
constexpr const char* kProxy = "11111111-2222-4333-8444-555555555555";
constexpr const char* kCrs = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kGrid = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The result is dereferenced unchecked, so the text must be a well-formed UUID.
Uuid uuid(const char* text) { return *tev_helper::parse_uuid(text); }

// Names an array by its path inside the HDF5 file and leaves the file itself to be found through
// kProxy. While the store holds no such proxy, the file is the one named after the package, so
// "pkg.epc" reads pkg.h5.
Dataset hdf5(const std::string& path, std::string type_name = "resqml2:DoubleHdf5Array") {
    return Dataset{std::move(type_name), std::nullopt,
                   Hdf5Dataset{path, DataObjectReference{"c", "proxy", uuid(kProxy), std::nullopt}}};
}
Dataset constant(Scalar value, std::uint64_t count) { return Dataset{"resqml2:DoubleConstantArray", std::nullopt, ConstantArray{value, count}}; }

// The h5py-written arrays of the suite, beside a package "pkg.epc".
class ResqmlArrays : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once for the suite, since starting Python for each test would be slow. The tests
        // only read from this folder, so they can share it.
        dir_ = new tev_testing::TempDir("resqml-arrays");
        const auto r = tev_testing::run(RESQML_PYTHON, {RESQML_ARRAYS_SCRIPT, dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Tests that need a proxy in the store insert it first and call this afterwards.
    ArrayFiles files() const { return ArrayFiles(dir_->path(), "pkg.epc", store_); }
    static inline tev_testing::TempDir* dir_ = nullptr;
    // Not static, unlike the folder: GoogleTest builds a new fixture for each test, so each one
    // starts with an empty store.
    ObjectStore store_;
};

// Gives the first n values joined by spaces, or the full error text if the read failed. One
// expected string in a table can therefore stand for either outcome. A value the accessor does not
// give shows up as "none".
template <class T>
std::string values_of(const tev_helper::Result<ValueAccessor<T>>& a, std::uint64_t n) {
    if (!a) return a.error().full();
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto v = a->at(i);
        out += (i ? " " : "") + (v ? fmt::format("{}", *v) : std::string("none"));
    }
    return out;
}

TEST_F(ResqmlArrays, TypedReadsConvertEveryStoredType) {
    auto f = files();
    struct Case {
        const char* path;
        const char* as_f64;
        const char* as_i64;
        const char* as_bool;
    };
    // Reading floats as integers drops the fraction, so 1.5 becomes 1 and 0.25 becomes 0. Booleans
    // are read only from integer storage, and only the value 1 is true: -1, 2 and 255 all come out
    // false.
    for (const auto& c : std::vector<Case>{
             {"f64", "1.5 2.5 3.5 4.5 5.5 6.5", "1 2 3 4 5 6", "Dataset f64 holds no integers to read as booleans"},
             {"f32", "0.25 -8", "0 -8", "Dataset f32 holds no integers to read as booleans"},
             {"i32", "-3 0 2000000000", "-3 0 2000000000", "false false false"},
             {"i8", "-1 1 2", "-1 1 2", "false true false"},
             {"u8", "0 1 2 255", "0 1 2 255", "false true false false"},
             {"flags", "1 0 1 1", "1 0 1 1", "true false true true"},
             {"scalar", "7", "7", "Dataset scalar holds no integers to read as booleans"},
         }) {
        SCOPED_TRACE(c.path);
        const auto d = hdf5(c.path);
        const auto n = *d.len(f);
        EXPECT_EQ(values_of(d.read_f64(f), n), c.as_f64);
        EXPECT_EQ(values_of(d.read_i64(f), n), c.as_i64);
        EXPECT_EQ(values_of(d.read_bool(f), n), c.as_bool);
    }
    // A full index answers only inside the extents.
    const auto grid = hdf5("f64").read_f64(f);
    ASSERT_TRUE(grid);
    // The array is 2 x 3, so {1, 2} is flat element 1·3 + 2 = 5, the last one, with the value 6.5.
    // The other probes must give nothing: {2, 0} lies past the first extent, and {0} and {0, 0, 0}
    // have the wrong number of indexes.
    const std::vector<std::vector<std::uint64_t>> probes{{1, 2}, {2, 0}, {0}, {0, 0, 0}};
    EXPECT_EQ(grid->operator()(probes[0]), 6.5);
    for (std::size_t i = 1; i < probes.size(); ++i) EXPECT_FALSE(grid->operator()(probes[i]));
}

TEST_F(ResqmlArrays, CountsAndFilesAreCheckedBeforeAnythingIsRead) {
    auto f = files();
    // A constant never touches the file nor reserves its Count.
    const auto huge = constant(2.5, std::uint64_t{1} << 60);
    // At eight bytes each, 2^60 values could never be allocated, so this read succeeds only if the
    // constant is kept as one value and a count.
    EXPECT_EQ(*huge.len(f), std::uint64_t{1} << 60);
    auto c = huge.read_f64(f);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at(12345678901), 2.5);
    struct Case {
        Dataset dataset;
        std::uint64_t expected;
        std::string message;
    };
    // Each case must fail with the same message whether it is read whole or streamed. Two ask for
    // one value more than the array holds; the third has a soft link on its path, which is refused
    // and not followed.
    for (const auto& k : std::vector<Case>{
             {hdf5("z2"), 7, "Array z2 holds 6 values, 7 are needed"},
             {constant(1.0, 3), 4, "Array constant holds 3 values, 4 are needed"},
             {hdf5("soft"), 6, "HDF5 path soft crosses a soft link"},
         }) {
        auto r = k.dataset.read_f64(f, k.expected);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), k.message);
        auto s = k.dataset.stream_f64(f, k.expected);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().full(), k.message);
    }
    // With no proxy in the store, the file name is derived from the package: other.epc leads to
    // other.h5, which is not in the folder. The error names the proxy's id, not the path of the
    // array.
    ArrayFiles elsewhere(dir_->path(), "other.epc", store_);
    auto missing = hdf5("f64").len(elsewhere);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), fmt::format("HDF5 file other.h5 of {} not found", kProxy));
}

TEST_F(ResqmlArrays, AProxyReadsTheFileItsRelationshipNames) {
    auto proxy = read_object(ResqmlKind::EpcExternalPartReference,
                             fmt::format(R"(<eml:EpcExternalPartReference xmlns:eml="urn:e" uuid="{}"/>)", kProxy),
                             "proxy.xml");
    ASSERT_TRUE(proxy) << proxy.error().full();
    // The relationship's target overrides the name derived from the package. Both files have an
    // array "f64", and the values 9 8 can only come from named.h5, since the one in pkg.h5 starts
    // with 1.5 2.5.
    Relationships rels{Relationship{parse_relationship_id("Hdf5File"), "named.h5", "externalResource"}};
    store_.insert(uuid(kProxy), StoredObject{*proxy, rels, "proxy.xml"});
    auto f = files();
    EXPECT_EQ(values_of(hdf5("f64").read_f64(f), 2), "9 8");
    Relationships outside{Relationship{parse_relationship_id("Hdf5File"), "../escape.h5", "externalResource"}};
    // Stored under the same id, this takes the place of the first proxy. A new ArrayFiles is made
    // below, so nothing the earlier one may have opened can answer for it.
    store_.insert(uuid(kProxy), StoredObject{*proxy, outside, "proxy.xml"});
    auto g = files();
    EXPECT_FALSE(hdf5("f64").len(g)) << "a target outside the package's folder is refused";
}

TEST_F(ResqmlArrays, StreamingYieldsWhatTheWholeReadHolds) {
    auto f = files();
    for (const auto& d : {hdf5("big"), constant(4.0, 300'000)}) {
        // The constant holds only 300,000 values, so asking for 400,000 fails and whole stays an
        // error. Its blocks are then compared with 4.0 in the else branch below.
        auto whole = d.read_f64(f, 400'000);
        auto n = *d.len(f);
        auto stream = d.stream_f64(f, n);
        ASSERT_TRUE(stream) << stream.error().full();
        std::uint64_t seen = 0;
        for (;;) {
            auto block = stream->next();
            ASSERT_TRUE(block);
            // An empty block marks the end of the stream. The count after the loop catches a
            // stream that ends too early.
            if (block->empty()) break;
            // A block holds at most 1 MiB, which is 131,072 doubles, so the 300,000 constants need
            // at least three blocks and the loop is sure to cross block borders.
            EXPECT_LE(block->size() * sizeof(double), std::size_t{1} << 20);
            for (const double v : *block) {
                if (whole) {
                    ASSERT_EQ(v, *whole->at(seen));
                }
                else ASSERT_EQ(v, 4.0);
                ++seen;
            }
        }
        EXPECT_EQ(seen, n);
    }
}

// A 2 x 3 grid (S = 2 rows along J, F = 3 nodes along I), origin (1000,
// 2000), 50 between rows, 25 between columns: node (j, i) is element
// j·3 + i whatever the rank of ZValues and whichever order the offsets come in.
TEST_F(ResqmlArrays, ZValuesOverALatticeInBothOffsetOrders) {
    // An offset counts the spacings, one fewer than the nodes along its axis: one spacing for the
    // two rows and two for the three columns.
    const LatticeOffset along_j{Point3d{0, 1, 0}, constant(50.0, 1)};
    const LatticeOffset along_i{Point3d{1, 0, 0}, constant(25.0, 2)};
    struct Case {
        const char* what;
        std::vector<LatticeOffset> offsets;
        const char* z;
    };
    for (const auto& c : std::vector<Case>{{"slowest first, rank 2", {along_j, along_i}, "z2"},
                                           {"slowest first, rank 1", {along_j, along_i}, "z1"},
                                           {"fastest first", {along_i, along_j}, "z2"}}) {
        SCOPED_TRACE(c.what);
        auto f = files();
        const PointDataset points{ZValuePoints{hdf5(c.z), SupportingLattice{Point3d{1000, 2000, 0}, c.offsets}}};
        auto shape = points.shape(f, store_);
        ASSERT_TRUE(shape) << shape.error().full();
        // The shape lists the spacing counts in the order the offsets were given. For 2 x 3 nodes,
        // counts 1, 2 mean the slow axis comes first, and 2, 1 mean the fast axis does.
        auto order = lattice_order((*shape)[0], (*shape)[1], 2, 3, uuid(kGrid));
        ASSERT_TRUE(order);
        auto at = points.read_points(f, store_, *order);
        ASSERT_TRUE(at) << at.error().full();
        ASSERT_EQ(at->size(), 6U);
        std::string got;
        for (std::uint64_t n = 0; n < 6; ++n) {
            const auto p = (*at)(n);
            ASSERT_TRUE(p);
            got += fmt::format("({} {} {})", p->x, p->y, p->z);
        }
        // The text is the same for all three cases. Element 4 is j 1, i 1, so x is 1000 + 25, y is
        // 2000 + 50 and z is the fifth stored value, 21.
        EXPECT_EQ(got, "(1000 2000 10)(1025 2000 11)(1050 2000 12)(1000 2050 20)(1025 2050 21)(1050 2050 22)");
        EXPECT_EQ((*at)(6).error().full(), "Out of bound point access");
    }
    // Four spacings would need five nodes, which neither axis of a 2 x 3 grid has, so no order can
    // be chosen.
    auto neither = lattice_order(4, 4, 2, 3, uuid(kGrid));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().full(),
              fmt::format("Lattice of {}: spacing counts 4, 4 fit neither axis order of 2 × 3", kGrid));
}

TEST_F(ResqmlArrays, LatticesAndExplicitPoints) {
    auto f = files();
    // Offsets K, J, I with irregular spacings: summed once, walked by flat index.
    const PointDataset lattice{LatticePoints{Point3d{1, 2, 3},
                                             {LatticeOffset{Point3d{0, 0, 1}, hdf5("dk")},
                                              LatticeOffset{Point3d{0, 1, 0}, hdf5("dj")},
                                              LatticeOffset{Point3d{1, 0, 0}, hdf5("di")}}}};
    // Point counts are spacings plus one on each axis, which gives 24 points here, while shape
    // gives the spacing counts themselves: 2, 1, 3.
    EXPECT_EQ(*lattice.point_count(f, store_), 3U * 2U * 4U);
    EXPECT_EQ(*lattice.shape(f, store_), (std::vector<std::uint64_t>{2, 1, 3}));
    auto at = lattice.read_points(f, store_, LatticeOrder::SlowestFirst);
    ASSERT_TRUE(at);
    // The flat index is k·8 + j·4 + i, so 2·8 + 1·4 + 3 = 23. Taking away the origin (1, 2, 3)
    // leaves 600, 10 and 3, the sums of all spacings along I, J and K.
    const auto last = (*at)(23);  // k 2, j 1, i 3
    ASSERT_TRUE(last);
    EXPECT_EQ(fmt::format("{} {} {}", last->x, last->y, last->z), "601 12 6");
    const auto middle = (*at)(1 * 8 + 0 * 4 + 2);  // k 1, j 0, i 2
    EXPECT_EQ(fmt::format("{} {} {}", middle->x, middle->y, middle->z), "301 2 4");

    const PointDataset explicit_points{Hdf5Points{hdf5("xyz")}};
    // For explicit points the shape is that of the stored array, four rows of three coordinates,
    // and not a list of spacing counts.
    EXPECT_EQ(*explicit_points.shape(f, store_), (std::vector<std::uint64_t>{4, 3}));
    auto xyz = explicit_points.read_points(f, store_, LatticeOrder::SlowestFirst);
    ASSERT_TRUE(xyz);
    EXPECT_EQ(xyz->size(), 4U);
    // The y of point 3 is flat value 3·3 + 1 = 10 of the array.
    EXPECT_EQ((*xyz)(3)->y, 10.0);

    struct Bad {
        PointDataset points;
        std::string message;
    };
    // Three inputs that read_points must refuse: a standalone lattice with two offsets, ten
    // coordinates that do not divide into threes, and Z values that lean on a grid the store does
    // not hold.
    for (const auto& b : std::vector<Bad>{
             {PointDataset{LatticePoints{Point3d{}, {LatticeOffset{Point3d{1, 0, 0}, constant(1.0, 3)},
                                                     LatticeOffset{Point3d{0, 1, 0}, constant(1.0, 4)}}}},
              "Standalone Point3dLatticeArray should have 3 offsets."},
             {PointDataset{Hdf5Points{hdf5("xyz_bad")}}, "Point coordinates hold 10 values, not three per point"},
             {PointDataset{ZValuePoints{hdf5("z1"), SupportingNodeIndices{0, {}, DataObjectReference{"c", "g", uuid(kGrid), {}}}}},
              fmt::format("Malformed dataset, object not found for \"{}\".", kGrid)},
         }) {
        auto r = b.points.read_points(f, store_, LatticeOrder::SlowestFirst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), b.message);
    }
}

TEST_F(ResqmlArrays, BlockReadsGiveWhatPointReadsGive) {
    const PointDataset lattice{LatticePoints{Point3d{1, 2, 3},
                                             {LatticeOffset{Point3d{0, 0, 1}, hdf5("dk")},
                                              LatticeOffset{Point3d{0, 1, 0}, hdf5("dj")},
                                              LatticeOffset{Point3d{1, 0, 0}, hdf5("di")}}}};
    const PointDataset z_values{ZValuePoints{
        hdf5("z2"), SupportingLattice{Point3d{1000, 2000, 0}, {LatticeOffset{Point3d{0, 1, 0}, constant(50.0, 1)},
                                                               LatticeOffset{Point3d{1, 0, 0}, constant(25.0, 2)}}}}};
    const PointDataset explicit_points{Hdf5Points{hdf5("xyz")}};
    struct Case {
        const char* what;
        const PointDataset* points;
    };
    for (const auto& c : std::vector<Case>{{"lattice", &lattice}, {"z values", &z_values}, {"explicit", &explicit_points}}) {
        SCOPED_TRACE(c.what);
        auto f = files();
        // Two accessors over the same points, one read point by point and one in blocks, so
        // neither can lean on a position or buffer the other left behind.
        auto one = c.points->read_points(f, store_, LatticeOrder::SlowestFirst);
        auto block = c.points->read_points(f, store_, LatticeOrder::SlowestFirst);
        ASSERT_TRUE(one && block);
        const std::uint64_t n = one->size();
        // From the first point, and from one in the middle of the fastest
        // axis, to the end.
        for (const std::uint64_t first : {std::uint64_t{0}, n / 2 + 1}) {
            std::vector<Point3d> got(n - first);
            ASSERT_TRUE(block->read(first, got));
            for (std::uint64_t i = first; i < n; ++i) {
                const auto p = (*one)(i);
                ASSERT_TRUE(p);
                EXPECT_EQ(fmt::format("{} {} {}", got[i - first].x, got[i - first].y, got[i - first].z),
                          fmt::format("{} {} {}", p->x, p->y, p->z))
                    << "point " << i;
            }
        }
        // The first of these two points exists and the second does not. The whole read has to fail
        // and not return a part of it.
        std::vector<Point3d> past(2);
        const auto beyond = block->read(n - 1, past);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().full(), "Out of bound point access");
    }
}

// A complete depth coordinate system in metres, stored under kCrs, with the tested fields spliced
// in ahead of the units.
std::string depth_crs(const std::string& extra) {
    return fmt::format(
        R"(<r:LocalDepth3dCrs xmlns:r="urn:r" xmlns:eml="urn:e" uuid="{}">{}<r:ProjectedUom>m</r:ProjectedUom>)"
        R"(<r:VerticalUom>m</r:VerticalUom><r:ProjectedCrs><eml:EpsgCode>23031</eml:EpsgCode></r:ProjectedCrs>)"
        R"(</r:LocalDepth3dCrs>)",
        kCrs, extra);
}

// The Y offset is fixed at 0 and the Z offset at 5, so only X, rotation, axis order and depth
// direction vary. The rotation is passed as a whole element, because some cases change its unit or
// leave the unit out.
std::string crs_fields(const char* x, const char* rotation, const char* order, const char* down) {
    return fmt::format("<r:XOffset>{}</r:XOffset><r:YOffset>0</r:YOffset><r:ZOffset>5</r:ZOffset>{}"
                       "<r:ProjectedAxisOrder>{}</r:ProjectedAxisOrder><r:ZIncreasingDownward>{}</r:ZIncreasingDownward>",
                       x, rotation, order, down);
}

// Point (1, 2, 3) and direction (1, 0, 0) placed by a local CRS.
TEST(ResqmlLocalCrs, RotationOffsetsAxisOrderAndDepth) {
    struct Case {
        const char* what;
        std::string fields;
        const char* result;  // "point | direction", or the error
    };
    const char* deg0 = R"(<r:ArealRotation uom="dega">0</r:ArealRotation>)";
    // In the second case the 90 degree turn is clockwise and takes (1, 2) to (2, -1); adding the X
    // offset gives (1002, -1). Z becomes -(3 + 5) = -8, as it counts downward. The direction is
    // turned and flipped but never shifted. A rotation without a unit is read as radians, so
    // 3.14159... is a half turn.
    const std::vector<Case> cases{
        {"identity", crs_fields("0", deg0, "easting northing", "false"), "1 2 8 | 1 0 0"},
        {"x offset, 90 dega, z down", crs_fields("1000", R"(<r:ArealRotation uom="dega">90</r:ArealRotation>)", "easting northing", "true"),
         "1002 -1 -8 | 0 -1 -0"},
        {"radians, no unit", crs_fields("0", R"(<r:ArealRotation>3.141592653589793</r:ArealRotation>)", "easting northing", "false"),
         "-1 -2 8 | -1 -0 0"},
        {"northing easting", crs_fields("0", deg0, "northing easting", "false"), "2 1 8 | 0 1 0"},
        {"westing southing", crs_fields("0", deg0, "westing southing", "false"), "-1 -2 8 | -1 -0 0"},
        {"other unit", crs_fields("0", R"(<r:ArealRotation uom="gon">1</r:ArealRotation>)", "easting northing", "false"),
         "ArealRotation unit gon is not supported"},
        {"other order", crs_fields("0", deg0, "up down", "false"), "ProjectedAxisOrder up down is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto crs = read_object(ResqmlKind::LocalDepth3dCRS, depth_crs(c.fields), "crs.xml");
        ASSERT_TRUE(crs) << crs.error().full();
        ObjectStore store;
        store.insert(uuid(kCrs), StoredObject{*crs, {}, "crs.xml"});
        auto t = local_crs_transform(uuid(kCrs), store);
        // An error text is compared with the same field as a result, so a case that should succeed
        // but fails here is caught too.
        if (!t) {
            EXPECT_EQ(t.error().full(), c.result);
            continue;
        }
        const auto p = t->place(Point3d{1, 2, 3});
        const auto v = t->direction(Point3d{1, 0, 0});
        // Sine and cosine leave tiny remainders where the exact answer is 0. Anything below 1e-9
        // becomes zero but keeps its sign, which is why some expected texts hold "-0".
        const auto r = [](double d) { return std::abs(d) < 1e-9 ? 0.0 * (std::signbit(d) ? -1 : 1) : d; };
        EXPECT_EQ(fmt::format("{} {} {} | {} {} {}", r(p.x), r(p.y), r(p.z), r(v.x), r(v.y), r(v.z)), c.result);
        EXPECT_FALSE(t->time_z);
    }
    // A coordinate system the store does not hold is no error: the transform leaves the point as
    // it is, so z stays 3 with no offset added.
    ObjectStore empty;
    auto none = local_crs_transform(uuid(kCrs), empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->place(Point3d{1, 2, 3}).z, 3.0);
}

} // namespace resqml_arrays_test

namespace resqml_arrays_test {

// An array and the type it should be read as. The pointer leads into a record, so a use must not
// outlive the store that holds the record.
struct ArrayUse {
    const Dataset* dataset;
    ElementType element;
};

// Every array a record holds, nested records and point forms included.
void collect_arrays(const Record& record, std::vector<ArrayUse>& out, std::vector<const PointDataset*>& points) {
    // Spacings are read as doubles; the schema is not asked for their type.
    const auto spacings = [&](const std::vector<LatticeOffset>& offsets) {
        for (const auto& o : offsets) out.push_back({&o.spacing, ElementType::F64});
    };
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const auto& value = record.fields[i];
        if (!value) continue;
        if (const auto* d = std::get_if<Boxed<Dataset>>(&*value)) {
            // Values and schema fields run in parallel, so index i finds the element type that
            // belongs to this value.
            out.push_back({d->get(), record.schema->fields[i].element});
        } else if (const auto* p = std::get_if<Boxed<PointDataset>>(&*value)) {
            points.push_back(p->get());
            // A point set is listed in points and its arrays are listed in out as well, so the
            // arrays get compared while the points are walked separately. Z values resting on node
            // indices add only the Z array itself, as there are no spacings to take.
            std::visit(
                [&](const auto& form) {
                    using F = std::decay_t<decltype(form)>;
                    if constexpr (std::is_same_v<F, Hdf5Points>) out.push_back({&form.coordinates, ElementType::F64});
                    if constexpr (std::is_same_v<F, LatticePoints>) spacings(form.offsets);
                    if constexpr (std::is_same_v<F, ZValuePoints>) {
                        out.push_back({&form.z_values, ElementType::F64});
                        if (const auto* l = std::get_if<SupportingLattice>(&form.supporting)) spacings(l->offsets);
                    }
                },
                (*p)->form);
        } else if (const auto* r = std::get_if<RecordPtr>(&*value)) {
            // Record pointers may be null, here and in the list below, and are then passed over.
            if (*r) collect_arrays(**r, out, points);
        } else if (const auto* list = std::get_if<std::vector<RecordPtr>>(&*value)) {
            for (const auto& item : *list) {
                if (item) collect_arrays(*item, out, points);
            }
        } else if (const auto* offsets = std::get_if<std::vector<LatticeOffset>>(&*value)) {
            spacings(*offsets);
        }
    }
}

// Every array of the real packages reads in place as h5py reads it, and
// every point of their point sets, polylines, surfaces and 2-D grids is
// reachable.
TEST(ResqmlRealArrays, EveryArrayReadsAsAnIndependentReaderReadsIt) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    std::size_t packages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".epc") continue;
        ++packages;
        const auto name = entry.path().filename().string();
        SCOPED_TRACE(name);
        // The test expects the arrays in a file beside the package with the same stem and the
        // extension .h5.
        auto h5 = entry.path();
        h5.replace_extension(".h5");
        const auto peer = tev_testing::run(RESQML_PYTHON, {RESQML_ARRAYS_SCRIPT, "sums", h5.string()});
        ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
        // The script prints one line per array with its path, value count and sum. The path is the
        // key by which the records' datasets are looked up below.
        std::map<std::string, std::pair<std::uint64_t, double>> expected;
        std::istringstream lines(peer.stdout_text);
        std::string path;
        std::uint64_t count = 0;
        // The sum is read as text and converted with strtod, which understands "nan"; reading a
        // double straight from the stream would stop at such a line.
        std::string sum;
        while (lines >> path >> count >> sum) expected[path] = {count, std::strtod(sum.c_str(), nullptr)};

        auto store = from_epc(dir, name);
        ASSERT_TRUE(store) << store.error().full();
        ArrayFiles files(dir, name, *store);
        std::size_t checked = 0;
        // An ASSERT in this lambda returns from the lambda alone. A failure therefore ends the
        // checks of one object, and the walk may go on to the next.
        store->for_each([&](const Uuid& id, const StoredObject& stored) {
            std::vector<ArrayUse> arrays;
            std::vector<const PointDataset*> points;
            collect_arrays(*stored.object.record, arrays, points);
            for (const auto& use : arrays) {
                const auto* h = std::get_if<Hdf5Dataset>(&use.dataset->content);
                // Constants and other datasets without an HDF5 path have no counterpart in the
                // script's output, so they are skipped and not counted.
                if (h == nullptr) continue;
                const auto it = expected.find(h->path_in_hdf_file);
                ASSERT_NE(it, expected.end()) << h->path_in_hdf_file;
                double total = 0;
                std::uint64_t n = 0;
                // Sums every value as a double, as one number to hold against the script's. If the
                // read fails, the ASSERT leaves only this helper, so n stays 0.
                const auto add = [&](const auto& accessor) {
                    ASSERT_TRUE(accessor) << h->path_in_hdf_file << ": " << accessor.error().full();
                    n = accessor->size();
                    for (std::uint64_t i = 0; i < n; ++i) total += static_cast<double>(*accessor->at(i));
                };
                if (use.element == ElementType::F64) add(use.dataset->read_f64(files, it->second.first));
                else if (use.element == ElementType::I64) add(use.dataset->read_i64(files, it->second.first));
                else add(use.dataset->read_bool(files, it->second.first));
                EXPECT_EQ(n, it->second.first) << h->path_in_hdf_file;
                // One NaN value makes the whole sum NaN, and a NaN is never near anything, so this
                // case has to be tested apart. Otherwise the tolerance grows with the sum:
                // 2,000,000 may be off by 2, while sums below 1 may be off by 1e-6.
                if (std::isnan(it->second.second)) {
                    EXPECT_TRUE(std::isnan(total)) << h->path_in_hdf_file;
                }
                else EXPECT_NEAR(total, it->second.second, 1e-6 * std::max(1.0, std::abs(total))) << h->path_in_hdf_file;
                ++checked;
            }
            const auto kind = stored.object.kind;
            // The arrays of an IJK grid have been compared above; only the walk over its points is
            // left out.
            if (kind == ResqmlKind::IjkGridRepresentation) return;
            for (const auto* p : points) {
                auto order = LatticeOrder::SlowestFirst;
                // Only 2-D grids can list their offsets in either order, so the spacing counts are
                // matched with the node counts of the patch. Other kinds keep the slowest-first
                // order.
                if (kind == ResqmlKind::Grid2dRepresentation) {
                    const auto* patch = stored.object.record->record("Grid2dPatch");
                    auto shape = p->shape(files, *store);
                    ASSERT_TRUE(shape) << shape.error().full();
                    auto fit = lattice_order((*shape)[0], (*shape)[1], *patch->get<std::uint64_t>("SlowestAxisCount"),
                                             *patch->get<std::uint64_t>("FastestAxisCount"), id);
                    ASSERT_TRUE(fit) << fit.error().full();
                    order = *fit;
                }
                auto at = p->read_points(files, *store, order);
                ASSERT_TRUE(at) << tev_helper::to_string(id) << ": " << at.error().full();
                // This shows only that each index yields a point; the coordinates are not compared
                // with anything.
                for (std::uint64_t i = 0; i < at->size(); ++i) ASSERT_TRUE((*at)(i)) << i;
            }
        });
        // Without these two counts the test would pass on a package with no HDF5 arrays, or on a
        // folder with no packages.
        EXPECT_GT(checked, 0U);
    }
    EXPECT_GT(packages, 0U);
}

} // namespace resqml_arrays_test
