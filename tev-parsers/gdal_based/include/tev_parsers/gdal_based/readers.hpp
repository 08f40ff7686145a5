#pragma once

// The Shapefile and GeoPackage readers over any sink that takes parts,
// points, segments and column values: a feature by name (SHP, GPKG), every
// feature of a Shapefile as the parts of one collection (SHPCOLLECTION),
// and every point of a file as one point set with a column per field
// (SHPPOINTCLOUD). They only push; the GDAL work is in access.hpp. They are
// instantiated once for the in-memory sink here and once for the upload
// sink, in upload.cpp.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/list_room.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::gdal_based {

enum class PartKind : std::uint8_t { PointSet, MultiLine, Tin };

// What the readers ask of a sink: the collection (metadata and columns),
// then parts, each filled with points, segments between its points, and
// one value per column and point.
template <typename S>
concept GdalSink = requires(S& s, tev_geometry::ParserMetadata meta, tev_geometry::PropertyList columns, PartKind kind,
                            AttributeList attributes, Point p, tev_geometry::LineSegment segment,
                            tev_geometry::Triangle triangle, std::size_t column, tev_geometry::PropertyValue value) {
    { s.open(std::move(meta), std::move(columns)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.start_part(kind, std::move(attributes)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_point(p) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_segment(segment) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_triangle(triangle) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_value(column, std::move(value)) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
};

// The in-memory collection.
class GdalMemorySink {
public:
    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta, tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> start_part(PartKind kind, AttributeList attributes);
    tev_geometry::PushOutcome<> push_point(const Point& p);
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s);
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v);
    // The same push without a tagged value.
    template <tev_geometry::PropertyType T>
    tev_helper::Result<tev_geometry::PushOutcome<>> push_typed(std::size_t column,
                                                               std::optional<tev_geometry::ElementOf<T>> v) {
        tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                              "values go to a column of the last part");
        auto* data = std::get_if<static_cast<std::size_t>(T)>(&last_meta_->properties[column].raw.data);
        if (data == nullptr) return tev_helper::fail("Property type mismatch");
        return tev_geometry::PushOutcome<>(data->push(std::move(v)));
    }
    // A run of points, and a run of one column's values, into the last
    // part at once (the point cloud's runs); `bound` (0: none) the most
    // the lists can reach, for their growth.
    void push_points(std::span<const Point> ps, std::size_t bound);
    template <typename V>
    tev_helper::Result<void> push_rows(std::size_t column, std::span<const std::optional<V>> rows, std::size_t bound) {
        tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                              "values go to a column of the last part");
        auto& raw = last_meta_->properties[column].raw;
        if (auto* values = tev_geometry::buffered_values<V>(raw)) whole_room(*values, rows.size(), bound);
        auto r = raw.template push_rows<V>(rows, bound);
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }
    // Room for the `n` parts the reader has selected (after open).
    void expect_parts(std::size_t n);
    // The collection read (after open).
    tev_geometry::ReadableSubdividedGeometry take();

private:
    // Room for `more` items of a run: a list before its first run takes
    // room for the whole bound at once (small pages: a huge page the
    // kernel must first get back stalls a busy machine's read longer than
    // the faults it saves), so its first rooms are never copied into
    // larger ones; past the budget, or without a bound, it grows as it is
    // filled. Before its first run a column already holds the first
    // record's cells (they go one by one while the columns are learnt),
    // so it counts as before its first run while it holds no more than a
    // run; left growing from those cells it would double a dozen times
    // and then jump to the bound in huge pages.
    //
    // Room taken once is then mapped for writing a window at a time, as
    // the values reach each window (one trap a window instead of one a
    // page); only room already taken is mapped, and never more than a
    // window beyond the values, so a count the file overstates maps no
    // more than that.
    template <typename T>
    static void whole_room(std::vector<T>& v, std::size_t more, std::size_t bound) {
        tev_geometry::room_for_whole_list(v, more, bound, more);
        const std::size_t from = v.size();
        const std::size_t to = from + more;
        if (v.capacity() < to) return;
        constexpr std::size_t kWindow = (std::size_t{4} << 20) / sizeof(T);
        // The window the first run starts in; then each window whose
        // start this run reaches.
        std::size_t start = from < more ? from : (from / kWindow + 1) * kWindow;
        while (start <= to && start < v.capacity()) {
            const std::size_t end = std::min((start / kWindow + 1) * kWindow, v.capacity());
            tev_geometry::populate_for_writing(v.data() + start, (end - start) * sizeof(T));
            start = end;
        }
    }

    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    tev_geometry::BufferedPointSet* points_ = nullptr;
    tev_geometry::LineMesh* lines_ = nullptr;
    tev_geometry::TinMesh* tins_ = nullptr;
    tev_geometry::CommonData* last_meta_ = nullptr;
};
static_assert(GdalSink<GdalMemorySink>);

