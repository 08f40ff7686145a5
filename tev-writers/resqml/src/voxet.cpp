// Regular grids. Their bounds count samples: a voxet of extents
// (Ni, Nj, Nk) is an IJK grid of one cell per sample, its nodes at
// origin + i·u + j·v + k·w for the absolute indices lower … upper, both
// included, and every column holds cell values. A grid with elevations is a
// horizon on a 2-D lattice of one node per horizontal sample, the lattice
// starting at the lower-bound sample.

#include "writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tev_helper/memory_budget.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::resqml::detail {

namespace pk = package;
using tev_geometry::Vec3;

namespace {

std::string number(double v) { return tev_helper::number_text(v); }

// Bounds may run downwards: from 5 to 2 the step is -1, and the indices are 5, 4, 3, 2. Equal
// bounds step by 1.
std::int64_t step_of(std::int64_t lower, std::int64_t upper) { return upper >= lower ? 1 : -1; }

std::string vec_debug(const Vec3& v) {
    return fmt::format("Vec3 {{ u: {}, v: {}, w: {} }}", tev_helper::number_text(v.u, tev_helper::kDiagnosticNumber),
                       tev_helper::number_text(v.v, tev_helper::kDiagnosticNumber),
                       tev_helper::number_text(v.w, tev_helper::kDiagnosticNumber));
}

// The three elements go straight into whatever element is open, so the caller opens and closes the
// point around this call.
void write_point3d(XmlWriter& xml, double x, double y, double z) {
    pk::text_xsd(xml, "resqml2:Coordinate1", "xsd:double", number(x));
    pk::text_xsd(xml, "resqml2:Coordinate2", "xsd:double", number(y));
    pk::text_xsd(xml, "resqml2:Coordinate3", "xsd:double", number(z));
}

// Writes one lattice axis as a unit direction plus a constant spacing. For d = (3, 4, 0) and count
// 9 the length is 5, the direction (0.6, 0.8, 0) and the spacing 5, given 9 times. The count is of
// steps between nodes, not of nodes.
Result<void> write_lattice_offset(XmlWriter& xml, const Vec3& d, std::uint64_t count) {
    constexpr double eps = 2.220446049250313e-16;
    // A vector with all three components near zero has no direction, and the division by its
    // length would give NaN or huge numbers. It is refused before an element is opened.
    if (std::abs(d.u) < eps && std::abs(d.v) < eps && std::abs(d.w) < eps) {
        return tev_helper::failf("Vector {} is not valid.", vec_debug(d));
    }
    // The order of the sum matters to the last digit, as floating-point addition is not
    // associative; regrouping it can change the written numbers.
    const double length = std::sqrt(d.w * d.w + (d.v * d.v + d.u * d.u));
    xml.open("resqml2:Offset", {{"xsi:type", "resqml2:Point3dOffset"}});
    xml.open("resqml2:Offset", {{"xsi:type", "resqml2:Point3d"}});
    write_point3d(xml, d.u / length, d.v / length, d.w / length);
    xml.close();
    xml.open("resqml2:Spacing", {{"xsi:type", "resqml2:DoubleConstantArray"}});
    pk::text_xsd(xml, "resqml2:Value", "xsd:double", number(length));
    pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(count));
    xml.close();
    xml.close();
    return {};
}

