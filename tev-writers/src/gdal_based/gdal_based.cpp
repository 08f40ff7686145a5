/*
 * Writes line geometry through the C interface of GDAL and OGR into temporary outputs that are
 * kept only once they are recorded. create_dataset reserves a path under a guard and opens a
 * dataset there, replace_layer gives it a fresh layer, and the feature functions fill that layer.
 * Line meshes are first cut into connected runs, which become either one multi-line feature or one
 * polygon feature per run. The dataset must be closed before its folder goes to
 * versioned_output_path, since closing is what flushes it. Failures come back as Result errors
 * that carry GDAL's last message.
 */
#include "tev_writers/gdal_based.hpp"

#include <cmath>
#include <mutex>
#include <system_error>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::gdal_based {

namespace fs = std::filesystem;
using tev_geometry::Point;
using tev_helper::Error;
using tev_helper::fail;
using tev_helper::failf;

namespace {

constexpr std::string_view kTarget = "tev_writers::gdal_based";

void register_drivers() { tev_helper::gdal_helper::register_drivers(); }

// The text is copied before the reset, because CPLGetLastErrorMsg points into GDAL's own error
// state, which CPLErrorReset clears. The reset also keeps one message from being reported again
// with a later, unrelated failure.
std::string last_message() {
    const char* m = CPLGetLastErrorMsg();
    std::string out = m == nullptr ? std::string() : std::string(m);
    CPLErrorReset();
    return out;
}

// Reads and clears the pending GDAL message, so it has to be called before any other GDAL call can
// replace that message.
std::unexpected<Error> ogr_error(std::string_view method, OGRErr code) {
    return failf("OGR method '{}' returned error: '{}'. Error msg: '{}'", method, static_cast<int>(code),
                 last_message());
}

} // namespace

Error null_pointer_error(std::string_view method) {
    return tev_helper::gdal_helper::null_pointer_error(method, last_message());
}

// The true makes create_dataset ask for a path without an extension: the driver treats it as a
// folder and puts the files of each layer inside. A GeoPackage is a single file and keeps its
// extension.
DriverSpec shapefile_spec() { return DriverSpec{"ESRI Shapefile", "shp", true}; }
DriverSpec geopackage_spec() { return DriverSpec{"GPKG", "gpkg", false}; }

// ------------------------------------------------------------------ Dataset

