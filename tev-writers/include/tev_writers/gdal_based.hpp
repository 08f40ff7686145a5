#pragma once

// What the GDAL-based vector writers share: datasets created at a fresh
// output path, layers replaced by name, one feature written with its field
// values, and the hand-over of a finished archive to the output-file set.
//
// GDAL's handles are opaque pointers here, so this header pulls in no GDAL
// header; the implementation owns every GDAL call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::gdal_based {

using tev_helper::Result;

// The GDAL driver and the form of the dataset path. A folder dataset is
// asked for without any extension (the Shapefile driver then writes one
// file set per layer into a folder of that name).
struct DriverSpec {
    std::string driver;
    std::string extension;
    bool without_extension = false;
};
DriverSpec shapefile_spec();
DriverSpec geopackage_spec();

// An open GDAL dataset (GDALDatasetH), closed exactly once: by `close`,
// which reports GDAL's verdict, or when it ends.
class Dataset {
public:
    Dataset() = default;
    explicit Dataset(void* handle) : handle_(handle) {}
    Dataset(Dataset&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Dataset& operator=(Dataset&& o) noexcept;
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    ~Dataset();

    [[nodiscard]] void* get() const { return handle_; }
    [[nodiscard]] bool is_closed() const { return handle_ == nullptr; }
    Result<void> close();

private:
    void* handle_ = nullptr;
};

// A dataset and the guard of its path. The dataset is declared after the
// guard so that it is closed before the guard removes an unrecorded output.
struct GdalOutput {
    writer_helper::TempOutputGuard guard;
    Dataset dataset;
};

// Creates an empty vector dataset at a fresh output path for `name`
// (`create_output_file`, label "GDAL"). A failure after the path was chosen
// removes whatever GDAL left there.
Result<GdalOutput> create_dataset(const file_writer::FileWriter& files, std::string_view name,
                                  const DriverSpec& spec);

// Deletes every layer called `layer_name` and creates it anew with the
// geometry type (an OGRwkbGeometryType code) and, when given, the spatial
// reference. Returns the new layer (OGRLayerH, owned by the dataset). In a
// Shapefile folder, where a layer is a file set of its name, path separators
// in the name become "_" (and "", "." or ".." is "_"), so that no name leads
// out of the folder.
Result<void*> replace_layer(Dataset& dataset, std::uint32_t geometry_type, std::string_view layer_name,
                            const std::optional<tev_geometry::transformator::srs::SrsDescription>& srs);

// An OGR geometry owned until handed to GDAL.
struct OgrGeometryDeleter {
    void operator()(void* geometry) const;
};
using OgrGeometry = std::unique_ptr<void, OgrGeometryDeleter>;

// One field value of a feature, set by the field's position: no value
// (null), an integer, a float or a text.
using FieldValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using FieldValues = std::vector<FieldValue>;

// Creates one feature on `layer` (OGRLayerH) with `geometry` and the field
// values (field i gets value i) and adds it to the layer.
Result<void> write_feature(void* layer, OgrGeometry geometry, const FieldValues& fields);

// Records every file of a finished (closed) folder archive in the output
// set, relative to its output directory, and gives the folder up.
Result<void> versioned_output_path(file_writer::FileWriter& files, writer_helper::TempOutputGuard archive);

// GDAL's null-pointer failure: "GDAL method '<name>' returned a NULL
// pointer. Error msg: '<last GDAL message>'"; GDAL's error state is reset.
tev_helper::Error null_pointer_error(std::string_view method);

// A multi-line mesh as one multi-line-string feature (with z and m), one
// line string per run of connected segments.
Result<void> write_multi_line_feature(void* layer, const tev_geometry::LineMesh& mesh, FieldValues fields);

namespace polygon {

// Every connected line of the multi-line as one polygon feature (one ring,
// closed by repeating the first point when the line is open). A ring with no
// area (fewer than four points once closed, or every point on one line) is
// skipped with an info event instead of being written as an invalid polygon.
Result<void> write_polygons(void* layer, const tev_geometry::LineMesh& lines, const FieldValues& fields);

} // namespace polygon

} // namespace tev_writers::gdal_based
