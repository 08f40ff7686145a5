#pragma once

// The SFS reader: a geometry file (".SFS", ".SFSP") and the property file
// beside it, read in chunks into any sink that satisfies SfsSink, the
// in-memory collector or an upload that streams every part, point and value
// while the files are read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/sfs/header.hpp"
#include "tev_parsers/sfs/lexical.hpp"
#include "tev_parsers/sfs/sfs_factory.hpp"

namespace tev_parsers::sfs {

inline constexpr std::string_view kSfsTarget = "tev_parsers::sfs";
inline constexpr std::size_t kChunk = 65536;
// Text a step leaves for the next chunk: the last bytes of a chunk are
// parsed only together with the next one.
inline constexpr std::size_t kHoldBack = 200;
// Longest token or row the reader waits for across reads.
inline constexpr std::size_t kMaxCarried = std::size_t{16} << 20;
inline constexpr std::string_view kNoProgress =
    "parsing error - infinite loop catch (buffer has not consumed any bytes for too long)";
inline constexpr std::string_view kNoProgressValues =
    "parsing error - infinite loop catch(buffer has not consumed any bytes for too long)";

// What a step did with its text: the bytes it consumed from the front (the
// driver drops them once per read, so the text left over is never copied
// per geometry or row), an error, and the vertices and elements it added.
struct ChunkStepResult {
    std::size_t consumed = 0;
    std::optional<tev_helper::Error> error;
    std::uint64_t vertices = 0;
    std::uint64_t elements = 0;
};

// ---- Geometry step ----

// Reads as much of `text` as it safely can into the factory: every complete
// geometry it holds, one after another, handing back when at most 200 bytes
// remain or the text ends inside a token (unless the input has ended), or
// when only white space follows a completed geometry.
template <SfsSink Sink>
asio::awaitable<ChunkStepResult> parse_geometry_chunk(std::string_view text, SfsFactory<Sink>& factory,
                                                      SfsReadMode mode, bool end_of_input) {
    using G = SfsGeometryType;
    using D = typename SfsFactory<Sink>::Dimension;
    ChunkStepResult result;
    std::string_view rest = text;
    std::size_t passes = 0;
    std::size_t seen = rest.size();
    auto hand_back = [&]() -> ChunkStepResult {
        result.consumed = text.size() - rest.size();
        return std::move(result);
    };
    auto fail = [&](tev_helper::Error e) -> ChunkStepResult {
        result.error = std::move(e);
        result.consumed = text.size() - rest.size();
        return std::move(result);
    };
    const bool more_input = !end_of_input;
    // A top-level geometry is complete: white space after it is dropped and
    // the next one is read in the same step. True when the step ends here:
    // nothing but white space followed (the end of the text, or white space
    // a read cut; the next step skips the rest of it).
    auto finish = [&]() -> bool {
        factory.reset();
        factory.after_geometry = true;
        rest = skip_white(rest);
        return rest.empty();
    };
    // A close, without a coroutine frame when the sink never suspends.
#define TEV_SFS_CLOSE(var)                                                          \
    tev_helper::Result<G> var;                                                      \
    if constexpr (AlwaysReadySink<Sink>) {                                          \
        var = factory.close_state_now(result.vertices, result.elements);            \
    } else {                                                                        \
        var = co_await factory.close_state(result.vertices, result.elements);       \
    }

    for (;;) {
        if (rest.size() <= kHoldBack && more_input) co_return hand_back();
        if (++passes > kHoldBack) co_return fail(tev_helper::Error(std::string(kNoProgress)));
        if (rest.size() != seen) {
            passes = 0;
            seen = rest.size();
        }
        const G top = factory.top();
        bool to_close_check = true;
        switch (top) {
        case G::Empty: {
            if (factory.after_geometry) {
                // White space after a completed geometry, cut by a read.
                // Consumed at once: a long run of it is never carried.
                rest = skip_white(rest);
                if (rest.empty() && more_input) co_return hand_back();
            }
            const auto op = parse_geometry_opening(rest, G::Empty, mode);
            if (op.status == Lex::NeedMore && more_input) co_return hand_back();
            if (op.status != Lex::Ok) co_return fail(tev_helper::Error(std::string(op.error)));
            rest = op.rest;
            factory.after_geometry = false;
            factory.set_dimension(op.value.z);
            if (op.value.type == G::Empty) {
                TEV_DEBUG(kSfsTarget, "EMPTY set found");
            } else {
                auto r = co_await factory.add_state(op.value.type);
                if (!r) co_return fail(std::move(r).error());
            }
            break;
        }
        case G::Point:
        case G::LineString: {
            tev_helper::invariant(factory.dimension != D::Unset,
                                  "Error occurred: ParseError(\"Asked for dimension when none was set\")");
            const bool d3 = factory.dimension == D::D3;
            const auto p = d3 ? parse_point_3d(rest) : parse_point_2d(rest);
            if (p.status == Lex::NeedMore && more_input) co_return hand_back();
            if (!p.ok()) {
                co_return fail(tev_helper::Error(d3 ? "neither 3D point nor EMPTY found in Linestring/SinglePoint"
                                                    : "neither 2D point nor EMPTY found in Linestring/SinglePoint"));
            }
            if (top == G::Point) {
                // Take the point only together with its ")".
                if (p.rest.empty() && more_input) co_return hand_back();
                if (p.rest.empty() || p.rest.front() != ')') {
                    co_return fail(
                        tev_helper::Error("incorrect file format! point z is missing right paren after its 3D point"));
                }
                factory.add_point(p.value);
                rest = p.rest.substr(1);
                TEV_SFS_CLOSE(closed);
                if (!closed) co_return fail(std::move(closed).error());
                if (factory.completed) {
                    if (finish()) co_return hand_back();
                    continue;
                }
            } else {
                factory.add_point(p.value);
                rest = p.rest;
            }
            break;
        }
        case G::Polygon:
        case G::Triangle:
        case G::MultiLineString:
        case G::TriangleNet:
        case G::TetrahedronNet:
        case G::PolyhedralSurface:
        case G::Tin:
        case G::MultiPolygon:
        case G::MultiPoint: {
            const G child = (top == G::PolyhedralSurface || top == G::Tin || top == G::MultiPolygon) ? G::Polygon
                            : top == G::MultiPoint                                                 ? G::Point
                                                                                                   : G::LineString;
            if (!rest.empty() && rest.front() == '(') {
                rest.remove_prefix(1);
                factory.add_inner_state(child);
            }
            break;
        }
        case G::TriangleIndices:
        case G::TetrahedronIndices: {
            tev_helper::invariant(factory.dimension != D::Unset,
                                  "Error occurred: ParseError(\"Asked for dimension when none was set\")");
            if (factory.dimension == D::D2) co_return fail(tev_helper::Error("2D not implemented for this type"));
            const auto e = top == G::TriangleIndices ? parse_triangle_indices(rest) : parse_tetrahedron_indices(rest);
            if (e.status == Lex::NeedMore && more_input) co_return hand_back();
            if (!e.ok()) co_return fail(tev_helper::Error("incomplete or missing index"));
            rest = e.rest;
            factory.add_index_entry(e.value);
            break;
        }
        default: to_close_check = false; break;
        }
        if (!to_close_check) continue;

        // Close check.
        if (!rest.empty() && rest.front() == ')') {
            rest.remove_prefix(1);
            TEV_SFS_CLOSE(popped);
            if (!popped) co_return fail(std::move(popped).error());
            const G s = *popped;
            const G t = factory.top();
            const bool net = t == G::TriangleNet || t == G::TetrahedronNet;
            const G entries = t == G::TriangleNet ? G::TriangleIndices : G::TetrahedronIndices;
            if (net && s != entries) {
                factory.add_inner_state(entries);
            } else if (net && s == entries) {
                TEV_SFS_CLOSE(again);
                if (!again) co_return fail(std::move(again).error());
                if (finish()) co_return hand_back();
                continue;
            } else if (factory.completed) {
                if (finish()) co_return hand_back();
                continue;
            }
        }
        // Separator step.
        const auto before_comma = skip_white(rest);
        if (!before_comma.empty() && before_comma.front() == ',') {
            const auto after = skip_white(before_comma.substr(1));
            if (!after.empty()) {
                rest = after;
            } else if (more_input) {
                co_return hand_back();
            }
        }
    }
}

#undef TEV_SFS_CLOSE

// ---- Values step ----

// Appends one row to the columns of the last part, pair by pair.
template <SfsSink Sink>
asio::awaitable<tev_helper::Result<void>> add_property_values(Sink& sink, std::vector<tev_geometry::PropertyValue>& values) {
    if (values.empty()) co_return tev_helper::Result<void>{};
    const auto types = sink.column_types();
    const std::size_t n = std::min(types.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i].type() != types[i]) {
            co_return tev_helper::fail("Property and container are mismatched in SFS parser.");
        }
        auto pushed = sink.push_value(i, std::move(values[i]));
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        if (!pushed->is_ready()) {
            auto r = co_await settle(std::move(*pushed));
            if (!r) co_return std::unexpected(std::move(r).error());
        }
    }
    co_return tev_helper::Result<void>{};
}

