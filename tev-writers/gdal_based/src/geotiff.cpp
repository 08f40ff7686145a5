/*
 * Writes a 2-D seismic section as two outputs: a one-band Float32 GeoTIFF of its samples, and the
 * trace line as a Shapefile. write() checks the kind of geometry, takes the sample interval from
 * its attributes, merges a collection into one section and hands that to write_segy2d(), which
 * does the writing. The image lies in the section's own frame, distance along the line by depth or
 * time, so control points tie its corners to that frame instead of a projection. The FileWriter is
 * passed by value through the steps and comes back to the caller with the outputs recorded.
 * boxed_geotiff_writer() wraps the same path for callers that hold writers behind the common
 * interface.
 */
#include "tev_writers/gdal_based/geotiff.hpp"

#include <cmath>
#include <limits>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include "tev_geometry/collection.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::gdal_based::geotiff {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_helper::fail;
using tev_helper::failf;

namespace {

// A refusal of the kind names the kind it was given: a voxet has no sample
// interval either, and the interval is not why it cannot be written.
tev_helper::Error only_sections(std::string_view name, std::string_view what) {
    return tev_helper::Error(
        fmt::format("Segy2D GeoTIFF writer only writes 2-D SEG-Y sections; \"{}\" is {}.", name, what));
}

// Only upper-case vowels are looked for, so the article depends on kind_name() starting with a
// capital; an empty name gets "a".
std::string kind_with_article(GeometryKind kind) {
    const auto name = tev_geometry::kind_name(kind);
    const bool vowel = !name.empty() && std::string_view("AEIOU").find(name.front()) != std::string_view::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", name);
}
constexpr std::string_view kNoTraces = "SEG-Y 2D contains no valid trace data.";
// Both sides of the image reach GDAL as int, so this is the largest count the casts in
// write_segy2d() can carry.
constexpr std::uint64_t kMaxSide = 2147483647;

// The first entry that has the key and holds a double wins. An entry with the key but another
// value type is passed over and the search goes on, so it ends as if no interval were set.
std::optional<double> sample_interval(const tev_geometry::AttributeList& attributes) {
    const auto key = ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0});
    for (const auto& [k, v] : attributes) {
        if (k == key) {
            if (const auto* d = std::get_if<double>(&v)) return *d;
        }
    }
    return std::nullopt;
}

// Length along the line in three dimensions, not the distance between its ends: (0,0,0), (3,4,0),
// (3,4,12) gives 5 + 12 = 17. Fewer than two points give 0.
double line_length(const std::vector<Point>& points) {
    double sum = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double dx = points[i].x - points[i - 1].x, dy = points[i].y - points[i - 1].y,
                     dz = points[i].z - points[i - 1].z;
        sum += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return sum;
}

// The text is copied before the reset, because GDAL owns the buffer the pointer refers to and the
// reset clears it.
std::string last_message() {
    const char* m = CPLGetLastErrorMsg();
    std::string out = m == nullptr ? std::string() : std::string(m);
    CPLErrorReset();
    return out;
}

} // namespace

std::array<ControlPoint, 4> control_points(std::uint64_t traces, std::uint64_t samples, double si, double length) {
    const auto n = static_cast<double>(samples);
    const auto t = static_cast<double>(traces);
    return {ControlPoint{0, 0, 0, si * n}, ControlPoint{n, 0, 0, 0}, ControlPoint{0, t, length, si * n},
            ControlPoint{n, t, length, 0}};
}

