#pragma once

// The body of read_representation (reader.hpp), included only where it is
// compiled for an output: reader.cpp (in memory) and the upload's source.
// Arrays are read front to back in blocks of at most 1 MiB and handed to
// the output a block at a time; counts written in the XML are checked
// against the arrays before anything is reserved.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev_geometry/common/property_container_types.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/resqml/point_dataset.hpp"
#include "tev_parsers/resqml/reader.hpp"

namespace tev_parsers::resqml::reader_body {

// Items per block: 1 MiB of the widest item a block holds.
inline constexpr std::size_t kBlockPoints = tev_hdf5::kSlabBytes / sizeof(tev_geometry::Point);
inline constexpr std::size_t kBlockValues = tev_hdf5::kSlabBytes / sizeof(double);

// A patch of a point, polyline or triangulated set, counted before
// anything is read.
struct PatchPlan {
    const Record* patch = nullptr;
    std::uint64_t patch_index = 0;
    const PointDataset* points = nullptr;
    Uuid crs;
    std::uint64_t nodes = 0;
    std::uint64_t elements = 0;  // triangles, or polylines
};

// Values of a stream taken n at a time, across its blocks.
template <class T>
class Taker {
public:
    explicit Taker(ValueStream<T> stream) : stream_(std::move(stream)) {}
    // The next values, at most `n` and at most a block; empty only when
    // n is 0.
    tev_helper::Result<std::span<const T>> next(std::uint64_t n) {
        if (n == 0) return std::span<const T>{};
        if (pos_ == block_.size()) {
            auto next = stream_.next();
            if (!next) return std::unexpected(std::move(next).error());
            if (next->empty()) return tev_helper::fail("An array ended before its values were read");
            block_ = *next;
            pos_ = 0;
        }
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, block_.size() - pos_));
        const auto out = block_.subspan(pos_, k);
        pos_ += k;
        return out;
    }
    // The next out.size() values straight into `out`: what is left of the
    // block taken last, then the stream's with no block between.
    tev_helper::Result<void> next_into(std::span<T> out) {
        const auto k = std::min(out.size(), block_.size() - pos_);
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(pos_), k, out.begin());
        pos_ += k;
        if (k == out.size()) return {};
        return stream_.next_into(out.subspan(k));
    }

private:
    ValueStream<T> stream_;
    std::span<const T> block_;
    std::size_t pos_ = 0;
};

// Where a column's values come from: one array across every patch, or the
// array of each patch's own index.
struct ColumnFeed {
    const OutputColumn* column = nullptr;
    std::optional<Scalar> null_value;
    bool per_patch = false;
    std::vector<const Dataset*> patch_values;  // per plan patch, when per_patch
    const Dataset* shared = nullptr;
    std::optional<Taker<double>> f64;
    std::optional<Taker<std::int64_t>> i64;
};

inline std::string title_of(const StoredObject& object) {
    const auto* c = object.object.citation();
    return c ? c->title : std::string();
}

inline std::uint64_t needed(const OutputColumn& column, const PatchPlan& plan) {
    return column.on_elements ? plan.elements : plan.nodes;
}

inline tev_helper::Result<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return tev_helper::fail("Element counts overflow");
    return a + b;
}

// A constant column stands for values no byte backs: its Count is held to
// the memory budget, 8 bytes a value as the column holds them.
inline tev_helper::Result<void> constant_column_fits(const OutputColumn& column, const Dataset& values) {
    const auto* c = std::get_if<ConstantArray>(&values.content);
    if (!c) return {};
    return tev_helper::check_memory_budget(fmt::format("Property {}", column.title), c->count, "values",
                                           sizeof(double));
}

// Picks each column's arrays and checks their lengths against the parts:
// "Property {title} holds {} values, the part needs {}".
inline tev_helper::Result<std::vector<ColumnFeed>> plan_feeds(std::span<const OutputColumn> columns,
                                                             std::span<const PatchPlan> plans, ArrayFiles& files) {
    std::vector<ColumnFeed> feeds;
    for (const auto& column : columns) {
        ColumnFeed feed;
        feed.column = &column;
        const auto values = column.ref.property->object.record->list("PatchOfValues");
        if (values.empty()) return tev_helper::failf("Property {} has no values", column.title);
        const auto dataset_of = [](const RecordPtr& p) { return p->get<Dataset>("Values"); };
        // Each patch its own array when every patch finds one of its index.
        if (values.size() > 1) {
            std::vector<const Dataset*> own;
            for (const auto& plan : plans) {
                const Dataset* found = nullptr;
                for (const auto& v : values) {
                    const auto* index = v->get<std::uint64_t>("RepresentationPatchIndex");
                    if (index && *index == plan.patch_index) {
                        found = dataset_of(v);
                        break;
                    }
                }
                if (!found) break;
                own.push_back(found);
            }
            if (own.size() == plans.size()) {
                feed.per_patch = true;
                feed.patch_values = std::move(own);
            }
        }
        if (feed.per_patch) {
            for (std::size_t p = 0; p < plans.size(); ++p) {
                if (auto fits = constant_column_fits(column, *feed.patch_values[p]); !fits) {
                    return std::unexpected(std::move(fits).error());
                }
                auto n = feed.patch_values[p]->len(files);
                if (!n) return std::unexpected(std::move(n).error());
                if (*n != needed(column, plans[p])) {
                    return tev_helper::failf("Property {} holds {} values, the part needs {}", column.title, *n,
                                             needed(column, plans[p]));
                }
            }
            feed.null_value = feed.patch_values.front()->null_value;
        } else {
            feed.shared = dataset_of(values.front());
            if (!feed.shared) return tev_helper::failf("Property {} has no values", column.title);
            if (auto fits = constant_column_fits(column, *feed.shared); !fits) {
                return std::unexpected(std::move(fits).error());
            }
            std::uint64_t total = 0;
            for (const auto& plan : plans) {
                auto sum = checked_sum(total, needed(column, plan));
                if (!sum) return std::unexpected(std::move(sum).error());
                total = *sum;
            }
            auto n = feed.shared->len(files);
            if (!n) return std::unexpected(std::move(n).error());
            if (*n != total) return tev_helper::failf("Property {} holds {} values, the part needs {}", column.title, *n, total);
            feed.null_value = feed.shared->null_value;
        }
        feeds.push_back(std::move(feed));
    }
    return feeds;
}

