#include "tev_parsers/segy/parser.hpp"

#include <algorithm>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "brell_segy_in/read_data.hpp"
#include "tev_geometryhelper/types/point.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/segy/readers_impl.hpp"

namespace tev_parsers::segy {

namespace bsi = brell_segy_in;
namespace tg = tev_geometry;
using tev_geometryhelper::types::debug_float;

namespace {

double scalar_factor(std::int16_t c) {
    if (c == 0) return 1.0;
    if (c > 0) return c;
    return -1.0 / c;
}

bool is_feet(bsi::MeasurementSystem m) { return m == bsi::MeasurementSystem::Feet; }

bsi::MeasurementSystem depth_unit(const SegySettings& s, const bsi::BinHeader& bin) {
    return s.override_trace_depth_units.value_or(bin.measurement_system);
}

std::uint16_t read_u16(const std::uint8_t* p, bool le) {
    return le ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Position of trace i in the plane, as the grid reader places traces.
tev_helper::Result<Point> plane_point(const MappedSegy& file, std::uint64_t i) {
    auto h = file.trace_header(i);
    if (!h) return std::unexpected(h.error().into_error());
    const double f = scalar_factor(h->coordinate_scalar) / (is_feet(file.bin_header().measurement_system) ? kFeet : 1.0);
    return Point{f * h->x_ensemble, f * h->y_ensemble, 0.0};
}

// Whether every trace's ensemble coordinates are zero.
bool carry_no_coordinates(const MappedSegy& file) {
    for (std::uint64_t i = 0; i < file.traces().size(); ++i) {
        auto p = plane_point(file, i);
        if (!p || p->x != 0 || p->y != 0) return false;
    }
    return true;
}

// The first sample's level below zero: the delay (ms, or depth units for
// depth data) with its time scalar, in model units, negated.
tev_helper::Result<double> first_level_z(const MappedSegy& file, std::uint64_t i, const SegySettings& s,
                                         const CustomDepthUnit& unit, ZAxisType z) {
    auto h = file.trace_header(i);
    if (!h) return std::unexpected(h.error().into_error());
    const double delay = h->delay_recording_time * scalar_factor(h->time_scalar);
    // Intervals are microseconds in the file; the delay is milliseconds.
    const double level = z == ZAxisType::Spatial ? delay / z_divisor(file, s, unit, z)
                                                 : delay * 1000.0 / z_divisor(file, s, unit, z);
    return level == 0 ? 0.0 : -level;
}

} // namespace

std::string custom_depth_unit_debug(const CustomDepthUnit& unit) {
    if (!unit) return "No";
    const double a = std::fabs(*unit);
    if (!std::isfinite(a) || a == 0 || (a >= 1e-4 && a < 1e16)) return fmt::format("Temporal({})", debug_float(*unit));
    // Very small and very large factors in exponent form, shortest digits,
    // the exponent without sign padding: 1e-5, 2.5e20.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, *unit, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    exponent.erase(0, exponent.find_first_not_of("+-0"));
    return fmt::format("Temporal({}e{}{})", mantissa, negative ? "-" : "", exponent);
}

tev_helper::Result<void> apply_units(ExtendedSegySettings& settings, const bsi::BinHeader& bin) {
    if (settings.z_axis_type == ZAxisType::Spatial && settings.custom_depth_unit) {
        return parser_fail(parser_error::IncompatibleZAxis{
            fmt::format("Cannot apply {} to a spatial z-axis", custom_depth_unit_debug(settings.custom_depth_unit))});
    }
    SegySettings& s = settings.general_segy_settings;
    const double fxy = is_feet(s.override_coordinate_units.value_or(bin.measurement_system)) ? kFeet : 1.0;
    double fz = 1.0;
    if (settings.z_axis_type == ZAxisType::Temporal) {
        fz = settings.custom_depth_unit ? -1.0 / *settings.custom_depth_unit : -0.001;
    } else if (is_feet(depth_unit(s, bin))) {
        fz = kFeet;
    }
    auto convert = [&](std::optional<bsi::Vec3>& v) {
        if (!v) return;
        (*v)[0] /= fxy;
        (*v)[1] /= fxy;
        (*v)[2] /= fz;
    };
    convert(s.origin);
    convert(s.override_u);
    convert(s.override_v);
    if (auto* points = std::get_if<std::vector<Point>>(&settings.navigation_line)) {
        for (auto& p : *points) {
            p.x /= fxy;
            p.y /= fxy;
            p.z /= fz;
        }
    }
    return {};
}

tev_helper::Result<OpenedSegy> open_segy(const std::filesystem::path& input_dir, std::string_view file_name,
                                         ExtendedSegySettings settings) {
    auto local = open_local_file(input_dir, file_name);
    if (!local) return std::unexpected(std::move(local.error()));
    if (const auto& si = settings.general_segy_settings.override_sample_interval;
        si && !(std::isfinite(*si) && *si > 0)) {
        return tev_helper::failf("The sample interval override of {} must be a positive number", file_name);
    }
    auto mapped = MappedSegy::open(local->path(), settings.general_segy_settings);
    if (!mapped) {
        return std::unexpected(mapped.error().into_error().context(fmt::format("while reading {}", file_name)));
    }
    if (auto ok = apply_units(settings, mapped->bin_header()); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<Point> navigation;
    if (const auto* path = std::get_if<std::filesystem::path>(&settings.navigation_line)) {
        return tev_helper::failf("Navigation line at ({}) has not been parsed.", path->string());
    }
    if (auto* points = std::get_if<std::vector<Point>>(&settings.navigation_line)) navigation = std::move(*points);
    // The file layer has told its WARNs as it opened the file.
    return OpenedSegy{settings.general_segy_settings, std::move(*mapped), settings.custom_depth_unit,
                      settings.z_axis_type, std::move(navigation)};
}

tev_helper::Result<tg::AttributeList> header_attributes(const MappedSegy& file, const SegySettings& settings) {
    auto key = [](tg::SegyAttributeKind kind, std::uint16_t n = 0) {
        return tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{kind, n});
    };
    tg::AttributeList out;
    // Lines of 80 characters (not bytes) joined by line feeds.
    const std::string& text = file.text_header();
    std::string lines;
    lines.reserve(text.size() + text.size() / 80);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (chars > 0 && chars % 80 == 0) lines.push_back('\n');
            ++chars;
        }
        lines.push_back(text[i]);
    }
    out.emplace_back(key(tg::SegyAttributeKind::TextHeader), tg::ObjectAttributeValue(std::move(lines)));
    out.emplace_back(key(tg::SegyAttributeKind::BinaryHeader),
                     tg::ObjectAttributeValue(bsi::bin_header_to_json(file.bin_header())));
    out.emplace_back(key(tg::SegyAttributeKind::SegySettings),
                     tg::ObjectAttributeValue(bsi::settings_to_json(settings)));
    if (file.tape_label()) {
        out.emplace_back(key(tg::SegyAttributeKind::VolumeLabel),
                         tg::ObjectAttributeValue(bsi::tape_label_to_json(*file.tape_label())));
    }
    const auto& extended = file.extended_headers();
    if (extended.size() > std::numeric_limits<std::uint16_t>::max()) {
        return tev_helper::failf("{} extended textual headers are more than a geometry can keep", extended.size());
    }
    for (std::size_t n = 0; n < extended.size(); ++n) {
        out.emplace_back(key(tg::SegyAttributeKind::ExtraTextHeader, static_cast<std::uint16_t>(n)),
                         tg::ObjectAttributeValue(extended[n]));
    }
    return out;
}