Result<FileWriter> write_segy2d(FileWriter files, tev_geometry::LineMesh section, double sample_interval,
                                const tev_geometry::transformator::srs::SrsDescription& srs) {
    auto& properties = section.metadata.properties;
    if (properties.empty()) return fail(std::string(kNoTraces));
    // Taken out before the list is cleared below, so that the samples go to the image and the
    // trace line is written without columns.
    tev_geometry::Property traces = std::move(properties.back());
    // The image holds the traces, the section's last column; the others
    // have no place in it.
    report_column(files, traces.name());
    for (std::size_t k = 0; k + 1 < properties.size(); ++k) {
        report_left_out(files, properties[k].name(), "the image holds the traces alone, the section's last column");
    }
    properties.clear();
    // This has to come before the std::get below, which throws when the variant holds another
    // alternative.
    if (traces.alignment != tev_geometry::MeshPropertyAlignment::Vertex ||
        traces.type() != tev_geometry::PropertyType::VecFloat32) {
        return fail(std::string(kNoTraces));
    }
    const auto& column = std::get<tev_geometry::CachedPropertyContainer<std::vector<float>>>(traces.data()).get();
    const std::uint64_t rows = column.len();
    std::uint64_t samples = 0;
    // The longest trace sets the width of the image; a row without a value adds nothing to it.
    // Traces of 80, 100 and 90 samples give 100.
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (const auto* v = column.get(r)) samples = std::max<std::uint64_t>(samples, v->size());
    }
    // Refused before any file exists: GDAL makes no image without pixels.
    if (rows == 0 || samples == 0) return fail("SEG-Y 2D contains no samples: the image would be empty.");
    if (rows > kMaxSide || samples > kMaxSide) {
        return failf("The section's image of {} traces and {} samples is larger than a GeoTIFF holds", rows, samples);
    }
    // Length and name are taken now because the section is moved into the trace line's geometry
    // further down, while the image still needs both.
    const double length = line_length(section.points.get());
    const std::string name = section.metadata.name;

    // The trace line, without properties and never read as a polygon.
    std::erase_if(section.metadata.attributes, [](const auto& entry) {
        return entry.first.kind() == ObjectAttributeKey::Kind::ShapeType;
    });
    // The image's path first, so that it takes the section's name before
    // the trace line's folder (whose files move out under their own stem).
    auto image_guard = writer_helper::create_output_file(files, name, std::string_view("tif"), "GDAL");
    if (!image_guard) return std::unexpected(std::move(image_guard.error()));
    auto line = create_dataset(files, name, shapefile_spec());
    if (!line) return std::unexpected(std::move(line.error()));
    {
        LayerTable layers;
        MultigeometryOptions options{false, srs, false, std::nullopt, files.column_ledger()};
        if (auto r = write_multigeometry(BufferedGeometry::make<GeometryKind::MultiLine>(std::move(section)), name,
                                         line->dataset, layers, options);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        // Closed explicitly, so that an error in writing the last data is returned here rather
        // than lost.
        if (auto r = line->dataset.close(); !r) return std::unexpected(std::move(r.error()));
    }

    // The image.
    tev_helper::gdal_helper::register_drivers();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) return fail(tev_helper::gdal_helper::driver_not_found("GTiff"));
    char** options = nullptr;
    options = CSLSetNameValue(options, "COMPRESS", "LZW");
    options = CSLSetNameValue(options, "PHOTOMETRIC", "MINISBLACK");
    options = CSLSetNameValue(options, "PROFILE", "GeoTIFF");
    CPLErrorReset();
    // Width is samples and height is rows, which makes a trace one image row. The corners from
    // control_points() and the writes below depend on this orientation.
    GDALDatasetH raw = GDALCreate(driver, image_guard->path().c_str(), static_cast<int>(samples),
                                  static_cast<int>(rows), 1, GDT_Float32, options);
    // Freed before the result is tested, so the failing path releases the list as well.
    CSLDestroy(options);
    if (raw == nullptr) return fail(null_pointer_error("GDALCreate"));
    Dataset image(raw);
    // Placed in the section's own frame: control points with no projection.
    const auto corners = control_points(rows, samples, sample_interval, length);
    GDAL_GCP gcps[4];
    const char* ids[4] = {"0", "1", "2", "3"};
    const char* infos[4] = {"(Surface, Start)", "(Max Depth, Start)", "(Surface, End)", "(Max Depth, End)"};
    for (int i = 0; i < 4; ++i) {
        gcps[i].pszId = const_cast<char*>(ids[i]);
        gcps[i].pszInfo = const_cast<char*>(infos[i]);
        gcps[i].dfGCPPixel = corners[static_cast<std::size_t>(i)].pixel;
        gcps[i].dfGCPLine = corners[static_cast<std::size_t>(i)].line;
        gcps[i].dfGCPX = corners[static_cast<std::size_t>(i)].x;
        gcps[i].dfGCPY = corners[static_cast<std::size_t>(i)].y;
        gcps[i].dfGCPZ = 0;
    }
    if (const CPLErr e = GDALSetGCPs(raw, 4, gcps, ""); e != CE_None) {
        return failf("A GDAL error (Error Code {}) occurred when setting GCPs", static_cast<int>(e));
    }
    GDALRasterBandH band = GDALGetRasterBand(raw, 1);
    tev_helper::invariant(band != nullptr, "There is exactly one rasterband.");
    // NaN is both the declared no-data value and the filling of the buffer below, so that readers
    // take unfilled pixels as missing and not as zero amplitudes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (GDALSetRasterNoDataValue(band, static_cast<double>(nan)) != CE_None) {
        return failf("GDAL method 'GDALSetRasterNoDataValue' failed. Error msg: '{}'", last_message());
    }
    // Rows a band at a time; gaps and padding are no data.
    std::vector<float> buffer;
    for (std::uint64_t first = 0; first < rows; first += kRowsPerBand) {
        // The last band is cut to the rows that remain, which keeps the write inside the image.
        const std::uint64_t count = std::min<std::uint64_t>(kRowsPerBand, rows - first);
        // Refilled for each band, since the buffer still holds the samples of the band before. A
        // trace of 3 samples in row 1 of an image 5 wide fills 5 to 7 and leaves 8 and 9 as NaN.
        buffer.assign(count * samples, nan);
        for (std::uint64_t r = 0; r < count; ++r) {
            if (const auto* trace = column.get(first + r)) {
                // The trace fits its row because samples is the length of the longest one.
                std::copy(trace->begin(), trace->end(), buffer.begin() + static_cast<std::ptrdiff_t>(r * samples));
            }
        }
        CPLErrorReset();
        if (GDALRasterIO(band, GF_Write, 0, static_cast<int>(first), static_cast<int>(samples), static_cast<int>(count),
                         buffer.data(), static_cast<int>(samples), static_cast<int>(count), GDT_Float32, 0, 0) != CE_None) {
            return failf("GDAL method 'GDALRasterIO' failed. Error msg: '{}'", last_message());
        }
        // Out to the file and out of GDAL's block cache, which would
        // otherwise hold the whole image until the dataset closes.
        if (GDALFlushRasterCache(band) != CE_None) {
            return failf("GDAL method 'GDALFlushRasterCache' failed. Error msg: '{}'", last_message());
        }
    }
    if (auto r = image.close(); !r) return std::unexpected(std::move(r.error()));

    // Both datasets are closed by now, so the files are complete when their guards are handed
    // over, the trace line's first and then the image's.
    if (auto r = versioned_output_path(files, std::move(line->guard)); !r) return std::unexpected(std::move(r.error()));
    auto recorded = writers::collect_written_files(std::move(*image_guard), files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return files;
}