Dataset& Dataset::operator=(Dataset&& o) noexcept {
    // The present dataset is closed before the other handle is taken, otherwise it would leak.
    // Without the self check, that close would destroy the very dataset being assigned.
    if (this != &o) {
        (void)close();
        // The source is left with a null handle, so its destructor finds nothing to close and the
        // dataset is not closed twice.
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

// A destructor cannot report a failed flush, so code that needs to know whether the data reached
// the disk calls close() itself first.
Dataset::~Dataset() { (void)close(); }

// Can be called repeatedly: once the handle is null it returns success at once. The handle is
// cleared before GDALClose runs, so a close that failed is not tried again and a second call does
// not repeat the error.
Result<void> Dataset::close() {
    if (handle_ == nullptr) return {};
    void* h = std::exchange(handle_, nullptr);
    // Clears older errors, since the check after GDALClose looks only at the last error and would
    // otherwise blame the close for them.
    CPLErrorReset();
    GDALClose(static_cast<GDALDatasetH>(h));
    // GDAL 3.6's GDALClose reports nothing itself: a failed flush shows up
    // as an error of class CE_Failure or worse.
    if (CPLGetLastErrorType() >= CE_Failure) {
        return failf("GDAL method 'GDALClose' failed. Error msg: '{}'", last_message());
    }
    return {};
}

// ------------------------------------------------------------------ datasets

Result<GdalOutput> create_dataset(const file_writer::FileWriter& files, std::string_view name, const DriverSpec& spec) {
    // The guard comes first, so that each failure below destroys it and with it the reserved
    // output. A nullopt extension means that the name is used without one.
    auto guard = writer_helper::create_output_file(
        files, name, spec.without_extension ? std::nullopt : std::optional<std::string_view>(spec.extension), "GDAL");
    if (!guard) return std::unexpected(std::move(guard.error()));
    register_drivers();
    GDALDriverH driver = GDALGetDriverByName(spec.driver.c_str());
    if (driver == nullptr) {
        return fail(tev_helper::gdal_helper::driver_not_found(spec.driver));
    }
    CPLErrorReset();
    // Zero width, height and bands with GDT_Unknown is GDAL's way to create a dataset that holds
    // vector layers and no raster.
    GDALDatasetH ds = GDALCreate(driver, guard->path().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (ds == nullptr) return fail(null_pointer_error("GDALCreate"));
    TEV_DEBUG(kTarget, "Created dataset", tev_helper::log::field("path", guard->path().string()));
    // Guard and dataset travel together, because the path must stay reserved for as long as the
    // dataset writes to it.
    return GdalOutput{std::move(*guard), Dataset(ds)};
}

// The returned pointer is a layer that belongs to the dataset: the caller must not free it, nor
// use it after the dataset is closed.
Result<void*> replace_layer(Dataset& dataset, std::uint32_t geometry_type, std::string_view layer_name,
                            const std::optional<tev_geometry::transformator::srs::SrsDescription>& srs) {
    if (dataset.is_closed()) return fail("Cannot replace a layer of a closed dataset");
    auto* ds = static_cast<GDALDatasetH>(dataset.get());
    // A copy is needed both because GDAL wants a terminated string and because the name may be
    // changed below.
    std::string name(layer_name);
    // The Shapefile driver makes a file of every layer name inside the
    // dataset's folder: a name from outside must not lead out of it. GDAL
    // 3.6 launders such names itself; we do not rely on every build doing so.
    GDALDriverH driver = GDALGetDatasetDriver(ds);
    // The cleaned name is used for the search as well as for the creation, so a repeated call
    // finds the layer it made before. For example, "a/b" becomes "a_b" and "../x" becomes ".._x".
    if (driver != nullptr && std::string_view(GDALGetDriverShortName(driver)) == "ESRI Shapefile") {
        for (char& c : name) {
            if (c == '/' || c == '\\') c = '_';
        }
        // These names contain no separator and pass the loop unchanged, yet they would mean the
        // folder itself or its parent.
        if (name.empty() || name == "." || name == "..") name.assign(1, '_');
    }
    // Every layer of that name goes, not only the first.
    for (int i = GDALDatasetGetLayerCount(ds) - 1; i >= 0; --i) {
        // Deleting a layer moves the later ones down by one index. Counting from the end means
        // that only layers already looked at are moved, so none is skipped.
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        if (layer == nullptr || name != OGR_L_GetName(layer)) continue;
        if (const OGRErr e = GDALDatasetDeleteLayer(ds, i); e != OGRERR_NONE) return ogr_error("GDALDatasetDeleteLayer", e);
    }
    // Without an srs this stays as default-constructed, and its get() is passed to the layer
    // creation as it is.
    tev_geometry::transformator::srs::SpatialRef ref;
    if (srs) {
        auto made = tev_geometry::transformator::srs::spatial_ref_from_definition(*srs);
        if (!made) return std::unexpected(std::move(made.error()));
        ref = std::move(*made);
    }
    CPLErrorReset();
    OGRLayerH layer = GDALDatasetCreateLayer(ds, name.c_str(), static_cast<OGRSpatialReferenceH>(ref.get()),
                                             static_cast<OGRwkbGeometryType>(geometry_type), nullptr);
    if (layer == nullptr) return fail(null_pointer_error("GDALDatasetCreateLayer"));
    return static_cast<void*>(layer);
}

// ------------------------------------------------------------------ features

void OgrGeometryDeleter::operator()(void* geometry) const {
    if (geometry != nullptr) OGR_G_DestroyGeometry(static_cast<OGRGeometryH>(geometry));
}

// Values are matched to layer fields by position, so their order must be that in which the fields
// were created. Fewer values than fields is allowed and leaves the remaining fields unset; more is
// an error, found before a feature is made. The geometry is taken over, and its unique_ptr frees
// it on the early returns.
Result<void> write_feature(void* layer, OgrGeometry geometry, const FieldValues& fields) {
    auto* l = static_cast<OGRLayerH>(layer);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(l);
    if (defn == nullptr) return fail(null_pointer_error("OGR_L_GetLayerDefn"));
    if (static_cast<std::size_t>(OGR_FD_GetFieldCount(defn)) < fields.size()) {
        return failf("The layer has {} fields, the feature {} values", OGR_FD_GetFieldCount(defn), fields.size());
    }
    struct FeatureDeleter {
        void operator()(void* f) const { OGR_F_Destroy(static_cast<OGRFeatureH>(f)); }
    };
    // OGR_L_CreateFeature does not take the feature over, so it is destroyed here on every return,
    // together with the geometry it then owns.
    std::unique_ptr<void, FeatureDeleter> feature(OGR_F_Create(defn));
    if (!feature) return fail(null_pointer_error("OGR_F_Create"));
    auto* f = static_cast<OGRFeatureH>(feature.get());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const int at = static_cast<int>(i);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    // An explicit null, which OGR distinguishes from a field that was never set.
                    OGR_F_SetFieldNull(f, at);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    OGR_F_SetFieldInteger64(f, at, static_cast<GIntBig>(v));
                } else if constexpr (std::is_same_v<T, double>) {
                    OGR_F_SetFieldDouble(f, at, v);
                } else {
                    OGR_F_SetFieldString(f, at, v.c_str());
                }
            },
            fields[i]);
    }
    // A null geometry is accepted and gives a feature with attributes only.
    if (geometry) {
        // SetGeometryDirectly takes the geometry over in every case.
        const OGRErr e = OGR_F_SetGeometryDirectly(f, static_cast<OGRGeometryH>(geometry.release()));
        if (e != OGRERR_NONE) return ogr_error("OGR_F_SetGeometryDirectly", e);
    }
    // Makes sure that a message reported below comes from creating this feature and not from
    // setting its fields.
    CPLErrorReset();
    if (const OGRErr e = OGR_L_CreateFeature(l, f); e != OGRERR_NONE) return ogr_error("OGR_L_CreateFeature", e);
    return {};
}