double z_divisor(const MappedSegy& file, const SegySettings& settings, const CustomDepthUnit& unit, ZAxisType z) {
    if (z == ZAxisType::Spatial) return is_feet(depth_unit(settings, file.bin_header())) ? kFeet : 1.0;
    return unit ? *unit : 1000.0;
}

std::pair<std::uint64_t, double> max_trace_length_and_interval(const MappedSegy& file, const SegySettings& settings,
                                                               const CustomDepthUnit& unit, ZAxisType z) {
    const auto& bin = file.bin_header();
    std::uint64_t length = 0;
    if (bin.no_samples != 0 && bin.fixed_length_trace_flag != bsi::FixedLengthTraces::No) {
        length = bin.no_samples;
    } else {
        for (const auto& t : file.traces()) length = std::max<std::uint64_t>(length, t.sample_count);
    }
    if (settings.override_sample_interval) return {length, *settings.override_sample_interval};
    double base = bin.sample_interval_exact != 0 && std::isfinite(bin.sample_interval_exact)
                      ? bin.sample_interval_exact
                      : static_cast<double>(bin.sample_interval);
    if (base == 0) base = 1.0;
    return {length, base / z_divisor(file, settings, unit, z)};
}

Point header_point(const bsi::TraceHeader& h, const bsi::BinHeader& bin, const CustomDepthUnit& unit, ZAxisType z) {
    const double u = is_feet(bin.measurement_system) ? kFeet : 1.0;
    const double f = scalar_factor(h.coordinate_scalar) / u;
    Point p{f * h.x_ensemble, f * h.y_ensemble, 0.0};
    if (z == ZAxisType::Temporal) {
        const double d = unit ? -*unit : -1000.0;
        p.z = scalar_factor(h.elevation_scalar) / d * static_cast<std::uint16_t>(h.uphole_time_at_group);
    } else {
        p.z = scalar_factor(h.elevation_scalar) / u * h.datum_elevation_at_receiver;
    }
    return p;
}

tev_helper::Result<std::optional<Vec3>> origin_offset(const MappedSegy& file, const SegySettings& settings,
                                                      const CustomDepthUnit& unit, ZAxisType z,
                                                      const std::vector<Point>& navigation) {
    if (!settings.origin) return std::optional<Vec3>{};
    if (file.traces().empty()) {
        return std::unexpected(
            detail::invalid_geometry("SEGY 2D", "2D SEGY with offset cannot be parsed if there are no traces"));
    }
    auto first = file.trace_header(0);
    if (!first) return std::unexpected(first.error().into_error());
    using C = bsi::TraceIdentificationCode;
    const C code = first->trace_identification_code;
    const bool time_code = code == C::TimeDomainSeismic || code == C::TimeBreak || code == C::Timing ||
                           code == C::TimeVelocityPairs || code == C::TimeDepthPairs;
    if (z == ZAxisType::Spatial && time_code) {
        return std::unexpected(detail::invalid_geometry(
            "SEGY 2D", fmt::format("Trace with a type of ({}) cannot have an offset when working with a spatial z-axis.",
                                   bsi::name(code))));
    }
    if (z == ZAxisType::Temporal && code == C::DepthDomainSeismic) {
        return std::unexpected(detail::invalid_geometry(
            "SEGY 2D",
            fmt::format("Trace with a type of ({}) cannot have an offset when working with a temporal z-axis.",
                        bsi::name(code))));
    }
    const Point r = navigation.size() >= 2 ? navigation.front() : header_point(*first, file.bin_header(), unit, z);
    const auto& o = *settings.origin;
    return std::optional<Vec3>(Vec3{o[0] - r.x, o[1] - r.y, o[2] - r.z});
}

std::vector<Point> navigation_positions(const std::vector<Point>& line, std::uint64_t n) {
    std::vector<Point> out;
    out.reserve(n);
    std::vector<double> cumulative;
    cumulative.reserve(line.size());
    double total = 0;
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
        const Point& a = line[k];
        const Point& b = line[k + 1];
        total += std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + (b.z - a.z) * (b.z - a.z));
        cumulative.push_back(total);
    }
    // Targets grow with i, so the segment search resumes where it stopped:
    // one pass over the line for all positions.
    std::size_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i == 0) {
            out.push_back(line.front());
            continue;
        }
        const double e = static_cast<double>(i) / static_cast<double>(n - 1) * total;
        while (k < cumulative.size() && !tev_helper::floats::approx_ge(cumulative[k], e)) ++k;
        if (k == cumulative.size()) {
            out.push_back(line[1]);
            continue;
        }
        const Point& a = line[k];
        const Point& b = line[k + 1];
        const double r = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
        if (r == 0) {
            out.push_back(a);
            continue;
        }
        const double t = (cumulative[k] - e) / r;
        out.push_back(Point{b.x + (a.x - b.x) * t, b.y + (a.y - b.y) * t, b.z + (a.z - b.z) * t});
    }
    return out;
}

bool trace_is_dead(const MappedSegy& file, std::uint64_t i) {
    if (const auto& o = file.settings().override_trace_id_code) return *o == bsi::TraceIdentificationCode::Dead;
    const auto& t = file.traces()[i];
    // The identification code sits at bytes 29-30 of the trace header.
    const std::uint8_t* header = file.bytes().data() + (t.data_offset - 240);
    return read_u16(header + 28, file.little_endian()) == 2;
}

std::string debug_form(const SegyUnitVec& v) {
    return fmt::format("SegyUnitVec {{ inline: {}, xline: {}, vec: Vec3 {{ u: {}, v: {}, w: {} }} }}", v.inline_no,
                       v.xline, debug_float(v.vec.u), debug_float(v.vec.v), debug_float(v.vec.w));
}

