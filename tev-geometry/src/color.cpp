/*
 * Turns property values into colours and class positions through a colour map, and matches names
 * against wildcard lists. The constructor keeps the given segments and calls optimise, which
 * derives a second form from them: sorted stops for interval maps, a table keyed by text for
 * discrete ones. Lookups read the derived form, while intervals, quanta and the end-of-list
 * position in segment_index read the segments, so both must describe the same map. color_for_value
 * picks the lookup by map kind and value type; continuum and discrete guard the lookups against
 * the wrong kind. The debug helpers write both forms into one text for the log.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tev_geometry/color.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_geometry {

using tev_helper::invariant;
namespace log = tev_helper::log;

namespace {

constexpr const char* kNotDiscrete = "Discrete map is expected. Got continuous map.";
constexpr const char* kNotContinuous =
    "function expected to be interpolating against f64 values, but colour map values were strings.";

// Returns 0 to 15, or -1 for a character that is no hex digit; from_hex relies on the negative
// result to reject the text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Total order of doubles: -0 before +0, NaN at the ends.
std::int64_t total_key(double d) {
    // Read as integers, the bits of positive doubles already sort by value, but those of negative
    // ones sort backwards. The shift yields a mask of 63 ones for a negative number and zero
    // otherwise, so the XOR reverses the negatives and leaves the sign bit alone. Thus -0 becomes
    // -1 and +0 becomes 0.
    std::int64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}


} // namespace

std::string plain_number_text(double v) { return tev_helper::number_text(v); }
std::string plain_number_text(float v) { return tev_helper::number_text(v); }

// Accepts exactly seven characters, a # and six hex digits in either case; short forms, alpha
// digits and surrounding blanks give InvalidHex with the text in it. Each pair is scaled to 0..1:
// "#FF8000" gives 255/255 = 1, 128/255 = about 0.502, and 0.
tev_helper::Result<ColorNoAlpha> ColorNoAlpha::from_hex(std::string_view text) {
    auto bad = [&] { return geometry_fail(geometry_error::InvalidHex{std::string(text)}); };
    if (text.size() != 7 || text[0] != '#') return bad();
    float ch[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(text[1 + 2 * i]);
        const int lo = hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return bad();
        ch[i] = static_cast<float>(hi * 16 + lo) / 255.0F;
    }
    return ColorNoAlpha{ch[0], ch[1], ch[2]};
}

// optimise has to run after the members are set, because it reads segments_, nodata_color_ and
// name_ to build the form the lookups use.
Colormap::Colormap(std::int64_t id, std::string name, ColorNoAlpha nodata, std::string regex,
                   std::int32_t web_access_level_, bool nodata_is_transparent_, ColormapSegments segments)
    : id_(id),
      name_(std::move(name)),
      nodata_color_(nodata),
      regex_(std::move(regex)),
      web_access_level(web_access_level_),
      nodata_is_transparent(nodata_is_transparent_),
      segments_(std::move(segments)) {
    optimise();
}

// Blends from blue at -1000 to red at 1000, so 0 gives half of each. Values outside that range
// take the colour of the nearer end, and missing values are transparent because the flag is true.
Colormap Colormap::default_scene(std::string regex) {
    return Colormap(0, "", ColorNoAlpha{0.8F, 0.8F, 0.8F}, std::move(regex), 0, true,
                    ColormapSegments{std::vector<ColormapInterval>{{-1000.0, {0, 0, 1}}, {1000.0, {1, 0, 0}}}});
}

// Builds segments_optimised_ from segments_. For intervals it also cleans and sorts segments_
// itself, so the positions in both lists agree. Code that changes segments_ later must call this
// again, or the lookups answer from the old data.
void Colormap::optimise() {
    if (auto* iv = std::get_if<std::vector<ColormapInterval>>(&segments_.value)) {
        const auto before = iv->size();
        // NaN compares false with everything, which breaks the ordering std::stable_sort requires
        // and would leave the bisections without a sorted list.
        std::erase_if(*iv, [](const ColormapInterval& i) { return std::isnan(i.to_value); });
        if (iv->size() != before) {
            TEV_WARN("tev_geometry::color", "Colour map interval bounds that are not a number were dropped",
                     log::field("colormap", name_), log::field("dropped", before - iv->size()));
        }
        // Stable, so stops with an equal bound keep their given order. That order decides the
        // colour on either side of a hard step, where two colours share one bound.
        std::stable_sort(iv->begin(), iv->end(),
                         [](const ColormapInterval& a, const ColormapInterval& b) { return a.to_value < b.to_value; });
        Continuum c;
        // interpolate_color calls front() and back() without a check, so the continuum must hold
        // at least one stop. With this one at 0, each value that is not NaN gets the nodata
        // colour, opaque even when nodata_is_transparent is set.
        if (iv->empty()) {
            c.segment_colors.push_back(nodata_color_);
            c.segment_values.push_back(0.0);
        }
        for (const auto& i : *iv) {
            c.segment_colors.push_back(i.to_color);
            c.segment_values.push_back(i.to_value);
        }
        segments_optimised_.value = std::move(c);
    } else {
        const auto& qs = std::get<std::vector<ColormapQuantum>>(segments_.value);
        std::unordered_map<std::string, OptimisedQuantum> m;
        m.reserve(qs.size());
        for (std::size_t i = 0; i < qs.size(); ++i) {
            // A repeated value replaces the earlier entry, so the last one wins with its own list
            // position. The values a, b, a leave two keys, with a at index 2 and b at index 1.
            m.insert_or_assign(qs[i].value, OptimisedQuantum{qs[i].color, qs[i].ordering, qs[i].label, i});
        }
        segments_optimised_.value = std::move(m);
    }
}

namespace {

// The diagnostic notation of the log fields: records as `Name { field: value,
// ... }`, variants as `Name(value)`, lists in brackets, texts quoted with
// escapes, floats of their own width with at least one digit after the point.
void debug_float(std::string& out, float v) { tev_helper::append_number(out, v, tev_helper::kDiagnosticNumber); }
void debug_float(std::string& out, double v) { tev_helper::append_number(out, v, tev_helper::kDiagnosticNumber); }

void debug_color(std::string& out, const ColorNoAlpha& c) {
    out += "ColorNoAlpha { r: ";
    debug_float(out, c.r);
    out += ", g: ";
    debug_float(out, c.g);
    out += ", b: ";
    debug_float(out, c.b);
    out += " }";
}

// The callback appends the item to the output by itself; this function adds only the brackets and
// the commas between items.
template <typename T, typename Each>
void debug_list(std::string& out, const std::vector<T>& items, Each&& each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        each(items[i]);
    }
    out += ']';
}

void debug_segments(std::string& out, const ColormapSegments& segments) {
    if (const auto* quanta = std::get_if<std::vector<ColormapQuantum>>(&segments.value)) {
        out += "Quanta(";
        debug_list(out, *quanta, [&](const ColormapQuantum& q) {
            out += "ColormapQuantum { value: " + tev_helper::quoted(q.value) + ", color: ";
            debug_color(out, q.color);
            out += fmt::format(", ordering: {}, label: {} }}", q.ordering, tev_helper::quoted(q.label));
        });
    } else {
        out += "Intervals(";
        debug_list(out, std::get<std::vector<ColormapInterval>>(segments.value), [&](const ColormapInterval& i) {
            out += "ColormapInterval { to_value: ";
            debug_float(out, i.to_value);
            out += ", to_color: ";
            debug_color(out, i.to_color);
            out += " }";
        });
    }
    out += ')';
}

void debug_optimised(std::string& out, const OptimisedSegments& segments) {
    if (const auto* c = std::get_if<Continuum>(&segments.value)) {
        out += "Continuous(Continuum { segment_colors: ";
        debug_list(out, c->segment_colors, [&](const ColorNoAlpha& color) { debug_color(out, color); });
        out += ", segment_values: ";
        debug_list(out, c->segment_values, [&](double v) { debug_float(out, v); });
        out += " })";
        return;
    }
    // A lookup table without an order of its own: listed by quantum position,
    // so that two logs of one map read the same.
    const auto& table = std::get<std::unordered_map<std::string, OptimisedQuantum>>(segments.value);
    // Pointers are sorted instead of copies; they stay valid because the table is not changed
    // here. No two entries share an index, since each comes from a different place in the quanta
    // list, so the order is unambiguous.
    std::vector<const OptimisedQuantum*> quanta;
    quanta.reserve(table.size());
    for (const auto& entry : table) quanta.push_back(&entry.second);
    std::sort(quanta.begin(), quanta.end(),
              [](const OptimisedQuantum* a, const OptimisedQuantum* b) { return a->index < b->index; });
    out += "Discrete(";
    debug_list(out, quanta, [&](const OptimisedQuantum* q) {
        out += "OptimisedQuantum { color: ";
        debug_color(out, q->color);
        out += fmt::format(", order: {}, label: {}, index: {} }}", q->order, tev_helper::quoted(q->label), q->index);
    });
    out += ')';
}

} // namespace

// Writes the given segments and the derived ones side by side. The first list shows intervals as
// optimise left them, sorted and without NaN, but keeps repeated quanta that the table has merged.
std::string Colormap::debug() const {
    std::string out = fmt::format("Colormap {{ id: {}, name: {}, nodata_color: ", id_, tev_helper::quoted(name_));
    debug_color(out, nodata_color_);
    out += fmt::format(", regex: {}, web_access_level: {}, nodata_is_transparent: {}, segments: ",
                       tev_helper::quoted(regex_), web_access_level, nodata_is_transparent);
    debug_segments(out, segments_);
    out += ", segments_optimised: ";
    debug_optimised(out, segments_optimised_);
    out += " }";
    return out;
}

Color Colormap::nodata_color() const {
    // Alpha is the first component of Color, as the blend in interpolate_color shows with its
    // leading 1.0.
    if (nodata_is_transparent) return Color{0, 0, 0, 0};
    return nodata_color_.opaque();
}

// Returns a copy, in ascending order of bound because optimise sorts the list in place. A discrete
// map gives nullopt, which differs from an interval map with an empty list.
std::optional<std::vector<ColormapInterval>> Colormap::intervals() const {
    if (auto* iv = std::get_if<std::vector<ColormapInterval>>(&segments_.value)) return *iv;
    return std::nullopt;
}

std::optional<std::vector<ColormapQuantum>> Colormap::quanta() const {
    if (auto* q = std::get_if<std::vector<ColormapQuantum>>(&segments_.value)) return *q;
    return std::nullopt;
}

// To be called on interval maps alone; the invariant states that. The reference points into this
// map, so it must not outlive it.
const Continuum& Colormap::continuum() const {
    const auto* c = std::get_if<Continuum>(&segments_optimised_.value);
    invariant(c != nullptr, kNotContinuous);
    return *c;
}

// The counterpart for maps of quanta, with the same limit on the life of the reference.
const std::unordered_map<std::string, OptimisedQuantum>& Colormap::discrete() const {
    const auto* m = std::get_if<std::unordered_map<std::string, OptimisedQuantum>>(&segments_optimised_.value);
    invariant(m != nullptr, kNotDiscrete);
    return *m;
}

// Compares the text exactly, so case and blanks count. A text without a quantum gets the nodata
// colour.
Color Colormap::discrete_color_of_string(std::string_view text) const {
    const auto& m = discrete();
    auto it = m.find(std::string(text));
    return it == m.end() ? nodata_color() : it->second.color.opaque();
}

// Quanta are stored by text, so each key is parsed and compared as a number, which costs a pass
// over the whole table per call. Keys that do not parse are skipped.
Color Colormap::discrete_color_of_value(double x) const {
    const auto& m = discrete();
    const OptimisedQuantum* best = nullptr;
    for (const auto& [key, q] : m) {
        auto k = tev_helper::parse_decimal(key);
        // Written as a negated "less than" so that a NaN difference is skipped too; a NaN value
        // therefore ends with the nodata colour.
        if (!k || !(std::fabs(*k - x) < 1e-6)) continue;
        // Several keys can lie within the tolerance, such as "1" and "1.0", and the table has no
        // fixed order. Taking the lowest list position makes the result repeatable; the nearest
        // key is not preferred.
        if (best == nullptr || q.index < best->index) best = &q;
    }
    return best == nullptr ? nodata_color() : best->color.opaque();
}

// Blends linearly between the two stops around x and holds the end colours outside them. With
// stops blue at -1000 and red at 1000, x = 500 gives t = 1500 / 2000 = 0.75, so red 0.75 and blue
// 0.25.
Color Colormap::interpolate_color(double x) const {
    const auto& c = continuum();
    const auto& v = c.segment_values;
    const auto& col = c.segment_colors;
    // Must come before the bounds checks: NaN fails both of them, and the bisection would then end
    // at the last stop and index one past it.
    if (std::isnan(x)) return nodata_color();
    // Past these two returns x lies strictly between the first and last bound, so there are at
    // least two stops and v.begin() + 1 is a valid start.
    if (x <= v.front()) return col.front().opaque();
    if (x >= v.back()) return col.back().opaque();
    // The first i with x < v[i + 1], found by bisection rather than a scan
    // from the first stop: the same pair of stops, in log time.
    const auto above = std::upper_bound(v.begin() + 1, v.end(), x);
    const auto i = static_cast<std::size_t>(above - v.begin()) - 1;
    // The divisor cannot be zero, since v[i] <= x < v[i + 1]. With bounds 0, 5, 5, 10 and x = 5
    // the bisection stops at 10, so i = 2 and t = 0: the second colour of the step applies from
    // its bound on.
    const auto t = static_cast<float>((x - v[i]) / (v[i + 1] - v[i]));
    const ColorNoAlpha& a = col[i];
    const ColorNoAlpha& b = col[i + 1];
    return Color{1.0F, (1.0F - t) * a.r + t * b.r, (1.0F - t) * a.g + t * b.g, (1.0F - t) * a.b + t * b.b};
}

// Gives the position of the value's class in the segment list, or a number past its end when there
// is none. A discrete map is searched by text, an interval map by bound. Callers must allow for
// the extra position when they size anything by it.
std::size_t Colormap::segment_index(const PropertyValue& value) const {
    if (const auto* m = std::get_if<std::unordered_map<std::string, OptimisedQuantum>>(&segments_optimised_.value)) {
        std::optional<std::string> key;
        switch (value.type()) {
        case PropertyType::Integer:
            if (auto& o = std::get<0>(value.value)) key = fmt::format("{}", *o);
            break;
        case PropertyType::Float64:
            // Floats are found here by the exact text of the number, without the 1e-6 tolerance of
            // discrete_color_of_value, so a value can have a colour and still no class.
            if (auto& o = std::get<1>(value.value)) key = plain_number_text(*o);
            break;
        case PropertyType::Float32:
            if (auto& o = std::get<2>(value.value)) key = plain_number_text(*o);
            break;
        case PropertyType::Bool:
            if (auto& o = std::get<3>(value.value)) key = *o ? "true" : "false";
            break;
        case PropertyType::String:
            if (auto& o = std::get<4>(value.value)) key = *o;
            break;
        default: break;
        }
        // No class is one past the last entry of the quanta list: a list
        // that repeats a value has fewer keys than entries, and the key
        // count would name a real entry.
        const auto* qs = std::get_if<std::vector<ColormapQuantum>>(&segments_.value);
        // For the values a, b, a the table has 2 keys but index 2 is a real entry, so the result
        // for no class is 3.
        const std::size_t no_class = qs != nullptr ? std::max(qs->size(), m->size()) : m->size();
        if (!key) return no_class;
        auto it = m->find(*key);
        return it == m->end() ? no_class : it->second.index;
    }
    const auto& stops = continuum().segment_values;
    std::optional<double> x;
    switch (value.type()) {
    case PropertyType::Integer:
        if (auto& o = std::get<0>(value.value)) x = static_cast<double>(*o);
        break;
    case PropertyType::Float64:
        if (auto& o = std::get<1>(value.value)) x = *o;
        break;
    case PropertyType::Float32:
        if (auto& o = std::get<2>(value.value)) x = *o;
        break;
    case PropertyType::Bool:
        if (auto& o = std::get<3>(value.value)) x = *o ? 1.0 : 0.0;
        break;
    default: break;
    }
    // Null, NaN, infinite values and types without a number, such as strings, share the position
    // after the last stop with finite values above all stops.
    if (!x || !std::isfinite(*x)) return stops.size();
    const std::int64_t k = total_key(*x);
    auto lb = std::lower_bound(stops.begin(), stops.end(), k,
                               [](double s, std::int64_t key) { return total_key(s) < key; });
    auto ub = std::upper_bound(stops.begin(), stops.end(), k,
                               [](std::int64_t key, double s) { return key < total_key(s); });
    // An exact hit takes the last of the equal stops, otherwise the first stop above the value
    // counts. With bounds 0, 10, 10, 20: 10 gives 2, 15 gives 3, -5 gives 0 and 25 gives 4.
    if (lb != ub) return static_cast<std::size_t>(ub - stops.begin()) - 1;
    return static_cast<std::size_t>(lb - stops.begin());
}

// Two kinds of "no colour" are kept apart: a null value of a supported type gives the nodata
// colour, while a type the map cannot colour gives nullopt.
std::optional<Color> color_for_value(const Colormap& map, const PropertyValue& value) {
    if (map.segments_.is_intervals()) {
        invariant(map.segments_optimised_.is_continuous(), kNotContinuous);
        switch (value.type()) {
        case PropertyType::Integer: {
            auto& o = std::get<0>(value.value);
            return o ? map.interpolate_color(static_cast<double>(*o)) : map.nodata_color();
        }
        case PropertyType::Float64: {
            auto& o = std::get<1>(value.value);
            return o ? map.interpolate_color(*o) : map.nodata_color();
        }
        case PropertyType::Float32: {
            auto& o = std::get<2>(value.value);
            return o ? map.interpolate_color(*o) : map.nodata_color();
        }
        case PropertyType::Bool: {
            auto& o = std::get<3>(value.value);
            // Booleans sit on the number scale of an interval map as 1 and 0; a discrete map looks
            // for the words "true" and "false" instead.
            return o ? map.interpolate_color(*o ? 1.0 : 0.0) : map.nodata_color();
        }
        // Strings end up here, as there is no number to interpolate with.
        default: return std::nullopt;
        }
    }
    switch (value.type()) {
    case PropertyType::Integer: {
        auto& o = std::get<0>(value.value);
        // Integers go by exact text, so 5 finds the quantum "5" but not "5.0"; the float cases
        // below would find both.
        return o ? map.discrete_color_of_string(fmt::format("{}", *o)) : map.nodata_color();
    }
    case PropertyType::Float64: {
        auto& o = std::get<1>(value.value);
        return o ? map.discrete_color_of_value(*o) : map.nodata_color();
    }
    case PropertyType::Float32: {
        auto& o = std::get<2>(value.value);
        // Widening a 32-bit float shows its rounding: 0.1 becomes about 0.1000000015. The
        // tolerance of the numeric lookup absorbs that, so the quantum "0.1" is still found.
        return o ? map.discrete_color_of_value(*o) : map.nodata_color();
    }
    case PropertyType::Bool: {
        auto& o = std::get<3>(value.value);
        return o ? map.discrete_color_of_string(*o ? "true" : "false") : map.nodata_color();
    }
    case PropertyType::String: {
        auto& o = std::get<4>(value.value);
        return o ? map.discrete_color_of_string(*o) : map.nodata_color();
    }
    default: return std::nullopt;
    }
}

namespace {
// `*` any run, `?` one character; the whole text must match.
bool wildcard_match(std::string_view pat, std::string_view text) {
    // star holds the position of the latest `*` and mark the text position where its run ends at
    // present. On a mismatch the run grows by one character and matching resumes behind the star.
    // For "a*c" on "abcc" the run grows from nothing to "b" and then "bc", after which the final c
    // matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // The text is used up here, so whatever is left of the pattern besides stars means failure:
    // "ab?" does not match "ab".
    return p == pat.size();
}
} // namespace

// Tries the patterns between semicolons in turn and stops at the first match. Blanks around a
// semicolon belong to the pattern.
bool matches_pattern(std::string_view patterns, std::string_view name) {
    std::size_t start = 0;
    // The test is <= so that an empty last piece is tried as well: "a;" holds "a" and an empty
    // pattern, which matches an empty name. For "a*;b" start goes 0, 3, 5, and 5 is past the
    // length 4, which ends the loop.
    while (start <= patterns.size()) {
        const std::size_t end = std::min(patterns.find(';', start), patterns.size());
        if (wildcard_match(patterns.substr(start, end - start), name)) return true;
        start = end + 1;
    }
    return false;
}

} // namespace tev_geometry
