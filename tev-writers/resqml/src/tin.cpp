// Triangulated surfaces as triangulated set representations.

#include "writer.hpp"

namespace tev_writers::resqml::detail {

namespace pk = package;

// Streams the points, triangles and columns into the HDF5 file, then builds the XML that points at
// those datasets. The uuid is made first because the dataset paths and the object share it. n and
// m must be the true item counts, since they size the arrays and appear in the document.
Result<void> write_tin(Context& ctx, const Common& common, arrays::Source<tev_geometry::Point>& points, std::uint64_t n,
                       arrays::Source<tev_geometry::Triangle>& triangles, std::uint64_t m,
                       std::vector<arrays::ColumnInput>& columns) {
    arrays::title_columns(columns, ctx.ledger);
    // Both counts are tested before a dataset is made, so an empty surface leaves none in the
    // file.
    if (n == 0) return tev_helper::failf("Nothing to write: {} has no points", common.name);
    if (m == 0) return tev_helper::failf("Nothing to write: {} has no triangles", common.name);
    auto uuid = pk::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    const std::string points_path = pk::dataset_path(*uuid, "points_patch0");
    const std::string triangles_path = pk::dataset_path(*uuid, "triangles_patch0");
    if (auto r = arrays::write_points(*ctx.h5, points_path, points, n, common.name); !r) return r;
    if (auto r = arrays::write_triangles(*ctx.h5, triangles_path, triangles, m, n, common.name); !r) return r;
    pk::Representation rep{ResqmlObjectKind::TriangulatedSetRepresentation, *uuid, {}, common.name, "ROOT", {}, {}, {}, {}};
    for (auto& c : columns) {
        // With 100 points and 180 triangles, a cell-aligned column must supply 180 values and is
        // indexed by triangles; another supplies 100, indexed by nodes.
        const std::uint64_t count = c.cell_aligned ? m : n;
        auto record = arrays::write_column(*ctx.h5, c, count, {count},
                                           c.cell_aligned ? IndexableElementKind::Triangles : IndexableElementKind::Nodes);
        if (!record) return std::unexpected(std::move(record.error()));
        rep.properties.push_back(std::move(*record));
    }
    // The frame supplies the citation, the CRS reference and the HDF5 proxy used below, so it has
    // to exist before the document is opened.
    auto frame = pk::begin_frame(*ctx.package, *ctx.crs, ctx.originator, common.time);
    if (!frame) return std::unexpected(std::move(frame.error()));
    XmlWriter xml;
    pk::open_object(xml, rep.kind, "TriangulatedSetRepresentation", *uuid, common.name, frame->citation);
    xml.text("resqml2:SurfaceRole", {{"xsi:type", "resqml2:SurfaceRole"}}, "map");
    xml.open("resqml2:TrianglePatch", {{"xsi:type", "resqml2:TrianglePatch"}});
    pk::text_xsd(xml, "resqml2:PatchIndex", "xsd:nonNegativeInteger", "0");
    pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(m));
    pk::text_xsd(xml, "resqml2:NodeCount", "xsd:nonNegativeInteger", std::to_string(n));
    xml.open("resqml2:Triangles", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
    pk::text_xsd(xml, "resqml2:NullValue", "xsd:integer", "2147483647");
    pk::write_dataset(xml, "resqml2:Values", triangles_path, frame->proxy);
    xml.close();
    xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:PointGeometry"}});
    pk::write_local_crs_reference(xml, *frame);
    xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dHdf5Array"}});
    pk::write_dataset(xml, "resqml2:Coordinates", points_path, frame->proxy);
    // The four closes end, in turn, Points, Geometry, TrianglePatch and the object itself;
    // Triangles was closed above.
    xml.close();
    xml.close();
    xml.close();
    xml.close();
    // finish consumes the XML writer, so nothing can be added to the document after this.
    rep.document = std::move(xml).finish();
    return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
}

} // namespace tev_writers::resqml::detail