// The guard is taken by value: on an error return it goes out of scope still armed and removes the
// folder, on success it is disarmed and the folder stays.
Result<void> versioned_output_path(file_writer::FileWriter& files, writer_helper::TempOutputGuard archive) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined gives false
    // and ends in the same error as a missing one.
    if (!fs::is_directory(archive.path(), ec)) {
        return failf("Retrieving path failed: Path ({}) does not exist.", archive.path().string());
    }
    auto recorded = files.register_directory_entries(archive.path());
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // Only after the entries are recorded, so that no folder is left behind that the FileWriter
    // does not know of.
    archive.disarm();
    return {};
}

// ------------------------------------------------------------------ lines

namespace {

// The line strings of a multi-line one after another in one reused buffer
// (a new one starts where a segment does not begin at the previous end),
// so that no list of all of them is ever held.
template <typename F>
Result<void> for_each_linestring(const tev_geometry::LineMesh& lines, F&& visit) {
    // Marks that no run has begun. A real index cannot have this value, since it would be outside
    // the point list, so the first segment starts a run.
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const auto& points = lines.points.get();
    std::vector<Point> run;
    std::uint64_t previous_end = kNone;
    auto at = [&](std::uint64_t i) -> const Point& {
        // Indices come from the mesh and are checked here before each access to the point list.
        tev_helper::invariant(i < points.size(), "index out of bounds: segment point outside the point list");
        return points[i];
    };
    for (const auto& segment : lines.primitives.get()) {
        const auto [a, b] = segment.vertices;
        // Segments (0,1), (1,2), (5,6) give the runs 0-1-2 and 5-6. Only the order in the list
        // counts: (0,1), (2,1) gives two runs although both touch point 1.
        if (a != previous_end) {
            if (!run.empty()) {
                // An error from the visitor ends the walk. The buffer is cleared right after, so a
                // visitor must copy the points it wants to keep.
                if (auto r = visit(run); !r) return r;
            }
            run.clear();
            run.push_back(at(a));
        }
        run.push_back(at(b));
        previous_end = b;
    }
    // The last run has no following segment to trigger its visit. A mesh without segments visits
    // nothing and succeeds.
    if (!run.empty()) return visit(run);
    return {};
}

Result<OgrGeometry> make_geometry(OGRwkbGeometryType type) {
    OgrGeometry g(OGR_G_CreateGeometry(type));
    if (!g) return fail(null_pointer_error("OGR_G_CreateGeometry"));
    return g;
}

} // namespace

// Gathers all runs of the mesh into one feature. A mesh without segments still writes a feature,
// with an empty multi-line.
Result<void> write_multi_line_feature(void* layer, const tev_geometry::LineMesh& mesh, FieldValues fields) {
    FieldValues values = std::move(fields); // released on every path out
    auto multi = make_geometry(static_cast<OGRwkbGeometryType>(3005)); // wkbMultiLineStringZM
    if (!multi) return std::unexpected(std::move(multi.error()));
    auto added = for_each_linestring(mesh, [&](const std::vector<Point>& run) -> Result<void> {
        auto line = make_geometry(static_cast<OGRwkbGeometryType>(3002)); // wkbLineStringZM
        if (!line) return std::unexpected(std::move(line.error()));
        for (const Point& p : run) OGR_G_AddPoint(static_cast<OGRGeometryH>(line->get()), p.x, p.y, p.z);
        // On success the multi-line owns the line, so the pointer must be released afterwards, or
        // its deleter would free the line a second time.
        const OGRErr e = OGR_G_AddGeometryDirectly(static_cast<OGRGeometryH>(multi->get()),
                                                   static_cast<OGRGeometryH>(line->get()));
        if (e != OGRERR_NONE) return ogr_error("OGR_G_AddGeometryDirectly", e);
        (void)line->release(); // now owned by the multi-line-string
        return {};
    });
    if (!added) return added;
    return write_feature(layer, std::move(*multi), values);
}

