#pragma once

// Reading one representation of a package into a geometry output: point
// sets, polyline sets and triangulated sets (one part per patch), 2-D
// grids (one elevation grid) and IJK grids (a voxet or a structured grid,
// ijk_grid.hpp). The reading body is one template over the
// output (reader_body.hpp); it is compiled once per output, here for the
// in-memory collector and in upload.cpp for the upload, whichever family.
//
// An output offers:
//   using Collection;                            the sink parts are pushed into
//   open(FeatureStart) -> awaitable<Result<Collection*>>
//   static push_points(Part*, span<const Point>, bound)      awaitable<Result<void>>
//   static push_elements(Part*, span<const Triangle | LineSegment>, bound)
//   static push_elevations(Part*, span<const std::optional<double>>, bound)
//   static push_column<V>(Part*, k, span<const std::optional<V>>, bound)   V: double, int64, string
// where `bound` is the most items the list reaches (checked against the
// file before the read starts), for an output that keeps them to reserve
// once. An output may also offer
//   static push_float_column(Part*, k, span<const double>, const MissingBits*, bound)
//                                 float values as read, missing rows marked
//   place_origin(Point)           the origin once the points are read (a
//                                 reader then needs no pass of its own for it)
//   static constexpr bool keeps_parts = true
//                                 its parts are kept: a structured grid's
//                                 part takes the flag buffer itself Its collection also takes push_voxet and push_sgrid, and a
// structured grid's part the operations of tev_parsers/grid_sink.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/epc.hpp"
#include "tev_parsers/resqml/ijk_grid.hpp"
#include "tev_parsers/resqml/properties.hpp"

namespace tev_parsers::resqml {

// The one representation a read takes: its UUID, and whether the
// destination feature class holds voxets (which IJK grids would be read as).
struct ResqmlReadOptions {
    bool as_voxet = false;
    Uuid subfeature_id;
};

// A loaded package and the HDF5 files of one read (opened when first
// needed, closed with the context).
class PackageContext {
public:
    static tev_helper::Result<std::unique_ptr<PackageContext>> load(const std::filesystem::path& base_dir,
                                                                    const std::string& file_name);
    PackageContext(std::filesystem::path base_dir, std::string file_name, ObjectStore store);
    PackageContext(const PackageContext&) = delete;
    PackageContext& operator=(const PackageContext&) = delete;

    ObjectStore store;
    ArrayFiles files;
};

// What opening the feature tells the output.
struct FeatureStart {
    std::string name;
    tev_geometry::Point origin;
    bool temporal_z_axis = false;
    tev_geometry::PropertyList columns;
};

// One property column of the feature: which property feeds it and whether
// its values follow the part's elements (triangles) instead of its nodes.
struct OutputColumn {
    PropertyRef ref;
    std::string title;
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Float64;
    bool on_elements = false;
    // Categorical keys shown through a string lookup table (last entry of
    // a key wins).
    std::shared_ptr<const std::unordered_map<std::int64_t, std::string>> lookup;
};

// The columns of a representation of `kind`, in listing order. Point sets,
// polyline sets and 2-D grids take node properties only; triangulated sets
// also take properties on triangles (or cells). The rest is left out.
std::vector<OutputColumn> output_columns(const StoredObject& representation, const ObjectStore& store);

// The empty property list the columns announce.
tev_geometry::PropertyList column_list(std::span<const OutputColumn> columns);

// The in-memory output.
struct MemoryOutput {
    using Collection = tev_geometry::SubdividedGeometryCollector;
    // The parts stay: a reader may hand them whole buffers.
    static constexpr bool keeps_parts = true;
    std::optional<Collection> collection;

    asio::awaitable<tev_helper::Result<Collection*>> open(FeatureStart start);

