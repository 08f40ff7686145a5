/*
 * Turns the date and coordinate system texts of stored RESQML records into values the readers can
 * compute with. Citation dates go through a strict parser that consumes its input from the front
 * and yields a UTC time, which becomes an attribute beside the author. A coordinate system record
 * is reduced to a small transform of rotation, offsets, axis order and signs, and one shared
 * routine applies it to coordinates. Filling a model header builds that same transform first, so a
 * header is filled only from a system that can be applied. Failures are returned as results, and
 * nothing here keeps state between calls.
 */
#include "tev_parsers/resqml/common.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

namespace tev_parsers::resqml {

namespace {

// Consumes exactly n digits or leaves s as it was; out may hold a partial number after a failure.
// Callers pass at most 6 digits, so the unsigned sum cannot overflow.
bool read_digits(std::string_view& s, std::size_t n, unsigned& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// The month must already lie in 1 to 12, since it indexes the table. The leap rule also holds for
// negative years, because a remainder of zero has no sign.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

} // namespace

tev_helper::Result<tev_helper::UtcDateTime> parse_xsd_date_time(std::string_view text) {
    auto bad = [&] { return tev_helper::fail(fmt::format("{} is no date and time", text)); };
    std::string_view s = text;
    bool negative_year = take(s, '-');
    // The year has no fixed width, so its digits are counted before read_digits is given a length.
    std::size_t year_digits = 0;
    while (year_digits < s.size() && s[year_digits] >= '0' && s[year_digits] <= '9') ++year_digits;
    if (year_digits < 4 || year_digits > 6) return bad();
    unsigned year_abs = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!read_digits(s, year_digits, year_abs)) return bad();
    const std::int64_t year = negative_year ? -static_cast<std::int64_t>(year_abs) : year_abs;
    if (!take(s, '-') || !read_digits(s, 2, month) || !take(s, '-') || !read_digits(s, 2, day)) return bad();
    if (!(take(s, 'T') || take(s, 't') || take(s, ' '))) return bad();
    if (!read_digits(s, 2, hour) || !take(s, ':') || !read_digits(s, 2, minute) || !take(s, ':') ||
        !read_digits(s, 2, second)) {
        return bad();
    }
    std::uint32_t nanos = 0;
    if (take(s, '.')) {
        std::size_t n = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is cut rather than
            // rounded and stays below 1,000,000,000, which fits 32 bits.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.front() - '0');
            ++n;
            s.remove_prefix(1);
        }
        if (n == 0) return bad();
        // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven
        // more factors of ten make 250000000.
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset_minutes = 0;
    // Z and a missing zone both leave the offset at 0, so a time without a zone is taken as UTC.
    if (take(s, 'Z') || take(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const bool minus = s.front() == '-';
        s.remove_prefix(1);
        unsigned oh = 0;
        unsigned om = 0;
        if (!read_digits(s, 2, oh) || !take(s, ':') || !read_digits(s, 2, om) || oh > 14 || om > 59) return bad();
        offset_minutes = (minus ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
    }
    if (!s.empty()) return bad();
    // The month test must come before days_in_month, which would otherwise index outside its
    // table. Hour 24 and second 60 are refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return bad();
    }
    // The written offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 120 *
    // 60 = 0.
    std::int64_t seconds = tev_helper::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                           offset_minutes * 60;
    return tev_helper::utc_from_unix(seconds, static_cast<std::int32_t>(nanos));
}

// A creation text that does not parse fails the whole call, so the author is not returned alone.
tev_helper::Result<std::vector<ReaderAttribute>> citation_attributes(const Citation& citation) {
    auto created = parse_xsd_date_time(citation.creation);
    if (!created) return std::unexpected(std::move(created).error());
    std::vector<ReaderAttribute> out;
    out.push_back(ReaderAttribute{"Author", ObjectAttributeValue{citation.originator},
                                  static_cast<std::uint8_t>(ReaderAttributeKind::String)});
    out.push_back(ReaderAttribute{"Creation date", ObjectAttributeValue{*created},
                                  static_cast<std::uint8_t>(ReaderAttributeKind::TimeStamp)});
    return out;
}

// An unknown UUID, or an object that is no local CRS, is a success that leaves the header
// untouched. The failing checks also come before the first write to it.
tev_helper::Result<void> apply_local_crs(const Uuid& crs, const ObjectStore& store, ModelHeader& header) {
    auto found = store.lookup(crs);
    if (!found) return std::unexpected(std::move(found).error());
    const StoredObject* object = *found;
    if (!object) return {};
    const auto kind = object->object.kind;
    if (kind != ResqmlKind::LocalDepth3dCRS && kind != ResqmlKind::LocalTime3dCRS) return {};
    // A CRS the read cannot apply (an ArealRotation of an unknown unit, an
    // axis order it does not know) keeps the representation out of the
    // listing: it would be listed and then refused.
    if (auto transform = local_crs_transform(crs, store); !transform) return std::unexpected(std::move(transform).error());
    const auto& record = *object->object.record;
    HeaderSrs srs;
    if (const auto* projected = record.record("ProjectedCrs")) {
        if (const auto* code = projected->get<std::uint64_t>("EpsgCode")) srs.epsg = static_cast<std::uint32_t>(*code);
    }
    // Assigned even when no EPSG code was found; epsg then keeps its default.
    header.srs = srs;
    header.code = kind == ResqmlKind::LocalTime3dCRS ? 1 : 0;
    header.text_pairs.emplace_back("ProjectedUom", *record.get<std::string>("ProjectedUom"));
    header.text_pairs.emplace_back("VerticalUom", *record.get<std::string>("VerticalUom"));
    return {};
}

namespace common_detail {

// The order of steps matters. Offsets are added in the CRS's own rotated axes, before any swap,
// and the signs come after the swap because they refer to the final easting and northing. A
// positive angle turns clockwise: at 90 degrees (1, 0) becomes (0, -1). The z flip covers the
// offset too: z 10 with offset 100 becomes -110.
Point3d turn(const LocalCrsTransform& t, double x, double y, double z, bool shift) {
    double e = x * t.cos_rotation + y * t.sin_rotation;
    double n = -x * t.sin_rotation + y * t.cos_rotation;
    if (shift) {
        e += t.x_offset;
        n += t.y_offset;
        z += t.z_offset;
    }
    if (t.swap_axes) std::swap(e, n);
    if (t.negate_easting) e = -e;
    if (t.negate_northing) n = -n;
    if (t.flip_z) z = -z;
    return Point3d{e, n, z};
}

} // namespace common_detail

// For differences between points, which turn and change sign with the axes but must not pick up
// the offsets.
Point3d LocalCrsTransform::direction(const Point3d& v) const {
    return common_detail::turn(*this, v.x, v.y, v.z, false);
}

tev_helper::Result<LocalCrsTransform> local_crs_transform(const Uuid& crs, const ObjectStore& store) {
    LocalCrsTransform t;
    // A CRS whose part failed (or is listed but absent) fails the read: the
    // identity would place every point wrongly without a word. Only a UUID
    // that no part carries keeps it.
    auto found = store.lookup(crs);
    if (!found) return std::unexpected(std::move(found).error());
    const auto* object = *found;
    if (object == nullptr) return t;
    const auto kind = object->object.kind;
    if (kind != ResqmlKind::LocalDepth3dCRS && kind != ResqmlKind::LocalTime3dCRS) return t;
    const auto& record = *object->object.record;
    t.time_z = kind == ResqmlKind::LocalTime3dCRS;
    if (const auto* v = record.get<double>("XOffset")) t.x_offset = *v;
    if (const auto* v = record.get<double>("YOffset")) t.y_offset = *v;
    if (const auto* v = record.get<double>("ZOffset")) t.z_offset = *v;
    if (const auto* v = record.get<bool>("ZIncreasingDownward")) t.flip_z = *v;
    if (const auto* rotation = record.get<Measure>("ArealRotation")) {
        // An angle written without a unit is read as radians.
        const std::string uom = rotation->uom.value_or("rad");
        double radians = rotation->value;
        if (uom == "dega") {
            radians = rotation->value * std::numbers::pi / 180.0;
        } else if (uom != "rad") {
            return tev_helper::failf("ArealRotation unit {} is not supported", uom);
        }
        // In floating point the cosine of 90 degrees comes out near 6e-17 instead of 0, which
        // would leak a trace of one axis into the other.
        t.cos_rotation = std::cos(radians);
        t.sin_rotation = std::sin(radians);
        // Quarter turns stay exact.
        if (std::abs(t.cos_rotation) < 1e-15) t.cos_rotation = 0;
        if (std::abs(t.sin_rotation) < 1e-15) t.sin_rotation = 0;
    }
    if (const auto* order = record.get<std::string>("ProjectedAxisOrder")) {
        const auto bad = [&] { return tev_helper::failf("ProjectedAxisOrder {} is not supported", *order); };
        // The split is at the first blank, so a second blank stays in the second word, which then
        // matches no axis name and is refused.
        const auto blank = order->find(' ');
        if (blank == std::string::npos) return bad();
        const std::string_view first = std::string_view(*order).substr(0, blank);
        const std::string_view second = std::string_view(*order).substr(blank + 1);
        const auto east_west = [](std::string_view w) { return w == "easting" || w == "westing"; };
        const auto north_south = [](std::string_view w) { return w == "northing" || w == "southing"; };
        if (east_west(first) && north_south(second)) {
            t.swap_axes = false;
        } else if (north_south(first) && east_west(second)) {
            t.swap_axes = true;
        } else {
            return bad();
        }
        // "northing westing" sets swap_axes and negate_easting: a written pair (5, 3) is swapped
        // to easting 3, northing 5, and then becomes (-3, 5).
        t.negate_easting = first == "westing" || second == "westing";
        t.negate_northing = first == "southing" || second == "southing";
    }
    return t;
}

// Keeps the order of refs, repeats included. Empty references, UUIDs that find returns nothing for
// and objects of other kinds are passed over without an error. The result holds plain pointers and
// owns none of the objects.
std::vector<const StoredObject*> collect_sub_representations(std::span<const std::optional<Uuid>> refs,
                                                             const ObjectStore& store) {
    std::vector<const StoredObject*> out;
    for (const auto& ref : refs) {
        if (!ref) continue;
        const auto* object = store.find(*ref);
        if (object && object->object.kind == ResqmlKind::SubRepresentation) out.push_back(object);
    }
    return out;
}

} // namespace tev_parsers::resqml
