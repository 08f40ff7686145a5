#pragma once

// The FDSN reader's body over any sink. Included only by the files that
// instantiate it for a sink (src/parser.cpp in memory, src/upload.cpp for
// the upload), both in the reader's library.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/fdsn/parser.hpp"
#include "tev_parsers/line_input.hpp"
#include "tev_parsers/typed_appends.hpp"

namespace tev_parsers::fdsn {

namespace detail {

// A line without the UTF-8 byte-order mark that may open the file's first.
inline std::string_view without_mark(std::string_view line, std::uint64_t number) {
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    return line;
}

// One data line's fields as views into the line, its numbers and time read.
struct EventFields {
    std::string_view event_id;
    std::string_view time_text;
    std::int64_t time_millis = 0;  // the time, in the in-memory columns' unit
    double latitude = 0.0;
    double longitude = 0.0;
    double depth = 0.0;
    std::string_view author;
    std::string_view catalog;
    std::string_view contributor;
    std::string_view contributor_id;
    std::string_view mag_type;
    std::optional<double> magnitude;
    std::string_view mag_author;
    std::string_view event_location_name;
    std::optional<std::string_view> event_type;
};

enum class LineKind : std::uint8_t { Event, Dropped, Malformed };

// parse_line's reading of a line, without its texts copied: Malformed is
// parse_line's error, Dropped its nothing. An event sets every field.
LineKind parse_fields(std::string_view line, EventFields& out);

FdsnEvent to_event(const EventFields& f);


// push_event's values, in its order, for a sink with typed appends. The
// appends are inlined whole (flatten): a dozen per event, each mostly a
// few stores, cost more in calls than in work otherwise.
template <TypedPointSink Sink>
[[gnu::flatten]] tev_helper::Result<void> push_fields(Sink& sink, std::size_t columns, const EventFields& e) {
    if (auto point = sink.push_point({e.longitude, e.latitude, e.depth * -1000.0}); !point.is_ready()) {
        return tev_helper::fail("the in-memory sink handed back a pending push");
    }
    const auto text = [](std::string_view s) { return s.empty() ? std::nullopt : std::optional<std::string_view>(s); };
    sink.push_text(0, text(e.event_id));
    sink.push_timestamp_millis(1, e.time_millis);
    sink.push_text(2, text(e.author));
    sink.push_text(3, text(e.catalog));
    sink.push_text(4, text(e.contributor));
    sink.push_text(5, text(e.contributor_id));
    sink.push_text(6, text(e.mag_type));
    sink.push_float64(7, e.magnitude);
    sink.push_text(8, text(e.mag_author));
    sink.push_text(9, text(e.event_location_name));
    if (columns > 10) sink.push_text(10, e.event_type);
    return {};
}

} // namespace detail

template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> push_event(Sink& sink, std::size_t columns, FdsnEvent event) {
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    // A ready push is not awaited: that would cost a coroutine frame per value.
    if (auto point = sink.push_point({event.longitude, event.latitude, event.depth * -1000.0}); !point.is_ready()) {
        auto pushed = co_await settle(std::move(point));
        if (!pushed) co_return pushed;
    }
    auto text = [](std::string& s) {
        return PropertyValue::of<PropertyType::String>(s.empty() ? std::nullopt
                                                                  : std::optional<std::string>(std::move(s)));
    };
    PropertyValue values[] = {
        text(event.event_id),
        PropertyValue::of<PropertyType::Timestamp>(event.time),
        text(event.author),
        text(event.catalog),
        text(event.contributor),
        text(event.contributor_id),
        text(event.mag_type),
        PropertyValue::of<PropertyType::Float64>(event.magnitude),
        text(event.mag_author),
        text(event.event_location_name),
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
    // A 13-separator line in a file whose first line had 12: its event type
    // has no column.
    if (columns > 10) {
        auto r = sink.push_value(10, PropertyValue::of<PropertyType::String>(std::move(event.event_type)));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!r->is_ready()) {
            auto s = co_await settle(std::move(*r));
            if (!s) co_return s;
        }
    }
    co_return tev_helper::Result<void>{};
}

template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse(std::filesystem::path directory, std::string file_name, Sink& sink) {
    auto file = open_local_file(directory, file_name, LocalFile::kTextScanBufferSize);
    if (!file) co_return std::unexpected(std::move(file.error()));
    LineInput<LocalFile> lines(*file, kMaxLine);
    // The line as read; the first without a UTF-8 byte-order mark, so that
    // a header line behind one is still a header line.
    auto line_of = [&lines]() { return detail::without_mark(lines.line(), lines.number()); };
    auto where = [&](tev_helper::Error e) {
        return std::unexpected(std::move(e).context(fmt::format("in {} at line {}", file_name, lines.number())));
    };
    // Up to the first data line, which decides the columns.
    std::string_view first;
    for (;;) {
        auto more = lines.next();
        if (!more) co_return where(std::move(more.error()));
        if (!*more) co_return tev_helper::fail("Empty fdsn file");
        if (!line_of().starts_with('#')) {
            first = line_of();
            break;
        }
    }
    const auto separators = static_cast<std::size_t>(std::count(first.begin(), first.end(), '|'));
    if (separators != 12 && separators != 13) {
        co_return where(tev_helper::Error::format("Invalid FDSN file, expected 12 or 13 columns but got {}", separators));
    }
    const std::size_t columns = separators == 13 ? 11 : 10;
    auto opened = co_await sink.open_point_set(file_name, event_properties(separators));
    if (!opened) co_return opened;
    // Lines of a catalogue are about as long as its first: a little more
    // than the file's size over that length, so that shorter lines further
    // on rarely make the columns grow again. Announced after the first
    // event, whose texts show the columns how long their rows are, and
    // again for the rows still expected at 1/64, 1/16 and 1/4 of them: the
    // text columns then take their room from the mean of more rows (one
    // row is a poor guide where identifiers lengthen as they count up),
    // and each time copy only the little read so far, where doubling late
    // would copy most of a column into fresh pages.
    std::size_t expected = 0;
    if (auto size = file->byte_size()) expected = *size / (first.size() + 1) * 9 / 8 + 16;
    std::size_t events = 0;
    std::size_t check = 1;  // the next count of events at which to announce
    detail::EventFields fields;  // every field is set anew for each event
    std::size_t dropped = 0;
    std::size_t first_dropped = 0;
    for (bool take = true;;) {
        if (!take) {
            auto more = lines.next();
            if (!more) co_return where(std::move(more.error()));
            if (!*more) break;
            if (line_of().starts_with('#')) continue;
        }
        take = false;
        const auto kind = detail::parse_fields(line_of(), fields);
        if (kind == detail::LineKind::Malformed) {
            co_return where(tev_helper::Error::format("Aborting due to malformed line: \"{}\"",
                                                      tev_helper::shortened_line(line_of())));
        }
        if (kind == detail::LineKind::Dropped) {
            // A data line that gives no event is counted, blank lines not.
            if (!line_of().empty() && dropped++ == 0) first_dropped = lines.number();
            continue;
        }
        if constexpr (TypedPointSink<Sink>) {
            // No coroutine frame and no text object per event.
            auto pushed = detail::push_fields(sink, columns, fields);
            if (!pushed) co_return where(std::move(pushed.error()));
        } else {
            auto pushed = co_await push_event(sink, columns, detail::to_event(fields));
            if (!pushed) co_return where(std::move(pushed.error()));
        }
        if constexpr (requires { sink.expect_points(std::size_t{}); }) {
            if (++events == check && events < expected) {
                sink.expect_points(expected - events + 1);
                check = check == 1 ? expected / 64 : check * 4;
                if (check > expected / 4 || check <= events) check = 0;
            }
        }
    }
    if (dropped > 0) {
        TEV_WARN("tev_parsers::fdsn",
                 fmt::format("FDSN file {}: {} lines give no event (their time, latitude, longitude or depth do not "
                             "read) and are left out, the first line {}",
                             file_name, dropped, first_dropped),
                 tev_helper::log::field("file", file_name), tev_helper::log::field("lines", dropped));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::fdsn