tev_helper::Result<GridAxes> grid_axes(const MappedSegy& file, const SegySettings& settings, const GridExtents& e) {
    const auto fail_orientation = [] { return tev_helper::fail("Could not determine grid orientation of SEG-Y grid"); };
    auto as_vec = [](const bsi::Vec3& a) { return Vec3{a[0], a[1], a[2]}; };
    std::optional<SegyUnitVec> u;
    std::optional<SegyUnitVec> v;
    if (settings.override_u) u = SegyUnitVec{e.crossline_min, e.inline_min, as_vec(*settings.override_u)};
    if (settings.override_v) v = SegyUnitVec{e.crossline_min, e.inline_min, as_vec(*settings.override_v)};

    // The axis search from the first trace A of the survey (in inline, then
    // crossline order): u towards the farthest trace of A's inline, v
    // towards the farthest trace of A's crossline, the last line included.
    if (e.crossline_min < e.crossline_max && e.inline_min < e.inline_max && !file.traces().empty() && (!u || !v)) {
        std::optional<std::pair<std::int32_t, std::int32_t>> anchor;
        std::optional<std::uint64_t> a_index;
        for (std::int64_t il = e.inline_min; il < e.inline_max && !anchor; ++il) {
            for (std::int64_t xl = e.crossline_min; xl < e.crossline_max; ++xl) {
                if (auto a = file.find(static_cast<std::int32_t>(il), static_cast<std::int32_t>(xl))) {
                    anchor = std::pair{static_cast<std::int32_t>(il), static_cast<std::int32_t>(xl)};
                    a_index = a;
                    break;
                }
            }
        }
        if (anchor) {
            const auto [il, xl] = *anchor;
            auto pa = plane_point(file, *a_index);
            if (!pa) return std::unexpected(pa.error());
            if (!u) {
                for (std::int64_t t = std::int64_t{e.crossline_max} - xl + 1; t >= 2; --t) {
                    const auto b_xl = static_cast<std::int32_t>(xl + t - 1);
                    if (auto b = file.find(il, b_xl)) {
                        auto pb = plane_point(file, *b);
                        if (!pb) return std::unexpected(pb.error());
                        u = SegyUnitVec{b_xl, il, (*pb - *pa) * (1.0 / static_cast<double>(t - 1))};
                        break;
                    }
                }
            }
            if (!v) {
                for (std::int64_t s = std::int64_t{e.inline_max} - il + 1; s >= 2; --s) {
                    const auto c_il = static_cast<std::int32_t>(il + s - 1);
                    if (auto c = file.find(c_il, xl)) {
                        auto pc = plane_point(file, *c);
                        if (!pc) return std::unexpected(pc.error());
                        v = SegyUnitVec{xl, c_il, (*pc - *pa) * (1.0 / static_cast<double>(s - 1))};
                        break;
                    }
                }
            }
        }
        TEV_DEBUG(kTarget, "get_v_u_unit_vectors",
                  tev_helper::log::field("u_vec", u ? debug_form(*u) : std::string("None")),
                  tev_helper::log::field("v_vec", v ? debug_form(*v) : std::string("None")));
    }
    if (!u && !v) return fail_orientation();
    if (!u) u = SegyUnitVec{e.crossline_min, e.inline_min, Vec3{}};
    if (!v) v = SegyUnitVec{e.crossline_min, e.inline_min, Vec3{}};

    GridAxes out;
    if (settings.origin) {
        out.origin = Point{(*settings.origin)[0], (*settings.origin)[1], (*settings.origin)[2]};
    } else if (auto t0 = file.find(e.inline_min, e.crossline_min)) {
        auto p0 = plane_point(file, *t0);
        if (!p0) return std::unexpected(p0.error());
        out.origin = *p0;
        // The corner traces give the steps the user did not set.
        if (auto t1 = settings.override_v ? std::nullopt : file.find(e.inline_max, e.crossline_min)) {
            auto p1 = plane_point(file, *t1);
            if (!p1) return std::unexpected(p1.error());
            v->vec = e.inline_max == e.inline_min
                         ? Vec3{}
                         : (*p1 - *p0) * (1.0 / (static_cast<double>(e.inline_max) - e.inline_min));
        }
        if (auto t2 = settings.override_u ? std::nullopt : file.find(e.inline_min, e.crossline_max)) {
            auto p2 = plane_point(file, *t2);
            if (!p2) return std::unexpected(p2.error());
            u->vec = e.crossline_max == e.crossline_min
                         ? Vec3{}
                         : (*p2 - *p0) * (1.0 / (static_cast<double>(e.crossline_max) - e.crossline_min));
        }
    } else {
        bool found = false;
        for (const SegyUnitVec* a : {&*u, &*v}) {
            auto r = file.find(a->inline_no, a->xline);
            if (!r) continue;
            auto pr = plane_point(file, *r);
            if (!pr) return std::unexpected(pr.error());
            out.origin = *pr + u->vec * -(static_cast<double>(a->xline) - e.crossline_min) +
                         v->vec * -(static_cast<double>(a->inline_no) - e.inline_min);
            found = true;
            break;
        }
        if (!found) return fail_orientation();
    }
    auto squared = [](const Vec3& a) { return tev_geometryhelper::types::dot(a, a); };
    const Vec3 u0 = u->vec;
    if (squared(v->vec) == 0) v->vec = Vec3{u0.v, -u0.u, 0.0};
    if (squared(u->vec) == 0) u->vec = Vec3{v->vec.v, -v->vec.u, 0.0};
    if (squared(u->vec) == 0 || squared(v->vec) == 0) {
        // Without a step of the user's that is zero, the axes came out zero
        // because the traces stand on no spot at all: say so, and how to
        // read such a file anyway.
        const bool custom_zero = (settings.override_u && squared(as_vec(*settings.override_u)) == 0) ||
                                 (settings.override_v && squared(as_vec(*settings.override_v)) == 0);
        if (!custom_zero && carry_no_coordinates(file)) {
            return tev_helper::failf("SEG-Y file {}: its traces carry no coordinates (all zero); set the inline and "
                                     "crossline steps to read it as a grid",
                                     file.file_name());
        }
        return tev_helper::fail("Custom set inline or crossline step is zero.");
    }
    out.u = u->vec;
    out.v = v->vec;
    return out;
}

