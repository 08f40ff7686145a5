#pragma once

// The GOCAD reader's entry: one object of a file (or of a byte range of a
// file) read into a sink. The first line names the object's kind; mesh
// objects are read here, grid objects by the grid readers
// (grid_objects.hpp). Two sinks exist: the in-memory collection below and
// the upload (upload.hpp), which differ only in where the parts go.

#include <new>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/error.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/gocad/grid_objects.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::gocad {

// What the format dispatch gives the reader. `read_offset_end` is
// exclusive; absent offsets mean the start and the end of the file.
struct GocadReadOptions {
    std::optional<std::uint64_t> read_offset_start;
    std::optional<std::uint64_t> read_offset_end;
    std::vector<CrossParseProperty> declarations;
    std::optional<ZAxisDomain> z_axis_domain;
};


// Where an object's text ends without its END line: the last line when it
// is a vertex, atom or element line cut short (its keyword, or the start of
// one, with too few numbers), which no rule reads and which would otherwise
// pass as a header entry. `text` is the unparsed text the record lies in.
std::optional<std::string_view> cut_body_line(const GocadRecord& last, std::string_view text);
// A line inside an object's body that starts with a vertex, atom or element
// keyword but that no rule reads (too few numbers, a word for a number):
// the whole line, so that the element it stands for is not lost unseen.
std::optional<std::string_view> unread_body_line(const GocadRecord& rec, std::string_view text);

// "The GOCAD TSurf object `t` ends early, {how}": an object whose text
// ends without END, inside a line, where the next object begins, or before
// its first element.
tev_helper::Error ends_early(GocadKind kind, std::string_view name, std::string_view how);
// A line as the texts quote it: at most 200 characters, in backticks.
std::string quoted_line(std::string_view line);
// The name the HEADER block gives ("" without one).
std::string_view object_name(const RecordBatch& header);
// The element an object of `kind` is counted by ("triangle" …).
std::string_view element_word(GocadKind kind);

// Records per body batch: enough to amortise the batch, few enough to
// stay in the cache (a record is a few hundred bytes).
inline constexpr std::size_t kBodyBatch = 256;

