#include "tev_parsers/fdsn/parser.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tev_helper/quoted.hpp"
#include "tev_helper/rfc3339.hpp"
#include "tev_parsers/fdsn/read_impl.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::fdsn {

namespace {

// The whole field as a number; a sign may also stand before inf, infinity
// and nan, which the shared number scanner takes only bare.
std::optional<double> fdsn_number_slow(std::string_view field) {
    if (auto exact = utils::exact_decimal(field)) return exact;
    bool negative = false;
    std::string_view body = field;
    if (!body.empty() && (body.front() == '+' || body.front() == '-') && body.size() > 1 &&
        std::isalpha(static_cast<unsigned char>(body[1])) != 0) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    auto r = utils::real(body);
    if (!r || !r->rest.empty()) return std::nullopt;
    return negative ? -r->value : r->value;
}

// The whole field as a number, inline for the fields of a catalogue: an optional minus,
// digits, and a point with more digits, fifteen digits at most, is read
// here in one pass (the value exact_decimal gives: the digits as an
// integer, one division by an exact power of ten); anything else goes the
// general way.
[[gnu::always_inline]] inline bool fdsn_number(std::string_view field, double& out) {
    constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const auto general = [&] {
        const auto v = fdsn_number_slow(field);
        out = v.value_or(0.0);
        return v.has_value();
    };
    const char* p = field.data();
    const char* const end = p + field.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    std::uint64_t mantissa = 0;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    const char* const point = p;
    if (point == digits) return general();
    if (p != end && *p == '.') {
        ++p;
        const char* const fraction = p;
        while (p != end && static_cast<unsigned char>(*p - '0') < 10) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
        if (p == fraction) return general();
    }
    const auto count = static_cast<std::size_t>(p - digits) - (p != point ? 1 : 0);
    if (p != end || count > 15) return general();
    const std::size_t scale = p == point ? 0 : static_cast<std::size_t>(p - point - 1);
    const double value = static_cast<double>(mantissa) / kScale[scale];
    out = negative ? -value : value;
    return true;
}

// FDSN text times are UTC: a time without a zone ("2020-01-01T00:00:00",
// with or without a fraction) is read as one with "Z".
std::string with_zone(std::string_view field) {
    std::string zoned(field);
    zoned += 'Z';
    return zoned;
}

std::optional<tev_helper::UtcDateTime> fdsn_time(std::string_view field) {
    if (auto t = tev_helper::parse_rfc3339(field)) return t;
    if (auto t = tev_helper::parse_utc_with_fraction(field)) return t;
    return tev_helper::parse_rfc3339(with_zone(field));
}

// fdsn_time's instant in whole milliseconds: the same fields match.
std::optional<std::int64_t> fdsn_time_millis(std::string_view field) {
    if (auto t = tev_helper::parse_rfc3339_millis(field)) return t;
    if (auto t = tev_helper::parse_utc_with_fraction_millis(field)) return t;
    return tev_helper::parse_rfc3339_millis(with_zone(field));
}

} // namespace

namespace detail {

LineKind parse_fields(std::string_view line, EventFields& e) {
    if (line.empty()) return LineKind::Dropped;
    // One pass: a line has 12 or 13 separators; a 14th already makes it
    // malformed, whatever follows.
    // Field i is [begin[i], end[i]); only the first n are ever read, so the
    // bounds are left unset (zeroing them cost more than the split).
    std::size_t begin[14];
    std::size_t end[14];
    std::size_t n = 0;
    std::size_t start = 0;
    const auto bar_at = [&](std::size_t at) {
        if (n == 13) return false;
        begin[n] = start;
        end[n] = at;
        ++n;
        start = at + 1;
        return true;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, the bars of each as a bit mask: fields are
    // short, so a scan restarted per field would stop after a few bytes
    // each time.
    const __m128i bars = _mm_set1_epi8('|');
    for (; i + 16 <= line.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, bars))); mask != 0;
             mask &= mask - 1) {
            if (!bar_at(i + static_cast<std::size_t>(std::countr_zero(mask)))) return LineKind::Malformed;
        }
    }
    // The last few bytes by the sixteen that end the line, their bits
    // before i dropped: no byte outside the line is read, and the tail
    // (the event type, mostly) costs no loop of its own.
    if (i < line.size() && line.size() >= 16) {
        const std::size_t from = line.size() - 16;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + from));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, bars)));
        mask &= ~((1U << (i - from)) - 1U);
        for (; mask != 0; mask &= mask - 1) {
            if (!bar_at(from + static_cast<std::size_t>(std::countr_zero(mask)))) return LineKind::Malformed;
        }
        i = line.size();
    }
