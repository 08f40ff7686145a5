// Multi-lines (and 2-D seismic lines) as polyline set representations: the
// segments joined into connected polylines, a node shared by two polylines
// written once in each.

#include "writer.hpp"

#include "tev_geometry/buffered_geometry.hpp"

namespace tev_writers::resqml::detail {

namespace pk = package;

namespace {

// The polylines' points one polyline after the other.
class PolylinePoints final : public arrays::Source<tev_geometry::Point> {
public:
    explicit PolylinePoints(const std::vector<tev_geometry::BufferedPointSet>& lines) : lines_(&lines) {}
    Result<std::size_t> read(std::span<tev_geometry::Point> out) override {
        std::size_t n = 0;
        // Fills the span across polyline borders, so a short read happens only at the end of the
        // last line. With polylines of 3 and 2 points and a span of 4, the reads return 4, 1 and
        // then 0.
        while (n < out.size() && line_ < lines_->size()) {
            const auto& pts = (*lines_)[line_].points;
            const std::size_t k = std::min(out.size() - n, pts.size() - pos_);
            std::copy_n(pts.begin() + static_cast<std::ptrdiff_t>(pos_), k, out.begin() + static_cast<std::ptrdiff_t>(n));
            n += k;
            pos_ += k;
            // This also steps over a polyline without points: nothing is copied, both sides are 0,
            // and the loop moves on instead of standing still.
            if (pos_ == pts.size()) {
                ++line_;
                pos_ = 0;
            }
        }
        return n;
    }

private:
    const std::vector<tev_geometry::BufferedPointSet>* lines_;
    std::size_t line_ = 0;
    std::size_t pos_ = 0;
};

// Column `k` of every polyline, one after the other.
class PolylineColumn final : public arrays::ColumnSource {
public:
    // The index k must be valid in the properties of each polyline, as it is used there without a
    // check.
    PolylineColumn(const std::vector<tev_geometry::BufferedPointSet>& lines, std::size_t k) : lines_(&lines), k_(k) {}
    Result<std::size_t> read(arrays::ValueKind kind, arrays::Slab& slab, std::size_t max,
                             arrays::Categories& categories) override {
        while (line_ < lines_->size()) {
            // The source for a polyline is made when its turn comes, so only one is open at a
            // time.
            if (!current_) current_ = arrays::memory_column((*lines_)[line_].metadata.properties[k_]);
            auto got = current_->read(kind, slab, max, categories);
            // Unlike PolylinePoints, a read ends at a polyline's border, so it can return fewer
            // than max with more to come. A zero from the current source only means that this
            // polyline is used up; a zero goes out only after the last one. Errors are passed on
            // at once.
            if (!got || *got > 0) return got;
            current_.reset();
            ++line_;
        }
        return std::size_t{0};
    }

private:
    const std::vector<tev_geometry::BufferedPointSet>* lines_;
    std::size_t k_;
    std::size_t line_ = 0;
    std::unique_ptr<arrays::ColumnSource> current_;
};

} // namespace

Result<void> write_multiline(Context& ctx, const Common& common, tev_geometry::LineMesh lines) {
    // Names and types are taken before lines is moved into the conversion below, after which its
    // properties can no longer be relied on.
    std::vector<std::pair<std::string, tev_geometry::PropertyType>> names;
    for (const auto& p : lines.metadata.properties) names.emplace_back(p.name(), p.type());
    auto polylines = tev_geometry::buffered_geometry::mesh::multiline_to_polylines(std::move(lines));
    if (!polylines) return std::unexpected(std::move(polylines.error()));
    if (polylines->empty()) return tev_helper::fail("Empty multiline dataset in Resqml writer.");
    auto uuid = pk::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    std::vector<std::int64_t> counts;
    std::uint64_t total = 0;
    for (const auto& l : *polylines) {
        counts.push_back(static_cast<std::int64_t>(l.points.size()));
        // The sum is taken over the polylines, not the mesh, so shared nodes count once per
        // polyline. Lengths of 3 and 2 give counts {3, 2} and a total of 5, which is also the
        // length of the point array and of each property column.
        total += l.points.size();
    }
    const std::string counts_path = pk::dataset_path(*uuid, "NodeCountPerPolyline_patch0");
    const std::string points_path = pk::dataset_path(*uuid, "points_patch0");
    {
        const std::uint64_t extent[1]{counts.size()};
        auto d = ctx.h5->create_dataset(counts_path, tev_hdf5::Memory::I64, extent);
        if (!d) return std::unexpected(std::move(d.error()));
        if (auto w = d->write_range(0, std::span<const std::int64_t>(counts)); !w) return w;
    }
    PolylinePoints points(*polylines);
    if (auto r = arrays::write_points(*ctx.h5, points_path, points, total, common.name); !r) return r;
    pk::Representation rep{ResqmlObjectKind::PolylineSetRepresentation, *uuid, {}, common.name, "ROOT", {}, {}, {}, {}};
    {
        // Holds addresses of the strings inside names so that title_names can change them in
        // place. This must come before the loop below, which copies the names into the columns,
        // and names must not grow while the pointers are in use.
        std::vector<std::string*> titles;
        titles.reserve(names.size());
        for (auto& n : names) titles.push_back(&n.first);
        arrays::title_names(titles, ctx.ledger);
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The false marks a node column, in line with the Nodes element kind given below;
        // check_leaf has already refused values per segment.
        arrays::ColumnInput column{names[k].first, names[k].second, false,
                                   std::make_unique<PolylineColumn>(*polylines, k)};
        auto record = arrays::write_column(*ctx.h5, column, total, {total}, IndexableElementKind::Nodes);
        if (!record) return std::unexpected(std::move(record.error()));
        rep.properties.push_back(std::move(*record));
    }
    // The frame comes after the arrays, so a failed array write adds nothing of this object to the
    // package. It supplies the citation, the CRS reference and the array file proxy that the XML
    // below refers to.
    auto frame = pk::begin_frame(*ctx.package, *ctx.crs, ctx.originator, common.time);
    if (!frame) return std::unexpected(std::move(frame.error()));
    XmlWriter xml;
    pk::open_object(xml, rep.kind, "PolylineSetRepresentation", *uuid, common.name, frame->citation);
    xml.open("resqml2:LinePatch", {{"xsi:type", "resqml2:PolylineSetPatch"}});
    pk::text_xsd(xml, "resqml2:PatchIndex", "xsd:nonNegativeInteger", "0");
    xml.open("resqml2:ClosedPolylines", {{"xsi:type", "resqml2:BooleanConstantArray"}});
    pk::text_xsd(xml, "resqml2:Value", "xsd:boolean", "false");
    // One constant with a count stands for all polylines, so the open or closed state needs no
    // array of its own. The count is that of the polylines, not of their nodes.
    pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(counts.size()));
    xml.close();
    xml.open("resqml2:NodeCountPerPolyline", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
    pk::text_xsd(xml, "resqml2:NullValue", "xsd:integer", "2147483647");
    pk::write_dataset(xml, "resqml2:Values", counts_path, frame->proxy);
    xml.close();
    xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:PointGeometry"}});
    pk::write_local_crs_reference(xml, *frame);
    xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dHdf5Array"}});
    pk::write_dataset(xml, "resqml2:Coordinates", points_path, frame->proxy);
    // The four closes end Points, Geometry, LinePatch and the object itself, in that order; an
    // element added above must be closed before them.
    xml.close();
    xml.close();
    xml.close();
    xml.close();
    rep.document = std::move(xml).finish();
    return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
}

} // namespace tev_writers::resqml::detail