// SHP and GPKG: the feature that `model_name` names (the first without
// one; `model_name_attribute` the name column), as a point set or a
// multi-line as `feature_type` and the geometry decide.
struct FeatureReaderSettings {
    std::optional<std::string> model_name;
    std::optional<std::string> model_name_attribute;
    ReaderGeometryKind feature_type = ReaderGeometryKind::Undefined;
};

// SHPPOINTCLOUD: the point set's name and the requested columns.
struct PointCloudSettings {
    std::optional<std::string> model_name;
    std::vector<CrossParseProperty> requests;
};

inline constexpr std::string_view kNoPoints = "GDAL file contains no compatible points. Cannot upload.";

namespace detail {

// Waits for a push only when it is pending.
#define TEV_GDAL_PUSH(expr)                                                \
    do {                                                                   \
        auto outcome_ = (expr);                                            \
        if (!outcome_.is_ready()) {                                        \
            auto r_ = co_await std::move(outcome_).resolve();              \
            if (!r_) co_return std::unexpected(std::move(r_).error());     \
        }                                                                  \
    } while (0)

std::string feature_context(std::int64_t fid, std::string_view file_name);
// Polygons carry ShapeType "polygon" in place of a field of that name.
void mark_polygon(AttributeList& attributes);
// A collection part names itself a Shapefile sub-feature. Outside the
// coroutine: GCC 12 warns falsely about the variant built in its frame.
void mark_subfeature(AttributeList& attributes);

// The point lists of one feature into the last part: points as they come;
// for a multi-line every list its own polyline (a list of one point is an
// error). Answers the vertices added.
template <GdalSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> fill_part(Sink& sink, PartKind kind,
                                                             const std::vector<std::vector<Point>>& lines) {
    std::uint64_t count = 0;
    for (const auto& list : lines) {
        if (kind == PartKind::MultiLine && list.size() == 1) {
            co_return tev_helper::fail("GDAL reader found invalid line based geometry (fewer than two points).");
        }
        const std::uint64_t start = count;
        for (const auto& p : list) TEV_GDAL_PUSH(sink.push_point(p));
        count += list.size();
        if (kind == PartKind::MultiLine) {
            for (std::uint64_t i = 0; i + 1 < list.size(); ++i) {
                TEV_GDAL_PUSH(sink.push_segment(tev_geometry::LineSegment{{start + i, start + i + 1}}));
            }
        }
    }
    co_return count;
}

// The faces of a TIN or a polyhedral surface (one closed ring each) into
// the last part as triangles, a corner held by several faces one point of
// the part (the format repeats each face's corners). A face of more than
// three corners is refused naming it: only triangles go into a TIN.
// Answers the points added.
tev_helper::Result<std::uint64_t> tin_corners(const std::vector<std::vector<Point>>& faces,
                                              std::vector<Point>& points,
                                              std::vector<tev_geometry::Triangle>& triangles);

template <GdalSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> fill_tin(Sink& sink, const std::vector<std::vector<Point>>& faces) {
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    auto made = tin_corners(faces, points, triangles);
    if (!made) co_return std::unexpected(std::move(made).error());
    for (const auto& p : points) TEV_GDAL_PUSH(sink.push_point(p));
    for (const auto& t : triangles) TEV_GDAL_PUSH(sink.push_triangle(t));
    co_return points.size();
}

// What a read leaves out, named in its one WARN: records without a
// geometry (a point cloud passes over them) and the M values of features
// (no part takes them).
struct LeftOut {
    std::uint64_t nulls = 0;
    std::int64_t first_null = 0;
    std::uint64_t measured = 0;
    std::int64_t first_measured = 0;
    void add_measured(bool m, std::int64_t fid) {
        if (m && measured++ == 0) first_measured = fid;
    }
    // The read's one WARN, when anything was left out.
    void warn(std::string_view target, std::string_view file_name) const;
};

// A sink that takes points and number or timestamp values a run at a
// time, without waiting.
template <typename S>
concept RunSink = requires(S& s, std::span<const Point> points, std::size_t column,
                           std::span<const std::optional<std::int64_t>> integers,
                           std::span<const std::optional<double>> reals, std::span<const std::optional<float>> singles,
                           std::span<const std::optional<tev_helper::UtcDateTime>> times) {
    s.push_points(points, column);
    { s.template push_rows<std::int64_t>(column, integers, column) } -> std::same_as<tev_helper::Result<void>>;
    { s.template push_rows<double>(column, reals, column) } -> std::same_as<tev_helper::Result<void>>;
    { s.template push_rows<float>(column, singles, column) } -> std::same_as<tev_helper::Result<void>>;
    { s.template push_rows<tev_helper::UtcDateTime>(column, times, column) } -> std::same_as<tev_helper::Result<void>>;
};

// The point cloud's points and its number and timestamp values, gathered
// for a RunSink and handed over a run at a time (texts and converted
// values go one by one as they come: each column keeps its order).
class PendingRun {
public:
    static constexpr std::size_t kPoints = 4096;
    explicit PendingRun(std::size_t columns) : columns_(columns) {}
    // Whether the cell of this push is gathered.
    static bool gathers(CellPush push) {
        return push == CellPush::Integer || push == CellPush::Float64 || push == CellPush::Float32 ||
               push == CellPush::Timestamp;
    }
    void add_point(const Point& p, std::int64_t fid) {
        if (points_.empty()) first_fid_ = fid;
        points_.push_back(p);
    }
    void add_cell(std::size_t k, CellPush push, const PointCell& c);
    [[nodiscard]] bool full() const { return points_.size() >= kPoints; }
    [[nodiscard]] bool empty() const { return points_.empty(); }
    [[nodiscard]] std::int64_t first_fid() const { return first_fid_; }
    // Everything gathered into the sink (`bound` as for its runs); empty
    // again.
    template <typename Sink>
    tev_helper::Result<void> flush(Sink& sink, std::size_t bound) {
        sink.push_points(std::span<const Point>(points_), bound);
        points_.clear();
        for (std::size_t k = 0; k < columns_.size(); ++k) {
            auto& c = columns_[k];
            tev_helper::Result<void> r;
            if (!c.integers.empty()) r = sink.template push_rows<std::int64_t>(k, std::span<const std::optional<std::int64_t>>(c.integers), bound);
            if (r && !c.reals.empty()) r = sink.template push_rows<double>(k, std::span<const std::optional<double>>(c.reals), bound);
            if (r && !c.singles.empty()) r = sink.template push_rows<float>(k, std::span<const std::optional<float>>(c.singles), bound);
            if (r && !c.times.empty()) {
                r = sink.template push_rows<tev_helper::UtcDateTime>(
                    k, std::span<const std::optional<tev_helper::UtcDateTime>>(c.times), bound);
            }
            c.integers.clear();
            c.reals.clear();
            c.singles.clear();
            c.times.clear();
            if (!r) return r;
        }
        return {};
    }

private:
    struct Column {
        std::vector<std::optional<std::int64_t>> integers;
        std::vector<std::optional<double>> reals;
        std::vector<std::optional<float>> singles;
        std::vector<std::optional<tev_helper::UtcDateTime>> times;
    };
    std::vector<Point> points_;
    std::vector<Column> columns_;
    std::int64_t first_fid_ = 0;
};

// The next record of `batch` that has a geometry (nullptr at the end),
// reading the next run of at most `most` records from `file` when the run
// is used up; those without a geometry are counted and passed over.
tev_helper::Result<PointRecord*> next_with_geometry(VectorFile& file, PointBatch& batch, std::size_t& at,
                                                    LeftOut& left_out, std::size_t most);

// One value straight into its column: through the sink's typed push when
// it has one, else as a tagged value.
template <tev_geometry::PropertyType T, typename Sink>
tev_helper::Result<tev_geometry::PushOutcome<>> push_typed_value(Sink& sink, std::size_t column,
                                                                 std::optional<tev_geometry::ElementOf<T>> v) {
    if constexpr (requires { sink.template push_typed<T>(column, std::move(v)); }) {
        return sink.template push_typed<T>(column, std::move(v));
    } else {
        return sink.push_value(column, tev_geometry::PropertyValue::of<T>(std::move(v)));
    }
}

template <typename V>
std::optional<V> cell_value(bool present, const V& v) {
    return present ? std::optional<V>(v) : std::nullopt;
}

// A point's cell into column `column` as `push` says (not Value).
template <GdalSink Sink>
tev_helper::Result<tev_geometry::PushOutcome<>> push_cell(Sink& sink, std::size_t column, CellPush push,
                                                          const PointCell& c) {
    using PT = tev_geometry::PropertyType;
    switch (push) {
    case CellPush::Integer: return push_typed_value<PT::Integer>(sink, column, cell_value(c.present, c.integer));
    case CellPush::Float64: return push_typed_value<PT::Float64>(sink, column, cell_value(c.present, c.real));
    case CellPush::Float32: return push_typed_value<PT::Float32>(sink, column, cell_value(c.present, c.single));
    case CellPush::String: return push_typed_value<PT::String>(sink, column, cell_value(c.present, c.text));
    case CellPush::Timestamp: return push_typed_value<PT::Timestamp>(sink, column, cell_value(c.present, c.time));
    case CellPush::Value: break;
    }
    return tev_helper::fail("Unsupported property type");
}

template <GdalSink Sink>
asio::awaitable<tev_helper::Result<void>> read_feature_body(const FeatureReaderSettings& settings, VectorDrivers drivers,
                                                            const std::filesystem::path& input_dir,
                                                            const std::string& file_name, Sink& sink) {
    using K = ReaderGeometryKind;
    auto file = VectorFile::open(input_dir, file_name, drivers);
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::string name;
    if (settings.model_name) {
        name = *settings.model_name;
    } else {
        auto first = file->first_layer_name();
        if (!first) co_return std::unexpected(std::move(first.error()));
        name = std::move(*first);
    }
    auto record = file->find_feature(settings.model_name, settings.model_name_attribute,
                                     drivers == VectorDrivers::GeoPackage);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto in_feature = [&](tev_helper::Error e) {
        return std::unexpected(std::move(e).context(feature_context(record->fid, file_name)));
    };
    if (!record->geometry_class) co_return in_feature(tev_helper::Error("Failed to get geometry"));
    const K found = *record->geometry_class;
    PartKind kind = PartKind::PointSet;
    if (settings.feature_type == K::MultiLine || (settings.feature_type == K::Undefined && found == K::MultiLine)) {
        kind = PartKind::MultiLine;
    } else if (settings.feature_type == K::PointSet || (settings.feature_type == K::Undefined && found == K::PointSet)) {
        kind = PartKind::PointSet;
    } else if (found == K::Tin && (settings.feature_type == K::Tin || settings.feature_type == K::Undefined)) {
        kind = PartKind::Tin;
    } else {
        co_return in_feature(tev_helper::Error::format(
            "The geopackage can only be converted to Pointset, Lineset. (found: {} vs fc: {})", kind_name(found),
            kind_name(settings.feature_type)));
    }
    AttributeList attributes = std::move(record->attributes);
    if (record->polygon) mark_polygon(attributes);
    // (No temporaries inside an awaited call: the compiler's coroutines
    // mishandle their lifetimes.)
    tev_geometry::ParserMetadata meta{std::move(name), Point{}, std::move(attributes)};
    auto opened = co_await sink.open(std::move(meta), tev_geometry::PropertyList{});
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto started = co_await sink.start_part(kind, AttributeList{});
    if (!started) co_return std::unexpected(std::move(started.error()));
    // One await per statement (see above).
    tev_helper::Result<std::uint64_t> added;
    if (kind == PartKind::Tin) {
        added = co_await fill_tin(sink, record->lines);
    } else {
        added = co_await fill_part(sink, kind, record->lines);
    }
    if (!added) co_return in_feature(std::move(added.error()));
    if (*added == 0) co_return tev_helper::fail(std::string(kNoPoints));
    LeftOut left_out;
    left_out.add_measured(record->measured, record->fid);
    left_out.warn("tev_parsers::gdal_based::common", file_name);
    co_return tev_helper::Result<void>{};
}

} // namespace detail