template <SfsSink Sink>
asio::awaitable<ChunkStepResult> parse_property_values_chunk(std::string_view text, SfsFactory<Sink>& factory,
                                                             bool end_of_input) {
    ChunkStepResult result;
    std::string_view rest = text;
    std::size_t passes = 0;
    std::size_t seen = rest.size();
    auto hand_back = [&]() -> ChunkStepResult {
        result.consumed = text.size() - rest.size();
        return std::move(result);
    };
    auto fail = [&](std::string_view message) -> ChunkStepResult {
        result.error = tev_helper::Error(std::string(message));
        result.consumed = text.size() - rest.size();
        return std::move(result);
    };
    if (rest.size() <= kHoldBack && !end_of_input) co_return hand_back();
    tev_helper::invariant(factory.sink().part_count() > 0, "we have added some before");
    auto kinds = property_value_kinds(factory.sink().column_types());
    if (!kinds) {
        result.error = std::move(kinds).error();
        co_return hand_back();
    }
    PropertyRow row;
    for (;;) {
        if (all_white(rest)) {
            // The values end without their ")": a cut file, not a short one.
            if (end_of_input && !factory.values_closed && factory.rows > 0) co_return fail(kNoProgressValues);
            co_return hand_back();
        }
        if (factory.values_closed) co_return fail("Unexpected text after the SFS property values");
        if (++passes > kHoldBack) co_return fail(kNoProgressValues);
        if (rest.size() != seen) {
            passes = 0;
            seen = rest.size();
        }
        const Lex status = parse_property_row(rest, *kinds, row);
        if (status == Lex::Fail) {
            co_return fail("property values arent float OR /\n\t\t\t\t\tproperty data is no multiple of properties");
        }
        if (status == Lex::NeedMore) {
            if (!end_of_input) co_return hand_back();
            co_return fail(kNoProgressValues);
        }
        if (!row.values.empty()) ++factory.rows;
        auto added = co_await add_property_values(factory.sink(), row.values);
        if (!added) {
            result.error = std::move(added).error();
            co_return hand_back();
        }
        if (row.closed) {
            factory.values_closed = true;
            if (!all_white(rest)) co_return fail("Unexpected text after the SFS property values");
            co_return hand_back();
        }
        if (rest.size() <= kHoldBack && !end_of_input) co_return hand_back();
    }
}