namespace {

// The corner traces fix the grid; every other trace's stated position is
// held against the position the grid gives it, so that one trace whose
// coordinates are wrong (a corner above all) cannot turn or move the cube
// unseen. Off by what the rounding of coordinates explains: silent; by
// less than half a bin: a WARN naming the worst trace; by more: refused,
// naming the trace the others do not fit.
tev_helper::Result<void> check_fit(const MappedSegy& file, const SegySettings& s, const GridExtents& e,
                                   const GridAxes& axes) {
    if (s.origin) return {};  // the user placed the grid
    // Steps of the user's are the user's word: traces that disagree are
    // told, never refused; traces without coordinates have nothing to say.
    const bool user_steps = s.override_u || s.override_v;
    if (user_steps && carry_no_coordinates(file)) return {};
    const Vec3 u = axes.u;
    const Vec3 v = axes.v;
    const double det = u.u * v.v - u.v * v.u;
    if (!(std::isfinite(det) && det != 0)) return {};
    const auto& traces = file.traces();
    const double feet = is_feet(file.bin_header().measurement_system) ? kFeet : 1.0;
    struct Stated {
        double x, y, unit, a, b;  // position, its rounding unit, grid offsets from the origin
    };
    auto stated = [&](std::uint64_t i) -> tev_helper::Result<Stated> {
        auto h = file.trace_header(i);
        if (!h) return std::unexpected(h.error().into_error());
        const double f = scalar_factor(h->coordinate_scalar) / feet;
        return Stated{f * h->x_ensemble, f * h->y_ensemble, f,
                      static_cast<double>(traces[i].crossline_no) - e.crossline_min,
                      static_cast<double>(traces[i].inline_no) - e.inline_min};
    };
    // A live trace's stated position; none for a dead trace. The file must
    // not have changed under the read.
    auto live = [&](std::uint64_t i) -> tev_helper::Result<std::optional<Stated>> {
        const bool dead = trace_is_dead(file, i);
        auto p = stated(i);
        if (auto same = file.unchanged(i); !same) return std::unexpected(same.error().into_error());
        if (!p) return std::unexpected(std::move(p.error()));
        if (dead) return std::optional<Stated>();
        return std::optional<Stated>(*p);
    };
    // How many bins a residual r is off, along u and v.
    auto bins = [&](double rx, double ry) {
        return std::max(std::abs((rx * v.v - ry * v.u) / det), std::abs((u.u * ry - u.v * rx) / det));
    };
    // Pass one: the corner fit's residuals, and the sums of a least-squares
    // fit of all traces (relative to the origin, so that survey coordinates
    // of millions keep their digits).
    double worst = -1, worst_bins = 0;
    std::uint64_t worst_trace = 0;
    double m[3][3] = {};
    double rx[3] = {}, ry[3] = {};
    std::uint64_t used = 0;
    for (std::uint64_t i = 0; i < traces.size(); ++i) {
        auto found = live(i);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) continue;
        const Stated* p = &**found;
        const double dx = p->x - axes.origin.x, dy = p->y - axes.origin.y;
        const double ex = dx - (p->a * u.u + p->b * v.u), ey = dy - (p->a * u.v + p->b * v.v);
        const double off = bins(ex, ey);
        const double distance = std::hypot(ex, ey);
        // Within the rounding of the trace's coordinates (and of the corners
        // the axes came from) nothing is off.
        if (distance > 3 * p->unit && off > 0.01 && off > worst_bins) {
            worst = distance;
            worst_bins = off;
            worst_trace = i;
        }
        const double g[3] = {1.0, p->a, p->b};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += g[r] * g[c];
            rx[r] += g[r] * dx;
            ry[r] += g[r] * dy;
        }
        ++used;
    }
    if (worst < 0) return {};
    // The least-squares fit of all traces finds the trace the others do
    // not fit (the corner fit blames a sound trace when a corner is
    // wrong); its distance is taken from the fit of the others. Both the
    // WARN and the refusal name that trace.
    auto solve = [](const double (&a)[3][3], const double (&b)[3], double (&out)[3]) {
        auto det3 = [](const double (&q)[3][3]) {
            return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
                   q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
        };
        const double d = det3(a);
        if (!(std::isfinite(d) && std::abs(d) > 1e-9)) return false;
        for (int k = 0; k < 3; ++k) {
            double q[3][3];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) q[r][c] = c == k ? b[r] : a[r][c];
            }
            out[k] = det3(q) / d;
        }
        return true;
    };
    std::uint64_t culprit = worst_trace;
    double culprit_distance = worst;
    double culprit_bins = worst_bins;
    double fx[3], fy[3];
    if (used > 3 && solve(m, rx, fx) && solve(m, ry, fy)) {
        double most = -1;
        for (std::uint64_t i = 0; i < traces.size(); ++i) {
            auto found = live(i);
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found) continue;
            const Stated* p = &**found;
            const double d = std::hypot(p->x - axes.origin.x - (fx[0] + fx[1] * p->a + fx[2] * p->b),
                                        p->y - axes.origin.y - (fy[0] + fy[1] * p->a + fy[2] * p->b));
            if (d > most) {
                most = d;
                culprit = i;
            }
        }
        auto p = stated(culprit);
        if (!p) return std::unexpected(std::move(p.error()));
        const double dx = p->x - axes.origin.x, dy = p->y - axes.origin.y;
        const double g[3] = {1.0, p->a, p->b};
        double others[3][3], ox[3], oy[3];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) others[r][c] = m[r][c] - g[r] * g[c];
            ox[r] = rx[r] - g[r] * dx;
            oy[r] = ry[r] - g[r] * dy;
        }
        if (solve(others, ox, fx) && solve(others, oy, fy)) {
            const double ex = dx - (fx[0] + fx[1] * p->a + fx[2] * p->b);
            const double ey = dy - (fy[0] + fy[1] * p->a + fy[2] * p->b);
            culprit_distance = std::hypot(ex, ey);
            culprit_bins = bins(ex, ey);
        }
    }
    if (worst_bins <= 0.5 || user_steps) {
        const auto& wt = traces[culprit];
        TEV_WARN(kTarget,
                 fmt::format("SEG-Y file {}: traces stand off the grid the corner traces make, the worst, trace {} "
                             "(inline {}, crossline {}), by {:.3g} m ({:.2g} of a bin)",
                             file.file_name(), culprit + 1, wt.inline_no, wt.crossline_no, culprit_distance,
                             culprit_bins),
                 tev_helper::log::field("file", file.file_name()),
                 tev_helper::log::field("trace", culprit + 1), tev_helper::log::field("inline", wt.inline_no),
                 tev_helper::log::field("crossline", wt.crossline_no));
        return {};
    }
    const auto& ct = traces[culprit];
    return tev_helper::failf("SEG-Y file {}: trace {} (inline {}, crossline {}) stands {:.3g} m off the grid the other "
                             "traces make, more than half a bin; its coordinates are wrong or the file is no regular grid",
                             file.file_name(), culprit + 1, ct.inline_no, ct.crossline_no, culprit_distance);
}

}  // namespace

// ---------------------------------------------------------------- detail

namespace detail {

tev_helper::Error invalid_geometry(std::string f_type, std::string msg) {
    return ParserError(parser_error::InvalidGeometry{std::move(f_type), std::move(msg)}).into_error();
}

tev_helper::Result<tg::AttributeList> reader_attributes(const OpenedSegy& opened) {
    auto attributes = header_attributes(opened.mapped, opened.settings);
    if (!attributes) return attributes;
    const auto [length, interval] =
        max_trace_length_and_interval(opened.mapped, opened.settings, opened.custom_depth_unit, opened.z_axis_type);
    attributes->emplace_back(tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{tg::SegyAttributeKind::SampleInterval, 0}),
                             tg::ObjectAttributeValue(interval));
    attributes->emplace_back(tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{tg::SegyAttributeKind::MaxTraceLength, 0}),
                             tg::ObjectAttributeValue(static_cast<std::int64_t>(length)));
    return attributes;
}

tev_helper::Result<void> check_traces(const MappedSegy& file, std::string_view f_type) {
    if (file.traces().empty()) return {};
    if (auto ok = bsi::check_decodable(file.sample_format()); !ok) {
        return std::unexpected(invalid_geometry(
            std::string(f_type), fmt::format("Trace no.1 contains invalid data:{}", ok.error().message())));
    }
    for (std::uint64_t i = 0; i < file.traces().size(); ++i) {
        const bool dead = trace_is_dead(file, i);
        if (auto same = file.unchanged(i); !same) return std::unexpected(same.error().into_error());
        if (dead) continue;
        if (auto ok = file.trace_bytes(i); !ok) {
            return std::unexpected(invalid_geometry(
                std::string(f_type), fmt::format("Trace no.{} contains invalid data:{}", i + 1, ok.error().message())));
        }
    }
    return {};
}

tev_helper::Result<std::vector<Point>> trace_positions(const OpenedSegy& opened) {
    const MappedSegy& file = opened.mapped;
    const std::uint64_t n = file.traces().size();
    auto offset = origin_offset(file, opened.settings, opened.custom_depth_unit, opened.z_axis_type,
                                opened.navigation_points);
    if (!offset) return std::unexpected(std::move(offset.error()));
    std::vector<Point> out;
    if (opened.navigation_points.size() >= 2) {
        out = navigation_positions(opened.navigation_points, n);
    } else {
        out.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto h = file.trace_header(i);
            if (!h) return std::unexpected(h.error().into_error());
            out.push_back(header_point(*h, file.bin_header(), opened.custom_depth_unit, opened.z_axis_type));
        }
    }
    if (*offset) {
        for (auto& p : out) p = p + **offset;
    }
    return out;
}

tg::MissingBits all_present(std::uint64_t n) {
    constexpr std::uint64_t kBlock = 1U << 16;
    tg::MissingBits out;
    out.reserve(n);
    if (n >= kBlock) {
        tg::MissingBits block;
        for (std::uint64_t i = 0; i < kBlock; ++i) block.push(false);
        for (std::uint64_t i = 0; i + kBlock <= n; i += kBlock) out.append(block);
    }
    while (out.size() < n) out.push(false);
    return out;
}