    static asio::awaitable<tev_helper::Result<void>> push_points(tev_geometry::BufferedPointSet* part,
                                                                 std::span<const tev_geometry::Point> points,
                                                                 std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_points(tev_geometry::TinMesh* part,
                                                                 std::span<const tev_geometry::Point> points,
                                                                 std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_points(tev_geometry::LineMesh* part,
                                                                 std::span<const tev_geometry::Point> points,
                                                                 std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elements(tev_geometry::TinMesh* part,
                                                                   std::span<const tev_geometry::Triangle> items,
                                                                   std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elements(tev_geometry::LineMesh* part,
                                                                   std::span<const tev_geometry::LineSegment> items,
                                                                   std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elevations(tev_geometry::BufferedVoxet* part,
                                                                     std::span<const std::optional<double>> values,
                                                                     std::size_t bound);
    // Float values with their missing marks (a missing row holds 0; none
    // is missing when `missing` is null), appended to the column's storage
    // as they are: no row is built per value.
    template <class Part>
    static asio::awaitable<tev_helper::Result<void>> push_float_column(Part* part, std::size_t k,
                                                                       std::span<const double> values,
                                                                       const tev_geometry::MissingBits* missing,
                                                                       std::size_t bound) {
        auto& columns = part->metadata.properties;
        if (k >= columns.size()) co_return tev_helper::fail("no column takes these property values");
        auto* column = std::get_if<tev_geometry::CachedPropertyContainer<double>>(&columns[k].raw.data);
        if (column == nullptr) co_return tev_helper::fail("Property type mismatch");
        auto& storage = column->make_mut();
        using Masked = tev_geometry::BufferedPropertyValues<double>;
        if (storage.storage_type() == typeid(Masked)) {
            const auto marks = missing ? tev_geometry::MissingRun::of(*missing) : tev_geometry::MissingRun{};
            auto& masked = *static_cast<Masked*>(storage.storage());
            // Small pages, mapped in one call before the block is copied in
            // (huge ones stall a busy machine's read while the kernel gets
            // them back).
            auto& kept = masked.values;
            tev_geometry::reserve_toward(kept, kept.size() + values.size(), bound, tev_geometry::Pages::Small);
            tev_geometry::populate_for_writing(kept.data() + kept.size(), values.size() * sizeof(double));
            masked.append(values, marks, bound);
            co_return tev_helper::Result<void>{};
        }
        // A column of another layout takes rows.
        std::vector<std::optional<double>> rows;
        rows.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (missing && missing->get(i)) rows.emplace_back();
            else rows.emplace_back(values[i]);
        }
        storage.push_rows(rows, bound);
        co_return tev_helper::Result<void>{};
    }
    // The masked storage of float column k, for values read straight into
    // it; null for a column of another layout.
    template <class Part>
    static tev_geometry::BufferedPropertyValues<double>* masked_floats(Part* part, std::size_t k) {
        auto& columns = part->metadata.properties;
        if (k >= columns.size()) return nullptr;
        auto* column = std::get_if<tev_geometry::CachedPropertyContainer<double>>(&columns[k].raw.data);
        if (column == nullptr) return nullptr;
        auto& storage = column->make_mut();
        using Masked = tev_geometry::BufferedPropertyValues<double>;
        if (storage.storage_type() != typeid(Masked)) return nullptr;
        return static_cast<Masked*>(storage.storage());
    }
    // The origin of the feature and its parts, for a reader that finds it
    // only while it reads the points.
    void place_origin(tev_geometry::Point origin) {
        if (collection) collection->set_origin(origin);
    }
    template <class V, class Part>
    static asio::awaitable<tev_helper::Result<void>> push_column(Part* part, std::size_t k,
                                                                 std::span<const std::optional<V>> rows, std::size_t bound) {
        auto& columns = part->metadata.properties;
        if (k >= columns.size()) co_return tev_helper::fail("no column takes these property values");
        auto pushed = columns[k].raw.template push_rows<V>(rows, bound);
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        co_return tev_helper::Result<void>{};
    }
};

// The representation `options.subfeature_id` of the loaded package into
// the output: "Feature with given subfeature id not found", "Unsupported
// geometry type". An IJK grid is read as a voxet when the options ask for
// one, else as a structured grid.
template <class Output>
asio::awaitable<tev_helper::Result<void>> read_representation(PackageContext& context,
                                                              const ResqmlReadOptions& options, Output& output);

extern template asio::awaitable<tev_helper::Result<void>> read_representation<MemoryOutput>(PackageContext&,
                                                                                           const ResqmlReadOptions&,
                                                                                           MemoryOutput&);
extern template asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_voxet<MemoryOutput>(PackageContext&,
                                                                                              const StoredObject&,
                                                                                              MemoryOutput&);
extern template asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_sgrid<MemoryOutput>(PackageContext&,
                                                                                              const StoredObject&,
                                                                                              MemoryOutput&);

} // namespace tev_parsers::resqml