// ---- Driver ----

// The size of a source in bytes where it tells it, else 0.
template <typename File>
std::uint64_t known_byte_size(const File& source) {
    if constexpr (requires { source.byte_size(); }) {
        const auto size = source.byte_size();
        return size ? static_cast<std::uint64_t>(*size) : 0;
    } else if constexpr (requires { source.bytes(); }) {
        return source.bytes().size();
    } else {
        return 0;
    }
}

// Reads `source` in chunks of 64 KiB into the sink: geometry text in the
// modes Sfs and Sfsp, a values block in PropertyValues. A read error ends
// the run with it; a UTF-8 character cut by a read is carried into the
// next one.
template <typename File, SfsSink Sink>
asio::awaitable<tev_helper::Result<void>> parse_stream(File& source, Sink& sink, SfsReadMode mode,
                                                       SfsFactory<Sink>* shared_factory = nullptr) {
    SfsFactory<Sink> own(sink);
    SfsFactory<Sink>& factory = shared_factory != nullptr ? *shared_factory : own;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    std::string text;
    text.reserve(kChunk + kHoldBack);
    std::string carry;
    bool end_of_input = false;
    std::uint64_t vertices = 0;
    std::uint64_t elements = 0;
    const bool geometry = mode != SfsReadMode::PropertyValues;

    // Offset in the file of the first byte not yet checked as UTF-8.
    std::uint64_t checked = 0;
    // A step that stopped inside a long token gets it back only when the
    // text has doubled, so a long token costs linear time, not quadratic.
    std::size_t wait_until = 0;
    const std::uint64_t size = known_byte_size(source);
    std::uint64_t read = 0;
    while (!end_of_input) {
        auto n = source.read(std::span<char>(chunk.get(), kChunk));
        if (!n) co_return std::unexpected(std::move(n).error());
        end_of_input = *n == 0;
        read += *n;
        const std::size_t old = text.size();
        text.append(carry);
        carry.clear();
        text.append(chunk.get(), *n);
        const auto utf8 = check_utf8(std::string_view(text).substr(old), end_of_input, checked);
        if (utf8.error) co_return tev_helper::fail(*utf8.error);
        checked += utf8.valid;
        carry.assign(text, old + utf8.valid);
        text.resize(old + utf8.valid);
        if (text.size() > kMaxCarried + kChunk) co_return tev_helper::fail("SFS token or row longer than 16 MiB");
        if (!end_of_input && text.size() < wait_until) continue;

        // At the end, white space after the last geometry ends the pass.
        if (end_of_input && geometry && factory.stack.empty() && factory.after_geometry && all_white(text)) break;
        // One step reads every complete geometry (or row) of the text; what
        // it leaves is at most the 200 bytes held back for the next read, or
        // a token a read cut.
        // (No co_await inside a conditional expression: GCC 12 destroys its
        // temporaries twice.)
        ChunkStepResult step;
        factory.unread_bytes = size >= read ? size - read + text.size() : 0;
        if (geometry) {
            step = co_await parse_geometry_chunk(text, factory, mode, end_of_input);
        } else {
            step = co_await parse_property_values_chunk(text, factory, end_of_input);
        }
        vertices += step.vertices;
        elements += step.elements;
        if (step.error) co_return std::unexpected(std::move(*step.error));
        // In place, within the reserved buffer: only the short rest moves.
        text.erase(0, step.consumed);
        if (text.size() > kMaxCarried) co_return tev_helper::fail("SFS token or row longer than 16 MiB");
        wait_until = text.size() > kHoldBack ? 2 * text.size() : 0;
    }
    if (!geometry) co_return tev_helper::Result<void>{};
    if (sink.part_count() == 0) co_return tev_helper::fail("No geometries were parsed in SFS parser.");
    const bool empty = sink.last_part_kind() == SfsPartKind::PointSet ? vertices == 0 : (vertices == 0 || elements == 0);
    if (empty) co_return tev_helper::fail("Parsed SFS file contains an empty geometry and will not be stored.");
    co_return tev_helper::Result<void>{};
}