// A mesh object's header and body into the sink.
template <GocadMeshSink Sink>
asio::awaitable<tev_helper::Result<void>> read_mesh_object(ObjectText& text, GocadKind kind,
                                                           const GocadReadOptions& options, Sink& sink) {
    RecordBatch records;
    bool ended = false;  // by the object's END line, not by its text's end
    {
        auto header = read_header_records(text, records);
        if (!header) co_return std::unexpected(std::move(header).error());
        // An object whose END line follows its header has no body.
        ended = *header == HeaderEnd::EndLine;
        if (*header == HeaderEnd::RanOut) {
            co_return std::unexpected(ends_early(
                kind, object_name(records),
                fmt::format("at byte {} without an END line, inside its header", text.end_offset())));
        }
    }
    auto lists = read_mesh_property_lists(std::span<const GocadRecord>(records.begin(), records.end()));
    if (!lists) co_return std::unexpected(std::move(lists).error());
    auto columns = build_vertex_properties(*lists, options.declarations);
    if (!columns) co_return std::unexpected(std::move(columns).error());
    auto info = read_header(std::span<const GocadRecord>(records.begin(), records.end()), options.z_axis_domain, kind);
    if (!info) co_return std::unexpected(std::move(info).error());
    std::vector<tev_geometry::PropertyType> types;
    types.reserve(columns->size());
    for (const auto& c : *columns) types.push_back(c.type());
    {
        auto opened = co_await sink.open(*info, std::move(*columns));
        if (!opened) co_return std::unexpected(std::move(opened).error());
    }

    VertexIdMap ids;
    MeshBatch staged(types);
    bool start_part = true;
    std::uint64_t count = 0;
    while (!ended) {
        const std::string_view before = text.text();
        const auto r = parse_record_batch(before, false, records, kBodyBatch);
        if (!r.ok) co_return std::unexpected(from_parse_failure(r.failure));
        if (records.empty()) {
            // The object ends at its END line, or where its text ends.
            if (r.ended || (text.at_end() && r.rest.empty())) {
                ended = r.ended;
                break;
            }
            if (r.rest.size() != before.size()) {
                text.consume_to(r.rest);  // blank lines only
                continue;
            }
            auto more = text.need_more(r.failure);
            if (!more) co_return std::unexpected(std::move(more).error());
            continue;
        }
        if (!r.ended && text.at_end() && r.rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            if (auto line = cut_body_line(records.back(), text.text())) {
                co_return std::unexpected(ends_early(
                    kind, info->name,
                    fmt::format("inside its line at byte {}: {}", text.offset_of(line->data()), quoted_line(*line))));
            }
        }
        // A first line inside the body: the object lost its END line, and
        // what follows belongs to the next object.
        for (const GocadRecord& rec : records) {
            if (auto line = unread_body_line(rec, text.text())) {
                co_return std::unexpected(tev_helper::Error(
                    fmt::format("The GOCAD {} object `{}` holds a line no element or vertex reads from, at byte {}: {}",
                                gocad_kind_name(kind), info->name, text.offset_of(line->data()), quoted_line(*line))));
            }
            if (rec.kind != RecordKind::PropertyEntry || rec.text != "GOCAD") continue;
            const std::string_view rest = text.text().substr(static_cast<std::size_t>(rec.text.data() - text.text().data()));
            co_return std::unexpected(ends_early(
                kind, info->name,
                fmt::format("at byte {}, where the next object begins before its END line: {}",
                            text.offset_of(rec.text.data()), quoted_line(rest.substr(0, rest.find_first_of("\r\n"))))));
        }
        const bool lone_marker = records.size() == 1 && records[0].kind == RecordKind::GeometryPart;
        if (start_part && !lone_marker) {
            auto started = co_await sink.start_part(kind);
            if (!started) co_return std::unexpected(std::move(started).error());
        }
        start_part = records.back().kind == RecordKind::GeometryPart;
        if (sink.part_count() > 0) {
            tev_helper::Result<std::uint64_t> n;
            if constexpr (GocadBatchMeshSink<Sink>) {
                n = read_mesh_records_batched(records, sink, ids, *info, *lists, types, staged, text.unread_bytes());
            } else {
                n = co_await read_mesh_records(records, sink, ids, *info, *lists, types);
            }
            if (!n) co_return std::unexpected(std::move(n).error());
            count += *n;
        }
        text.consume_to(r.rest);
        if (r.ended) {
            ended = true;
            break;
        }
    }
    if (count == 0 && !ended) {
        co_return std::unexpected(ends_early(kind, info->name,
                                             fmt::format("at byte {} without an END line, before its first {}",
                                                         text.end_offset(), element_word(kind))));
    }
    if (count == 0) co_return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
    co_return tev_helper::Result<void>{};
}

// The object whose first line `text` has just read, by its kind.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_opened_object(ObjectText& text, GocadKind kind,
                                                             const GocadReadOptions& options,
                                                             const std::filesystem::path& dir,
                                                             const std::string& file_name, Sink& sink) {
    if (is_grid_kind(kind)) {
        co_return co_await read_grid_object(text, kind, options, dir, file_name, sink);
    }
    co_return co_await read_mesh_object(text, kind, options, sink);
}

// Opens the object, reads its first line and dispatches by kind.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_gocad_object(const GocadReadOptions& options,
                                                            const std::filesystem::path& dir,
                                                            const std::string& file_name, Sink& sink) {
    auto opened = ObjectText::open(dir, file_name, options.read_offset_start, options.read_offset_end);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    ObjectText text = std::move(*opened);
    auto first = text.read_first_line();
    if (!first) co_return std::unexpected(std::move(first).error());
    co_return co_await read_opened_object(text, first->kind, options, dir, file_name, sink);
}