inline std::optional<std::int64_t> null_i64(const std::optional<Scalar>& null) {
    if (!null) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&*null)) return *i;
    if (const auto* d = std::get_if<double>(&*null)) {
        if (std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}
inline std::optional<double> null_f64(const std::optional<Scalar>& null) {
    if (!null) return std::nullopt;
    if (const auto* d = std::get_if<double>(&*null)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&*null)) return static_cast<double>(*i);
    return std::nullopt;
}

// Converts a block of stored values into rows of the column's type (a
// plain function: in a coroutine the loop would keep its state in the
// frame).
template <class V, class T, class Convert>
tev_helper::Result<void> convert_block(std::span<const T> block, Convert& convert, std::vector<std::optional<V>>& rows) {
    rows.clear();
    rows.reserve(block.size());
    for (const T v : block) {
        auto row = convert(v);
        if (!row) return std::unexpected(std::move(row).error());
        rows.push_back(std::move(*row));
    }
    return {};
}

// Converts the stored values block by block into rows of the column's
// type and pushes them.
template <class V, class T, class Convert>
asio::awaitable<tev_helper::Result<void>> pump(Taker<T>& taker, std::uint64_t n, std::size_t bound, Convert&& convert,
                                               std::vector<std::optional<V>>& rows,
                                               const auto& push) {
    while (n > 0) {
        auto block = taker.next(n);
        if (!block) co_return std::unexpected(std::move(block).error());
        if (auto converted = convert_block<V, T>(*block, convert, rows); !converted) co_return converted;
        auto pushed = co_await push(std::span<const std::optional<V>>(rows), bound);
        if (!pushed) co_return pushed;
        n -= block->size();
    }
    co_return tev_helper::Result<void>{};
}

// A block of stored floats as values and missing marks: NaN and the null
// value are missing and hold 0. Answers whether any is missing (the marks
// are made only then).
inline bool mark_missing_floats(std::span<const double> block, std::optional<double> null, std::vector<double>& values,
                                tev_geometry::MissingBits& missing) {
    const auto is_missing = [&](double v) { return std::isnan(v) || (null && v == *null); };
    missing.clear();
    if (std::none_of(block.begin(), block.end(), is_missing)) return false;
    values.assign(block.begin(), block.end());
    for (auto& v : values) {
        const bool m = is_missing(v);
        missing.push(m);
        if (m) v = 0;
    }
    return true;
}

// Marks NaN and the null value of values read in place missing, their
// slots made 0, as mark_missing_floats marks a block; answers whether any
// is missing (the marks are made only then).
inline bool mark_missing_in_place(std::span<double> values, std::optional<double> null,
                                  tev_geometry::MissingBits& missing) {
    const auto is_missing = [&](double v) { return std::isnan(v) || (null && v == *null); };
    missing.clear();
    if (std::none_of(values.begin(), values.end(), is_missing)) return false;
    for (auto& v : values) {
        const bool m = is_missing(v);
        missing.push(m);
        if (m) v = 0;
    }
    return true;
}

// n float values read straight into a column's masked storage, a block at
// a time: room for the block taken toward `bound` in small pages mapped in
// one call (huge ones stall a busy machine's read while the kernel gets
// them back), the values read into it, then their missing ones marked.
inline tev_helper::Result<void> read_floats_in_place(Taker<double>& taker, std::uint64_t n, std::optional<double> null,
                                                     tev_geometry::BufferedPropertyValues<double>& column,
                                                     std::size_t bound) {
    tev_geometry::MissingBits missing;
    auto& kept = column.values;
    while (n > 0) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlockValues));
        const std::size_t first = kept.size();
        tev_geometry::reserve_toward(kept, first + m, bound, tev_geometry::Pages::Small);
        tev_geometry::populate_for_writing(kept.data() + first, m * sizeof(double));
        kept.resize(first + m);
        const std::span<double> room(kept.data() + first, m);
        if (auto r = taker.next_into(room); !r) {
            kept.resize(first);
            return r;
        }
        const bool any = mark_missing_in_place(room, null, missing);
        column.missing.push_run(any ? tev_geometry::MissingRun::of(missing) : tev_geometry::MissingRun{}, m);
        n -= m;
    }
    return {};
}

// Float values for an output that takes them as values and marks: a block
// that misses nothing goes to the output as read. A column the output
// keeps in masked storage takes them read straight into it.
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> pump_floats(Taker<double>& taker, std::uint64_t n, std::optional<double> null,
                                                      std::size_t k, Part* part, std::size_t bound) {
    if constexpr (requires { Output::masked_floats(part, k); }) {
        if (auto* column = Output::masked_floats(part, k)) co_return read_floats_in_place(taker, n, null, *column, bound);
    }
    std::vector<double> values;
    tev_geometry::MissingBits missing;
    while (n > 0) {
        auto block = taker.next(n);
        if (!block) co_return std::unexpected(std::move(block).error());
        const bool any = mark_missing_floats(*block, null, values, missing);
        const std::span<const double> sent = any ? std::span<const double>(values) : *block;
        auto pushed = co_await Output::push_float_column(part, k, sent, any ? &missing : nullptr, bound);
        if (!pushed) co_return pushed;
        n -= block->size();
    }
    co_return tev_helper::Result<void>{};
}

