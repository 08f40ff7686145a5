#pragma once

// The SaxonQuake reader's body over any sink. Included only by the files
// that instantiate it for a sink (src/parser.cpp in memory, src/upload.cpp
// for the upload) and by the record decoder.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/rfc3339.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_parsers/typed_appends.hpp"

namespace tev_parsers::sax_quake {

namespace detail {

// One record's fields as SaxonQuake has them, its texts viewed in the
// record text (or in `decoded`, for texts that held escapes).
struct RecordFields {
    std::int64_t erg_id = 0;
    std::string_view ergtime_utc;
    std::string_view ergtime_mez;
    double koordx = 0.0;
    double koordy = 0.0;
    double tiefe_in_m = 0.0;
    std::string_view name;
    std::string_view ursache;
    std::string_view meldetyp;
    std::optional<double> rechts4;
    std::optional<double> hoch4;
    std::optional<double> utm_east;
    std::optional<double> utm_north;
    std::optional<double> mag_ml;
    std::optional<double> fehler_mag;
    std::optional<double> fehler_hw;
    std::optional<double> fehler_rw;
    std::optional<double> fehler_tiefe_in_m;
    std::array<std::string, 5> decoded;
};

// SaxonQuake::from_json without copying the texts out: the same checks and
// errors, into fields that may be reused from record to record.
tev_helper::Result<void> decode_record(std::string_view text, RecordFields& out);
SaxonQuake to_record(const RecordFields& f);

// A piece of the file being scanned: its record text, and where the text
// stands (inside a JSON string, where a "{" or "}" cuts nothing; just after
// a backslash inside one).
struct PieceScan {
    std::string record = "{";
    bool closed = false;    // the record's "}" was read
    bool too_long = false;  // the record passed kMaxRecord
    bool has_bytes = false;
    bool in_string = false;
    bool escaped = false;
};

// Scans `bytes` from `i`, keeping the piece's record bytes and following
// strings, up to the next "{" outside a string: its index, or npos where
// the bytes end first. A plain loop, outside the reader's coroutine, whose
// frame would hold its locals.
std::size_t scan_piece(std::string_view bytes, std::size_t i, PieceScan& s);

// Whether a record text names one of the event's keys ("erg_id" … as a
// quoted key): a piece that fails to decode is then an event left out.
bool holds_event_key(std::string_view record);


// push_event's values, in its order, for a sink with typed appends. The
// appends are inlined whole (flatten): a dozen per event, each mostly a
// few stores, cost more in calls than in work otherwise.
template <TypedPointSink Sink>
[[gnu::flatten]] tev_helper::Result<void> push_fields(Sink& sink, const RecordFields& e) {
    if (auto point = sink.push_point({e.koordy, e.koordx, -e.tiefe_in_m}); !point.is_ready()) {
        return tev_helper::fail("the in-memory sink handed back a pending push");
    }
    const auto text = [](std::string_view s) { return s.empty() ? std::nullopt : std::optional<std::string_view>(s); };
    sink.push_integer(0, e.erg_id);
    // Kept to the nanosecond.
    sink.push_timestamp(1, tev_helper::parse_rfc3339(e.ergtime_utc));
    sink.push_timestamp(2, tev_helper::parse_rfc3339(e.ergtime_mez));
    sink.push_float64(3, e.mag_ml);
    sink.push_float64(4, e.fehler_mag);
    sink.push_float64(5, e.fehler_hw);
    sink.push_float64(6, e.fehler_rw);
    sink.push_float64(7, e.fehler_tiefe_in_m);
    sink.push_text(8, text(e.name));
    sink.push_text(9, text(e.ursache));
    sink.push_text(10, text(e.meldetyp));
    return {};
}

} // namespace detail

template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> push_event(Sink& sink, SaxonQuake e) {
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    // A ready push is not awaited: that would cost a coroutine frame per value.
    if (auto point = sink.push_point({e.koordy, e.koordx, -e.tiefe_in_m}); !point.is_ready()) {
        auto pushed = co_await settle(std::move(point));
        if (!pushed) co_return pushed;
    }
    auto text = [](std::string& s) {
        return PropertyValue::of<PropertyType::String>(s.empty() ? std::nullopt
                                                                  : std::optional<std::string>(std::move(s)));
    };
    auto time = [](const std::string& s) {
        return PropertyValue::of<PropertyType::Timestamp>(tev_helper::parse_rfc3339(s));
    };
    auto number = [](std::optional<double> v) { return PropertyValue::of<PropertyType::Float64>(v); };
    PropertyValue values[] = {
        PropertyValue::of<PropertyType::Integer>(e.erg_id),
        time(e.ergtime_utc),
        time(e.ergtime_mez),
        number(e.mag_ml),
        number(e.fehler_mag),
        number(e.fehler_hw),
        number(e.fehler_rw),
        number(e.fehler_tiefe_in_m),
        text(e.name),
        text(e.ursache),
        text(e.meldetyp),
    };
    std::size_t k = 0;
    for (auto& v : values) {
        auto r = sink.push_value(k++, std::move(v));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!r->is_ready()) {
            auto s = co_await settle(std::move(*r));
            if (!s) co_return s;
        }
    }
    co_return tev_helper::Result<void>{};
}