// The objects of a file read without a byte range: its complete objects,
// or none where it holds fewer than two (a lone object, even one without
// its END line, is read as before).
tev_helper::Result<std::vector<ObjectRange>> objects_to_read(const std::filesystem::path& dir,
                                                             const std::string& file_name);

// A WARN for an object of the file that the whole read leaves out.
void warn_object_left_out(std::string_view file_name, std::uint64_t start, std::string_view kind,
                          std::string_view why);

// The whole file: each object in turn, by its own byte range, into the one
// collection, so that a file our writer made of a collection (a grid's
// cell part and node part as two objects, or parts of several kinds, each
// an object) reads back as the parts it came from, whatever their kinds.
// Objects of kinds not read are left out with a WARN (read alone by the
// ranges the listing gives). Only one object is in the reader at a time.
// With a byte range, only that object.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_gocad_file(const GocadReadOptions& options,
                                                          const std::filesystem::path& dir,
                                                          const std::string& file_name, Sink& sink) {
    if (options.read_offset_start || options.read_offset_end) {
        co_return co_await read_gocad_object(options, dir, file_name, sink);
    }
    auto ranges = objects_to_read(dir, file_name);
    if (!ranges) co_return std::unexpected(std::move(ranges).error());
    if (ranges->empty()) co_return co_await read_gocad_object(options, dir, file_name, sink);
    bool any_read = false;
    std::optional<tev_helper::Error> first_failure;
    for (const ObjectRange& range : *ranges) {
        GocadReadOptions one = options;
        one.read_offset_start = range.start;
        one.read_offset_end = range.end;
        auto opened = ObjectText::open(dir, file_name, one.read_offset_start, one.read_offset_end);
        if (!opened) co_return std::unexpected(std::move(opened).error());
        ObjectText text = std::move(*opened);
        auto first = text.read_first_line();
        if (!first) {
            if (!text.unknown_kind()) co_return std::unexpected(std::move(first).error());
            if (!first_failure) first_failure = std::move(first).error();
            warn_object_left_out(file_name, range.start, *text.unknown_kind(), "objects of this kind are not read");
            continue;
        }
        if (any_read) sink.next_object();
        // Memory that runs out is named by the object it ran out on.
        tev_helper::Result<void> read;
        try {
            read = co_await read_opened_object(text, first->kind, one, dir, file_name, sink);
        } catch (const tev_helper::MemoryBudgetExceeded& e) {
            // The budget's refusal keeps its own text.
            read = std::unexpected(e.error());
        } catch (const std::bad_alloc&) {
            read = tev_helper::failf("{}: out of memory while reading the {} object at byte {}", file_name,
                                     gocad_kind_name(first->kind), range.start);
        } catch (const std::length_error&) {
            read = tev_helper::failf("{}: out of memory while reading the {} object at byte {}", file_name,
                                     gocad_kind_name(first->kind), range.start);
        }
        if (!read) {
            if (!any_read) co_return read;
            co_return std::unexpected(std::move(read.error()).context(
                fmt::format("while reading the GOCAD object at byte {}", range.start)));
        }
        any_read = true;
    }
    if (!any_read) co_return std::unexpected(std::move(*first_failure));
    co_return tev_helper::Result<void>{};
}

// The in-memory reader.
class GocadParser final : public Parser<MemorySink> {
public:
    explicit GocadParser(GocadReadOptions options) : options_(std::move(options)) {}

    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override;

    // Any other sink (an upload); the sink keeps what was read.
    template <typename Sink>
    asio::awaitable<tev_helper::Result<void>> parse_into(std::filesystem::path input_dir, std::string file_name,
                                                         Sink& sink) const;

    [[nodiscard]] const GocadReadOptions& options() const { return options_; }

private:
    GocadReadOptions options_;
};

// Defined outside the class, so not inline: a sink's explicit instantiation
// declaration then keeps callers from compiling the whole reader again.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> GocadParser::parse_into(std::filesystem::path input_dir,
                                                                  std::string file_name, Sink& sink) const {
    co_return co_await read_gocad_file(options_, input_dir, file_name, sink);
}

} // namespace tev_parsers::gocad
