// Point sets as point set representations.

#include "writer.hpp"

namespace tev_writers::resqml::detail {

namespace pk = package;

// The HDF5 data go first and the XML last: coordinates, then one dataset per column, then a
// document that names the coordinates by the same points_path they were written to. A failing step
// returns its error at once, so finish_representation is reached with a complete document.
Result<void> write_point_set(Context& ctx, const Common& common, arrays::Source<tev_geometry::Point>& points,
                             std::uint64_t n, std::vector<arrays::ColumnInput>& columns) {
    arrays::title_columns(columns, ctx.ledger);
    // An empty set is refused before a uuid is drawn or a dataset created; Count below is a
    // positiveInteger, which cannot hold 0.
    if (n == 0) return tev_helper::failf("Nothing to write: {} has no points", common.name);
    auto uuid = pk::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    const std::string points_path = pk::dataset_path(*uuid, "points_patch0");
    if (auto r = arrays::write_points(*ctx.h5, points_path, points, n, common.name); !r) return r;
    pk::Representation rep{ResqmlObjectKind::PointSetRepresentation, *uuid, {}, common.name, common.name, {}, {}, {}, {}};
    for (auto& c : columns) {
        // One value per point: the extent {n} matches the Count of the patch.
        auto record = arrays::write_column(*ctx.h5, c, n, {n}, IndexableElementKind::Nodes);
        if (!record) return std::unexpected(std::move(record.error()));
        rep.properties.push_back(std::move(*record));
    }
    auto frame = pk::begin_frame(*ctx.package, *ctx.crs, ctx.originator, common.time);
    if (!frame) return std::unexpected(std::move(frame.error()));
    XmlWriter xml;
    pk::open_object(xml, rep.kind, "PointSetRepresentation", *uuid, common.name, frame->citation);
    xml.open("resqml2:NodePatch", {{"xsi:type", "resqml2:NodePatch"}});
    pk::text_xsd(xml, "resqml2:PatchIndex", "xsd:nonNegativeInteger", "0");
    pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(n));
    xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:PointGeometry"}});
    pk::write_local_crs_reference(xml, *frame);
    xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dHdf5Array"}});
    pk::write_dataset(xml, "resqml2:Coordinates", points_path, frame->proxy);
    // The four closes end Points, Geometry, NodePatch and the object itself, in that order.
    xml.close();
    xml.close();
    xml.close();
    xml.close();
    rep.document = std::move(xml).finish();
    return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
}

} // namespace tev_writers::resqml::detail