// The values of one column for plan patch p (n of them) into the part, a
// block at a time; `bound` (0: n) is the most rows the part's column
// reaches, for a reader that pushes a column in several runs.
// `dead` (empty, or a byte per row of this run) marks rows that hold no
// value whatever is stored for them.
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_feed(ColumnFeed& feed, std::size_t k, std::size_t p,
                                                    std::uint64_t n, Part* part, ArrayFiles& files,
                                                    std::size_t bound = 0, std::span<const std::uint8_t> dead = {}) {
    const OutputColumn& column = *feed.column;
    const Dataset* source = feed.per_patch ? feed.patch_values[p] : feed.shared;
    const bool fresh = feed.per_patch || (!feed.f64 && !feed.i64);
    const bool floats = column.ref.kind == PropertyRefKind::Continuous;
    if (fresh) {
        auto count = source->len(files);
        if (!count) co_return std::unexpected(std::move(count).error());
        if (floats) {
            auto s = source->stream_f64(files, *count);
            if (!s) co_return std::unexpected(std::move(s).error());
            feed.f64.emplace(std::move(*s));
        } else {
            auto s = source->stream_i64(files, *count);
            if (!s) co_return std::unexpected(std::move(s).error());
            feed.i64.emplace(std::move(*s));
        }
    }
    const auto push_to = [&]<class V>(std::span<const std::optional<V>> rows, std::size_t bound) {
        return Output::template push_column<V>(part, k, rows, bound);
    };
    if (bound == 0) bound = static_cast<std::size_t>(n);
    // Rows are converted in order: `row` counts them for the dead marks.
    std::uint64_t row = 0;
    const auto is_dead = [&]() { return !dead.empty() && dead[static_cast<std::size_t>(row++)] != 0; };
    if (floats) {
        const auto null = null_f64(feed.null_value);
        if constexpr (requires(std::span<const double> v) { Output::push_float_column(part, k, v, nullptr, bound); }) {
            if (dead.empty()) co_return co_await pump_floats<Output>(*feed.f64, n, null, k, part, bound);
        }
        std::vector<std::optional<double>> rows;
        co_return co_await pump<double>(
            *feed.f64, n, bound,
            [&](double v) -> tev_helper::Result<std::optional<double>> {
                if (is_dead() || std::isnan(v) || (null && v == *null)) return std::optional<double>{};
                return std::optional<double>(v);
            },
            rows, push_to);
    }
    const auto null = null_i64(feed.null_value);
    // A stored integer the column cannot hold fails naming the property.
    const auto named = [&](tev_helper::Result<void> r) -> tev_helper::Result<void> {
        if (!r && r.error().message().starts_with("dataset ")) {
            return tev_helper::failf("Property {}: {}", column.title, r.error().message());
        }
        return r;
    };
    if (column.lookup) {
        std::vector<std::optional<std::string>> rows;
        auto pumped = co_await pump<std::string>(
            *feed.i64, n, bound,
            [&](std::int64_t v) -> tev_helper::Result<std::optional<std::string>> {
                if (is_dead() || (null && v == *null)) return std::optional<std::string>{};
                const auto it = column.lookup->find(v);
                if (it == column.lookup->end()) return tev_helper::fail("Failed to get value via lookup table");
                return std::optional<std::string>(it->second);
            },
            rows, push_to);
        co_return named(std::move(pumped));
    }
    std::vector<std::optional<std::int64_t>> rows;
    auto pumped = co_await pump<std::int64_t>(
        *feed.i64, n, bound,
        [&](std::int64_t v) -> tev_helper::Result<std::optional<std::int64_t>> {
            if (is_dead() || (null && v == *null)) return std::optional<std::int64_t>{};
            return std::optional<std::int64_t>(v);
        },
        rows, push_to);
    co_return named(std::move(pumped));
}

// Points placed by a CRS (a plain function: a loop in a coroutine keeps
// its state in the frame).
inline void place_points(std::span<const Point3d> raw, const LocalCrsTransform& crs,
                         std::vector<tev_geometry::Point>& out) {
    const LocalCrsTransform t = crs;
    out.resize(raw.size());
    for (std::size_t n = 0; n < raw.size(); ++n) {
        const auto placed = t.place(raw[n]);
        out[n] = tev_geometry::Point{placed.x, placed.y, placed.z};
    }
}

// The points of a patch, placed by its CRS, a block at a time.
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_patch_points(const PatchPlan& plan, const LocalCrsTransform& crs,
                                                            Part* part, PackageContext& context) {
    auto accessor = plan.points->read_points(context.files, context.store, LatticeOrder::SlowestFirst);
    if (!accessor) co_return std::unexpected(std::move(accessor).error());
    std::vector<Point3d> raw(static_cast<std::size_t>(std::min<std::uint64_t>(plan.nodes, kBlockPoints)));
    std::vector<tev_geometry::Point> block;
    for (std::uint64_t i = 0; i < plan.nodes;) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(plan.nodes - i, kBlockPoints));
        if (auto r = accessor->read(i, std::span<Point3d>(raw.data(), m)); !r) co_return r;
        place_points(std::span<const Point3d>(raw.data(), m), crs, block);
        i += m;
        auto pushed = co_await Output::push_points(part, std::span<const tev_geometry::Point>(block),
                                                   static_cast<std::size_t>(plan.nodes));
        if (!pushed) co_return pushed;
    }
    co_return tev_helper::Result<void>{};
}

