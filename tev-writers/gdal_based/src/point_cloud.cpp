#include "tev_writers/gdal_based/point_cloud.hpp"

#include <cmath>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include "tev_geometry/collection.hpp"
#include "tev_helper/time.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::gdal_based {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_helper::fail;
using tev_helper::failf;

namespace {

bool scalar(PropertyType t) {
    return t != PropertyType::VecInt && t != PropertyType::VecFloat64 && t != PropertyType::VecFloat32 &&
           t != PropertyType::VecBool;
}

int cloud_field_type(PropertyType t) {
    switch (t) {
    case PropertyType::Integer: return OFTInteger64;
    case PropertyType::Float64:
    case PropertyType::Float32: return OFTReal;
    case PropertyType::Bool: return OFTInteger;
    default: return OFTString;
    }
}

// One value on the reused feature; absent and NaN values are null.
void set_cloud_value(OGRFeatureH f, int at, const tev_geometry::PropertyValue& v) {
    std::visit(
        [&](const auto& o) {
            using T = typename std::decay_t<decltype(o)>::value_type;
            if (!o) {
                OGR_F_SetFieldNull(f, at);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                OGR_F_SetFieldInteger64(f, at, static_cast<GIntBig>(*o));
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                if (std::isnan(*o)) {
                    OGR_F_SetFieldNull(f, at);
                } else {
                    OGR_F_SetFieldDouble(f, at, static_cast<double>(*o));
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                OGR_F_SetFieldInteger(f, at, *o ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
                OGR_F_SetFieldString(f, at, o->c_str());
            } else if constexpr (std::is_same_v<T, tev_geometry::Timestamp>) {
                OGR_F_SetFieldString(f, at, (tev_helper::format_iso_utc(*o) + "Z").c_str());
            } else {
                OGR_F_SetFieldNull(f, at);
            }
        },
        v.value);
}

// DBF numbers are fixed-point text: a real too large for the field is
// refused, naming field and point, rather than cut by the driver.
Result<void> check_dbf_number(const tev_geometry::PropertyValue& v, const std::string& field, std::size_t point) {
    double x = 0.0;
    if (const auto* d = std::get_if<std::optional<double>>(&v.value); d != nullptr && *d) x = **d;
    if (const auto* f = std::get_if<std::optional<float>>(&v.value); f != nullptr && *f) x = static_cast<double>(**f);
    if (std::isnan(x) || std::fabs(x) < kShapefileRealLimit) return {};
    return failf("The value {} of field '{}' of feature {} does not fit a Shapefile number field", x, field, point);
}

std::string last_gdal_message() {
    const char* m = CPLGetLastErrorMsg();
    std::string out = m == nullptr ? std::string() : std::string(m);
    CPLErrorReset();
    return out;
}

// A dataset's files into the output-file set: a Shapefile folder's moved
// into the output directory, a GeoPackage recorded where it is.
Result<FileWriter> place_output(FileWriter files, GdalOutput output, CloudTarget target) {
    if (auto closed = output.dataset.close(); !closed) return std::unexpected(std::move(closed.error()));
    if (target == CloudTarget::Shapefile) {
        if (auto r = versioned_output_path(files, std::move(output.guard)); !r) return std::unexpected(std::move(r.error()));
        return files;
    }
    auto recorded = writers::collect_written_files(std::move(output.guard), files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return files;
}

DriverSpec spec_of(CloudTarget target) {
    return target == CloudTarget::Shapefile ? shapefile_spec() : geopackage_spec();
}

} // namespace

std::vector<std::string> property_field_names(const tev_geometry::PropertyList& properties) {
    std::vector<std::string> bases;
    bases.reserve(properties.size());
    for (const auto& p : properties) bases.push_back(ascii_field_name(p.name(), 10));
    return numbered_names(bases);
}

Result<void> check_point_set(const BufferedGeometry& geometry) {
    const auto* ps = geometry.get_if<GeometryKind::PointSet>();
    if (ps == nullptr) return fail("Pointcloud writers only accept pointsets.");
    for (const auto& p : ps->metadata.properties) {
        if (!scalar(p.type())) return fail("The GDALMergedShapefileWriter supports only scalar properties");
    }
    return {};
}

Result<void> write_point_set(const BufferedGeometry& geometry, Dataset& dataset, LayerTable& layers,
                             const SrsOption& srs) {
    if (auto r = check_point_set(geometry); !r) return r;
    const auto& ps = *geometry.get_if<GeometryKind::PointSet>();
    const auto& properties = ps.metadata.properties;
    const bool with_properties = !properties.empty();
    auto layer = create_layer(dataset, layers,
                              with_properties ? MultigeometryLayer::PointsWithProperties : MultigeometryLayer::Points,
                              ps.metadata.name, srs);
    if (!layer) return std::unexpected(std::move(layer.error()));
    if (!with_properties) {
        // One multi-point of every point, no fields.
        OgrGeometry multi(OGR_G_CreateGeometry(wkbMultiPoint25D));
        if (!multi) return fail(null_pointer_error("OGR_G_CreateGeometry"));
        for (const Point& p : ps.points) {
            OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint25D);
            if (point == nullptr) return fail(null_pointer_error("OGR_G_CreateGeometry"));
            OGR_G_SetPoint(point, 0, p.x, p.y, p.z);
            if (const OGRErr e = OGR_G_AddGeometryDirectly(static_cast<OGRGeometryH>(multi.get()), point);
                e != OGRERR_NONE) {
                return failf("OGR method 'OGR_G_AddGeometryDirectly' returned error: '{}'", static_cast<int>(e));
            }
        }
        Transaction transaction(dataset);
        if (auto r = write_feature((*layer)->layer, std::move(multi), {}); !r) return r;
        return transaction.commit();
    }
    const auto names = property_field_names(properties);
    std::vector<int> positions;
    for (std::size_t k = 0; k < properties.size(); ++k) {
        auto at = ensure_field(**layer, names[k], cloud_field_type(properties[k].type()));
        if (!at) return std::unexpected(std::move(at.error()));
        positions.push_back(*at);
    }
    auto* l = static_cast<OGRLayerH>((*layer)->layer);
    struct FeatureDeleter {
        void operator()(void* f) const { OGR_F_Destroy(static_cast<OGRFeatureH>(f)); }
    };
    // One feature and one point, reused for every point.
    std::unique_ptr<void, FeatureDeleter> feature(OGR_F_Create(OGR_L_GetLayerDefn(l)));
    if (!feature) return fail(null_pointer_error("OGR_F_Create"));
    auto* f = static_cast<OGRFeatureH>(feature.get());
    OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint25D);
    if (point == nullptr) return fail(null_pointer_error("OGR_G_CreateGeometry"));
    OGR_F_SetGeometryDirectly(f, point);
    Transaction transaction(dataset);
    std::uint64_t in_transaction = 0;
    for (std::size_t i = 0; i < ps.points.size(); ++i) {
        const Point& p = ps.points[i];
        OGR_G_SetPoint(point, 0, p.x, p.y, p.z);
        for (std::size_t k = 0; k < properties.size(); ++k) {
            const auto& data = properties[k].data();
            auto v = tev_geometry::value_at_checked(data, i);
            if (v && (*layer)->shapefile) {
                if (auto r = check_dbf_number(*v, names[k], i); !r) return r;
            }
            if (v) {
                set_cloud_value(f, positions[k], *v);
            } else {
                OGR_F_SetFieldNull(f, positions[k]);
            }
        }
        OGR_F_SetFID(f, OGRNullFID);
        CPLErrorReset();
        if (const OGRErr e = OGR_L_CreateFeature(l, f); e != OGRERR_NONE) {
            return failf("OGR method 'OGR_L_CreateFeature' returned error: '{}'. Error msg: '{}'", static_cast<int>(e),
                         last_gdal_message());
        }
        if (++in_transaction == kFeaturesPerTransaction) {
            if (auto r = transaction.restart(); !r) return r;
            in_transaction = 0;
        }
    }
    return transaction.commit();
}

Result<FileWriter> write_point_cloud(FileWriter files, BufferedGeometry geometry, CloudTarget target, SrsOption srs) {
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto* c = geometry.get_if<GeometryKind::Profile>();
        if (c == nullptr) c = geometry.get_if<GeometryKind::SubdividedGeometry>();
        auto merged = tev_geometry::merge_parts(std::move(*c));
        if (!merged) return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
    }
    // Refused before any file exists.
    if (auto r = check_point_set(geometry); !r) return std::unexpected(std::move(r.error()));
    auto output = create_dataset(files, geometry.metadata().name, spec_of(target));
    if (!output) return std::unexpected(std::move(output.error()));
    LayerTable layers;
    if (auto r = write_point_set(geometry, output->dataset, layers, srs); !r) return std::unexpected(std::move(r.error()));
    return place_output(std::move(files), std::move(*output), target);
}