// ---- Property file head ----

// A sink form's column constructors and start: the in-memory form below,
// an upload form elsewhere.
template <typename S>
concept SfsSinkStarter = requires(S& s, const CrossParseProperty& request, std::string_view name,
                                  ParserPropertyType native, tev_geometry::PropertyType type) {
    typename S::Column;
    typename S::State;
    requires SfsSink<typename S::State>;
    { s.new_empty_property(name, type) } -> std::same_as<typename S::Column>;
    { s.new_parser_property(request, name, native) } -> std::same_as<tev_helper::Result<typename S::Column>>;
    { s.start(std::string(name), std::vector<typename S::Column>{}) }
        -> std::same_as<asio::awaitable<tev_helper::Result<typename S::State>>>;
};

// The type a float word hands to new_parser_property: every float word is
// given as Float32, which admits Float32, Float64 and Int64 alike.
ParserPropertyType native_type(SfsValueKind kind);

// The columns of a property file's head in names-line order, leaving the
// file just after the "(".
template <typename File, SfsSinkStarter Starter>
tev_helper::Result<std::vector<typename Starter::Column>> read_property_header(File& file,
                                                                               const std::vector<CrossParseProperty>& requests,
                                                                               Starter& starter) {
    auto head = read_property_head(file);
    if (!head) return std::unexpected(std::move(head).error());
    auto& [names, kinds] = *head;
    std::vector<typename Starter::Column> columns;
    columns.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const CrossParseProperty* request = nullptr;
        for (const auto& r : requests) {
            if (r.name_in_file == names[i]) {
                request = &r;
                break;
            }
        }
        if (request != nullptr) {
            auto column = starter.new_parser_property(*request, names[i], native_type(kinds[i]));
            if (!column) return std::unexpected(std::move(column).error());
            columns.push_back(std::move(*column));
        } else {
            columns.push_back(starter.new_empty_property(names[i], column_type(kinds[i])));
        }
    }
    return columns;
}