// The node coordinates, a k layer at a time.
Result<void> write_nodes(Context& ctx, const std::string& path, const Common& common, const GridInput& grid,
                         std::uint64_t ni, std::uint64_t nj, std::uint64_t nk) {
    // Slowest axis first: layers, rows, nodes in a row, then the three coordinates. The loops
    // below fill the buffer in the same order, so the two must change together.
    const std::uint64_t extents[4]{nk + 1, nj + 1, ni + 1, 3};
    auto d = ctx.h5->create_dataset(path, tev_hdf5::Memory::F64, extents);
    if (!d) return std::unexpected(std::move(d.error()));
    const auto& b = grid.bounds;
    const auto& o = common.origin;
    const auto& u = grid.orientation.u_direction;
    const auto& v = grid.orientation.v_direction;
    const auto& w = grid.orientation.w_direction;
    const std::int64_t si = step_of(b.lower.x, b.upper.x);
    const std::int64_t sj = step_of(b.lower.y, b.upper.y);
    const std::int64_t sk = step_of(b.lower.z, b.upper.z);
    // One layer is held in memory and reused. With ni = 2 and nj = 1 it has 3 * 2 * 3 = 18
    // doubles. check_grid_room sets this same size against the memory budget beforehand.
    std::vector<double> layer(static_cast<std::size_t>((ni + 1) * (nj + 1) * 3));
    for (std::uint64_t tk = 0; tk <= nk; ++tk) {
        // The index is absolute, so a grid whose lower bound is not 0 is shifted by that many
        // steps from the origin. The counter is made signed first so that a step of -1 can be
        // applied.
        const auto k = static_cast<double>(b.lower.z + sk * static_cast<std::int64_t>(tk));
        std::size_t at = 0;
        for (std::uint64_t tj = 0; tj <= nj; ++tj) {
            const auto j = static_cast<double>(b.lower.y + sj * static_cast<std::int64_t>(tj));
            for (std::uint64_t ti = 0; ti <= ni; ++ti) {
                const auto i = static_cast<double>(b.lower.x + si * static_cast<std::int64_t>(ti));
                // The origin is added right after the i term, then j, then k. The horizon's
                // lattice origin in write_grid sums in the same order, which keeps the rounding of
                // both alike.
                layer[at++] = ((i * u.u + o.x) + j * v.u) + k * w.u;
                layer[at++] = ((i * u.v + o.y) + j * v.v) + k * w.v;
                layer[at++] = ((i * u.w + o.z) + j * v.w) + k * w.w;
            }
        }
        // Offsets count doubles, not nodes: with 18 doubles in a layer, layer 2 starts at 36.
        if (auto r = d->write_range(tk * layer.size(), std::span<const double>(layer)); !r) return r;
    }
    return {};
}

// Copies the elevations slab by slab into a one-dimensional dataset, so memory does not grow with
// the horizon. The dataset is made at its full size first, and the number of values has to match
// it.
Result<void> write_elevations(Context& ctx, const std::string& path, const Common& common, arrays::Source<double>& source,
                              std::uint64_t count) {
    const std::uint64_t extents[1]{count};
    auto d = ctx.h5->create_dataset(path, tev_hdf5::Memory::F64, extents);
    if (!d) return std::unexpected(std::move(d.error()));
    // The + 1 leaves room for a surplus value to show up: for a count of 10 the buffer holds 11,
    // and a source with 11 values can hand over all of them in one read.
    std::vector<double> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(arrays::kSlab, count + 1)));
    std::uint64_t done = 0;
    for (;;) {
        auto got = source.read(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        // Tested before the write, because this slab would run past the end of the dataset.
        if (done + *got > count) break;
        if (auto r = d->write_range(done, std::span<const double>(buffer.data(), *got)); !r) return r;
        done += *got;
    }
    if (done != count) {
        std::uint64_t total = done;
        for (;;) {
            auto got = source.read(buffer);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) break;
            total += *got;
        }
        return tev_helper::failf("{} has {} elevations, the grid has {}", common.name, total, count);
    }
    return {};
}

} // namespace

// Gives the number of values a cell column must have, or an error for a grid that cannot be
// written. Extents 4, 3 and 5 give 60, but 12 with elevations, where a horizon has one node per
// horizontal sample and nk plays no part. write_grid relies on this call before it dereferences
// the extents.
Result<std::uint64_t> grid_values(const Common& common, const GridInput& grid) {
    const auto e = grid.bounds.extents();
    if (!e) return tev_helper::failf("The grid {} has more samples than can be counted", common.name);
    const auto [ni, nj, nk] = *e;
    if (ni == 0 || nj == 0 || nk == 0) return tev_helper::failf("Nothing to write: {} has no cells", common.name);
    if (grid.elevation != nullptr) return ni * nj;
    // Extents that fit one by one can still have a product that does not, so the count has an
    // error of its own.
    const auto c = grid.bounds.count();
    if (!c) return tev_helper::failf("The grid {} has more samples than can be counted", common.name);
    return *c;
}