Result<FileWriter> write(FileWriter files, BufferedGeometry geometry,
                         const tev_geometry::transformator::srs::SrsDescription& srs) {
    // The kind first: a geometry that is no section has no use for a
    // sample interval, and its refusal names what it is.
    const std::string name = geometry.metadata().name;
    if (geometry.kind() == GeometryKind::SubdividedGeometry) {
        const auto* c = geometry.get_if<GeometryKind::SubdividedGeometry>();
        if (c->parts.empty()) return std::unexpected(only_sections(name, "a collection without parts"));
        // Only the first part is looked at, to refuse early and by name; the kind of the merged
        // geometry is tested again below.
        if (c->parts.front().kind() != GeometryKind::Segy2D) {
            return std::unexpected(
                only_sections(name, fmt::format("a collection whose first part is {}", kind_with_article(c->parts.front().kind()))));
        }
    } else if (geometry.kind() != GeometryKind::Segy2D) {
        return std::unexpected(only_sections(name, kind_with_article(geometry.kind())));
    }
    // Read from the outer geometry's attributes before the merge, which moves the collection away.
    const auto si = sample_interval(geometry.metadata().attributes);
    if (!si) {
        return failf("Segy2D GeoTIFF writer requires a sample interval to be set, but none was found in \"{}\".",
                     geometry.metadata().name);
    }
    if (geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto merged =
            tev_geometry::merge_parts(std::move(*geometry.get_if<GeometryKind::SubdividedGeometry>()), {"GeoTIFF", "tif", files.column_ledger()});
        if (!merged) return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
        if (geometry.kind() != GeometryKind::Segy2D) return std::unexpected(only_sections(name, kind_with_article(geometry.kind())));
    }
    return write_segy2d(std::move(files), std::move(*geometry.get_if<GeometryKind::Segy2D>()), *si, srs);
}

BoxedWriter<BufferedGeometry> boxed_geotiff_writer(tev_geometry::transformator::srs::SrsDescription srs) {
    struct GeoTiffWriter : BoxedWriter<BufferedGeometry>::Interface {
        explicit GeoTiffWriter(tev_geometry::transformator::srs::SrsDescription s) : srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(GeoTiffWriter); }
        // Files and geometry come by value, so the coroutine owns them however late it is resumed.
        // Nothing is awaited: the whole write runs in one go on the thread that resumes it.
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return write(std::move(files), std::move(geometry), srs);
        }
        tev_geometry::transformator::srs::SrsDescription srs;
    };
    // The writer is shared as const, so its copy of the reference system stays the same for all
    // writes made through it.
    return BoxedWriter<BufferedGeometry>(std::make_shared<const GeoTiffWriter>(std::move(srs)));
}

} // namespace tev_writers::gdal_based::geotiff
