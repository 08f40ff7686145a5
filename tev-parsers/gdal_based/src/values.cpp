/*
 * Turns field values and timestamp texts into attribute entries and typed column values. A
 * timestamp text goes from `parse_timestamp` to `parse_with_format`, which reads "%+" by hand and
 * gives other formats to the date library; both ways end in `from_seconds`, so they yield the same
 * normalised form. `column_value` fits one value to its column's type, using `parse_timestamp` for
 * texts and `real_to_integer` for reals. Nothing here keeps state between calls.
 */
#include "values.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "tev_geometry/color.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/gdal_based/access.hpp"

namespace tev_parsers::gdal_based {

namespace values {

namespace {

// RFC 3339: date, "T" (or "t" or a blank), time with an optional fraction,
// then "Z" or a numeric offset, which is read and not applied.
std::optional<UtcDateTime> parse_rfc3339(std::string_view t) {
    // The cursor of both lambdas. It moves on success alone, so several separators can be tried at
    // the same place.
    std::size_t i = 0;
    // Takes exactly `n` digits, without a sign, and checks the length before it reads.
    auto digits = [&](std::size_t n) -> std::optional<std::int64_t> {
        if (i + n > t.size()) return std::nullopt;
        std::int64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = t[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    };
    auto sep = [&](char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    auto y = digits(4);
    if (!y || !sep('-')) return std::nullopt;
    auto mo = digits(2);
    if (!mo || !sep('-')) return std::nullopt;
    auto d = digits(2);
    if (!d || !(sep('T') || sep('t') || sep(' '))) return std::nullopt;
    auto h = digits(2);
    if (!h || !sep(':')) return std::nullopt;
    auto mi = digits(2);
    if (!mi || !sep(':')) return std::nullopt;
    auto s = digits(2);
    if (!s) return std::nullopt;
    std::uint32_t nanos = 0;
    if (sep('.')) {
        std::size_t n = 0;
        // The weight of the first fraction digit in nanoseconds: ".25" gives 2 * 100000000 + 5 *
        // 10000000 = 250000000. After nine digits the weight is 0, so further digits are consumed
        // but add nothing and `nanos` stays below one second.
        std::uint32_t scale = 100000000;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
            scale /= 10;
            ++i;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    // The branch is empty because the test itself consumes the letter.
    if (sep('Z') || sep('z')) {
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        ++i;
        auto oh = digits(2);
        if (!oh || !sep(':')) return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // Second 60 is let through for a leap second.
    if (!valid_date(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    // The second is added after the minute count is made, so 60 carries over: 2016-12-31T23:59:60Z
    // becomes 2017-01-01 00:00:00.
    return from_seconds(to_seconds(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d), *h, *mi, 0) + *s, nanos);
}

} // namespace

// Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 that is day
// 0 and rest -1, corrected to day -1 and rest 86399: 1969-12-31 23:59:59.
UtcDateTime from_seconds(std::int64_t seconds, std::uint32_t nanos) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    tev_helper::civil_from_days(days, y, m, d);
    return UtcDateTime{static_cast<std::int32_t>(y), m, d, static_cast<std::uint32_t>(rest), nanos};
}

// Checks no ranges: the caller validates the date and time first.
std::int64_t to_seconds(std::int64_t y, unsigned m, unsigned d, std::int64_t h, std::int64_t min, std::int64_t s) {
    return tev_helper::days_from_civil(y, m, d) * 86400 + h * 3600 + min * 60 + s;
}

// The month is checked before it indexes the table. 29 February passes in 2000 and 2024 and fails
// in 1900, a century not divisible by 400.
bool valid_date(std::int64_t y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1U : 0U);
}

// GCC 12 warns that the date library's seconds field may be used
// uninitialised once its parser is inlined here; the library sets it on
// every path that does not fail the stream, and a failed stream is refused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<UtcDateTime> parse_with_format(std::string_view format, std::string_view text) {
    if (format == "%+") return parse_rfc3339(text);
    std::istringstream in{std::string(text)};
    date::local_seconds tp{};
    in >> date::parse(std::string(format), tp);
    // Asked before `peek`, which itself sets the fail bit on a stream that has already reached its
    // end.
    if (in.fail()) return std::nullopt;
    // Text left over after the format is a mismatch.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return from_seconds(tp.time_since_epoch().count(), 0);
}
#pragma GCC diagnostic pop

std::optional<std::int64_t> real_to_integer(double v) {
    if (std::isnan(v)) return std::nullopt;
    // The literal rounds to 2^63, one more than the type holds. `>=` therefore keeps that value
    // from the cast below, which is undefined out of range.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

} // namespace values

using tev_geometry::ObjectAttributeKey;
using tev_helper::fail;
using tev_helper::Result;
using tev_helper::UtcDateTime;
using values::parse_with_format;
using values::real_to_integer;

// The name must be exactly "colorval" to become the colour. Without a value it is a light grey, a
// text must parse as hexadecimal or the call fails, and another kind of value passes through as it
// is.
Result<tev_geometry::AttributeEntry> attribute_from_gdal(std::string_view name,
                                                         std::optional<ObjectAttributeValue> value) {
    if (name == "colorval") {
        if (!value) return tev_geometry::AttributeEntry{ObjectAttributeKey::Kind::Color, tev_geometry::Color{1.0F, 0.8F, 0.8F, 0.8F}};
        if (const auto* t = std::get_if<std::string>(&*value)) {
            auto c = tev_geometry::ColorNoAlpha::from_hex(*t);
            if (!c) return std::unexpected(std::move(c.error()));
            return tev_geometry::AttributeEntry{ObjectAttributeKey::Kind::Color, tev_geometry::Color{1.0F, c->r, c->g, c->b}};
        }
        return tev_geometry::AttributeEntry{ObjectAttributeKey::Kind::Color, std::move(*value)};
    }
    // An absent value is kept as an entry with an unset value, which `column_value` later turns
    // into a missing one.
    return tev_geometry::AttributeEntry{ObjectAttributeKey::from_stored_name(name),
                                        value ? std::move(*value) : ObjectAttributeValue{}};
}

Result<UtcDateTime> parse_timestamp_with(std::string_view format, std::string_view text) {
    if (auto t = parse_with_format(format, text)) return *t;
    return parser_fail(parser_error::InvalidTimestamp{std::string(format), std::string(text)});
}

// A declared format is the only one tried, with no fallback; an empty one counts as undeclared.
// Otherwise RFC 3339 comes first, then the default format, and the error names both.
Result<UtcDateTime> parse_timestamp(const std::optional<std::string>& declared, std::string_view text) {
    if (declared && !declared->empty()) return parse_timestamp_with(*declared, text);
    if (auto t = parse_with_format("%+", text)) return *t;
    if (auto t = parse_with_format(kDefaultTimestampFormat, text)) return *t;
    return parser_fail(parser_error::InvalidTimestamp{fmt::format("[%+,{}]", kDefaultTimestampFormat), std::string(text)});
}

Result<tev_geometry::PropertyValue> column_value(const ObjectAttributeValue& value, tev_geometry::PropertyType type,
                                                 std::string_view field_name,
                                                 std::span<const CrossParseProperty> requests) {
    using PT = tev_geometry::PropertyType;
    using PV = tev_geometry::PropertyValue;
    const auto unsupported = [] { return fail("Unsupported property type"); };
    // Switches on the position in the variant, so the order of its alternatives matters here: a
    // new one in the middle would shift the cases. Position 5 has no case and is refused.
    switch (value.index()) {
    case 0:
        // Every branch returns, so control does not run on into case 1.
        switch (type) {
        case PT::Integer:
        case PT::Float64:
        case PT::Float32:
        case PT::Bool:
        case PT::String:
        case PT::Timestamp: return PV::missing(type);
        default: return unsupported();
        }
    case 1: {
        const auto v = std::get<std::int64_t>(value);
        if (type == PT::Integer) return PV::of<PT::Integer>(v);
        // A double holds integers exactly up to 2^53, a float up to 2^24; larger ones may be
        // rounded.
        if (type == PT::Float64) return PV::of<PT::Float64>(static_cast<double>(v));
        if (type == PT::Float32) return PV::of<PT::Float32>(static_cast<float>(v));
        return unsupported();
    }
    case 2: {
        const double v = std::get<double>(value);
        if (type == PT::Float64) return PV::of<PT::Float64>(v);
        if (type == PT::Float32) return PV::of<PT::Float32>(static_cast<float>(v));
        // The optional is handed on, so NaN becomes a missing integer, not an error.
        if (type == PT::Integer) return PV::of<PT::Integer>(real_to_integer(v));
        return unsupported();
    }
    case 3: {
        const auto& t = std::get<std::string>(value);
        if (type == PT::String) return PV::of<PT::String>(t);
        if (type == PT::Timestamp) {
            std::optional<std::string> format;
            // The first request for the field decides. With no request, or one without a format,
            // `format` stays empty and `parse_timestamp` tries its own two.
            for (const auto& r : requests) {
                if (r.name_in_file == field_name) {
                    format = r.timestamp_format;
                    break;
                }
            }
            auto parsed = parse_timestamp(format, t);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            return PV::of<PT::Timestamp>(*parsed);
        }
        return unsupported();
    }
    case 4:
        if (type == PT::Bool) return PV::of<PT::Bool>(std::get<bool>(value));
        return unsupported();
    case 6:
        if (type == PT::Timestamp) return PV::of<PT::Timestamp>(std::get<UtcDateTime>(value));
        return unsupported();
    default: return unsupported();
    }
}

} // namespace tev_parsers::gdal_based