// Corner numbers into triangles, carrying a triangle begun in an earlier
// block (`corner`, `filled`) and counting them (`t`); a number outside
// [node_offset, last) is answered and ends the block.
inline std::optional<std::int64_t> triangles_of(std::span<const std::int64_t> values, std::uint64_t node_offset,
                                                std::uint64_t last, std::array<std::uint64_t, 3>& corner,
                                                std::size_t& filled, std::uint64_t& t,
                                                std::vector<tev_geometry::Triangle>& block) {
    block.clear();
    for (const auto v : values) {
        if (v < 0 || static_cast<std::uint64_t>(v) < node_offset || static_cast<std::uint64_t>(v) >= last) return v;
        corner[filled++] = static_cast<std::uint64_t>(v) - node_offset;
        if (filled == 3) {
            block.push_back(tev_geometry::Triangle{{corner[0], corner[1], corner[2]}});
            filled = 0;
            ++t;
        }
    }
    return std::nullopt;
}

// Triangles name nodes by their number across all patches; a part numbers
// its own from 0.
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_patch_triangles(const PatchPlan& plan, std::uint64_t node_offset,
                                                               Part* part, PackageContext& context) {
    const auto* triangles = plan.patch->get<Dataset>("Triangles");
    if (!triangles) co_return tev_helper::fail("missing field `Triangles`");
    auto stream = triangles->stream_i64(context.files, plan.elements * 3);
    if (!stream) co_return std::unexpected(std::move(stream).error());
    const std::uint64_t last = node_offset + plan.nodes;
    std::vector<tev_geometry::Triangle> block;
    std::array<std::uint64_t, 3> corner{};
    std::size_t filled = 0;
    std::uint64_t t = 0;
    for (;;) {
        auto values = stream->next();
        if (!values) co_return std::unexpected(std::move(values).error());
        if (values->empty()) break;
        if (auto bad = triangles_of(*values, node_offset, last, corner, filled, t, block)) {
            co_return tev_helper::failf("Triangle {} of patch {} names node {} outside {}..{}", t, plan.patch_index,
                                        *bad, node_offset, last == 0 ? 0 : last - 1);
        }
        auto pushed = co_await Output::push_elements(part, std::span<const tev_geometry::Triangle>(block),
                                                     static_cast<std::size_t>(plan.elements));
        if (!pushed) co_return pushed;
    }
    co_return tev_helper::Result<void>{};
}

// Polylines: the nodes of each in turn, segments between neighbours, and a
// closing segment where the polyline is closed.
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_patch_segments(const PatchPlan& plan, Part* part,
                                                              PackageContext& context) {
    const auto* counts = plan.patch->get<Dataset>("NodeCountPerPolyline");
    const auto* closed = plan.patch->get<Dataset>("ClosedPolylines");
    if (!counts || !closed) co_return tev_helper::fail("missing field `NodeCountPerPolyline`");
    const bool closed_constant = std::holds_alternative<ConstantArray>(closed->content);
    auto flags = closed_constant ? closed->read_bool(context.files) : closed->read_bool(context.files, plan.elements);
    if (!flags) co_return std::unexpected(std::move(flags).error());
    // Polylines of one constant node count: none of zero nodes gives a
    // segment, so their count is never walked (any other count is at most
    // the points, which are checked already).
    if (std::holds_alternative<ConstantArray>(counts->content) && plan.nodes == 0) co_return tev_helper::Result<void>{};
    auto stream = counts->stream_i64(context.files, plan.elements);
    if (!stream) co_return std::unexpected(std::move(stream).error());
    std::vector<tev_geometry::LineSegment> block;
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
    for (;;) {
        auto values = stream->next();
        if (!values) co_return std::unexpected(std::move(values).error());
        if (values->empty()) break;
        block.clear();
        for (const auto c : *values) {
            const bool close = closed_constant ? *flags->at(0) : flags->at(line).value_or(false);
            const auto n = static_cast<std::uint64_t>(c);
            for (std::uint64_t k = 0; k + 1 < n; ++k) block.push_back(tev_geometry::LineSegment{{offset + k, offset + k + 1}});
            if (close && n >= 1) block.push_back(tev_geometry::LineSegment{{offset + n - 1, offset}});
            offset += n;
            ++line;
        }
        auto pushed = co_await Output::push_elements(part, std::span<const tev_geometry::LineSegment>(block),
                                                     static_cast<std::size_t>(plan.nodes));
        if (!pushed) co_return pushed;
    }
    co_return tev_helper::Result<void>{};
}