template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse_file(std::filesystem::path directory, std::string file_name,
                                                     Sink& sink) {
    auto file = open_local_file(directory, file_name, LocalFile::kTextScanBufferSize);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto opened = co_await sink.open_point_set(file_name, event_properties());
    if (!opened) co_return opened;
    bool appended = false;
    // The piece being read (its record text "{" and its bytes up to the
    // first "}" outside a string; the rest of the piece skipped unstored),
    // and where the text stands.
    detail::PieceScan scan;
    std::string& record = scan.record;
    std::uint64_t offset = 0;        // bytes read so far
    std::uint64_t piece_start = 0;   // offset of the piece's first byte
    // Pieces before the first event that hold event keys and do not read
    // as an event: counted in the read's one WARN.
    std::uint64_t skipped = 0;
    std::uint64_t first_skipped = 0;
    std::string first_skip_reason;
    // The fields of the last record decoded, reused from record to record.
    detail::RecordFields fields;
    // Decodes the piece that just ended (at a "{" or the end of the file).
    auto finish_piece = [&]() -> std::optional<tev_helper::Result<void>> {
        if (!scan.has_bytes) return std::nullopt;
        if (scan.too_long) {
            return tev_helper::Result<void>(tev_helper::failf("Record text longer than 1 MiB at byte {}", piece_start));
        }
        return detail::decode_record(record, fields);
    };
    auto reset_piece = [&](std::uint64_t start) {
        record.assign(1, '{');
        scan.closed = false;
        scan.too_long = false;
        piece_start = start;
        scan.has_bytes = false;
    };
    auto take = [&](std::optional<tev_helper::Result<void>> decoded) -> std::optional<tev_helper::Result<void>> {
        if (!decoded) return std::nullopt;
        if (!*decoded) {
            // Before the first event a piece that does not decode is the
            // catalogue's opening, skipped; a record past the length any
            // record may have is refused wherever it is.
            if (!appended && !scan.too_long) {
                if (detail::holds_event_key(record) && skipped++ == 0) {
                    first_skipped = piece_start;
                    first_skip_reason = decoded->error().root();
                }
                return std::nullopt;
            }
            decoded->error().context(fmt::format("in {} at byte {}", file_name, piece_start));
        }
        return decoded;
    };
    for (;;) {
        auto buf = file->fill_buf();
        if (!buf) co_return std::unexpected(std::move(buf).error());
        if (buf->empty()) break;
        std::string_view bytes = *buf;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::size_t brace = detail::scan_piece(bytes, i, scan);
            if (brace == std::string_view::npos) break;
            auto decoded = take(finish_piece());
            if (decoded) {
                if (!*decoded) co_return std::unexpected(std::move(decoded->error()));
                const bool first = !appended;
                if constexpr (TypedPointSink<Sink>) {
                    // No coroutine frame and no text object per event.
                    auto pushed = detail::push_fields(sink, fields);
                    if (!pushed) co_return pushed;
                } else {
                    auto pushed = co_await push_event(sink, detail::to_record(fields));
                    if (!pushed) co_return pushed;
                }
                appended = true;
                if constexpr (requires { sink.expect_points(std::size_t{}); }) {
                    if (first) {
                        // Records of a catalogue are about as long as its
                        // first: room for a little more than the file's size
                        // over that length, announced after the first event,
                        // whose texts show the columns how long their rows are.
                        const std::uint64_t piece = offset + brace - piece_start + 1;
                        if (auto size = file->byte_size()) sink.expect_points(*size / piece * 9 / 8 + 16);
                    }
                }
            }
            reset_piece(offset + brace + 1);
            i = brace + 1;
        }
        offset += bytes.size();
        file->consume(bytes.size());
    }
    auto decoded = take(finish_piece());
    if (decoded) {
        if (!*decoded) co_return std::unexpected(std::move(decoded->error()));
        if constexpr (TypedPointSink<Sink>) {
            auto pushed = detail::push_fields(sink, fields);
            if (!pushed) co_return pushed;
        } else {
            auto pushed = co_await push_event(sink, detail::to_record(fields));
            if (!pushed) co_return pushed;
        }
        appended = true;
    }
    if (skipped > 0) {
        TEV_WARN("tev_parsers::sax_quake",
                 fmt::format("SaxonQuake file {}: {} pieces that hold event keys do not read as events and are left "
                             "out, the first at byte {}: {}",
                             file_name, skipped, first_skipped, first_skip_reason),
                 tev_helper::log::field("desktop", true));
    }
    if (!appended) co_return tev_helper::fail("This earthquake datafile is empty.");
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::sax_quake
