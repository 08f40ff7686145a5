// Fuzz target: small IJK grids of chosen shape written as HDF5 and XML into
// this process's scratch directory and read as a structured grid or a
// voxet. The input picks Ni, Nj, Nk (1 to 3), the points array's rank,
// K gaps (and whether their count is right), cell and pillar masks, split
// coordinate lines (pillars and columns, inside the grid or not), a fault
// trace, a node or cell property, the node coordinates (near a lattice,
// off it, or NaN) and property values.
//
// A last byte may make the grid one that declares what its data does not
// back: a cell property of constant values whose Count is declared, or a
// grid of Ni = Nj and Nk declared (up to 2^43) whose points are a lattice of
// constant spacings of those counts, or an unwritten chunked dataset of
// that extent. Both roads read it: into memory and into a create upload
// that counts what it is sent (resqml_fuzz_roads.hpp), under a memory
// budget below the replay's allocation ceiling.
//
// Checked besides "no crash, no sanitizer report": both roads succeed or
// fail together; a grid read as a structured grid has one point and one
// flag word per node, one split node per split line and node layer, and
// one value per cell (or node) in each column; a voxet has Ni × Nj × Nk
// samples.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "resqml_fuzz_roads.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_parsers/resqml/reader.hpp"

namespace resqml_ijk_grid_fuzz {

namespace {

using namespace tev_parsers::resqml;

// The directory is made on the first call and lives until the process exits, so each input writes
// its a.h5 at the same path.
const std::filesystem::path& grid_dir() {
    static ferrox_fuzz::ScratchDir dir("resqml-ijk-grid");
    return dir.path();
}

// Past the end, take() gives 0 and pos stays put, so an input of any length, even an empty one,
// decodes to a complete grid. The decoding below therefore needs no length checks.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t take() { return pos < size ? data[pos++] : 0; }
};

// Traps rather than using assert, so the checks also hold in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

using resqml_fuzz_roads::kNs;
// These constants tie the parts together: the grid refers to the CRS, the property and the fault
// refer to the grid, and the store is keyed by the same text. They must stay parseable, because
// the results of parse_uuid are dereferenced unchecked.
constexpr const char* kGrid = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kCrs = "e0000000-0000-4000-8000-000000000002";
constexpr const char* kProperty = "e0000000-0000-4000-8000-000000000003";
constexpr const char* kFault = "e0000000-0000-4000-8000-000000000004";

using resqml_fuzz_roads::citation;
using resqml_fuzz_roads::ref;
// An array element whose values are the dataset at `path`. `tag` both opens and closes the
// element, and make_store adds no object under the proxy's UUID.
std::string hdf(const char* tag, const char* type, const std::string& path) {
    return fmt::format("<resqml2:{0} xsi:type=\"resqml2:{1}\"><resqml2:Values xsi:type=\"eml:Hdf5Dataset\">"
                       "<eml:PathInHdfFile>{2}</eml:PathInHdfFile><eml:HdfProxy>{3}</eml:HdfProxy></resqml2:Values>"
                       "</resqml2:{0}>",
                       tag, type, path, ref("e0000000-0000-4000-8000-0000000000ff"));
}

// Values are passed as double whatever `kind` the dataset has, which is why index lists and masks
// below are vectors of double too. A failure traps: it concerns the target's own input file, not
// the reader under test.
void write(tev_hdf5::File& file, const std::string& path, tev_hdf5::Memory kind, std::vector<std::uint64_t> extents,
           std::span<const double> values, bool chunked) {
    tev_hdf5::Layout layout;
    // Four elements to a chunk makes even these tiny arrays span several chunks, so a read has to
    // put compressed pieces together.
    if (chunked) {
        layout.chunk_elements = 4;
        layout.deflate = 1;
    }
    auto d = file.create_dataset(path, kind, extents, layout);
    check(d.has_value());
    // An empty list still gets its dataset, of extent 0, but no write. The XML can then name it,
    // and the reader meets an empty array instead of a missing one.
    if (!values.empty()) check(d->write_range(0, values).has_value());
}

// A count from a byte: below 128 itself (at least 1), above it a power of
// two from 2^20 to 2^43.
std::uint64_t declared(std::uint8_t b) { return b < 128 ? std::max<std::uint64_t>(b, 1) : std::uint64_t{1} << (20 + b % 24); }

// `value` is text, so one helper serves both the boolean and the double arrays. The count is only
// declared: a few bytes of XML can claim 2^43 values.
std::string constant(const char* tag, const char* type, const char* value, std::uint64_t count) {
    return fmt::format("<resqml2:{0} xsi:type=\"resqml2:{1}\"><resqml2:Value>{2}</resqml2:Value>"
                       "<resqml2:Count>{3}</resqml2:Count></resqml2:{0}>",
                       tag, type, value, count);
}

// Points on a lattice of constant spacings: K, J, I offsets, slowest first.
std::string lattice(std::uint64_t ni, std::uint64_t nj, std::uint64_t nk) {
    std::string offsets;
    // Each string holds the middle of a coordinate triple, tags included; the format below
    // supplies the opening Coordinate1 and the closing Coordinate3. Both halves must change
    // together or the XML is no longer well formed.
    const std::pair<const char*, std::uint64_t> axes[]{{"0</resqml2:Coordinate1><resqml2:Coordinate2>0"
                                                        "</resqml2:Coordinate2><resqml2:Coordinate3>-5",
                                                        nk},
                                                       {"0</resqml2:Coordinate1><resqml2:Coordinate2>10"
                                                        "</resqml2:Coordinate2><resqml2:Coordinate3>0",
                                                        nj},
                                                       {"10</resqml2:Coordinate1><resqml2:Coordinate2>0"
                                                        "</resqml2:Coordinate2><resqml2:Coordinate3>0",
                                                        ni}};
    for (const auto& [coordinates, count] : axes) {
        // The count is one of spacings, not of nodes: an axis of 5 cells gets Count 5 and has 6
        // nodes.
        offsets += fmt::format("<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>{}</resqml2:Coordinate3>"
                               "</resqml2:Offset>{}</resqml2:Offset>",
                               coordinates, constant("Spacing", "DoubleConstantArray", "1", count));
    }
    return fmt::format("<resqml2:Points xsi:type=\"resqml2:Point3dLatticeArray\"><resqml2:Origin><resqml2:Coordinate1>0"
                       "</resqml2:Coordinate1><resqml2:Coordinate2>0</resqml2:Coordinate2><resqml2:Coordinate3>0"
                       "</resqml2:Coordinate3></resqml2:Origin>{}</resqml2:Points>",
                       offsets);
}

// False means that the record mapper refused the part. `uuid` becomes the store key and has to
// equal the uuid attribute written in `xml`.
bool add(ObjectStore& store, ResqmlKind kind, const char* uuid, const std::string& xml, Relationships rels = {}) {
    auto object = read_object(kind, xml, "part");
    if (!object) return false;
    store.insert(*tev_helper::parse_uuid(uuid), StoredObject{std::move(*object), std::move(rels), "part"});
    return true;
}

} // namespace