asio::awaitable<Result<FileWriter>> write_point_cloud_download(
    FileWriter files, tev_network::receiving_geometry::FeatureDownload& download, CloudTarget target, SrsOption srs) {
    auto geometry = co_await download.into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()));
    co_return write_point_cloud(std::move(files), std::move(*geometry), target, std::move(srs));
}

BoxedWriter<BufferedGeometry> boxed_point_cloud_writer(CloudTarget target, SrsOption srs) {
    struct CloudWriter : BoxedWriter<BufferedGeometry>::Interface {
        CloudWriter(CloudTarget t, SrsOption s) : target(t), srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(CloudWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return write_point_cloud(std::move(files), std::move(geometry), target, srs);
        }
        CloudTarget target;
        SrsOption srs;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CloudWriter>(target, std::move(srs)));
}

Result<FileWriter> write_shp_collection(FileWriter files, BufferedGeometry geometry, SrsOption srs) {
    if (geometry.kind() != GeometryKind::Profile && geometry.kind() != GeometryKind::SubdividedGeometry) {
        return fail("Only a collection of parts can be written as a Shapefile collection");
    }
    auto output = create_dataset(files, geometry.metadata().name, shapefile_spec());
    if (!output) return std::unexpected(std::move(output.error()));
    LayerTable layers;
    const std::string name = geometry.metadata().name;
    MultigeometryOptions options{true, std::move(srs), false};
    if (auto r = write_multigeometry(std::move(geometry), name, output->dataset, layers, options); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return place_output(std::move(files), std::move(*output), CloudTarget::Shapefile);
}

BoxedWriter<BufferedGeometry> boxed_shp_collection_writer(SrsOption srs) {
    struct CollectionWriter : BoxedWriter<BufferedGeometry>::Interface {
        explicit CollectionWriter(SrsOption s) : srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(CollectionWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return write_shp_collection(std::move(files), std::move(geometry), srs);
        }
        SrsOption srs;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CollectionWriter>(std::move(srs)));
}

} // namespace tev_writers::gdal_based