tev_helper::Result<GridPlan> plan_grid(const OpenedSegy& opened, const std::string& file_name) {
    const MappedSegy& file = opened.mapped;
    const SegySettings& s = opened.settings;
    const auto xr = file.crossline_extremes();
    const auto ir = file.inline_extremes();
    TEV_DEBUG(kTarget, "ranges", tev_helper::log::field("traces", file.traces().size()));
    if (!xr || !ir) return tev_helper::fail("No inline or crossline range detected in SEG-Y file.");
    const auto& traces = file.traces();
    GridExtents e{traces[ir->first].inline_no, traces[ir->second].inline_no, traces[xr->first].crossline_no,
                  traces[xr->second].crossline_no};
    if (e.inline_min == e.inline_max && e.crossline_min == e.crossline_max && !s.override_u && !s.override_v) {
        return std::unexpected(invalid_geometry(
            "SEGY 3D", "Error creating grid from SEG-Y: Maximum and Minimum inline and xline are the same value."));
    }
    GridPlan plan;
    plan.n_xl = static_cast<std::uint64_t>(std::int64_t{e.crossline_max} - e.crossline_min + 1);
    plan.n_il = static_cast<std::uint64_t>(std::int64_t{e.inline_max} - e.inline_min + 1);
    // Each count is at most 2^32, so their product reaches 2^64 when both
    // numbers span the whole 32-bit range: such a grid is as sparse as any.
    std::uint64_t positions = 0;
    const bool wraps = __builtin_mul_overflow(plan.n_xl, plan.n_il, &positions);
    const std::uint64_t n = traces.size();
    if (wraps || positions > 16 * n + 1000000) {
        return tev_helper::failf("SEG-Y grid of {} x {} positions is too sparse for {} traces", plan.n_xl, plan.n_il, n);
    }

    auto attributes = header_attributes(file, s);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    auto axes = grid_axes(file, s, e);
    if (!axes) return std::unexpected(std::move(axes.error()));
    if (auto fits = check_fit(file, s, e, *axes); !fits) return std::unexpected(std::move(fits.error()));
    const auto [length, interval] = max_trace_length_and_interval(file, s, opened.custom_depth_unit, opened.z_axis_type);
    attributes->emplace_back(tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{tg::SegyAttributeKind::SampleInterval, 0}),
                             tg::ObjectAttributeValue(interval));
    attributes->emplace_back(tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{tg::SegyAttributeKind::MaxTraceLength, 0}),
                             tg::ObjectAttributeValue(static_cast<std::int64_t>(length)));
    if (length == 0) return std::unexpected(invalid_geometry("SEGY 3D", "SEGY traces have max trace length of zero"));
    const std::uint64_t step = s.step_by;
    plan.levels = (length + step - 1) / step;
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(positions, plan.levels, &values)) {
        return tev_helper::failf("SEG-Y grid of {} x {} x {} values does not fit in memory", plan.n_xl, plan.n_il,
                                 plan.levels);
    }
    // The values of positions without a trace are backed by no byte of the
    // file: a few traces far apart declare a cube of gigabytes. They are
    // held against the memory budget (the server would hold them too)
    // before any table, column or message exists.
    if (const std::uint64_t empty = positions - file.position_count(); empty > 0) {
        std::uint64_t absent = 0;
        if (__builtin_mul_overflow(empty, plan.levels, &absent)) absent = std::numeric_limits<std::uint64_t>::max();
        if (auto fits = tev_helper::check_memory_budget(fmt::format("SEG-Y file {}", file_name), absent,
                                                        "values at positions without a trace", sizeof(float));
            !fits) {
            return tev_helper::failf("SEG-Y grid of {} values does not fit in memory: {}", values, fits.error().root());
        }
    }
    const Vec3 w{0.0, 0.0, -(static_cast<double>(step) * interval)};
    auto orientation = tg::GridOrientation::new_checked(axes->u, axes->v, w);
    if (!orientation) return std::unexpected(std::move(orientation.error()));
    plan.orientation = *orientation;
    plan.bounds = tg::GridBound{{e.crossline_min, e.inline_min, 0},
                                {std::int64_t{e.crossline_max} + 1, std::int64_t{e.inline_max} + 1,
                                 static_cast<std::int64_t>(plan.levels)}};

    // Columns: the last trace of each position, dead traces left out. A
    // cube has one trace a position: the traces a later one replaces (a
    // prestack gather's offsets, a trace written twice) are counted.
    plan.table.assign(positions, kNoTrace);
    std::uint64_t replaced = 0;
    std::uint64_t first_replaced = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto& t = traces[i];
        const std::uint64_t c = static_cast<std::uint64_t>(std::int64_t{t.inline_no} - e.inline_min) * plan.n_xl +
                                static_cast<std::uint64_t>(std::int64_t{t.crossline_no} - e.crossline_min);
        if (plan.table[c] != kNoTrace && replaced++ == 0) first_replaced = plan.table[c];
        plan.table[c] = i;
    }
    if (replaced > 0) {
        const auto& t = traces[first_replaced];
        TEV_WARN(kTarget,
                 fmt::format("SEG-Y file {}: {} traces share their inline and crossline with a later trace and are "
                             "left out, the first trace {} (inline {}, crossline {}); a cube keeps the last trace of "
                             "each position",
                             file_name, replaced, first_replaced + 1, t.inline_no, t.crossline_no),
                 tev_helper::log::field("file", file_name), tev_helper::log::field("traces", replaced));
    }
    for (auto& c : plan.table) {
        if (c == kNoTrace) continue;
        const bool dead = trace_is_dead(file, c);
        if (auto same = file.unchanged(c); !same) return std::unexpected(same.error().into_error());
        if (dead) c = kNoTrace;
    }
    if (auto ok = check_traces(file, "SEGY 3D"); !ok) return std::unexpected(std::move(ok.error()));

    Point origin = axes->origin;
    if (!s.origin) {
        // The first level's depth: the delay of the corner trace (else of
        // the first trace); our writer puts a cube's top there.
        const std::uint64_t corner = file.find(e.inline_min, e.crossline_min).value_or(0);
        auto z0 = first_level_z(file, corner, s, opened.custom_depth_unit, opened.z_axis_type);
        if (!z0) return std::unexpected(std::move(z0.error()));
        origin.z = *z0;
        const bool le = file.little_endian();
        const std::uint8_t* first = file.bytes().data() + (traces[corner].data_offset - 240);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* h = file.bytes().data() + (traces[i].data_offset - 240);
            const bool differs =
                read_u16(h + 108, le) != read_u16(first + 108, le) || read_u16(h + 214, le) != read_u16(first + 214, le);
            if (auto same = file.unchanged(i); !same) return std::unexpected(same.error().into_error());
            if (differs) {
                TEV_WARN(kTarget, "SEG-Y traces start at different times; the grid starts where the first trace does",
                         tev_helper::log::field("file", file_name), tev_helper::log::field("trace", i + 1));
                break;
            }
        }
    }
    // A trace's coordinates and its first sample time are a sample position:
    // the model's origin lies half a step before sample (0, 0, 0).
    plan.origin = tg::origin_from_first_sample(
        origin + axes->u * -static_cast<double>(e.crossline_min) + axes->v * -static_cast<double>(e.inline_min),
        plan.orientation);
    plan.attributes = std::move(*attributes);
    TEV_DEBUG(kTarget, "grid", tev_helper::log::field("u", tev_geometryhelper::types::debug_form(axes->u)),
              tev_helper::log::field("v", tev_geometryhelper::types::debug_form(axes->v)),
              tev_helper::log::field("w", tev_geometryhelper::types::debug_form(w)),
              tev_helper::log::field("origin", tev_geometryhelper::types::debug_form(plan.origin)),
              tev_helper::log::field("cells", values));
    return plan;
}