template <GdalSink Sink>
asio::awaitable<tev_helper::Result<void>> read_feature(FeatureReaderSettings settings, VectorDrivers drivers,
                                                       std::filesystem::path input_dir, std::string file_name,
                                                       Sink& sink) {
    co_return co_await detail::read_feature_body(settings, drivers, input_dir, file_name, sink);
}

// SHPCOLLECTION: every feature of the first layer whose class fits the
// first classified one, one part each (a null shape an empty part), named
// after the file; parts carry the feature's fields and SubfeatureKind
// "shp-subfeature".
template <GdalSink Sink>
asio::awaitable<tev_helper::Result<void>> read_collection(std::filesystem::path input_dir, std::string file_name,
                                                          Sink& sink) {
    using K = ReaderGeometryKind;
    auto file = VectorFile::open(input_dir, file_name, VectorDrivers::Shapefile);
    if (!file) {
        co_return std::unexpected(std::move(file.error()).context(fmt::format("Failed to open {}", (input_dir / file_name).string())));
    }
    const std::string stem = file_stem(file_name);
    tev_geometry::ParserMetadata meta{stem, Point{}, {}};
    auto opened = co_await sink.open(std::move(meta), tev_geometry::PropertyList{});
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    K kind = K::Undefined;
    auto fids = file->select_features(kind);
    if (!fids) co_return std::unexpected(std::move(fids.error()));
    // One part per selected feature: a count of features really there.
    if constexpr (requires { sink.expect_parts(fids->size()); }) sink.expect_parts(fids->size());
    std::uint64_t total = 0;
    FeatureRecord record;
    detail::LeftOut left_out;
    for (const std::int64_t fid : *fids) {
        auto in_feature = [&](tev_helper::Error e) {
            return std::unexpected(std::move(e).context(detail::feature_context(fid, file_name)));
        };
        auto fetched = file->fetch_into(fid, record);
        if (!fetched) co_return in_feature(std::move(fetched.error()));
        PartKind part = PartKind::PointSet;
        if (kind == K::MultiLine) {
            part = PartKind::MultiLine;
        } else if (kind != K::PointSet) {
            co_return in_feature(tev_helper::Error::format(
                "The geopackage can only be converted to Pointset, Lineset. Current FC type: {}", kind_name(kind)));
        }
        AttributeList attributes = std::move(record.attributes);
        if (record.polygon) detail::mark_polygon(attributes);
        detail::mark_subfeature(attributes);
        auto started = co_await sink.start_part(part, std::move(attributes));
        if (!started) co_return in_feature(std::move(started.error()));
        auto added = co_await detail::fill_part(sink, part, record.lines);
        if (!added) co_return in_feature(std::move(added.error()));
        total += *added;
        left_out.add_measured(record.measured, record.fid);
    }
    if (total == 0) co_return tev_helper::fail(std::string(kNoPoints));
    left_out.warn("tev_parsers::gdal_based::shapefile_collection", file_name);
    co_return tev_helper::Result<void>{};
}