// The node count of a polyline patch: the sum of its counts, each checked
// ("NodeCountPerPolyline[{}] is negative ({})"), read once in blocks.
inline tev_helper::Result<std::uint64_t> polyline_nodes(const Dataset& counts, std::uint64_t lines, ArrayFiles& files) {
    // A constant is its value times its count, never a loop over the count.
    if (const auto* c = std::get_if<ConstantArray>(&counts.content)) {
        auto value = counts.read_i64(files, lines);
        if (!value) return std::unexpected(std::move(value).error());
        const std::int64_t each = lines == 0 ? 0 : *value->at(0);
        if (each < 0) return tev_helper::failf("NodeCountPerPolyline[{}] is negative ({})", 0, each);
        const auto n = static_cast<std::uint64_t>(each);
        if (n != 0 && c->count > std::numeric_limits<std::uint64_t>::max() / n) {
            return tev_helper::fail("Element counts overflow");
        }
        return n * c->count;
    }
    auto stream = counts.stream_i64(files, lines);
    if (!stream) return std::unexpected(std::move(stream).error());
    std::uint64_t total = 0;
    std::uint64_t index = 0;
    for (;;) {
        auto values = stream->next();
        if (!values) return std::unexpected(std::move(values).error());
        if (values->empty()) break;
        for (const auto c : *values) {
            if (c < 0) return tev_helper::failf("NodeCountPerPolyline[{}] is negative ({})", index, c);
            auto sum = checked_sum(total, static_cast<std::uint64_t>(c));
            if (!sum) return std::unexpected(std::move(sum).error());
            total = *sum;
            ++index;
        }
    }
    return total;
}

inline const Uuid* crs_of(const Record* geometry) {
    const auto* ref = geometry ? geometry->get<DataObjectReference>("LocalCrs") : nullptr;
    return ref ? &ref->uuid : nullptr;
}

// How a budget refusal names a representation of patches.
inline const char* set_kind_name(ResqmlKind kind) {
    switch (kind) {
    case ResqmlKind::PointSetRepresentation: return "Point set";
    case ResqmlKind::PolylineSetRepresentation: return "Polyline set";
    default: return "Triangulated set";
    }
}

// Counts every patch of a point, polyline or triangulated set.
inline tev_helper::Result<std::vector<PatchPlan>> plan_patches(const StoredObject& rep, PackageContext& context) {
    const auto kind = rep.object.kind;
    const std::string_view list_name = kind == ResqmlKind::PointSetRepresentation    ? "NodePatch"
                                       : kind == ResqmlKind::PolylineSetRepresentation ? "LinePatch"
                                                                                       : "TrianglePatch";
    std::vector<PatchPlan> plans;
    for (const auto& patch : rep.object.record->list(list_name)) {
        PatchPlan plan;
        plan.patch = patch.get();
        if (const auto* index = patch->get<std::uint64_t>("PatchIndex")) plan.patch_index = *index;
        const Record* geometry = patch->record("Geometry");
        plan.points = geometry ? geometry->get<PointDataset>("Points") : nullptr;
        const Uuid* crs = crs_of(geometry);
        if (!plan.points || !crs) return tev_helper::fail("missing field `Geometry`");
        plan.crs = *crs;
        auto nodes = plan.points->point_count(context.files, context.store);
        if (!nodes) return std::unexpected(std::move(nodes).error());
        plan.nodes = *nodes;
        // Points no array backs one by one are held to the memory budget
        // before anything is pushed, on every road.
        if (plan.points->implicit_count()) {
            auto fits = tev_helper::check_memory_budget(fmt::format("{} {}", set_kind_name(kind), tev_helper::to_string(rep.object.uuid())),
                                                        plan.nodes, "points", sizeof(tev_geometry::Point));
            if (!fits) return std::unexpected(std::move(fits).error());
        }
        if (kind == ResqmlKind::TriangulatedSetRepresentation) {
            const auto* count = patch->get<std::uint64_t>("Count");
            if (!count) return tev_helper::fail("missing field `Count`");
            if (*count > std::numeric_limits<std::uint64_t>::max() / 3) return tev_helper::fail("Triangle count overflows");
            plan.elements = *count;
            const auto* triangles = patch->get<Dataset>("Triangles");
            if (!triangles) return tev_helper::fail("missing field `Triangles`");
            auto corners = triangles->len(context.files);
            if (!corners) return std::unexpected(std::move(corners).error());
            if (std::holds_alternative<ConstantArray>(triangles->content)) {
                auto fits = tev_helper::check_memory_budget(
                    fmt::format("{} {}", set_kind_name(kind), tev_helper::to_string(rep.object.uuid())), *count,
                    "triangles", sizeof(tev_geometry::Triangle));
                if (!fits) return std::unexpected(std::move(fits).error());
            }
            if (*corners != *count * 3) {
                return tev_helper::failf("Triangles of patch {} hold {} values, {} triangles need {}", plan.patch_index,
                                         *corners, *count, *count * 3);
            }
        } else if (kind == ResqmlKind::PolylineSetRepresentation) {
            const auto* counts = patch->get<Dataset>("NodeCountPerPolyline");
            if (!counts) return tev_helper::fail("missing field `NodeCountPerPolyline`");
            auto lines = counts->len(context.files);
            if (!lines) return std::unexpected(std::move(lines).error());
            plan.elements = *lines;
            auto total = polyline_nodes(*counts, *lines, context.files);
            if (!total) return std::unexpected(std::move(total).error());
            if (*total != plan.nodes) {
                return tev_helper::failf("Polylines of patch {} have {} nodes, its points {}", plan.patch_index, *total,
                                         plan.nodes);
            }
            // The closed flags are held as a whole: their count is checked
            // against what the file stores before they are read.
            const auto* closed = patch->get<Dataset>("ClosedPolylines");
            if (!closed) return tev_helper::fail("missing field `ClosedPolylines`");
            auto flags = closed->len(context.files);
            if (!flags) return std::unexpected(std::move(flags).error());
        }
        plans.push_back(plan);
    }
    if (plans.empty()) return tev_helper::fail("The representation has no patch");
    if (kind == ResqmlKind::TriangulatedSetRepresentation) {
        const auto& first = plans.front().crs;
        for (const auto& plan : plans) {
            if (plan.crs != first) {
                return tev_helper::failf("All TrianglePatches must use the same crs (\"{}\"), but patch with index {} "
                                         "uses crs with uuid (\"{}\").",
                                         tev_helper::to_string(first), plan.patch_index,
                                         tev_helper::to_string(plan.crs));
            }
        }
    }
    return plans;
}