tev_helper::Result<void> fill_band(const MappedSegy& file, const std::vector<std::uint64_t>& table, std::uint64_t m0,
                                   std::uint64_t m1, std::vector<float>& values, tg::MissingBits& missing,
                                   std::vector<float>& scratch) {
    const std::uint64_t per_level = table.size();
    const std::uint64_t band = m1 - m0;
    const std::uint64_t step = file.settings().step_by;
    const auto format = file.sample_format();
    const std::uint64_t datum = bsi::bytes_per_datum(format);
    const bool le = file.little_endian();
    const auto bytes = file.bytes();
    std::uint64_t have[kColumnGroup];
    for (std::uint64_t c0 = 0; c0 < per_level; c0 += kColumnGroup) {
        const std::uint64_t g_end = std::min(per_level, c0 + kColumnGroup);
        for (std::uint64_t c = c0; c < g_end; ++c) {
            const std::uint64_t g = c - c0;
            have[g] = 0;
            const std::uint64_t i = table[c];
            if (i == kNoTrace) continue;
            const auto& t = file.traces()[i];
            const std::uint64_t first = m0 * step;
            if (first >= t.sample_count) continue;
            const std::uint64_t raw = std::min<std::uint64_t>(t.sample_count, m1 * step) - first;
            const std::uint64_t begin = t.data_offset + first * datum;
            if (begin + raw * datum > bytes.size()) {
                return std::unexpected(invalid_geometry(
                    "SEGY 3D", fmt::format("Trace no.{} contains invalid data:{}", i + 1,
                                           bsi::SegyError::short_segy(bytes.size(), begin + raw * datum).message())));
            }
            if (auto ok = bsi::decode_samples(bytes.data() + begin, raw, format, le, static_cast<std::uint32_t>(step),
                                              scratch.data() + g * band);
                !ok) {
                return std::unexpected(invalid_geometry(
                    "SEGY 3D", fmt::format("Trace no.{} contains invalid data:{}", i + 1, ok.error().message())));
            }
            if (auto same = file.unchanged(i); !same) return std::unexpected(same.error().into_error());
            have[g] = (raw + step - 1) / step;
        }
        for (std::uint64_t m = 0; m < band; ++m) {
            float* out = values.data() + m * per_level;
            for (std::uint64_t c = c0; c < g_end; ++c) {
                const std::uint64_t g = c - c0;
                const float x = m < have[g] ? scratch[g * band + m] : std::numeric_limits<float>::quiet_NaN();
                if (std::isnan(x)) {
                    out[c] = 0.0F;
                    missing.set(m * per_level + c, true);
                } else {
                    out[c] = x;
                }
            }
        }
    }
    return {};
}

namespace {

// How fill_column groups traces (see there): whole traces of neighbouring
// columns a group at a time, kGroup of them in file order.
constexpr std::uint64_t kGroup = 64;
// A window's rows meet the next window's in partly written cache lines,
// so windows are as wide as the streams allow. Each stream keeps the
// line it reads in the first-level cache: 256 take half of it, while
// 500 streams filled it and took twice as long as 250. The crosslines
// are split evenly (500 as two windows of 250 rather than 256 and 244,
// 300 as two of 150), which ran 10 % faster on a cube of 500 crosslines
// than windows of 128 did.
constexpr std::uint64_t kWindow = 256;
// Inlines taken across all windows before the next ones (see fill_column).
constexpr std::uint64_t kInlines = 4;

// Which column each trace fills (none for a dead trace or one a later
// trace of its position replaces); the positions no trace fills are
// marked missing on every level.
std::vector<std::uint64_t> trace_columns(const GridPlan& plan, std::uint64_t traces, tg::MissingBits& missing) {
    const auto& table = plan.table;
    const std::uint64_t per_level = table.size();
    std::vector<std::uint64_t> column_of(traces, kNoTrace);
    std::vector<std::uint64_t> empty;
    for (std::uint64_t c = 0; c < per_level; ++c) {
        if (table[c] == kNoTrace) {
            empty.push_back(c);
        } else {
            column_of[table[c]] = c;
        }
    }
    if (!empty.empty()) {
        for (std::uint64_t m = 0; m < plan.levels; ++m) {
            const std::uint64_t row = m * per_level;
            for (const std::uint64_t c : empty) missing.set(row + c, true);
        }
    }
    return column_of;
}

// Crossline-sorted: most traces that follow one another in the file fill
// columns one inline apart (inline numbers rising or falling).
bool crossline_sorted(const GridPlan& plan, std::span<const std::uint64_t> column_of) {
    const std::uint64_t n_xl = plan.n_xl;
    std::uint64_t pairs = 0, across = 0;
    for (std::uint64_t i = 0, last = kNoTrace; i < column_of.size(); ++i) {
        const std::uint64_t c = column_of[i];
        if (c == kNoTrace) continue;
        if (last != kNoTrace) {
            ++pairs;
            across += c == last + n_xl || last == c + n_xl ? 1 : 0;
        }
        last = c;
    }
    return n_xl > 1 && plan.n_il > 1 && 2 * across > pairs;
}

// The formats a group of whole traces decodes level by level: floats of
// both kinds, and the signed integers of 4, 2 and 1 bytes.
enum class Decode { Ieee, Ibm, Int32, Int16, Int8 };

std::optional<Decode> level_decode(bsi::SampleFormatCode format) {
    switch (format) {
    case bsi::SampleFormatCode::Float32: return Decode::Ieee;
    case bsi::SampleFormatCode::IbmFloat32: return Decode::Ibm;
    case bsi::SampleFormatCode::Int32: return Decode::Int32;
    case bsi::SampleFormatCode::Int16: return Decode::Int16;
    case bsi::SampleFormatCode::Int8: return Decode::Int8;
    default: return std::nullopt;
    }
}

// One trace decoded whole into `trace` (levels long) and written cell by
// cell into column `c`: the path of groups that are not whole traces of
// neighbouring columns. A short trace is absent below its end.
tev_helper::Result<void> fill_one_trace(const MappedSegy& file, std::uint64_t i, const std::uint8_t* from,
                                        std::uint64_t c, std::uint64_t have, std::uint64_t per_level,
                                        std::span<float> trace, float* values, tg::MissingBits& missing) {
    const auto& t = file.traces()[i];
    const std::uint64_t levels = trace.size();
    const std::uint64_t step = file.settings().step_by;
    const std::uint64_t raw = std::min<std::uint64_t>(t.sample_count, levels * step);
    if (auto ok = bsi::decode_samples(from, raw, file.sample_format(), file.little_endian(),
                                      static_cast<std::uint32_t>(step), trace.data());
        !ok) {
        return std::unexpected(invalid_geometry(
            "SEGY 3D", fmt::format("Trace no.{} contains invalid data:{}", i + 1, ok.error().message())));
    }
    if (auto same = file.unchanged(i); !same) return std::unexpected(same.error().into_error());
    for (std::uint64_t m = 0; m < levels; ++m) {
        const std::uint64_t cell = m * per_level + c;
        if (m < have && !std::isnan(trace[m])) {
            values[cell] = trace[m];
        } else {
            missing.set(cell, true);
        }
    }
    return {};
}

} // namespace