// Decodes the bytes, writes the HDF5 file, formats the XML parts, runs both roads and compares the
// result with the decoded shape. The order of the take() calls is the input format: adding,
// removing or moving one changes what every later byte of a saved input means.
int test_one_input(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::uint64_t ni = 1 + in.take() % 3;
    const std::uint64_t nj = 1 + in.take() % 3;
    const std::uint64_t nk = 1 + in.take() % 3;
    // Some bits do double duty. Bit 0 also decides which of /cells and /property is chunked, and
    // bits 0 and 1 together make the CRS's z increase downward.
    const std::uint8_t options = in.take();
    const bool rank4 = options & 1;
    const bool with_gaps = options & 2;
    const bool with_cells = options & 4;
    const bool pillar_array = options & 8;
    const bool with_split = options & 16;
    const bool with_fault = options & 32;
    const bool node_property = options & 64;
    const bool as_voxet = options & 128;
    const std::uint64_t nu = ni + 1;
    const std::uint64_t nv = nj + 1;
    const std::uint64_t pillars = nu * nv;

    // A gap can follow any layer but the last, hence nk - 1 entries, and none at all for nk = 1.
    // The bytes are taken even when with_gaps is off.
    std::vector<double> gap_after(nk - 1);
    std::uint64_t gaps = 0;
    for (auto& g : gap_after) gaps += (g = in.take() & 1);
    // A byte divisible by 8 declares one gap more than the mask holds. That includes the 0 of an
    // exhausted input.
    const std::uint64_t gap_count = gaps + (in.take() % 8 == 0 ? 1 : 0);
    // Each gap separates two layers that would otherwise share nodes, adding one node layer: nk =
    // 3 with one gap gives 3 + 1 + 1 = 5.
    const std::uint64_t layers = nk + (with_gaps ? gaps : 0) + 1;

    std::vector<double> split_pillars;
    std::vector<double> split_columns;
    std::vector<double> split_ends;
    if (with_split) {
        const std::uint64_t lines = 1 + in.take() % 3;
        for (std::uint64_t s = 0; s < lines; ++s) {
            // The modulus lets through one index just past the end: a 1 × 1 grid has pillars 0 to
            // 3, and 4 can be drawn. The column indices below work the same way.
            split_pillars.push_back(in.take() % (pillars + 1));
            const std::uint64_t columns = in.take() % 3;
            for (std::uint64_t c = 0; c < columns; ++c) split_columns.push_back(in.take() % (ni * nj + 1));
            // The running total, not the line's own count: lines with 2, 0 and 1 columns give 2,
            // 2, 3. A line without columns repeats the previous end.
            split_ends.push_back(static_cast<double>(split_columns.size()));
        }
    }
    // May stay empty, and may hold repeated pillars or the index one past the last.
    std::vector<double> trace;
    if (with_fault) {
        const std::uint64_t n = in.take() % 4;
        for (std::uint64_t t = 0; t < n; ++t) trace.push_back(in.take() % (pillars + 1));
    }
    std::vector<double> cells(ni * nj * nk);
    for (auto& c : cells) c = in.take() % 5 == 0 ? 0 : 1;
    std::vector<double> pillar_flags(pillars);
    for (auto& p : pillar_flags) p = in.take() % 7 == 0 ? 0 : 1;

    // In the rank 3 array, the nodes of the split lines follow the pillars within each layer. The
    // rank 4 shape has no place for them, though split_xml still declares the lines. With 6
    // pillars and 2 split lines the stride is 8 or 6.
    const std::uint64_t stride = rank4 ? pillars : pillars + split_pillars.size();
    std::vector<double> points;
    points.reserve(layers * stride * 3);
    for (std::uint64_t k = 0; k < layers; ++k) {
        for (std::uint64_t p = 0; p < stride; ++p) {
            const std::uint8_t b = in.take();
            // Both low bits set moves the node 0.25 along x, off the lattice. 0xFF has them set as
            // well, but there NaN replaces all three coordinates.
            const double jitter = (b & 3) == 3 ? 0.25 : 0.0;
            // Split nodes continue the row count past the grid: with nu = 3 and 6 pillars, p = 6
            // lands at x = 0, y = 20.
            const double base[3] = {10.0 * static_cast<double>(p % nu) + jitter, 10.0 * static_cast<double>(p / nu),
                                    -5.0 * static_cast<double>(k)};
            for (int c = 0; c < 3; ++c) points.push_back(b == 0xFF ? std::nan("") : base[c]);
        }
    }
    // Node values follow the points array, split nodes included when it has rank 3.
    const std::uint64_t values = node_property ? layers * stride : ni * nj * nk;
    std::vector<double> property(values);
    // A NaN uses up one byte, any other value two: the first is only tested against 0xFF, the
    // second is the value.
    for (auto& v : property) v = in.take() == 0xFF ? std::nan("") : static_cast<double>(in.take());
    // Declared counts, chosen by a byte 0xA0-0xAF (so that the trailing
    // bytes of older inputs rarely choose them): 1 a constant cell
    // property, 2 a lattice grid, 3 an unwritten points dataset; then the
    // counts.
    const std::uint8_t mode = in.take();
    // For example, 0xA0 is 160 and 160 % 3 = 1, giving mode 2; 0xA1 gives 3 and 0xA2 gives 1. Any
    // byte outside the range, such as the 0 of an exhausted input, gives 0, an ordinary grid.
    const std::uint8_t hostile = (mode & 0xF0) == 0xA0 ? static_cast<std::uint8_t>(1 + mode % 3) : 0;
    const std::uint64_t declared_a = declared(in.take());
    const std::uint64_t declared_b = declared(in.take());
    const bool big_grid = hostile >= 2;
    // gi, gj and gk are the sizes the XML declares and the final checks expect. The datasets
    // written below, apart from /big_points, keep the small ni, nj and nk.
    const std::uint64_t gi = big_grid ? declared_a : ni;
    const std::uint64_t gj = big_grid ? declared_a : nj;
    const std::uint64_t gk = big_grid ? declared_b : nk;

    const auto& dir = grid_dir();
    {
        // The inner block ends the life of the file object before either road opens the same path.
        auto file = tev_hdf5::File::create(dir / "a.h5");
        check(file.has_value());
        const auto f64 = tev_hdf5::Memory::F64;
        const auto i32 = tev_hdf5::Memory::I32;
        if (rank4) write(*file, "/points", f64, {layers, nv, nu, 3}, points, false);
        else write(*file, "/points", f64, {layers, stride, 3}, points, false);
        // The small datasets are written whether or not the XML will name them; the options choose
        // among them only when the XML is formatted.
        write(*file, "/gaps", tev_hdf5::Memory::U8, {gap_after.size()}, gap_after, false);
        write(*file, "/cells", tev_hdf5::Memory::I8, {nk, nj, ni}, cells, options & 1);
        write(*file, "/pillars", tev_hdf5::Memory::U8, {nv, nu}, pillar_flags, false);
        write(*file, "/split_pillars", i32, {split_pillars.size()}, split_pillars, false);
        write(*file, "/split_columns", i32, {split_columns.size()}, split_columns, false);
        write(*file, "/split_ends", i32, {split_ends.size()}, split_ends, false);
        write(*file, "/trace", i32, {trace.size()}, trace, false);
        // Chunked exactly when /cells is not, so each input has one of the two in either storage
        // form. The extent is flat, even for cell values.
        write(*file, "/property", f64, {values}, property, !rank4);
        if (hostile == 3) {
            // Extents that overflow are left for the reader to meet as a
            // missing dataset.
            tev_hdf5::Layout chunked;
            // One chunk holds 4096 points of three coordinates. Nothing is written to the dataset,
            // so its huge extent has no data behind it.
            chunked.chunk_elements = 3 * 4096;
            const std::vector<std::uint64_t> big{gk + 1, gj + 1, gi + 1, 3};
            (void)file->create_dataset("/big_points", f64, big, chunked);
        }
    }

    // The unsigned product wraps for the largest sizes: gi = gj = 2^43 declares a Count of 2^44 +
    // 1.
    const std::string pillar_xml =
        big_grid ? constant("PillarGeometryIsDefined", "BooleanConstantArray", "true", (gi + 1) * (gj + 1))
        : pillar_array ? hdf("PillarGeometryIsDefined", "BooleanHdf5Array", "/pillars")
                     : fmt::format("<resqml2:PillarGeometryIsDefined xsi:type=\"resqml2:BooleanConstantArray\">"
                                   "<resqml2:Value>true</resqml2:Value><resqml2:Count>{}</resqml2:Count>"
                                   "</resqml2:PillarGeometryIsDefined>",
                                   pillars);
    // The columns of all lines lie end to end in Elements, and CumulativeLength says where each
    // line's share ends.
    const std::string split_xml =
        with_split ? fmt::format("<resqml2:SplitCoordinateLines><resqml2:Count>{}</resqml2:Count>{}"
                                 "<resqml2:ColumnsPerSplitCoordinateLine>{}{}</resqml2:ColumnsPerSplitCoordinateLine>"
                                 "</resqml2:SplitCoordinateLines>",
                                 split_pillars.size(), hdf("PillarIndices", "IntegerHdf5Array", "/split_pillars"),
                                 hdf("Elements", "IntegerHdf5Array", "/split_columns"),
                                 hdf("CumulativeLength", "IntegerHdf5Array", "/split_ends"))
                   : std::string();
    const std::string gaps_xml =
        with_gaps ? fmt::format("<resqml2:KGaps><resqml2:Count>{}</resqml2:Count>{}</resqml2:KGaps>", gap_count,
                                hdf("GapAfterLayer", "BooleanHdf5Array", "/gaps"))
                  : std::string();
    // A big grid leaves out the cell mask, split lines and K gaps, whose datasets are sized for
    // the small grid. Otherwise a mismatch there could end the read before the declared counts are
    // put to use.
    const std::string grid_xml = fmt::format(
        "<resqml2:IjkGridRepresentation {} uuid=\"{}\">{}<resqml2:Ni>{}</resqml2:Ni><resqml2:Nj>{}</resqml2:Nj>"
        "<resqml2:Nk>{}</resqml2:Nk><resqml2:Geometry xsi:type=\"resqml2:IjkGridGeometry\"><resqml2:LocalCrs>{}"
        "</resqml2:LocalCrs><resqml2:KDirection>down</resqml2:KDirection>{}{}{}{}</resqml2:Geometry>{}"
        "</resqml2:IjkGridRepresentation>",
        kNs, kGrid, citation("grid"), gi, gj, gk, ref(kCrs), pillar_xml,
        with_cells && !big_grid ? hdf("CellGeometryIsDefined", "BooleanHdf5Array", "/cells") : std::string(),
        big_grid ? std::string() : split_xml,
        hostile == 2 ? lattice(gi, gj, gk)
                     : "<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">" +
                           hdf("Coordinates", "DoubleHdf5Array", hostile == 3 ? "/big_points" : "/points") +
                           "</resqml2:Points>",
        big_grid ? std::string() : gaps_xml);
    // Offsets and rotation are zero, so only the z flag varies. When it is true,
    // LocalCrsTransform::place negates z and the layer written at -5 comes out at 5.
    const std::string crs_xml = fmt::format(
        "<resqml2:LocalDepth3dCrs {} uuid=\"{}\">{}<resqml2:XOffset>0</resqml2:XOffset><resqml2:YOffset>0"
        "</resqml2:YOffset><resqml2:ZOffset>0</resqml2:ZOffset><resqml2:ArealRotation uom=\"rad\">0"
        "</resqml2:ArealRotation><resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>"
        "<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>"
        "<resqml2:ZIncreasingDownward>{}</resqml2:ZIncreasingDownward><resqml2:VerticalCrs><eml:EpsgCode>5714"
        "</eml:EpsgCode></resqml2:VerticalCrs><resqml2:ProjectedCrs><eml:EpsgCode>23031</eml:EpsgCode>"
        "</resqml2:ProjectedCrs></resqml2:LocalDepth3dCrs>",
        kNs, kCrs, citation("crs"), (options & 3) == 3 ? "true" : "false");
    // In mode 1 the declared count is unrelated to the grid and fits only by chance: the byte 27
    // is right for the cells of a 3 × 3 × 3 grid.
    const std::string property_xml = fmt::format(
        "<resqml2:ContinuousProperty {} uuid=\"{}\">{}<resqml2:Count>1</resqml2:Count><resqml2:IndexableElement>{}"
        "</resqml2:IndexableElement><resqml2:SupportingRepresentation>{}</resqml2:SupportingRepresentation>"
        "<resqml2:PropertyKind><resqml2:Kind>length</resqml2:Kind></resqml2:PropertyKind><resqml2:PatchOfValues>{}"
        "</resqml2:PatchOfValues></resqml2:ContinuousProperty>",
        kNs, kProperty, citation("value"), node_property ? "nodes" : "cells", ref(kGrid),
        hostile == 1 ? constant("Values", "DoubleConstantArray", "2.5", declared_a)
        : big_grid   ? constant("Values", "DoubleConstantArray", "2.5", gi * gj * gk)
                     : hdf("Values", "DoubleHdf5Array", "/property"));
    const std::string fault_xml = fmt::format(
        "<resqml2:SubRepresentation {} uuid=\"{}\">{}<resqml2:SupportingRepresentation>{}"
        "</resqml2:SupportingRepresentation><resqml2:SubRepresentationPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
        "<resqml2:Count>{}</resqml2:Count><resqml2:ElementIndices><resqml2:IndexableElement>pillars"
        "</resqml2:IndexableElement>{}</resqml2:ElementIndices></resqml2:SubRepresentationPatch>"
        "</resqml2:SubRepresentation>",
        kNs, kFault, citation("fault"), ref(kGrid), trace.size(), hdf("Indices", "IntegerHdf5Array", "/trace"));

    // Run once per road, since each PackageContext is given a store of its own. It captures by
    // reference and so must not outlive the strings above.
    const auto make_store = [&]() {
        ObjectStore store;
        Relationships rels;
        const auto relate = [&](const char* uuid) {
            rels.push_back(Relationship{RelationshipId{RelationshipId::Kind::Object, *tev_helper::parse_uuid(uuid)},
                                        "x.xml", "sourceObject"});
        };
        relate(kProperty);
        // The fault is always stored, but the grid's relationships name it only here.
        if (with_fault && !big_grid) relate(kFault);
        // Every part has to pass the mapper, however absurd its counts. Refusing those is left to
        // the read that follows.
        check(add(store, ResqmlKind::LocalDepth3dCRS, kCrs, crs_xml));
        check(add(store, ResqmlKind::ContinuousProperty, kProperty, property_xml));
        check(add(store, ResqmlKind::SubRepresentation, kFault, fault_xml));
        check(add(store, ResqmlKind::IjkGridRepresentation, kGrid, grid_xml, rels));
        return store;
    };
    const ResqmlReadOptions read_options{as_voxet, *tev_helper::parse_uuid(kGrid)};
    // "value" is the title given to the property above; the upload has to declare its column under
    // that name.
    auto roads = resqml_fuzz_roads::read_both(dir, make_store, read_options, {"value"});
    check(roads.memory.has_value() == roads.uploaded);
    // A refused input is a good outcome, provided that both roads refused it.
    if (!roads.memory) return 0;
    auto& g = *roads.memory;
    check(g.parts.size() == 1);
    if (as_voxet) {
        // A node property's samples are the nodes.
        const auto* v = g.parts.front().get_if<tev_geometry::GeometryKind::Voxet>();
        check(v != nullptr);
        // Gap layers are not counted here. A 2 × 1 × 1 grid gives 3 × 2 × 2 = 12 samples for a
        // node property and 2 for a cell property.
        const std::uint64_t samples = node_property ? (gi + 1) * (gj + 1) * (gk + 1) : gi * gj * gk;
        check(v->bounds.count() == samples);
        for (const auto& column : v->metadata.properties) check(column.len() == samples);
        return 0;
    }
    const auto* s = g.parts.front().get_if<tev_geometry::GeometryKind::SGrid>();
    check(s != nullptr);
    // The big grid's XML has no K gaps, so `layers`, which comes from the small grid, does not
    // apply.
    const std::uint64_t grid_layers = big_grid ? gk + 1 : layers;
    const std::uint64_t nodes = (gi + 1) * (gj + 1) * grid_layers;
    check(s->points.size() == nodes);
    check(s->flags && s->flags->len() == nodes);
    // A split line repeats its pillar through all node layers: 2 lines in a grid of 5 node layers
    // make 10 split nodes.
    check(s->split_nodes.vec.size() == (big_grid ? 0 : split_pillars.size()) * grid_layers);
    // Cell rows count the gap layers too: nk = 3 with one gap has 5 node layers and so 4 layers of
    // cells, one more than the file has values for.
    const std::uint64_t rows = s->prop_alignment == tev_geometry::GridPropertyAlignment::Point ? nodes
                                                                                              : gi * gj * (grid_layers - 1);
    for (const auto& column : s->metadata.properties) check(column.len() == rows);
    // The input may have put NaN in the points, but none may be left in a grid that was read
    // successfully.
    for (const auto& p : s->points.get()) check(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    return 0;
}

// The budget has to be in place before the first input is read, because the declared counts in
// modes 1 to 3 rely on it to be turned down before they are allocated.
int initialize(int*, char***) {
    resqml_fuzz_roads::bound_budget();
    return 0;
}

} // namespace resqml_ijk_grid_fuzz

FERROX_FUZZ_TARGET(resqml_ijk_grid, resqml_ijk_grid_fuzz::test_one_input, nullptr, resqml_ijk_grid_fuzz::initialize);