// SHPPOINTCLOUD: one point set named `model_name`; field k's value of
// every feature goes to column k.
template <GdalSink Sink>
asio::awaitable<tev_helper::Result<void>> read_point_cloud(PointCloudSettings settings, std::filesystem::path input_dir,
                                                           std::string file_name, Sink& sink) {
    auto file = VectorFile::open(input_dir, file_name, VectorDrivers::ShapefileOrGeoPackage);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (!settings.model_name) co_return tev_helper::fail("No model name provided");
    // Records without a geometry (a null shape: GDAL writes a feature
    // without one so) hold no point: each is left out and counted in the
    // read's one WARN, as are M values.
    detail::LeftOut left_out;
    PointBatch batch;
    std::size_t at = 0;
    // The first record alone: the columns are known after it, and the
    // records read after them carry their cells.
    auto first = detail::next_with_geometry(*file, batch, at, left_out, 1);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (*first == nullptr && left_out.nulls > 0) {
        co_return tev_helper::failf("GDAL file {} holds no point: none of its {} records has a geometry", file_name,
                                    left_out.nulls);
    }
    if (*first == nullptr) co_return tev_helper::fail("Empty GDAL dataset");
    if (!(*first)->geometry_class) co_return tev_helper::fail("Failed to get geometry");
    if (*(*first)->geometry_class != ReaderGeometryKind::PointSet) {
        co_return tev_helper::fail("The MergeShapefileParser only supports pointsets");
    }
    auto columns = file->point_columns(settings.requests);
    if (!columns) co_return std::unexpected(std::move(columns.error()));
    std::vector<tev_geometry::PropertyType> types;
    std::vector<std::string> names;
    for (const auto& c : *columns) {
        types.push_back(c.type());
        names.push_back(c.name());
    }
    tev_geometry::ParserMetadata meta{*settings.model_name, Point{}, {}};
    auto opened = co_await sink.open(std::move(meta), std::move(*columns));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto started = co_await sink.start_part(PartKind::PointSet, AttributeList{});
    if (!started) co_return std::unexpected(std::move(started.error()));
    constexpr bool runs = detail::RunSink<Sink>;
    detail::PendingRun pending(runs ? types.size() : 0);
    [[maybe_unused]] const std::size_t bound = runs ? file->point_bound() : 0;
    const auto flush = [&]() -> tev_helper::Result<void> {
        if constexpr (runs) {
            if (pending.empty()) return {};
            const std::int64_t fid = pending.first_fid();
            auto r = pending.flush(sink, bound);
            if (!r) return std::unexpected(std::move(r).error().context(detail::feature_context(fid, file_name)));
        }
        return {};
    };
    for (PointRecord* rp = *first; rp != nullptr;) {
        const PointRecord& record = *rp;
        auto in_feature = [&](tev_helper::Error e) {
            return std::unexpected(std::move(e).context(detail::feature_context(record.fid, file_name)));
        };
        if (!record.geometry_class) co_return in_feature(tev_helper::Error("Failed to get geometry"));
        // A multi-point of points gives each of its points, every one with
        // the record's values.
        const bool single = record.point_count == 1 && !record.has_members;
        if (!single && record.members.empty()) {
            co_return in_feature(tev_helper::Error("Expected single point geometries"));
        }
        const std::span<const Point> points =
            single ? std::span<const Point>(&record.point, 1) : std::span<const Point>(record.members);
        left_out.add_measured(record.measured, record.fid);
        const std::size_t n = std::min(types.size(), record.values.size());
        for (const Point& point : points) {
            if constexpr (runs) {
                pending.add_point(point, record.fid);
            } else {
                TEV_GDAL_PUSH(sink.push_point(point));
            }
            for (std::size_t k = 0; k < n; ++k) {
                if (k < record.pushes.size() && record.pushes[k] != CellPush::Value) {
                    if (runs && detail::PendingRun::gathers(record.pushes[k])) {
                        pending.add_cell(k, record.pushes[k], record.cells[k]);
                        continue;
                    }
                    auto pushed = detail::push_cell(sink, k, record.pushes[k], record.cells[k]);
                    if (!pushed) co_return in_feature(std::move(pushed.error()));
                    TEV_GDAL_PUSH(std::move(*pushed));
                    continue;
                }
                auto v = column_value(record.values[k], types[k], names[k], settings.requests);
                if (!v) co_return in_feature(std::move(v.error()));
                auto pushed = sink.push_value(k, std::move(*v));
                if (!pushed) co_return in_feature(std::move(pushed.error()));
                TEV_GDAL_PUSH(std::move(*pushed));
            }
            if (runs && pending.full()) {
                if (auto r = flush(); !r) co_return std::unexpected(std::move(r).error());
            }
        }
        auto more = detail::next_with_geometry(*file, batch, at, left_out, PointBatch::kRecords);
        if (!more) co_return std::unexpected(std::move(more.error()));
        rp = *more;
    }
    if (auto r = flush(); !r) co_return std::unexpected(std::move(r).error());
    left_out.warn("tev_parsers::gdal_based::merge_shapefile_parser", file_name);
    co_return tev_helper::Result<void>{};
}