tev_helper::Result<void> fill_column(const MappedSegy& file, const GridPlan& plan, GridColumn column) {
    const auto& table = plan.table;
    const auto& traces = file.traces();
    const std::uint64_t per_level = table.size();
    const std::uint64_t levels = plan.levels;
    const std::uint64_t step = file.settings().step_by;
    const auto format = file.sample_format();
    const std::uint64_t datum = bsi::bytes_per_datum(format);
    const bool le = file.little_endian();
    const auto bytes = file.bytes();
    float* values = column.values;
    tg::MissingBits& missing = *column.missing;

    const std::vector<std::uint64_t> column_of = trace_columns(plan, traces.size(), missing);

    // Traces a group at a time. A group of whole traces that fill
    // neighbouring columns is decoded straight from the mapping level by
    // level, so that each level's write is one run of whole cache lines and
    // each trace's bytes are read once, as a stream. Other groups (other
    // sample formats, short traces, scattered columns) decode each trace and
    // write its cells one by one.
    //
    // An inline-sorted file holds neighbouring columns as neighbouring
    // traces: groups follow the file. A crossline-sorted one holds them a
    // whole crossline of traces apart: the crosslines are taken in windows
    // of at most kWindow (one run of the file each, front to back), and
    // within a window each inline's traces form one group of neighbouring
    // columns, one stream per crossline.
    // (kGroup, kWindow and kInlines above say how wide.)
    const std::optional<Decode> decode = level_decode(format);
    const bool words = decode.has_value();
    std::vector<float> trace(levels);
    const std::uint8_t* from[kWindow];
    const std::uint8_t* next[kWindow];
    std::uint64_t cols[kWindow];
    std::uint64_t index[kWindow];
    std::uint64_t have[kWindow];
    const std::uint64_t n = traces.size();
    const std::uint64_t n_xl = plan.n_xl;
    std::uint64_t g = 0;

    const auto add = [&](std::uint64_t i, std::uint64_t c) -> tev_helper::Result<void> {
        const auto& t = traces[i];
        const std::uint64_t raw = std::min<std::uint64_t>(t.sample_count, levels * step);
        const std::uint64_t end = t.data_offset + raw * datum;
        if (end > bytes.size()) {
            return std::unexpected(invalid_geometry(
                "SEGY 3D", fmt::format("Trace no.{} contains invalid data:{}", i + 1,
                                       bsi::SegyError::short_segy(bytes.size(), end).message())));
        }
        from[g] = bytes.data() + t.data_offset;
        next[g] = nullptr;
        cols[g] = c;
        index[g] = i;
        have[g] = (raw + step - 1) / step;
        ++g;
        return {};
    };

    // Decodes the group gathered so far. `streams`: the group's traces are
    // rows of streams (a crossline window), and next[h] is where stream h
    // goes on (or null).
    const auto flush = [&](bool streams) -> tev_helper::Result<void> {
        bool whole = words && g > 0;
        for (std::uint64_t h = 0; h < g && whole; ++h) whole = have[h] == levels && cols[h] == cols[0] + h;
        if (whole) {
            const std::uint64_t stride = step * datum;
            // A group reads one stream per trace, more streams than the
            // processor follows by itself, and asking for each stream's next
            // line kept it waiting on memory. In a file of neighbouring
            // traces the next group's bytes follow this group's: they are
            // asked for front to back, a few lines a level, so the processor
            // streams them and the next group finds them in the cache. In a
            // crossline window each stream's next trace is asked for a line
            // at a time as this one is read.
            const auto offset = [&](const std::uint8_t* p) { return static_cast<std::uint64_t>(p - bytes.data()); };
            const std::uint64_t span_begin = offset(from[0]);
            const std::uint64_t span_end =
                streams ? span_begin : std::min<std::uint64_t>(offset(from[g - 1]) + levels * stride, bytes.size());
            const std::uint64_t ahead_end = std::min<std::uint64_t>(2 * span_end - span_begin, bytes.size());
            const std::uint64_t lines_a_level = ((ahead_end - span_end + 63) / 64 + levels - 1) / levels;
            const std::uint64_t levels_a_line = std::max<std::uint64_t>(1, 64 / stride);
            // One loop per byte order and format, so that neither is tested
            // per sample.
            auto levels_of = [&]<bool kLe, Decode kDecode>() {
                constexpr bool kFloat = kDecode == Decode::Ieee || kDecode == Decode::Ibm;
                std::uint64_t ahead = span_end;
                for (std::uint64_t m = 0; m < levels; ++m) {
                    const std::uint64_t row = m * per_level + cols[0];
                    float* dst = values + row;
                    const std::uint64_t at = m * stride;
                    for (std::uint64_t l = 0; l < lines_a_level && ahead < ahead_end; ++l, ahead += 64) {
                        __builtin_prefetch(bytes.data() + ahead, 0, 2);
                    }
                    if (streams && m % levels_a_line == 0) {
                        for (std::uint64_t h = 0; h < g; ++h) {
                            if (next[h] != nullptr) __builtin_prefetch(next[h] + at, 0, 2);
                        }
                    }
                    bool nan = false;
                    for (std::uint64_t h = 0; h < g; ++h) {
                        const std::uint8_t* p = from[h] + at;
                        float x = 0;
                        if constexpr (kDecode == Decode::Int8) {
                            x = static_cast<float>(static_cast<std::int8_t>(*p));
                        } else if constexpr (kDecode == Decode::Int16) {
                            std::uint16_t w = 0;
                            std::memcpy(&w, p, 2);
                            if constexpr (!kLe) w = std::byteswap(w);
                            x = static_cast<float>(static_cast<std::int16_t>(w));
                        } else {
                            std::uint32_t w = 0;
                            std::memcpy(&w, p, 4);
                            if constexpr (!kLe) w = std::byteswap(w);
                            if constexpr (kDecode == Decode::Ibm) {
                                x = bsi::ibm_to_f32(w);
                            } else if constexpr (kDecode == Decode::Ieee) {
                                x = std::bit_cast<float>(w);
                            } else {
                                x = static_cast<float>(static_cast<std::int32_t>(w));
                            }
                        }
                        // Integers are never missing.
                        if constexpr (kFloat) nan |= std::isnan(x);
                        dst[h] = x;
                    }
                    if (!nan) [[likely]] continue;
                    for (std::uint64_t h = 0; h < g; ++h) {
                        if (std::isnan(dst[h])) {
                            dst[h] = 0.0F;
                            missing.set(row + h, true);
                        }
                    }
                }
            };
            const auto with_order = [&]<bool kLe>() {
                switch (*decode) {
                case Decode::Ieee: levels_of.template operator()<kLe, Decode::Ieee>(); break;
                case Decode::Ibm: levels_of.template operator()<kLe, Decode::Ibm>(); break;
                case Decode::Int32: levels_of.template operator()<kLe, Decode::Int32>(); break;
                case Decode::Int16: levels_of.template operator()<kLe, Decode::Int16>(); break;
                case Decode::Int8: levels_of.template operator()<kLe, Decode::Int8>(); break;
                }
            };
            if (le) {
                with_order.template operator()<true>();
            } else {
                with_order.template operator()<false>();
            }
            if (auto same = file.unchanged(index[0]); !same) return std::unexpected(same.error().into_error());
            g = 0;
            return {};
        }
        for (std::uint64_t h = 0; h < g; ++h) {
            auto ok = fill_one_trace(file, index[h], from[h], cols[h], have[h], per_level, trace, values, missing);
            if (!ok) return ok;
        }
        g = 0;
        return {};
    };

    if (crossline_sorted(plan, column_of)) {
        // A few inlines at a time across all windows: a row's cache lines
        // that one window leaves half written are finished by the next
        // window while they are still in the cache. Each crossline's traces
        // of those inlines lie together in the file.
        const std::uint64_t windows = (n_xl + kWindow - 1) / kWindow;
        const std::uint64_t width = (n_xl + windows - 1) / windows;
        for (std::uint64_t i0 = 0; i0 < plan.n_il; i0 += kInlines) {
            const std::uint64_t i1 = std::min(plan.n_il, i0 + kInlines);
            for (std::uint64_t x0 = 0; x0 < n_xl; x0 += width) {
                const std::uint64_t x1 = std::min(n_xl, x0 + width);
                for (std::uint64_t il = i0; il < i1; ++il) {
                    const std::uint64_t row = il * n_xl;
                    for (std::uint64_t x = x0; x < x1; ++x) {
                        const std::uint64_t i = table[row + x];
                        if (i == kNoTrace) continue;
                        if (auto ok = add(i, row + x); !ok) return ok;
                        const std::uint64_t after = il + 1 < i1 ? table[row + n_xl + x] : kNoTrace;
                        if (after != kNoTrace) next[g - 1] = bytes.data() + traces[after].data_offset;
                    }
                    if (auto ok = flush(true); !ok) return ok;
                }
            }
        }
        return {};
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t c = column_of[i];
        if (c == kNoTrace) continue;
        if (auto ok = add(i, c); !ok) return ok;
        if (g == kGroup) {
            if (auto ok = flush(false); !ok) return ok;
        }
    }
    if (auto ok = flush(false); !ok) return ok;
    return {};
}

} // namespace detail

