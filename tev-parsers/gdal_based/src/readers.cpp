/*
 * Reads GDAL vector data into an in-memory geometry collection. Each parser's parse hands
 * into_memory a callback that runs one of the reader templates against a fresh GdalMemorySink. The
 * sink must be opened first; each start_part then selects the part that later points, elements and
 * property values go to, and take ends the run by giving the collection up. The detail helpers
 * serve the reading itself: they tag attributes, turn TIN faces into indexed triangles, step
 * through batches of records and gather column cells. Errors travel back as Result values, while
 * broken call order trips an invariant.
 */
#include "tev_parsers/gdal_based/readers.hpp"

#include <bit>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <unordered_map>

#include "tev_helper/log.hpp"

namespace tev_parsers::gdal_based {

namespace detail {

std::string feature_context(std::int64_t fid, std::string_view file_name) {
    return fmt::format("while reading feature {} of {}", fid, file_name);
}

void mark_polygon(AttributeList& attributes) {
    using K = tev_geometry::ObjectAttributeKey::Kind;
    // Existing shape types are erased first, so the list ends with exactly one ShapeType entry,
    // however many it held before.
    std::erase_if(attributes, [](const tev_geometry::AttributeEntry& e) { return e.first.kind() == K::ShapeType; });
    attributes.emplace_back(K::ShapeType, ObjectAttributeValue{std::string("polygon")});
}

void mark_subfeature(AttributeList& attributes) {
    attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind,
                            ObjectAttributeValue{std::string("shp-subfeature")});
}

// Turns faces into triangles that share corners. Faces A,B,C,A and B,D,C,B, with both vectors
// empty at the start, give points A,B,C,D, triangles (0,1,2) and (1,3,2), and the result 4. Points
// already in the vector keep their indices but are not matched against. On an error, the corners
// and triangles of the earlier faces stay in the output vectors.
tev_helper::Result<std::uint64_t> tin_corners(const std::vector<std::vector<Point>>& faces, std::vector<Point>& points,
                                              std::vector<tev_geometry::Triangle>& triangles) {
    // A corner by its exact coordinates.
    struct Key {
        // The coordinates are held as bit patterns, so nothing is rounded or merged by tolerance:
        // corners that differ in the last bit stay apart, and so do 0.0 and -0.0.
        std::uint64_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            // The multipliers make the hash depend on which axis a value belongs to. With a plain
            // xor, swapped coordinates would collide and equal x and y would cancel out. A
            // collision costs only time, since equality compares all three fields.
            return std::hash<std::uint64_t>{}(k.x ^ (k.y * 0x9E3779B97F4A7C15ULL) ^ (k.z * 0xC2B2AE3D27D4EB4FULL));
        }
    };
    std::unordered_map<Key, std::uint64_t, Hash> index;
    triangles.reserve(faces.size());
    for (std::size_t k = 0; k < faces.size(); ++k) {
        const auto& ring = faces[k];
        std::size_t n = ring.size();
        // A closing point that repeats the first is not counted, so a ring of four points with
        // equal ends has three corners. An unclosed ring of three distinct points passes as well.
        // The test for n > 1 also keeps front and back from being called on an empty ring.
        if (n > 1 && ring.front().x == ring.back().x && ring.front().y == ring.back().y &&
            ring.front().z == ring.back().z) {
            --n;
        }
        if (n != 3) {
            return tev_helper::failf("Face {} of the surface has {} corners: a TIN is read from faces of three corners",
                                     k, n);
        }
        tev_geometry::Triangle t{};
        for (std::size_t j = 0; j < 3; ++j) {
            const Point& p = ring[j];
            const Key key{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y),
                          std::bit_cast<std::uint64_t>(p.z)};
            // The size is taken before the push, so it is the index the new point is about to get.
            // For a known corner nothing is inserted and at->second is its earlier index.
            auto [at, fresh] = index.try_emplace(key, points.size());
            if (fresh) points.push_back(p);
            t.vertices[j] = at->second;
        }
        triangles.push_back(t);
    }
    return points.size();
}

// Joins both kinds of loss into a single warning per call, and stays silent when nothing was left
// out.
void LeftOut::warn(std::string_view target, std::string_view file_name) const {
    std::vector<std::string> parts;
    if (nulls > 0) {
        parts.push_back(fmt::format("{} records without a geometry are left out, the first feature {}", nulls, first_null));
    }
    if (measured > 0) {
        parts.push_back(
            fmt::format("the M values of {} features are left out, the first feature {}", measured, first_measured));
    }
    if (parts.empty()) return;
    TEV_WARN(target, fmt::format("GDAL file {}: {}", file_name, fmt::join(parts, "; ")),
             tev_helper::log::field("desktop", true));
}