// The arrays of one object, summed: how many and the bytes the model will
// hold of them (saturating). `charge` holds the sum against the read's
// account: "{object} declares {n} arrays; they need {bytes} bytes, more
// than the memory budget of {budget} bytes".
struct ArraySum {
    std::uint64_t arrays = 0;
    std::uint64_t bytes = 0;

    void add(std::uint64_t n, std::uint64_t size) {
        ++arrays;
        const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t b = size != 0 && n > most / size ? most : n * size;
        bytes = b > most - bytes ? most : bytes + b;
    }
    // Every column's values of a patch, one double a value.
    void add_columns(std::span<const ColumnFeed> feeds, const PatchPlan& plan) {
        for (const auto& feed : feeds) add(needed(*feed.column, plan), sizeof(double));
    }
    [[nodiscard]] tev_helper::Result<void> charge(std::string_view object) const {
        return tev_helper::charge_read_memory_bytes(object, arrays, "arrays", bytes);
    }
};

// The arrays of a point, polyline or triangulated set are held against the
// read's account as one sum before the first of them is read: the points,
// the elements and every column's values of every patch, as the model will
// hold them (an upload holds them too, on the server).
inline tev_helper::Result<void> charge_object_arrays(const StoredObject& rep, std::span<const PatchPlan> plans,
                                                     std::span<const ColumnFeed> feeds) {
    const auto kind = rep.object.kind;
    ArraySum sum;
    for (const auto& plan : plans) {
        sum.add(plan.nodes, sizeof(tev_geometry::Point));
        if (kind == ResqmlKind::TriangulatedSetRepresentation) sum.add(plan.elements, sizeof(tev_geometry::Triangle));
        // A node count and a closed flag a polyline.
        if (kind == ResqmlKind::PolylineSetRepresentation) sum.add(plan.elements, sizeof(std::int64_t) + 1);
        sum.add_columns(feeds, plan);
    }
    return sum.charge(fmt::format("{} {}", set_kind_name(kind), tev_helper::to_string(rep.object.uuid())));
}

// Opens the feature: its columns, the placement of its CRS, its name and
// origin. Nothing is opened when a column's arrays do not fit the parts.
template <class Output>
asio::awaitable<tev_helper::Result<typename Output::Collection*>> open_geometry_output(
    Output& output, const StoredObject& rep, const std::vector<OutputColumn>& columns, const LocalCrsTransform& crs,
    tev_geometry::Point origin) {
    FeatureStart start;
    start.name = title_of(rep);
    start.origin = origin;
    start.temporal_z_axis = crs.time_z;
    start.columns = column_list(columns);
    co_return co_await output.open(std::move(start));
}

template <class Output>
asio::awaitable<tev_helper::Result<void>> read_patches(PackageContext& context, const StoredObject& rep,
                                                       Output& output) {
    const auto kind = rep.object.kind;
    auto plans = plan_patches(rep, context);
    if (!plans) co_return std::unexpected(std::move(plans).error());
    const auto columns = output_columns(rep, context.store);
    auto feeds = plan_feeds(columns, *plans, context.files);
    if (!feeds) co_return std::unexpected(std::move(feeds).error());
    std::vector<LocalCrsTransform> transforms;
    for (const auto& plan : *plans) {
        auto t = local_crs_transform(plan.crs, context.store);
        if (!t) co_return std::unexpected(std::move(t).error());
        transforms.push_back(*t);
    }
    if (auto fits = charge_object_arrays(rep, *plans, *feeds); !fits) co_return fits;
    const ObjectArraysHeld held(context.files);
    const tev_geometry::Point origin;
    auto collection = co_await open_geometry_output(output, rep, columns, transforms.front(), origin);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    const auto announced = column_list(columns);
    std::uint64_t node_offset = 0;
    for (std::size_t p = 0; p < plans->size(); ++p) {
        const auto& plan = (*plans)[p];
        const auto read_part = [&](auto* part) -> asio::awaitable<tev_helper::Result<void>> {
            using PartPtr = decltype(part);
            auto r = co_await push_patch_points<Output>(plan, transforms[p], part, context);
            if (!r) co_return r;
            if (kind == ResqmlKind::TriangulatedSetRepresentation) {
                if constexpr (requires(PartPtr q, std::span<const tev_geometry::Triangle> s) {
                                  Output::push_elements(q, s, std::size_t{0});
                              }) {
                    r = co_await push_patch_triangles<Output>(plan, node_offset, part, context);
                    if (!r) co_return r;
                }
            } else if (kind == ResqmlKind::PolylineSetRepresentation) {
                if constexpr (requires(PartPtr q, std::span<const tev_geometry::LineSegment> s) {
                                  Output::push_elements(q, s, std::size_t{0});
                              }) {
                    r = co_await push_patch_segments<Output>(plan, part, context);
                    if (!r) co_return r;
                }
            }
            for (std::size_t k = 0; k < feeds->size(); ++k) {
                auto& feed = (*feeds)[k];
                r = co_await push_feed<Output>(feed, k, p, needed(*feed.column, plan), part, context.files);
                if (!r) co_return r;
            }
            co_return tev_helper::Result<void>{};
        };
        // Arguments are named, never braced temporaries, in co_await
        // expressions: GCC 12 destroys those twice.
        std::optional<tev_geometry::PropertyList> columns_of_part(tev_geometry::empty_like(announced));
        tev_geometry::AttributeList attributes;
        tev_helper::Result<void> done;
        if (kind == ResqmlKind::PointSetRepresentation) {
            auto part = co_await (*collection)->push_point_set(std::move(attributes), std::move(columns_of_part));
            if (!part) co_return std::unexpected(std::move(part).error());
            done = co_await read_part(*part);
        } else if (kind == ResqmlKind::PolylineSetRepresentation) {
            auto part = co_await (*collection)->push_multi_line(std::move(attributes), std::move(columns_of_part));
            if (!part) co_return std::unexpected(std::move(part).error());
            done = co_await read_part(*part);
        } else {
            auto part = co_await (*collection)->push_tin(std::move(attributes), std::move(columns_of_part));
            if (!part) co_return std::unexpected(std::move(part).error());
            done = co_await read_part(*part);
        }
        if (!done) co_return done;
        node_offset += plan.nodes;
    }
    co_return tev_helper::Result<void>{};
}