// Compares a grid's node coordinates with the disk room and one layer of them with the memory
// budget, before anything is written. A horizon passes straight through, as it stores no node
// coordinates and is streamed in slabs.
Result<void> check_grid_room(const std::filesystem::path& directory, const Common& common, const GridInput& grid) {
    if (grid.elevation != nullptr) return {};
    const auto e = grid.bounds.extents();
    if (!e) return tev_helper::failf("The grid {} has more samples than can be counted", common.name);
    const auto [ni, nj, nk] = *e;
    using tev_helper::WideCount;
    // A pillar is one (i, j) node position through all layers. Extents 100, 100 and 10 give 101 *
    // 101 = 10201 pillars and 11 times as many nodes, 112211.
    const WideCount pillars = (WideCount{ni} + 1) * (WideCount{nj} + 1);
    const WideCount nodes = pillars * (WideCount{nk} + 1);
    // A node takes 24 bytes, three doubles, so 112211 nodes need 2693064 bytes. The columns are
    // not part of this sum.
    if (auto room = writer_helper::check_output_room_bytes(directory, common.name, nodes, nodes * 24); !room) return room;
    // The room check bounds the layer to what a file system holds.
    return tev_helper::check_memory_budget(common.name, static_cast<std::uint64_t>(pillars), "nodes in a layer", 24);
}