// Returns the next record that is not a null shape, a null pointer at the end of the file, or the
// reader's error. The position lives in batch and at, so the caller passes the same pair on each
// call. The pointer refers into the batch, so the record must be used before a later call refills
// it.
tev_helper::Result<PointRecord*> next_with_geometry(VectorFile& file, PointBatch& batch, std::size_t& at,
                                                    LeftOut& left_out, std::size_t most) {
    for (;;) {
        // Failure and end are looked at only once the batch is used up. A refill that brings no
        // records comes straight back here and meets the same two checks, instead of reading past
        // the count.
        if (at == batch.count) {
            // The records before a failure are taken first, as they came.
            if (batch.failure) return std::unexpected(std::move(*batch.failure));
            if (batch.end) return nullptr;
            file.next_points_into(batch, most);
            at = 0;
            continue;
        }
        PointRecord& record = batch.records[at++];
        // All four conditions must hold. A record without a geometry class, or one of undefined
        // kind that still has points or members, goes to the caller.
        const bool null_shape = record.geometry_class && *record.geometry_class == ReaderGeometryKind::Undefined &&
                                record.point_count == 0 && !record.has_members;
        if (!null_shape) return &record;
        // The count is compared before it is raised, so only the first skipped record sets
        // first_null.
        if (left_out.nulls++ == 0) left_out.first_null = record.fid;
    }
}

// Appends one entry even when the cell is absent, so the column stays in step with the records.
// The kind of push must stay the same for a given column, because each kind fills its own vector.
void PendingRun::add_cell(std::size_t k, CellPush push, const PointCell& c) {
    auto& column = columns_[k];
    switch (push) {
    case CellPush::Integer: column.integers.push_back(cell_value(c.present, c.integer)); return;
    case CellPush::Float64: column.reals.push_back(cell_value(c.present, c.real)); return;
    case CellPush::Float32: column.singles.push_back(cell_value(c.present, c.single)); return;
    case CellPush::Timestamp: column.times.push_back(cell_value(c.present, c.time)); return;
    case CellPush::String:
    case CellPush::Value: break;
    }
    tev_helper::invariant(false, "only numbers and timestamps are gathered");
}

} // namespace detail