namespace polygon {

namespace {

bool same_point(const Point& a, const Point& b) {
    // Exact comparison; NaN never equals anything, so such a line is closed.
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Whether every point of the ring lies on one straight line (or on one
// point): no triangle of the ring's points spans an area. Measured against
// the ring's own size so that far-off coordinates (UTM) do not matter.
bool spans_no_area(const std::vector<Point>& ring) {
    // The ring must not be empty. write_polygons checks the size before it calls this.
    const Point& o = ring.front();
    // The point farthest from the first gives the line's direction.
    double best = 0.0;
    std::size_t far = 0;
    for (std::size_t i = 1; i < ring.size(); ++i) {
        const double dx = ring[i].x - o.x, dy = ring[i].y - o.y, dz = ring[i].z - o.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 > best) {
            best = d2;
            far = i;
        }
    }
    // Written as a negation so that NaN is caught too: a comparison with NaN is false, so such
    // distances never raise best above zero.
    if (!(best > 0.0)) return true; // one point only (or NaN: left to the writer)
    const double ux = ring[far].x - o.x, uy = ring[far].y - o.y, uz = ring[far].z - o.z;
    // |d × u| / |u|² is the point's distance from the line relative to the
    // ring's extent; 1e-12 is a few hundred ulps of room for rounding.
    constexpr double kRelative = 1e-12;
    for (const Point& p : ring) {
        const double dx = p.x - o.x, dy = p.y - o.y, dz = p.z - o.z;
        // Cross product of d and u, whose length is twice the area of the triangle they span. For
        // (0,0), (10,0), (10,10) the farthest point gives best = 200, and (10,0) gives a length of
        // 100, far above 2e-10, so the ring has an area.
        const double cx = dy * uz - dz * uy, cy = dz * ux - dx * uz, cz = dx * uy - dy * ux;
        const double cross = std::sqrt(cx * cx + cy * cy + cz * cz);
        // The limit is multiplied by best instead of dividing the length by it. A NaN length fails
        // the comparison as well and makes the ring count as having an area.
        if (!(cross <= kRelative * best)) return false;
    }
    return true;
}

} // namespace

// Each run becomes a polygon feature of its own, and each gets the same field values. Runs without
// an area are logged and skipped without failing the write, so there can be fewer features than
// runs, or none.
Result<void> write_polygons(void* layer, const tev_geometry::LineMesh& lines, const FieldValues& fields) {
    std::size_t index = 0;
    std::vector<Point> ring;
    return for_each_linestring(lines, [&](const std::vector<Point>& run) -> Result<void> {
        // Counted before the area check, so the logged number is the run's position in the mesh,
        // skipped runs included.
        const std::size_t line = index++;
        tev_helper::invariant(!run.empty(), "linestrings should be non-empty");
        ring.assign(run.begin(), run.end());
        // OGR expects a ring to end on its first point. The run itself is const, which is why
        // closing it happens on the copy.
        if (!same_point(ring.front(), ring.back())) ring.push_back(ring.front());
        // A closed ring needs three corners and the repeated first point: a, b, c becomes a, b, c,
        // a with 4 points and passes, while a, b becomes a, b, a with 3 and is skipped. The size
        // test also protects spans_no_area from short rings.
        if (ring.size() < 4 || spans_no_area(ring)) {
            TEV_INFO(kTarget, "Skipping a line that encloses no area", tev_helper::log::field("line", line),
                     tev_helper::log::field("points", ring.size()));
            return {};
        }
        auto poly = make_geometry(static_cast<OGRwkbGeometryType>(3003)); // wkbPolygonZM
        if (!poly) return std::unexpected(std::move(poly.error()));
        auto lr = make_geometry(wkbLinearRing);
        if (!lr) return std::unexpected(std::move(lr.error()));
        for (const Point& p : ring) OGR_G_AddPoint(static_cast<OGRGeometryH>(lr->get()), p.x, p.y, p.z);
        const OGRErr e =
            OGR_G_AddGeometryDirectly(static_cast<OGRGeometryH>(poly->get()), static_cast<OGRGeometryH>(lr->get()));
        // The ring is released only once the polygon has accepted it, as with the lines of a
        // multi-line.
        if (e != OGRERR_NONE) return ogr_error("OGR_G_AddGeometryDirectly", e);
        (void)lr->release();
        return write_feature(layer, std::move(*poly), fields);
    });
}

} // namespace polygon

} // namespace tev_writers::gdal_based