// ---- The read of one feature ----

// Opens the property file beside the geometry file: absent when there is
// none, an error when one is there but cannot be read.
template <typename Source>
tev_helper::Result<std::optional<typename Source::File>> open_property_file(const Source& source,
                                                                            std::string_view name) {
    if (!source.has(name)) {
        // Logs the missing name like any open of the source.
        (void)source.open(name);
        return std::optional<typename Source::File>{};
    }
    auto file = source.open(name);
    if (!file) return std::unexpected(std::move(file).error());
    return std::optional<typename Source::File>(std::move(*file));
}

// Geometry file, then its property file: head, sink start, geometry pass,
// values pass into the columns of the part read last.
template <typename Source, SfsSinkStarter Starter>
asio::awaitable<tev_helper::Result<typename Starter::State>> read_sfs_with_properties(
    std::vector<CrossParseProperty> requests, const Source& source, std::string_view file_name, Starter& starter,
    SfsReadMode mode) {
    using State = typename Starter::State;
    auto geometry = source.open(file_name);
    if (!geometry) co_return std::unexpected(std::move(geometry).error());
    auto property_name = property_file_name(file_name);
    if (!property_name) co_return std::unexpected(std::move(property_name).error());
    auto property_file = open_property_file(source, *property_name);
    if (!property_file) co_return std::unexpected(std::move(property_file).error());
    std::vector<typename Starter::Column> columns;
    if (*property_file) {
        auto head = read_property_header(**property_file, requests, starter);
        if (!head) co_return std::unexpected(std::move(head).error());
        columns = std::move(*head);
    }
    auto started = co_await starter.start(std::string(file_name), std::move(columns));
    if (!started) co_return std::unexpected(std::move(started).error());
    State state = std::move(*started);
    auto pass = co_await parse_stream(*geometry, state, mode);
    if (!pass) co_return std::unexpected(std::move(pass).error());
    if (*property_file) {
        SfsFactory<State> values(state);
        auto vpass = co_await parse_stream(**property_file, state, SfsReadMode::PropertyValues, &values);
        if (!vpass) co_return std::unexpected(std::move(vpass).error());
        const auto [v, e] = state.last_part_counts();
        // Rows that count the elements and not the vertices hold a value per
        // element (our writer stores a solid's cell columns so). A sink that
        // announced its columns before the rows were counted keeps them on
        // the vertices: the upload counts the files first for that.
        if constexpr (requires { state.place_columns_on_elements(); }) {
            if (!state.column_types().empty() && e > 0 && values.rows == e && values.rows != v) {
                state.place_columns_on_elements();
            }
        }
        // A pass that only counts (ahead of an upload) leaves the telling to
        // the read that follows it, so each file is told once.
        if constexpr (!requires { State::kCountsOnly; }) {
            if (!state.column_types().empty() && values.rows != v && values.rows != e) {
                TEV_WARN(kSfsTarget, fmt::format("SFS property rows ({}) fit neither the vertices nor the elements of "
                                                 "the last part",
                                                 values.rows));
            }
            if (state.part_count() > 1) {
                TEV_WARN(kSfsTarget,
                         fmt::format("SFS property rows go to the last of {} geometries", state.part_count()));
            }
        }
    }
    co_return std::move(state);
}

