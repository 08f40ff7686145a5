// Fuzz target: arrays of every shape, stored type and layout, written as
// HDF5 into this process's scratch directory and read back through the
// dataset and point readers. The input picks rank and extents, the stored
// type, the layout (contiguous, chunked, deflate, blosc), whether the path
// is reached over a soft link, and the values (small integers, which every
// stored type holds exactly).
//
// Then the arrays stand in a package, a point set with a node property,
// read through the reader's entry into memory and into a create upload that
// counts what it is sent (resqml_fuzz_roads.hpp). The input picks where the
// points come from (the written array, a constant of a declared count, or
// a chunked dataset of a declared extent with nothing written), the node
// count the patch declares, and the property's values (the array, or a
// constant of a declared count). Declared counts run from a few to 2^43:
// what the data does not back must be refused before it is held.
//
// Checked besides "no crash, no sanitizer report": a path over a soft link
// is refused; otherwise every typed read, the block stream and the point
// accessor give exactly the values written. Both roads succeed or fail
// together; a read into memory has the patch's count of points and of
// property values, and an upload that succeeds has sent something.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "resqml_fuzz_roads.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/point_dataset.hpp"
#include "tev_parsers/resqml/records.hpp"

namespace resqml_arrays_fuzz {

namespace {

using namespace tev_parsers::resqml;

const std::filesystem::path& arrays_dir() {
    static ferrox_fuzz::ScratchDir dir("resqml-arrays");
    return dir.path();
}

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t take() { return pos < size ? data[pos++] : 0; }
};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

using resqml_fuzz_roads::kNs;
constexpr const char* kPoints = "f0000000-0000-4000-8000-000000000001";
constexpr const char* kCrs = "f0000000-0000-4000-8000-000000000002";
constexpr const char* kProperty = "f0000000-0000-4000-8000-000000000003";

using resqml_fuzz_roads::citation;
using resqml_fuzz_roads::ref;
std::string hdf(const char* tag, const char* type, const char* path) {
    return fmt::format("<resqml2:{0} xsi:type=\"resqml2:{1}\"><resqml2:Values xsi:type=\"eml:Hdf5Dataset\">"
                       "<eml:PathInHdfFile>{2}</eml:PathInHdfFile><eml:HdfProxy>{3}</eml:HdfProxy></resqml2:Values>"
                       "</resqml2:{0}>",
                       tag, type, path, ref("f0000000-0000-4000-8000-0000000000ff"));
}
std::string constant(const char* tag, std::uint64_t count) {
    return fmt::format("<resqml2:{0} xsi:type=\"resqml2:DoubleConstantArray\"><resqml2:Value>1.5</resqml2:Value>"
                       "<resqml2:Count>{1}</resqml2:Count></resqml2:{0}>",
                       tag, count);
}

// A count from a byte: below 128 itself, above it a power of two from 2^20
// to 2^43.
std::uint64_t declared(std::uint8_t b) { return b < 128 ? b : std::uint64_t{1} << (20 + b % 24); }

bool add(ObjectStore& store, ResqmlKind kind, const char* uuid, const std::string& xml, Relationships rels = {}) {
    auto object = read_object(kind, xml, "part");
    if (!object) return false;
    store.insert(*tev_helper::parse_uuid(uuid), StoredObject{std::move(*object), std::move(rels), "part"});
    return true;
}

// The point set of the package: its points from the written array (as
// /g/values), a constant or an unwritten chunked dataset (/big, made with
// the file), and one node property.
struct PackagePlan {
    std::uint8_t source = 0;
    std::uint8_t values_byte = 0;
    std::uint64_t nodes = 0;
    std::uint64_t constant_count = 0;
    std::uint64_t property_count = 0;
};

PackagePlan plan_package(Bytes& in, std::uint64_t count) {
    PackagePlan plan;
    plan.source = in.take() % 3;
    plan.values_byte = in.take();
    const std::uint8_t nodes_byte = in.take();
    plan.nodes = plan.source == 0 && nodes_byte < 200 ? count / 3 : declared(nodes_byte);
    plan.constant_count = declared(in.take());
    plan.property_count = declared(in.take());
    return plan;
}

void read_package(const PackagePlan& plan, const std::filesystem::path& dir) {
    const auto source = plan.source;
    const auto values_byte = plan.values_byte;
    const auto nodes = plan.nodes;
    const auto constant_count = plan.constant_count;
    const std::string coordinates = source == 0   ? hdf("Coordinates", "DoubleHdf5Array", "/g/values")
                                    : source == 1 ? constant("Coordinates", 3 * constant_count)
                                                  : hdf("Coordinates", "DoubleHdf5Array", "/big");
    const std::string points_xml = fmt::format(
        "<resqml2:PointSetRepresentation {} uuid=\"{}\">{}<resqml2:NodePatch><resqml2:PatchIndex>0"
        "</resqml2:PatchIndex><resqml2:Count>{}</resqml2:Count><resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">"
        "<resqml2:LocalCrs>{}</resqml2:LocalCrs><resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">{}"
        "</resqml2:Points></resqml2:Geometry></resqml2:NodePatch></resqml2:PointSetRepresentation>",
        kNs, kPoints, citation("points"), nodes, ref(kCrs), coordinates);
    const std::string crs_xml = fmt::format(
        "<resqml2:LocalDepth3dCrs {} uuid=\"{}\">{}<resqml2:XOffset>0</resqml2:XOffset><resqml2:YOffset>0"
        "</resqml2:YOffset><resqml2:ZOffset>0</resqml2:ZOffset><resqml2:ArealRotation uom=\"rad\">0"
        "</resqml2:ArealRotation><resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>"
        "<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>"
        "<resqml2:ZIncreasingDownward>false</resqml2:ZIncreasingDownward><resqml2:VerticalCrs><eml:EpsgCode>5714"
        "</eml:EpsgCode></resqml2:VerticalCrs><resqml2:ProjectedCrs><eml:EpsgCode>23031</eml:EpsgCode>"
        "</resqml2:ProjectedCrs></resqml2:LocalDepth3dCrs>",
        kNs, kCrs, citation("crs"));
    const bool with_property = (values_byte & 1) != 0;
    const std::string property_xml = fmt::format(
        "<resqml2:ContinuousProperty {} uuid=\"{}\">{}<resqml2:Count>1</resqml2:Count><resqml2:IndexableElement>nodes"
        "</resqml2:IndexableElement><resqml2:SupportingRepresentation>{}</resqml2:SupportingRepresentation>"
        "<resqml2:PropertyKind><resqml2:Kind>length</resqml2:Kind></resqml2:PropertyKind><resqml2:PatchOfValues>"
        "<resqml2:RepresentationPatchIndex>0</resqml2:RepresentationPatchIndex>{}</resqml2:PatchOfValues>"
        "</resqml2:ContinuousProperty>",
        kNs, kProperty, citation("value"), ref(kPoints),
        (values_byte & 2) != 0 ? constant("Values", plan.property_count)
                               : hdf("Values", "DoubleHdf5Array", "/g/values"));
    const auto make_store = [&]() {
        ObjectStore store;
        Relationships rels;
        if (with_property) {
            rels.push_back(Relationship{RelationshipId{RelationshipId::Kind::Object, *tev_helper::parse_uuid(kProperty)},
                                        "x.xml", "sourceObject"});
            check(add(store, ResqmlKind::ContinuousProperty, kProperty, property_xml));
        }
        check(add(store, ResqmlKind::LocalDepth3dCRS, kCrs, crs_xml));
        check(add(store, ResqmlKind::PointSetRepresentation, kPoints, points_xml, std::move(rels)));
        return store;
    };
    const auto roads = resqml_fuzz_roads::read_both(dir, make_store, ResqmlReadOptions{false, *tev_helper::parse_uuid(kPoints)},
                                                    {"value"});
    check(roads.memory.has_value() == roads.uploaded);
    if (!roads.memory) return;
    check(roads.sent > 0);
    check(roads.memory->parts.size() == 1);
    const auto* set = roads.memory->parts.front().get_if<tev_geometry::GeometryKind::PointSet>();
    check(set != nullptr && set->points.size() == nodes);
    for (const auto& column : set->metadata.properties) check(column.len() == nodes);
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::uint8_t shape_byte = in.take();
    const std::uint8_t type_byte = in.take();
    const std::uint8_t layout_byte = in.take();
    const std::size_t rank = shape_byte % 4;
    std::vector<std::uint64_t> extents;
    std::uint64_t count = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        extents.push_back(in.take() % 9);
        count *= extents.back();
    }
    const tev_hdf5::Memory stored_kinds[] = {tev_hdf5::Memory::F64, tev_hdf5::Memory::F32, tev_hdf5::Memory::I64,
                                             tev_hdf5::Memory::I32, tev_hdf5::Memory::I8, tev_hdf5::Memory::U8};
    const auto stored = stored_kinds[type_byte % 6];
    const bool unsigned_type = stored == tev_hdf5::Memory::U8;
    std::vector<std::int32_t> values;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t b = in.take();
        values.push_back(unsigned_type ? b : static_cast<std::int8_t>(b));
    }
    tev_hdf5::Layout layout;
    if (layout_byte & 1) layout.chunk_elements = 1 + layout_byte % 7;
    if (layout_byte & 2) layout.deflate = 3;
    if (layout_byte & 4) layout.blosc = true;
    const bool over_link = (layout_byte & 8) != 0;
    const PackagePlan plan = plan_package(in, count);

    const auto& dir = arrays_dir();
    {
        auto file = tev_hdf5::File::create(dir / "a.h5");
        check(file.has_value());
        auto dataset = file->create_dataset("/g/values", stored, extents, layout);
        check(dataset.has_value());
        check(dataset->write_range(0, std::span<const std::int32_t>(values)).has_value() || count == 0);
        if (over_link) check(file->create_soft_link("/link", "/g").has_value());
        if (plan.source == 2) {
            tev_hdf5::Layout chunked;
            chunked.chunk_elements = 3 * 4096;
            const std::vector<std::uint64_t> big{plan.nodes, 3};
            check(file->create_dataset("/big", tev_hdf5::Memory::F64, big, chunked).has_value());
        }
    }
    ObjectStore store;
    ArrayFiles files(dir, "a.epc", store);
    const Dataset array{"resqml2:IntegerHdf5Array", std::nullopt,
                        Hdf5Dataset{over_link ? "/link/values" : "/g/values", DataObjectReference{}}};
    auto len = array.len(files);
    if (over_link) {
        check(!len.has_value());
        return 0;
    }
    check(len.has_value() && *len == count);
    auto f64 = array.read_f64(files, count);
    auto i64 = array.read_i64(files, count);
    auto flags = array.read_bool(files, count);
    check(f64 && i64);
    const bool integral = stored != tev_hdf5::Memory::F64 && stored != tev_hdf5::Memory::F32;
    check(flags.has_value() == integral);
    for (std::uint64_t i = 0; i < count; ++i) {
        check(*f64->at(i) == values[i]);
        check(*i64->at(i) == values[i]);
        if (integral) check(*flags->at(i) == (values[i] == 1));
    }
    auto stream = array.stream_f64(files, count);
    check(stream.has_value());
    std::uint64_t seen = 0;
    for (;;) {
        auto block = stream->next();
        check(block.has_value());
        if (block->empty()) break;
        for (const double v : *block) check(v == values[seen++]);
    }
    check(seen == count);
    if (rank > 0 && count % 3 == 0) {
        const PointDataset points{Hdf5Points{array}};
        auto at = points.read_points(files, store, LatticeOrder::SlowestFirst);
        check(at.has_value() && at->size() == count / 3);
        for (std::uint64_t p = 0; p < at->size(); ++p) {
            auto point = (*at)(p);
            check(point && point->x == values[3 * p] && point->y == values[3 * p + 1] && point->z == values[3 * p + 2]);
        }
        check(!(*at)(at->size()).has_value());
    }
    read_package(plan, dir);
    return 0;
}

int initialize(int*, char***) {
    resqml_fuzz_roads::bound_budget();
    return 0;
}

} // namespace resqml_arrays_fuzz

FERROX_FUZZ_TARGET(resqml_arrays, resqml_arrays_fuzz::test_one_input, nullptr, resqml_arrays_fuzz::initialize);