#endif
    for (; i < line.size(); ++i) {
        if (line[i] == '|' && !bar_at(i)) return LineKind::Malformed;
    }
    begin[n] = start;
    end[n] = line.size();
    ++n;
    if (n != 13 && n != 14) return LineKind::Malformed;
    // Blanks around a bar (catalogues aligned in columns) are no part of
    // the field.
    const auto f = [&](std::size_t i) {
        std::size_t b = begin[i];
        std::size_t x = end[i];
        while (b < x && (line[b] == ' ' || line[b] == '\t')) ++b;
        while (x > b && (line[x - 1] == ' ' || line[x - 1] == '\t' || line[x - 1] == '\r')) --x;
        return std::string_view(line.data() + b, x - b);
    };
    auto time = fdsn_time_millis(f(1));
    double latitude = 0.0;
    double longitude = 0.0;
    double depth = 0.0;
    if (!fdsn_number(f(2), latitude) || !fdsn_number(f(3), longitude) || !fdsn_number(f(4), depth) || !time) {
        return LineKind::Dropped;
    }
    e.event_id = f(0);
    e.time_text = f(1);
    e.time_millis = *time;
    e.latitude = latitude;
    e.longitude = longitude;
    e.depth = depth;
    e.author = f(5);
    e.catalog = f(6);
    e.contributor = f(7);
    e.contributor_id = f(8);
    e.mag_type = f(9);
    double magnitude = 0.0;
    e.magnitude = fdsn_number(f(10), magnitude) ? std::optional<double>(magnitude) : std::nullopt;
    e.mag_author = f(11);
    e.event_location_name = f(12);
    e.event_type = n == 14 ? std::optional<std::string_view>(f(13)) : std::nullopt;
    return LineKind::Event;
}

FdsnEvent to_event(const EventFields& f) {
    FdsnEvent e;
    e.event_id = std::string(f.event_id);
    // A field whose instant was read reads again as its date-time.
    e.time = fdsn_time(f.time_text).value_or(tev_helper::UtcDateTime{});
    e.latitude = f.latitude;
    e.longitude = f.longitude;
    e.depth = f.depth;
    e.author = std::string(f.author);
    e.catalog = std::string(f.catalog);
    e.contributor = std::string(f.contributor);
    e.contributor_id = std::string(f.contributor_id);
    e.mag_type = std::string(f.mag_type);
    e.magnitude = f.magnitude;
    e.mag_author = std::string(f.mag_author);
    e.event_location_name = std::string(f.event_location_name);
    if (f.event_type) e.event_type = std::string(*f.event_type);
    return e;
}

} // namespace detail

tev_helper::Result<std::optional<FdsnEvent>> parse_line(std::string_view line) {
    detail::EventFields fields;
    switch (detail::parse_fields(line, fields)) {
    case detail::LineKind::Malformed:
        return tev_helper::failf("Aborting due to malformed line: \"{}\"", tev_helper::shortened_line(line));
    case detail::LineKind::Dropped: return std::nullopt;
    case detail::LineKind::Event: break;
    }
    return detail::to_event(fields);
}

namespace {

struct ColumnSpec {
    const char* name;
    tev_geometry::PropertyType type;
    ReaderPropertyType reader_type;
};
constexpr ColumnSpec kColumns[] = {
    {"EventID", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"Time", tev_geometry::PropertyType::Timestamp, ReaderPropertyType::Timestamp},
    {"Author", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"Catalog", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"Contributor", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"ContributorID", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"MagType", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"Magnitude", tev_geometry::PropertyType::Float64, ReaderPropertyType::Float64},
    {"MagAuthor", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"EventLocationName", tev_geometry::PropertyType::String, ReaderPropertyType::String},
    {"EventType", tev_geometry::PropertyType::String, ReaderPropertyType::String},
};

std::size_t column_count(std::size_t separators) { return separators == 13 ? 11 : 10; }

} // namespace

tev_geometry::PropertyList event_properties(std::size_t separators) {
    tev_geometry::PropertyList out;
    for (std::size_t i = 0; i < column_count(separators); ++i) {
        out.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(kColumns[i].type, kColumns[i].name)));
    }
    return out;
}

tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& directory,
                                                          const std::string& file_name) {
    auto file = open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file.error()));
    LineInput<LocalFile> lines(*file, kMaxLine);
    for (;;) {
        auto more = lines.next();
        if (!more) return std::unexpected(std::move(more.error()).context(fmt::format("in {}", file_name)));
        if (!*more) return tev_helper::fail("Invalid or empty FDSN file");
        if (!detail::without_mark(lines.line(), lines.number()).starts_with('#')) break;
    }
    const auto line = detail::without_mark(lines.line(), lines.number());
    const auto separators = static_cast<std::size_t>(std::count(line.begin(), line.end(), '|'));
    if (separators != 12 && separators != 13) {
        return tev_helper::failf("Invalid FDSN file, expected 12 or 13 columns but got {}", separators);
    }
    ModelHeader header;
    header.name = file_name;
    header.geometry_kind = ReaderGeometryKind::PointSet;
    header.srs = HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326};
    for (std::size_t i = 0; i < column_count(separators); ++i) {
        header.properties.push_back(ReaderProperty{kColumns[i].name, 0, kColumns[i].reader_type});
    }
    return std::vector<ModelHeader>{std::move(header)};
}

template asio::awaitable<tev_helper::Result<void>> parse<MemoryPointSink>(std::filesystem::path, std::string,
                                                                          MemoryPointSink&);

asio::awaitable<tev_helper::Result<FdsnParser::Output>> FdsnParser::parse(std::filesystem::path input_dir,
                                                                          std::string file_name,
                                                                          MemorySink /*sink*/) const {
    MemoryPointSink sink;
    auto read = co_await fdsn::parse(std::move(input_dir), std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return sink.take();
}

} // namespace tev_parsers::fdsn