asio::awaitable<tev_helper::Result<void>> GdalMemorySink::open(tev_geometry::ParserMetadata meta,
                                                               tev_geometry::PropertyList columns) {
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(std::move(meta), std::move(columns)));
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> GdalMemorySink::start_part(PartKind kind, AttributeList attributes) {
    tev_helper::invariant(collector_.has_value(), "the collection is open before its parts");
    // Clearing all three first leaves at most one set afterwards, which is what the push methods
    // rely on to find the current part. If the collector refuses the part, none is set.
    points_ = nullptr;
    lines_ = nullptr;
    tins_ = nullptr;
    if (kind == PartKind::Tin) {
        auto p = collector_->push_tin_now(std::move(attributes), std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        tins_ = *p;
        last_meta_ = &(*p)->metadata;
    } else if (kind == PartKind::PointSet) {
        auto p = collector_->push_point_set_now(std::move(attributes), std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        points_ = *p;
        // Kept apart from the typed pointers so that push_value can reach the columns without
        // knowing the kind of part.
        last_meta_ = &(*p)->metadata;
    } else {
        auto p = collector_->push_multi_line_now(std::move(attributes), std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        lines_ = *p;
        last_meta_ = &(*p)->metadata;
    }
    co_return tev_helper::Result<void>{};
}

tev_geometry::PushOutcome<> GdalMemorySink::push_point(const Point& p) {
    if (points_ != nullptr) return points_->push_point(p);
    if (lines_ != nullptr) return lines_->push_point(p);
    if (tins_ != nullptr) return tins_->push_point(p);
    return std::uint64_t{0};
}

// Triangles are taken only while a TIN is the current part; otherwise the triangle is dropped and
// the outcome is zero.
tev_geometry::PushOutcome<> GdalMemorySink::push_triangle(const tev_geometry::Triangle& t) {
    if (tins_ != nullptr) return tins_->push_element(t);
    return std::uint64_t{0};
}

tev_geometry::PushOutcome<> GdalMemorySink::push_segment(const tev_geometry::LineSegment& s) {
    if (lines_ != nullptr) return lines_->push_element(s);
    return std::uint64_t{0};
}

void GdalMemorySink::push_points(std::span<const Point> ps, std::size_t bound) {
    if (points_ == nullptr) return;
    // Room is arranged for the whole span before the points are pushed, under the same bound as
    // the push.
    whole_room(points_->points, ps.size(), bound);
    points_->push_points(ps, bound);
}

// The outer Result carries a value the column refused, the inner outcome what the push reported. A
// part must have been started, and column must be below its number of properties.
tev_helper::Result<tev_geometry::PushOutcome<>> GdalMemorySink::push_value(std::size_t column,
                                                                           tev_geometry::PropertyValue v) {
    tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                          "values go to a column of the last part");
    auto r = last_meta_->properties[column].raw.push_value(std::move(v));
    if (!r) return std::unexpected(std::move(r).error());
    return tev_geometry::PushOutcome<>(*r);
}

void GdalMemorySink::expect_parts(std::size_t n) {
    tev_helper::invariant(collector_.has_value(), "the collection is open before its parts");
    collector_->reserve_parts(n);
}

tev_geometry::ReadableSubdividedGeometry GdalMemorySink::take() {
    tev_helper::invariant(collector_.has_value(), "a collection was read");
    // The pointers lead to parts of the collection being handed over, so they are dropped before
    // it leaves.
    points_ = nullptr;
    lines_ = nullptr;
    tins_ = nullptr;
    last_meta_ = nullptr;
    return collector_->take();
}

// These explicit instantiations emit the in-memory versions of the reader templates in this
// translation unit, where others can link to them.
template asio::awaitable<tev_helper::Result<void>> read_feature<GdalMemorySink>(FeatureReaderSettings, VectorDrivers,
                                                                                std::filesystem::path, std::string,
                                                                                GdalMemorySink&);
template asio::awaitable<tev_helper::Result<void>> read_collection<GdalMemorySink>(std::filesystem::path, std::string,
                                                                                   GdalMemorySink&);
template asio::awaitable<tev_helper::Result<void>> read_point_cloud<GdalMemorySink>(PointCloudSettings,
                                                                                    std::filesystem::path, std::string,
                                                                                    GdalMemorySink&);

namespace {

// The sink lives in this coroutine's frame, so the reference given to read stays valid until the
// awaited reading is done. On an error the partly filled sink is destroyed and only the error goes
// out.
template <typename Read>
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> into_memory(std::string_view target,
                                                                                         Read read) {
    const auto span = TEV_INFO_SPAN(target, "parse_file");
    GdalMemorySink sink;
    auto r = co_await read(sink);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return sink.take();
}

} // namespace

// The unnamed sink argument is not used; into_memory makes the real one. Capturing by reference
// works because this coroutine holds its parameters while it awaits. The settings are read through
// the parser, so it must still exist when the awaitable runs.
asio::awaitable<tev_helper::Result<ShapefileParser::Output>> ShapefileParser::parse(std::filesystem::path input_dir,
                                                                                  std::string file_name,
                                                                                  MemorySink /*sink*/) const {
    co_return co_await into_memory("tev_parsers::gdal_based::shapefile", [&](GdalMemorySink& s) {
        return read_feature(settings_, VectorDrivers::Shapefile, input_dir, file_name, s);
    });
}

asio::awaitable<tev_helper::Result<GeoPackageParser::Output>> GeoPackageParser::parse(std::filesystem::path input_dir,
                                                                                    std::string file_name,
                                                                                    MemorySink /*sink*/) const {
    co_return co_await into_memory("tev_parsers::gdal_based::geopackage", [&](GdalMemorySink& s) {
        return read_feature(settings_, VectorDrivers::GeoPackage, input_dir, file_name, s);
    });
}

asio::awaitable<tev_helper::Result<ShapefileCollectionParser::Output>> ShapefileCollectionParser::parse(
    std::filesystem::path input_dir, std::string file_name, MemorySink /*sink*/) const {
    co_return co_await into_memory("tev_parsers::gdal_based::shapefile_collection",
                                   [&](GdalMemorySink& s) { return read_collection(input_dir, file_name, s); });
}

asio::awaitable<tev_helper::Result<MergeShapefileParser::Output>> MergeShapefileParser::parse(
    std::filesystem::path input_dir, std::string file_name, MemorySink /*sink*/) const {
    co_return co_await into_memory("tev_parsers::gdal_based::merge_shapefile_parser", [&](GdalMemorySink& s) {
        return read_point_cloud(settings_, input_dir, file_name, s);
    });
}

} // namespace tev_parsers::gdal_based
