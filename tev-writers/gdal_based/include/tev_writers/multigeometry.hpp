#pragma once

// The entries of the writers that gather every object of one geometry into
// one archive: a Shapefile folder (one file set per layer), a GeoPackage and
// an IFC file (the IFC writer is tev_writers/ifc.hpp; its kind codes are
// here). Each entry names the archive after the geometry handed in,
// runs the format's multigeometry writer, then finishes the archive and
// records its files in the output-file set. A failure anywhere drops the run
// configuration, and with it any archive not yet recorded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tev_writers/gdal_based.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers {

// The multigeometry writer run of a format: run configuration (the writer
// may change its archive state), output-file set and geometry in; the set
// back out.
template <typename Settings, typename G>
using MultigeometryRun = std::function<asio::awaitable<Result<FileWriter>>(Settings&, FileWriter, G)>;

// "The writer for <format> files is not part of this build."
tev_helper::Error writer_not_built(std::string_view format);

namespace multigeometry_writer {

struct ArchiveNotSet {};
struct ArchiveNamed {
    std::string name;
};
// The archive dataset the writer created on its first write, open until
// the archive is finished. Shared so that settings stay copyable; a run
// configuration is its only real holder.
struct ArchiveOpen {
    std::string name;
    std::shared_ptr<gdal_based::OpenArchive> output;
};
using ShpArchiveState = std::variant<ArchiveNotSet, ArchiveNamed, ArchiveOpen>;

struct ShpSettings {
    std::optional<tev_geometry::transformator::srs::SrsDescription> srs;
    ShpArchiveState archive;
};

// The GeoPackage made when the archive starts: its path (under the guard
// that removes it until it is recorded), its description, and from the
// first geometry on the dataset opened for update with its layer table.
struct GpkgArchive {
    std::shared_ptr<gdal_based::OpenArchive> output;
    std::string description;
};
// One layer appended to a GeoPackage that another writer made and
// recorded: the file (none: there is nowhere to write) and the layer that
// takes every geometry.
struct GpkgLayerTarget {
    std::optional<std::filesystem::path> file;
    std::string layer_name;
    // How that layer is made when it is new (none: GDAL's defaults).
    std::optional<GdalLayerOptions> layer_options;
};
struct GpkgSettings {
    std::optional<tev_geometry::transformator::srs::SrsDescription> srs;
    std::optional<GpkgArchive> archive;
    // The feature id attribute is not written.
    bool skip_feature_id = false;
    // Set: the geometries go into this layer of that file instead of an
    // archive of their own; the file is neither created nor recorded here.
    std::optional<GpkgLayerTarget> layer_target;
};

// Writes one geometry into the Shapefile archive: the folder is created on
// the first geometry and stays open; its layers are named after the
// archive.
Result<void> write_shp_geometry(ShpSettings& config, const FileWriter& files, tev_geometry::BufferedGeometry geometry);
// Closes the Shapefile archive (creating it with one empty point layer
// named after it when nothing was written) and moves its files into the
// output directory.
Result<void> write_shp_archive(ShpSettings config, FileWriter& files);
// Creates the GeoPackage `<name>.gpkg` (or a counter-suffixed name when that
// is taken), closes it and makes it the configuration's archive.
Result<void> gpkg_target(GpkgSettings& config, const FileWriter& files, std::string_view name);
// Writes one geometry into the GeoPackage archive, its layers named after
// the geometry; the file is opened on the first geometry and stays open.
// `ledger`: the write's, which a merge of parts tells what it fills.
Result<void> write_gpkg_geometry(GpkgSettings& config, tev_geometry::BufferedGeometry geometry,
                                 tev_geometry::ColumnLedger* ledger = nullptr);
// Closes the GeoPackage and records it in the output-file set.
Result<void> write_gpkg_archive(GpkgSettings config, FileWriter& files);

// The archive writers' runs. Only geometries in memory reach them.
template <typename G>
asio::awaitable<Result<FileWriter>> write_shp(ShpSettings& config, FileWriter files, G geometry) {
    if constexpr (std::is_same_v<G, tev_geometry::BufferedGeometry>) {
        if (auto r = write_shp_geometry(config, files, std::move(geometry)); !r) co_return std::unexpected(r.error());
        co_return files;
    } else {
        co_return std::unexpected(writer_not_built("Shapefile"));
    }
}
template <typename G>
asio::awaitable<Result<FileWriter>> write_gpkg(GpkgSettings& config, FileWriter files, G geometry) {
    if constexpr (std::is_same_v<G, tev_geometry::BufferedGeometry>) {
        if (auto r = write_gpkg_geometry(config, std::move(geometry), files.column_ledger()); !r) {
            co_return std::unexpected(r.error());
        }
        co_return files;
    } else {
        co_return std::unexpected(writer_not_built("GeoPackage"));
    }
}

} // namespace multigeometry_writer