// ---------------------------------------------------------------- memory sink

asio::awaitable<tev_helper::Result<void>> MemorySegySink::open(SegyMeta meta, tg::PropertyList columns) {
    collector_.emplace(tg::SubdividedGeometryCollector::from_parser_metadata(
        tg::ParserMetadata{std::move(meta.name), meta.origin, std::move(meta.attributes)}, std::move(columns)));
    temporal_ = meta.temporal_z_axis;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemorySegySink::push_segy3d(tg::GridBound bounds,
                                                                      tg::GridOrientation orientation) {
    auto part = collector_->push_segy3d_now(bounds, orientation, std::nullopt, std::nullopt, {}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part.error()));
    grid_ = *part;
    column_ = &grid_->metadata.properties.at(0).raw;
    // The whole column at once: bands are appended without growing it.
    const std::uint64_t values = bounds.count().value_or(0);
    try {
        column_->reserve(values);
    } catch (const std::bad_alloc&) {
        co_return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", values);
    } catch (const std::length_error&) {
        co_return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", values);
    }
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemorySegySink::push_segy2d() {
    auto part = collector_->push_segy2d_now({}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part.error()));
    line_ = *part;
    column_ = &line_->metadata.properties.at(0).raw;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemorySegySink::push_point_set() {
    auto part = collector_->push_point_set_now({}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part.error()));
    points_ = *part;
    column_ = &points_->metadata.properties.at(0).raw;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemorySegySink::push_tin() {
    auto part = collector_->push_tin_now({}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part.error()));
    tin_ = *part;
    co_return tev_helper::Result<void>{};
}

void MemorySegySink::reserve(std::uint64_t points, std::uint64_t elements) {
    if (points_ != nullptr) points_->points.reserve(points);
    if (line_ != nullptr) {
        line_->points.reserve_more(points);
        line_->primitives.reserve_more(elements);
    }
    if (tin_ != nullptr) {
        tin_->points.reserve_more(points);
        tin_->primitives.reserve_more(elements);
    }
    if (column_ != nullptr) column_->reserve(points);
}

tg::PushOutcome<> MemorySegySink::push_point(const Point& p) {
    if (points_ != nullptr) return points_->push_point(p);
    if (line_ != nullptr) return line_->points.push(p);
    return tin_->points.push(p);
}

tg::PushOutcome<> MemorySegySink::push_segment(const tg::LineSegment& s) { return line_->primitives.push(s); }

tg::PushOutcome<> MemorySegySink::push_triangle(const tg::Triangle& t) { return tin_->primitives.push(t); }

tev_helper::Result<tg::PushOutcome<>> MemorySegySink::push_trace(std::optional<std::vector<float>> samples) {
    auto pushed = column_->push_value(tg::PropertyValue::of<tg::PropertyType::VecFloat32>(std::move(samples)));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return tg::PushOutcome<>(*pushed);
}

// Bands that stay in the processor's cache: the column is then written
// once, front to back, as the bands are appended.
std::uint64_t MemorySegySink::band_levels(std::uint64_t per_level) const {
    constexpr std::uint64_t kBandBytes = std::uint64_t{4} << 20;
    return std::max<std::uint64_t>(1, kBandBytes / std::max<std::uint64_t>(1, per_level * 4));
}

asio::awaitable<tev_helper::Result<void>> MemorySegySink::push_band(std::vector<float>& values,
                                                                    tg::MissingBits& missing) {
    auto& column = tg::column_mut(column_->data);
    if (column.storage_type() != typeid(tg::BufferedPropertyValues<float>)) {
        co_return tev_helper::fail("the grid column is not a column of 32-bit floats");
    }
    auto* storage = static_cast<tg::BufferedPropertyValues<float>*>(column.storage());
    storage->values.insert(storage->values.end(), values.begin(), values.end());
    storage->missing.append(missing);
    ++passes_;
    co_return tev_helper::Result<void>{};
}

tev_helper::Result<GridColumn> MemorySegySink::grid_column(std::uint64_t values) {
    auto& column = tg::column_mut(column_->data);
    if (column.storage_type() != typeid(tg::BufferedPropertyValues<float>)) {
        return tev_helper::fail("the grid column is not a column of 32-bit floats");
    }
    auto* storage = static_cast<tg::BufferedPropertyValues<float>*>(column.storage());
    try {
        storage->values.assign(values, 0.0F);
        storage->missing.clear();
        storage->missing.reserve(values);
        storage->missing.push_each(values, [](std::size_t) { return false; });
    } catch (const std::bad_alloc&) {
        return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", values);
    } catch (const std::length_error&) {
        return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", values);
    }
    ++passes_;
    return GridColumn{storage->values.data(), &storage->missing};
}

MemorySegySink::Output MemorySegySink::take() {
    auto out = collector_->take();
    out.metadata.temporal_z_axis = temporal_;
    for (auto& part : out.parts) part.metadata().temporal_z_axis = temporal_;
    collector_.reset();
    points_ = nullptr;
    line_ = nullptr;
    tin_ = nullptr;
    grid_ = nullptr;
    column_ = nullptr;
    return out;
}

// ---------------------------------------------------------------- the parser

asio::awaitable<tev_helper::Result<SegyParser::Output>> SegyParser::parse(std::filesystem::path input_dir,
                                                                          std::string file_name,
                                                                          MemorySink /*sink*/) const {
    MemorySegySink sink;
    ExtendedSegySettings settings = settings_;
    tev_helper::Result<void> read;
    switch (kind_) {
    case SegyReaderKind::Grid: read = co_await read_segy_grid(std::move(input_dir), std::move(file_name), settings, sink); break;
    case SegyReaderKind::Points:
        read = co_await read_segy_points(std::move(input_dir), std::move(file_name), settings, sink);
        break;
    case SegyReaderKind::Line: read = co_await read_segy_line(std::move(input_dir), std::move(file_name), settings, sink); break;
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return sink.take();
}

template asio::awaitable<tev_helper::Result<void>> read_segy_grid<MemorySegySink>(std::filesystem::path, std::string,
                                                                                 ExtendedSegySettings, MemorySegySink&);
template asio::awaitable<tev_helper::Result<void>> read_segy_points<MemorySegySink>(std::filesystem::path, std::string,
                                                                                   ExtendedSegySettings,
                                                                                   MemorySegySink&);
template asio::awaitable<tev_helper::Result<void>> read_segy_line<MemorySegySink>(std::filesystem::path, std::string,
                                                                                 ExtendedSegySettings, MemorySegySink&);

} // namespace tev_parsers::segy