// A 2-D grid as an elevation grid of NF × NS samples: bounds (0, 0, 0) to
// (NF, NS, 1), origin node (0, 0), u the step along I, v along J (both
// horizontal), w (0, 0, ±1). Every node must lie on that lattice.
// The nodes of a 2-D grid, in order, against the lattice of its first
// three nodes (x, y within `tolerance` of origin + i·u + j·v), and their
// elevations (NaN missing).
struct LatticeCheck {
    Point3d o;
    tev_geometry::Vec3 u;
    tev_geometry::Vec3 v;
    double tolerance = 0;
    std::uint64_t nf = 0;
    std::uint64_t i = 0;
    std::uint64_t j = 0;

    // False at the first node off the lattice.
    bool elevations(std::span<const Point3d> raw, const LocalCrsTransform& crs,
                    std::vector<std::optional<double>>& out) {
        const LocalCrsTransform t = crs;
        out.clear();
        std::uint64_t ci = i;
        std::uint64_t cj = j;
        for (const auto& stored : raw) {
            const auto p = t.place(stored);
            const double ex = o.x + static_cast<double>(ci) * u.u + static_cast<double>(cj) * v.u;
            const double ey = o.y + static_cast<double>(ci) * u.v + static_cast<double>(cj) * v.v;
            const double dx = p.x - ex;
            const double dy = p.y - ey;
            if (!(dx * dx + dy * dy <= tolerance * tolerance)) return false;
            if (std::isnan(p.z)) out.emplace_back();
            else out.emplace_back(p.z);
            if (++ci == nf) {
                ci = 0;
                ++cj;
            }
        }
        i = ci;
        j = cj;
        return true;
    }
};