// ---- The in-memory form ----

// A SubdividedGeometryCollector seen as an SFS sink: parts copy the
// collection's columns (shared until the values pass writes them).
class MemorySfsSink {
public:
    static constexpr bool kAlwaysReady = true;
    MemorySfsSink(std::string name, tev_geometry::PropertyList columns);

    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind kind, std::string_view name);
    tev_geometry::PushOutcome<> push_point_set_point(std::array<double, 3> p) {
        if (auto** ps = std::get_if<tev_geometry::BufferedPointSet*>(&last_)) return (*ps)->push_point({p[0], p[1], p[2]});
        return std::uint64_t{0};
    }
    tev_geometry::PushOutcome<> push_vertex(std::array<double, 3> p) {
        const tev_geometry::Point pt{p[0], p[1], p[2]};
        switch (last_.index()) {
        case 2: return std::get<2>(last_)->push_point(pt);
        case 3: return std::get<3>(last_)->push_point(pt);
        case 4: return std::get<4>(last_)->push_point(pt);
        default: return std::uint64_t{0};
        }
    }
    // Batches of a closed geometry (see SfsBatchSink).
    std::uint64_t push_vertices(std::span<const std::array<double, 3>> ps);
    void push_elements(SfsPartKind kind, std::span<const std::array<std::uint64_t, 4>> es);
    void reserve_more(std::size_t vertices, std::size_t elements);
    tev_geometry::PushOutcome<> push_element(SfsPartKind kind, std::array<std::uint64_t, 4> e) {
        if (kind == SfsPartKind::MultiLine && last_.index() == 2) {
            return std::get<2>(last_)->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
        }
        if (kind == SfsPartKind::Tin && last_.index() == 3) {
            return std::get<3>(last_)->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        }
        if (kind == SfsPartKind::Tetrahedral && last_.index() == 4) {
            return std::get<4>(last_)->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        }
        return std::uint64_t{0};
    }
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return kind_; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const;
    [[nodiscard]] std::vector<tev_geometry::PropertyType> column_types() const;
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v);
    // The last part's columns hold a value per element.
    void place_columns_on_elements();

    tev_geometry::ReadableSubdividedGeometry take() { return collector_.take(); }

private:
    tev_geometry::SubdividedGeometryCollector collector_;
    std::variant<std::monostate, tev_geometry::BufferedPointSet*, tev_geometry::LineMesh*, tev_geometry::TinMesh*,
                 tev_geometry::TetraMesh*>
        last_;
    tev_geometry::CommonData* last_meta_ = nullptr;
    SfsPartKind kind_ = SfsPartKind::PointSet;
    std::size_t parts_ = 0;
    // A batch in the part's own point and primitive types.
    std::vector<tev_geometry::Point> points_;
    std::vector<tev_geometry::LineSegment> segments_;
    std::vector<tev_geometry::Triangle> triangles_;
    std::vector<tev_geometry::Tetrahedron> tetrahedra_;
};
static_assert(SfsBatchSink<MemorySfsSink>);