// Writes the arrays first and the XML that refers to them after. Whether elevations are given
// decides the form: with them the part becomes a 2-D grid with a horizon feature and
// interpretation, without them an IJK grid with explicit nodes. The columns are read to their end,
// so they serve one call.
Result<void> write_grid(Context& ctx, const Common& common, const GridInput& grid,
                        std::vector<arrays::ColumnInput>& columns) {
    arrays::title_columns(columns, ctx.ledger);
    auto values = grid_values(common, grid);
    if (!values) return std::unexpected(std::move(values.error()));
    // The extents hold a value here, since grid_values has returned its error otherwise.
    const auto [ni, nj, nk] = *grid.bounds.extents();
    const bool horizon = grid.elevation != nullptr;
    auto uuid = pk::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    // Both forms use this path: it holds three coordinates per node for an IJK grid but a single
    // elevation per node for a horizon.
    const std::string points_path = pk::dataset_path(*uuid, "Points");
    if (horizon) {
        if (auto r = write_elevations(ctx, points_path, common, *grid.elevation, ni * nj); !r) return r;
    } else {
        if (auto r = write_nodes(ctx, points_path, common, grid, ni, nj, nk); !r) return r;
    }
    const auto kind = horizon ? ResqmlObjectKind::Grid2dRepresentation : ResqmlObjectKind::IjkGridRepresentation;
    pk::Representation rep{kind, *uuid, {}, common.name, horizon ? common.name : std::string("ROOT"), {}, {}, {}, {}};
    // Slowest axis first, as the arrays are stored, so i comes last.
    const std::vector<std::uint64_t> extents = horizon ? std::vector<std::uint64_t>{nj, ni}
                                                       : std::vector<std::uint64_t>{nk, nj, ni};
    // A voxet's node columns (one value per cell corner) go on the nodes
    // of the same grid.
    const std::vector<std::uint64_t> node_extents{nk + 1, nj + 1, ni + 1};
    for (auto& c : columns) {
        // With ni = 4, nj = 3 and nk = 5, a node column needs 5 * 4 * 6 = 120 values and a cell
        // column 60. A horizon ignores the flag: its columns have 12 values, and its samples are
        // nodes.
        const bool on_nodes = !horizon && !c.cell_aligned;
        auto record = arrays::write_column(*ctx.h5, c, on_nodes ? (ni + 1) * (nj + 1) * (nk + 1) : *values,
                                           on_nodes ? node_extents : extents,
                                           horizon || on_nodes ? IndexableElementKind::Nodes : IndexableElementKind::Cells);
        if (!record) return std::unexpected(std::move(record.error()));
        rep.properties.push_back(std::move(*record));
    }
    auto frame = pk::begin_frame(*ctx.package, *ctx.crs, ctx.originator, common.time);
    if (!frame) return std::unexpected(std::move(frame.error()));
    XmlWriter xml;
    // The IJK form is finished and returned inside this branch; everything below it belongs to the
    // horizon.
    if (!horizon) {
        pk::open_object(xml, kind, "IjkGridRepresentation", *uuid, common.name, frame->citation);
        pk::text_xsd(xml, "resqml2:Nk", "xsd:positiveInteger", std::to_string(nk));
        pk::text_xsd(xml, "resqml2:Ni", "xsd:positiveInteger", std::to_string(ni));
        pk::text_xsd(xml, "resqml2:Nj", "xsd:positiveInteger", std::to_string(nj));
        xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:IjkGridGeometry"}});
        pk::write_local_crs_reference(xml, *frame);
        xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dHdf5Array"}});
        pk::write_dataset(xml, "resqml2:Coordinates", points_path, frame->proxy);
        xml.close();
        // z rises with k unless w points down (our CRS keeps z up).
        const auto& o = grid.orientation;
        xml.text("resqml2:KDirection", {{"xsi:type", "resqml2:KDirection"}}, o.w_direction.w < 0 ? "down" : "up");
        // Handedness comes from the three direction vectors, so a grid with one axis reversed is
        // still described as it lies.
        pk::text_xsd(xml, "resqml2:GridIsRighthanded", "xsd:boolean",
                     pk::right_handed(o.u_direction, o.v_direction, o.w_direction) ? "true" : "false");
        xml.open("resqml2:PillarGeometryIsDefined", {{"xsi:type", "resqml2:BooleanConstantArray"}});
        pk::text_xsd(xml, "resqml2:Value", "xsd:boolean", "true");
        // A constant array still states its length, here one entry per pillar, hence the + 1 on
        // both axes.
        pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string((ni + 1) * (nj + 1)));
        xml.close();
        xml.text("resqml2:PillarShape", {{"xsi:type", "resqml2:PillarShape"}}, "vertical");
        xml.close();
        xml.close();
        rep.document = std::move(xml).finish();
        return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
    }
    // The horizon's feature and interpretation come before its grid.
    auto feature = pk::new_uuid();
    if (!feature) return std::unexpected(std::move(feature.error()));
    auto interpretation = pk::new_uuid();
    if (!interpretation) return std::unexpected(std::move(interpretation.error()));
    const std::string feature_part = pk::part_name(ResqmlObjectKind::GeneticBoundaryFeature, *feature);
    const std::string interpretation_part = pk::part_name(ResqmlObjectKind::HorizonInterpretation, *interpretation);
    {
        XmlWriter f;
        pk::open_object(f, ResqmlObjectKind::GeneticBoundaryFeature, "GeneticBoundaryFeature", *feature, "Horizon1",
                        frame->citation);
        f.text("resqml2:GeneticBoundaryKind", {{"xsi:type", "resqml2:GeneticBoundaryKind"}}, "horizon");
        f.close();
        ctx.package->add(feature_part, std::move(f).finish());
        // Besides adding the document, the part is listed in `written`; finish_representation does
        // not receive it in any other way than through the package.
        ctx.package->written.push_back({ResqmlObjectKind::GeneticBoundaryFeature, *feature});
    }
    {
        XmlWriter h;
        pk::open_object(h, ResqmlObjectKind::HorizonInterpretation, "HorizonInterpretation", *interpretation,
                        "Horizon1 Interp1", frame->citation);
        h.text("resqml2:Domain", {{"xsi:type", "resqml2:Domain"}}, common.time ? "time" : "depth");
        // The reference repeats the feature's title and uuid, so they have to match the object
        // written just above.
        pk::write_reference(h, "resqml2:InterpretedFeature", true, ResqmlObjectKind::GeneticBoundaryFeature, "Horizon1",
                            *feature);
        h.close();
        ctx.package->add(interpretation_part, std::move(h).finish());
        ctx.package->written.push_back({ResqmlObjectKind::HorizonInterpretation, *interpretation});
    }
    const std::string rep_part = pk::part_name(kind, *uuid);
    // Relations are recorded from both ends: the feature lists the interpretation as a source, and
    // the interpretation lists the feature as a destination. The same holds between interpretation
    // and grid, whose own end is in extra_targets.
    rep.side_relationships.emplace_back(feature_part,
                                        std::vector<pk::Target>{{interpretation_part, *interpretation, pk::Relation::Source}});
    rep.side_relationships.emplace_back(interpretation_part,
                                        std::vector<pk::Target>{{feature_part, *feature, pk::Relation::Destination},
                                                                {rep_part, *uuid, pk::Relation::Source}});
    // The grid names its interpretation: the reference is in both parts.
    rep.extra_targets.push_back({interpretation_part, *interpretation, pk::Relation::Destination});
    const auto& b = grid.bounds;
    const auto& u = grid.orientation.u_direction;
    const auto& v = grid.orientation.v_direction;
    const auto& w = grid.orientation.w_direction;
    // A 2-D lattice's nodes are the samples: it starts at sample (0, 0, 0).
    const auto o = tev_geometry::first_sample_position(common.origin, grid.orientation);
    const auto li = static_cast<double>(b.lower.x);
    const auto lj = static_cast<double>(b.lower.y);
    const auto lk = static_cast<double>(b.lower.z);
    pk::open_object(xml, kind, "Grid2dRepresentation", *uuid, common.name, frame->citation);
    pk::write_reference(xml, "resqml2:RepresentedInterpretation", true, ResqmlObjectKind::HorizonInterpretation,
                        "Horizon1 Interp1", *interpretation);
    xml.text("resqml2:SurfaceRole", {{"xsi:type", "resqml2:SurfaceRole"}}, "map");
    xml.open("resqml2:Grid2dPatch", {{"xsi:type", "resqml2:Grid2dPatch"}});
    pk::text_xsd(xml, "resqml2:PatchIndex", "xsd:nonNegativeInteger", "0");
    pk::text_xsd(xml, "resqml2:FastestAxisCount", "xsd:positiveInteger", std::to_string(ni));
    pk::text_xsd(xml, "resqml2:SlowestAxisCount", "xsd:positiveInteger", std::to_string(nj));
    xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:PointGeometry"}});
    pk::write_local_crs_reference(xml, *frame);
    xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dZValueArray"}});
    xml.open("resqml2:SupportingGeometry", {{"xsi:type", "resqml2:Point3dLatticeArray"}});
    xml.open("resqml2:Origin", {{"xsi:type", "resqml2:Point3d"}});
    // Moves from sample (0, 0, 0) to the lower-bound sample. With lower (10, 20, 0) that is 10
    // steps of u and 20 of v from there.
    write_point3d(xml, ((li * u.u + o.x) + lj * v.u) + lk * w.u, ((li * u.v + o.y) + lj * v.v) + lk * w.v,
                  ((li * u.w + o.z) + lj * v.w) + lk * w.w);
    xml.close();
    // The slow axis v goes before the fast axis u, matching the nj, ni order of the elevations and
    // columns; swapped, the values would land on the wrong nodes. Five nodes along an axis are
    // four steps, hence the - 1.
    if (auto r = write_lattice_offset(xml, v, nj - 1); !r) return r;
    if (auto r = write_lattice_offset(xml, u, ni - 1); !r) return r;
    xml.close();
    xml.open("resqml2:ZValues", {{"xsi:type", "resqml2:DoubleHdf5Array"}});
    // The lattice gives the horizontal positions and this dataset the z values, one per lattice
    // node in the same order.
    pk::write_dataset(xml, "resqml2:Values", points_path, frame->proxy);
    xml.close();
    xml.close();
    xml.close();
    xml.close();
    xml.close();
    // All elements, the object included, are closed by now, and finish consumes the writer.
    rep.document = std::move(xml).finish();
    return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
}

} // namespace tev_writers::resqml::detail