template <class Output>
asio::awaitable<tev_helper::Result<void>> read_grid2d(PackageContext& context, const StoredObject& rep,
                                                      Output& output) {
    const auto& uuid = rep.object.uuid();
    const std::string id = tev_helper::to_string(uuid);
    const Record* patch = rep.object.record->record("Grid2dPatch");
    const Record* geometry = patch ? patch->record("Geometry") : nullptr;
    const auto* points = geometry ? geometry->get<PointDataset>("Points") : nullptr;
    const auto* fastest = patch ? patch->get<std::uint64_t>("FastestAxisCount") : nullptr;
    const auto* slowest = patch ? patch->get<std::uint64_t>("SlowestAxisCount") : nullptr;
    const Uuid* crs_id = crs_of(geometry);
    if (!points || !fastest || !slowest || !crs_id) co_return tev_helper::fail("missing field `Grid2dPatch`");
    const std::uint64_t nf = *fastest;
    const std::uint64_t ns = *slowest;
    if (nf != 0 && ns > std::numeric_limits<std::uint64_t>::max() / nf) co_return tev_helper::fail("Grid2d node count overflows");
    const std::uint64_t nodes = nf * ns;
    if (nodes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        co_return tev_helper::fail("Grid2d node count overflows");
    }
    LatticeOrder order = LatticeOrder::SlowestFirst;
    if (std::holds_alternative<ZValuePoints>(points->form)) {
        auto shape = points->shape(context.files, context.store);
        if (!shape) co_return std::unexpected(std::move(shape).error());
        auto o = lattice_order((*shape)[0], (*shape)[1], ns, nf, uuid);
        if (!o) co_return std::unexpected(std::move(o).error());
        order = *o;
        if ((*shape)[2] != nodes) co_return tev_helper::failf("Grid2d {}: ZValues holds {} values, the grid has {}", id, (*shape)[2], nodes);
    } else {
        auto count = points->point_count(context.files, context.store);
        if (!count) co_return std::unexpected(std::move(count).error());
        if (*count != nodes) {
            co_return tev_helper::failf("Broken elevation grid: Point count is {} but grid size is ({}, {}, 1)", *count,
                                        nf, ns);
        }
    }
    // Elevations no array backs one by one are held to the memory budget.
    if (points->implicit_count()) {
        auto fits = tev_helper::check_memory_budget(fmt::format("Grid2d {}", id), nodes, "nodes", sizeof(double));
        if (!fits) co_return std::unexpected(std::move(fits).error());
    }
    auto crs = local_crs_transform(*crs_id, context.store);
    if (!crs) co_return std::unexpected(std::move(crs).error());
    auto columns = output_columns(rep, context.store);
    PatchPlan plan;
    plan.patch = patch;
    plan.nodes = nodes;
    const std::vector<PatchPlan> plans{plan};
    auto feeds = plan_feeds(columns, plans, context.files);
    if (!feeds) co_return std::unexpected(std::move(feeds).error());
    // The heights and every column's values as one sum, before the first
    // height is read; the arrays opened from here on are in it.
    ArraySum sum;
    sum.add(nodes, sizeof(double));
    sum.add_columns(*feeds, plan);
    if (auto fits = sum.charge(fmt::format("Grid2d {}", id)); !fits) co_return fits;
    const ObjectArraysHeld held(context.files);
    auto accessor = points->read_points(context.files, context.store, order);
    if (!accessor) co_return std::unexpected(std::move(accessor).error());
    const auto placed = [&](std::uint64_t flat) -> tev_helper::Result<Point3d> {
        auto p = (*accessor)(flat);
        if (!p) return p;
        return crs->place(*p);
    };
    if (nodes == 0) co_return tev_helper::failf("Grid2d {} is not a regular lattice", id);
    auto o = placed(0);
    if (!o) co_return std::unexpected(std::move(o).error());
    tev_geometry::Vec3 u{};
    tev_geometry::Vec3 v{};
    if (nf > 1) {
        auto p1 = placed(1);
        if (!p1) co_return std::unexpected(std::move(p1).error());
        u = tev_geometry::Vec3{p1->x - o->x, p1->y - o->y, 0};
    }
    if (ns > 1) {
        auto p2 = placed(nf);
        if (!p2) co_return std::unexpected(std::move(p2).error());
        v = tev_geometry::Vec3{p2->x - o->x, p2->y - o->y, 0};
    }
    const tev_geometry::Vec3 w{0, 0, crs->flip_z ? -1.0 : 1.0};
    auto orientation = tev_geometry::GridOrientation::new_checked(u, v, w);
    if (!orientation) co_return std::unexpected(std::move(orientation).error());

    // Every node of a 2-D grid is a sample: the model's origin lies half a
    // step before the first node.
    const tev_geometry::Point origin = tev_geometry::origin_from_first_sample({o->x, o->y, o->z}, *orientation);
    auto collection = co_await open_geometry_output(output, rep, columns, *crs, origin);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    tev_geometry::GridBound bounds;
    bounds.upper = tev_geometry::IndexPoint{static_cast<std::int64_t>(nf), static_cast<std::int64_t>(ns), 1};
    std::optional<tev_geometry::RegionFlags> no_flags;
    std::optional<tev_geometry::ElevationValues> elevation(std::in_place);
    tev_geometry::AttributeList attributes;
    std::optional<tev_geometry::PropertyList> part_columns(tev_geometry::empty_like(column_list(columns)));
    auto part = co_await (*collection)->push_elevation_grid(bounds, *orientation, std::move(no_flags),
                                                            std::move(elevation), std::move(attributes),
                                                            std::move(part_columns));
    if (!part) co_return std::unexpected(std::move(part).error());

    const double diagonal = std::hypot(u.u + v.u, u.v + v.v);
    const double tolerance = 1e-6 * diagonal;
    std::vector<std::optional<double>> block;
    std::vector<Point3d> raw(static_cast<std::size_t>(std::min<std::uint64_t>(nodes, kBlockValues)));
    LatticeCheck check{*o, u, v, tolerance, nf};
    for (std::uint64_t flat = 0; flat < nodes;) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(nodes - flat, kBlockValues));
        if (auto r = accessor->read(flat, std::span<Point3d>(raw.data(), m)); !r) co_return r;
        if (!check.elevations(std::span<const Point3d>(raw.data(), m), *crs, block)) {
            co_return tev_helper::failf("Grid2d {} is not a regular lattice", id);
        }
        flat += m;
        auto pushed = co_await Output::push_elevations(*part, std::span<const std::optional<double>>(block),
                                                       static_cast<std::size_t>(nodes));
        if (!pushed) co_return pushed;
    }
    for (std::size_t k = 0; k < feeds->size(); ++k) {
        auto r = co_await push_feed<Output>((*feeds)[k], k, 0, nodes, *part, context.files);
        if (!r) co_return r;
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::resqml::reader_body

#include "tev_parsers/resqml/ijk_grid_body.hpp"

namespace tev_parsers::resqml {

template <class Output>
asio::awaitable<tev_helper::Result<void>> read_representation(PackageContext& context,
                                                              const ResqmlReadOptions& options, Output& output) {
    auto found = context.store.lookup(options.subfeature_id);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found == nullptr) {
        if (const auto* kind = context.store.unread_kind(options.subfeature_id)) {
            co_return tev_helper::failf("{} is a {}; RESQML wellbore representations are not read",
                                        tev_helper::to_string(options.subfeature_id), *kind);
        }
        co_return tev_helper::fail("Feature with given subfeature id not found");
    }
    const StoredObject& rep = **found;
    switch (rep.object.kind) {
    case ResqmlKind::IjkGridRepresentation:
        if (options.as_voxet) co_return co_await read_ijk_grid_as_voxet(context, rep, output);
        co_return co_await read_ijk_grid_as_sgrid(context, rep, output);
    case ResqmlKind::PointSetRepresentation:
    case ResqmlKind::PolylineSetRepresentation:
    case ResqmlKind::TriangulatedSetRepresentation:
        co_return co_await reader_body::read_patches(context, rep, output);
    case ResqmlKind::Grid2dRepresentation: co_return co_await reader_body::read_grid2d(context, rep, output);
    default: break;
    }
    co_return tev_helper::fail("Unsupported geometry type");
}

} // namespace tev_parsers::resqml