extern template asio::awaitable<tev_helper::Result<void>> read_feature<GdalMemorySink>(
    FeatureReaderSettings, VectorDrivers, std::filesystem::path, std::string, GdalMemorySink&);
extern template asio::awaitable<tev_helper::Result<void>> read_collection<GdalMemorySink>(std::filesystem::path,
                                                                                         std::string, GdalMemorySink&);
extern template asio::awaitable<tev_helper::Result<void>> read_point_cloud<GdalMemorySink>(
    PointCloudSettings, std::filesystem::path, std::string, GdalMemorySink&);

// ---- The in-memory readers of the format dispatch ----

class ShapefileParser final : public Parser<MemorySink> {
public:
    explicit ShapefileParser(FeatureReaderSettings settings) : settings_(std::move(settings)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    FeatureReaderSettings settings_;
};

class GeoPackageParser final : public Parser<MemorySink> {
public:
    explicit GeoPackageParser(FeatureReaderSettings settings) : settings_(std::move(settings)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    FeatureReaderSettings settings_;
};

class ShapefileCollectionParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

class MergeShapefileParser final : public Parser<MemorySink> {
public:
    explicit MergeShapefileParser(PointCloudSettings settings) : settings_(std::move(settings)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    PointCloudSettings settings_;
};

} // namespace tev_parsers::gdal_based