// The SFS columns, vertex properties, as both the in-memory and the upload
// form make them.
struct SfsColumns {
    using Column = tev_geometry::Property;
    Column new_empty_property(std::string_view name, tev_geometry::PropertyType type) {
        return tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(type, name));
    }
    tev_helper::Result<Column> new_parser_property(const CrossParseProperty& request, std::string_view name,
                                                   ParserPropertyType native) {
        return tev_parsers::new_parser_property(request, name, native);
    }
};

struct MemorySfsStarter : SfsColumns {
    using State = MemorySfsSink;
    asio::awaitable<tev_helper::Result<State>> start(std::string name, std::vector<Column> columns) {
        co_return State(std::move(name), std::move(columns));
    }
};
static_assert(SfsSinkStarter<MemorySfsStarter>);

// ---- Reader objects ----

// Runs the read inside the span "parse_file".
template <typename Source, SfsSinkStarter Starter>
asio::awaitable<tev_helper::Result<typename Starter::State>> parse_file_in_span(
    std::vector<CrossParseProperty> requests, Source source, std::string file_name, Starter starter, SfsReadMode mode) {
    auto span = TEV_INFO_SPAN(kSfsTarget, "parse_file");
    if (span.is_none()) {
        co_return co_await read_sfs_with_properties(std::move(requests), source, file_name, starter, mode);
    }
    // The span's runner needs a result it can make empty.
    auto wrapped = [](std::vector<CrossParseProperty> requests, const Source& source, std::string_view file_name,
                      Starter& starter,
                      SfsReadMode mode) -> asio::awaitable<std::optional<tev_helper::Result<typename Starter::State>>> {
        co_return co_await read_sfs_with_properties(std::move(requests), source, file_name, starter, mode);
    };
    auto r = co_await tev_helper::log::in_span(std::move(span), wrapped(std::move(requests), source, file_name, starter, mode));
    co_return std::move(*r);
}

// The reader of "SFS" files (geometry text without the nets) and of
// "SFSPLUS" files (nets admitted); both read the property file.
template <SfsReadMode Mode>
class SfsReader final : public Parser<MemorySink> {
public:
    explicit SfsReader(std::vector<CrossParseProperty> requests) : requests_(std::move(requests)) {}

    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override {
        // Temporaries are kept out of the co_await expression: GCC 12
        // destroys braced temporaries there twice.
        DirectorySource source{std::move(input_dir)};
        auto state = co_await parse_file_in_span(requests_, std::move(source), std::move(file_name),
                                                 MemorySfsStarter{}, Mode);
        if (!state) co_return std::unexpected(std::move(state).error());
        co_return state->take();
    }

    // The same read over an in-memory file set.
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse_cached(FileCache cache, std::string file_name) const {
        CacheSource source{&cache};
        auto state = co_await parse_file_in_span(requests_, source, std::move(file_name), MemorySfsStarter{}, Mode);
        if (!state) co_return std::unexpected(std::move(state).error());
        co_return state->take();
    }

    // Any other sink form (an upload): its starter makes the columns and
    // the sink state, which the read hands back open.
    template <SfsSinkStarter Starter>
    asio::awaitable<tev_helper::Result<typename Starter::State>> parse_into(std::filesystem::path input_dir,
                                                                            std::string file_name, Starter starter) const;

    [[nodiscard]] const std::vector<CrossParseProperty>& requests() const { return requests_; }

private:
    std::vector<CrossParseProperty> requests_;
};

// Defined outside the class, so not inline: a starter's explicit
// instantiation declaration then keeps callers from compiling the read again.
template <SfsReadMode Mode>
template <SfsSinkStarter Starter>
asio::awaitable<tev_helper::Result<typename Starter::State>>
SfsReader<Mode>::parse_into(std::filesystem::path input_dir, std::string file_name, Starter starter) const {
    DirectorySource source{std::move(input_dir)};
    co_return co_await parse_file_in_span(requests_, std::move(source), std::move(file_name), std::move(starter), Mode);
}

using SfsParser = SfsReader<SfsReadMode::Sfs>;
using SfsPlusParser = SfsReader<SfsReadMode::Sfsp>;

} // namespace tev_parsers::sfs