namespace ifc {

// The kind code of the IFC configuration, by leaf kind.
enum class GeometryKindCode : std::uint8_t {
    PointSet = 0,
    MultiLine = 1,
    Tin = 2,
    Tetrahedral = 3,
    Voxet = 4,
    SGrid = 5,
    Segy2D = 6,
    Segy3D = 7,
    ElevationGrid = 8,
    Profile = 9,
};
// The code of a leaf kind; a SubdividedGeometry is never a leaf (none).
std::optional<GeometryKindCode> geometry_kind_code(GeometryKind leaf);

} // namespace ifc

namespace detail {
struct ShpTag {};
struct GpkgTag {};
} // namespace detail

template <typename G>
BoxedWriter<G> shp_multigeometry_writer(
    multigeometry_writer::ShpSettings settings,
    MultigeometryRun<multigeometry_writer::ShpSettings, G> concrete = multigeometry_writer::write_shp<G>) {
    auto body = [concrete = std::move(concrete)](const multigeometry_writer::ShpSettings& s, FileWriter files,
                                                 G geometry) -> asio::awaitable<Result<FileWriter>> {
        multigeometry_writer::ShpSettings config = s;
        auto leaf = leaf_kind(geometry);
        if (!leaf) co_return std::unexpected(std::move(leaf.error()));
        config.archive = multigeometry_writer::ArchiveNamed{GeometryForm<G>::name(geometry)};
        auto written = co_await concrete(config, std::move(files), std::move(geometry));
        if (!written) co_return written;
        FileWriter back = std::move(*written);
        if (auto r = multigeometry_writer::write_shp_archive(std::move(config), back); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        co_return back;
    };
    return BoxedWriter<G>(std::make_shared<const detail::Entry<G, multigeometry_writer::ShpSettings, detail::ShpTag>>(
        std::move(settings), body));
}

template <typename G>
BoxedWriter<G> gpkg_multigeometry_writer(
    multigeometry_writer::GpkgSettings settings,
    MultigeometryRun<multigeometry_writer::GpkgSettings, G> concrete = multigeometry_writer::write_gpkg<G>) {
    auto body = [concrete = std::move(concrete)](const multigeometry_writer::GpkgSettings& s, FileWriter files,
                                                 G geometry) -> asio::awaitable<Result<FileWriter>> {
        multigeometry_writer::GpkgSettings config = s;
        auto leaf = leaf_kind(geometry);
        if (!leaf) co_return std::unexpected(std::move(leaf.error()));
        if (auto r = multigeometry_writer::gpkg_target(config, files, GeometryForm<G>::name(geometry)); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto written = co_await concrete(config, std::move(files), std::move(geometry));
        if (!written) co_return written;
        FileWriter back = std::move(*written);
        if (auto r = multigeometry_writer::write_gpkg_archive(std::move(config), back); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        co_return back;
    };
    return BoxedWriter<G>(std::make_shared<const detail::Entry<G, multigeometry_writer::GpkgSettings, detail::GpkgTag>>(
        std::move(settings), body));
}

} // namespace tev_writers
