/*
 * Turns the header lines of a GOCAD voxet or GSurf into a regular grid and reads the binary data
 * that goes with it. regular_grid parses the axis entries, derives steps, index bounds and
 * orientation, and places the origin so that the first node stays where the file puts it. For a
 * GSurf, open_elevation checks the height file against the node count and next_heights then
 * decodes it in batches until its counter reaches zero. The w_z kept by regular_grid and the
 * header's z sign together decide the sign of each height.
 */
#include "tev_parsers/gocad/voxet.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "tev_geometry/error.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/number_text.hpp"

namespace tev_parsers::gocad {

namespace {

// The standard decimal syntax, with inf, infinity and nan in any case.
std::optional<double> float_value(std::string_view text) {
    std::string_view t = text;
    // from_chars takes no leading plus, so one is stripped. A second sign is refused here, since
    // "+-5" would otherwise pass as -5.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be used up: "12abc" stops at the "a" and gives no value.
    if (ptr != t.data() + t.size()) return std::nullopt;
    // from_chars leaves v untouched when the number is out of range, so the result has to come
    // from the text and not from v.
    if (ec == std::errc::result_out_of_range) return tev_helper::out_of_range_decimal(t);
    if (ec != std::errc()) return std::nullopt;
    // from_chars takes "nan(...)"; the grammar does not.
    if (std::isnan(v) && t.find('(') != std::string_view::npos) return std::nullopt;
    return v;
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3) and clamps, because casting a double outside
// the integer's range is undefined. The upper test includes 2^63, which is one more than the
// largest int64, while -2^63 itself still fits. NaN becomes 0.
std::int64_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

tev_geometry::Vec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

} // namespace

// The first line with this keyword, exactly count values and every value readable wins. A
// malformed line is passed over, so a later good one with the same keyword still serves.
tev_helper::Result<std::array<double, 3>> read_vector_entry(std::string_view keyword,
                                                            std::span<const VectorLine> lines, std::size_t count) {
    tev_helper::invariant(count == 2 || count == 3, "Only 2D and 3D voxets are supported.");
    for (const auto& line : lines) {
        if (line.keyword != keyword || line.values.size() != count) continue;
        // With two values the third stays 1.0, so the AXIS_N of a GSurf reads as one node on the
        // third axis.
        std::array<double, 3> out{0.0, 0.0, 1.0};
        bool ok = true;
        for (std::size_t i = 0; i < count && ok; ++i) {
            auto v = float_value(line.values[i]);
            if (v) {
                out[i] = *v;
            } else {
                ok = false;
            }
        }
        if (ok) return out;
    }
    return tev_helper::fail(fmt::format("No valid {} entry found", keyword));
}

// The range test is written negated so that NaN fails it too. 0 and 2.5 are refused; the upper
// limit is 2^53. Callers can rely on every count being at least 1.
tev_helper::Result<std::array<std::int64_t, 3>> node_counts(const std::array<double, 3>& n) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Whole numbers that a double holds exactly.
        if (!(n[i] >= 1.0 && n[i] <= 9007199254740992.0) || std::trunc(n[i]) != n[i])
            return tev_helper::fail("AXIS_N must hold positive integers");
        out[i] = static_cast<std::int64_t>(n[i]);
    }
    return out;
}

// Supplies a direction for the one axis that has a single node, which the file may leave zero or
// in the plane of the others. Grids with no such axis pass through unchanged, and two or more are
// an error, since one remaining direction defines no plane.
tev_helper::Result<std::array<tev_geometry::Vec3, 3>> complete_voxet_axes(const std::array<std::int64_t, 3>& n,
                                                                         const std::array<double, 3>& s,
                                                                         std::array<tev_geometry::Vec3, 3> axes) {
    using tev_geometryhelper::types::cross;
    using tev_geometryhelper::types::length;
    const int ones = static_cast<int>(n[0] == 1) + static_cast<int>(n[1] == 1) + static_cast<int>(n[2] == 1);
    if (ones == 0) return axes;
    if (ones > 1) return parser_fail(parser_error::OneDimensionalVoxet{});
    // k is the axis with one node, a and b the other two in ascending order: counts 10, 1, 5 give
    // k = 1, a = 0, b = 2.
    const std::size_t k = n[0] == 1 ? 0 : (n[1] == 1 ? 1 : 2);
    const std::size_t a = k == 0 ? 1 : 0;
    const std::size_t b = k == 2 ? 1 : 2;
    const tev_geometry::Vec3 c = cross(axes[a], axes[b]);
    if (tev_geometryhelper::types::is_zero_vector(c))
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::InvalidGridOrientation{{axes[a], axes[b], c}});
    // An axis the file gives out of the plane of the other two keeps its
    // direction and length: one step of it is the cell's thickness.
    const auto& given = axes[k];
    // The dot product with the plane's normal. Comparing it with the product of both lengths makes
    // the test one of angle, independent of units; a zero axis gives 0 and is replaced.
    const double across = given.u * c.u + given.v * c.v + given.w * c.w;
    if (std::abs(across) > 1e-9 * length(c) * length(given)) return axes;
    // The unit normal times the smaller of the other two steps. With U = (1,0,0), V = (0,1,0) and
    // steps 25 and 10, W becomes (0,0,10). The caller multiplies by the step of axis k, which is 1
    // for a single node, so this length survives.
    axes[k] = c * (1.0 / length(c)) * std::min(s[a], s[b]);
    return axes;
}

std::string bounds_debug(const tev_geometry::GridBound& b) {
    return fmt::format("GridBound {{ lower: Point {{ x: {}, y: {}, z: {} }}, upper: Point {{ x: {}, y: {}, z: {} }} }}",
                       b.lower.x, b.lower.y, b.lower.z, b.upper.x, b.upper.y, b.upper.z);
}

// Builds the grid from the header alone; no data file is opened. The kinds differ in the origin
// keyword, in the number of AXIS_N values and in that a GSurf keeps its third axis as given.
tev_helper::Result<RegularGrid> regular_grid(const GridHeader& header) {
    const bool gsurf = header.kind == GridKind::GSurf;
    auto o = read_vector_entry(gsurf ? "ORIGIN" : "AXIS_O", header.vector_lines, 3);
    if (!o) return std::unexpected(std::move(o.error()));
    std::array<std::array<double, 3>, 3> axis{};
    const char* names[3] = {"AXIS_U", "AXIS_V", "AXIS_W"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto a = read_vector_entry(names[i], header.vector_lines, 3);
        if (!a) return std::unexpected(std::move(a.error()));
        axis[i] = *a;
    }
    auto min = read_vector_entry("AXIS_MIN", header.vector_lines, 3);
    if (!min) return std::unexpected(std::move(min.error()));
    auto max = read_vector_entry("AXIS_MAX", header.vector_lines, 3);
    if (!max) return std::unexpected(std::move(max.error()));
    auto n_raw = read_vector_entry("AXIS_N", header.vector_lines, gsurf ? 2 : 3);
    if (!n_raw) return std::unexpected(std::move(n_raw.error()));
    auto n = node_counts(*n_raw);
    if (!n) return std::unexpected(std::move(n.error()));

    RegularGrid g;
    g.counts = *n;
    std::array<double, 3> steps{};
    std::array<std::int64_t, 3> lower{};
    for (std::size_t i = 0; i < 3; ++i) {
        const double lo = (*min)[i];
        const double hi = (*max)[i];
        // One node spans no interval, and the formula below would divide by zero; a step of 1
        // leaves the axis vector at its own length.
        if ((*n)[i] == 1) {
            steps[i] = 1.0;
        } else {
            // n nodes have n - 1 intervals between them: 5 nodes from 110 to 210 are 25 apart. The
            // step is negative when AXIS_MAX is below AXIS_MIN.
            steps[i] = (hi - lo) / static_cast<double>((*n)[i] - 1);
            if (!std::isfinite(steps[i]) || steps[i] == 0.0)
                return tev_helper::fail(fmt::format(
                    "AXIS_MIN and AXIS_MAX must differ on an axis of more than one node ({} nodes from {} to {})",
                    (*n)[i], message_number(lo), message_number(hi)));
        }
        // Index of the first node, counted in steps: 110 / 25 = 4.4 becomes 4. The remaining 0.4
        // of a step is put back into the origin further down.
        lower[i] = round_saturating(lo / steps[i]);
    }
    g.bounds.lower = {lower[0], lower[1], lower[2]};
    std::array<std::int64_t, 3> upper{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The upper bound is one past the last index, 4 + 5 = 9 in the example. lower may have
        // been clamped to the integer's limit, so the sum is checked.
        if (__builtin_add_overflow(lower[i], (*n)[i], &upper[i]))
            return tev_helper::fail("Unsupported grid with " + bounds_debug(g.bounds));
    }
    g.bounds.upper = {upper[0], upper[1], upper[2]};
    auto count = g.bounds.count();
    if (!count) return tev_helper::fail("Unsupported grid with " + bounds_debug(g.bounds));
    g.node_count = *count;

    std::array<tev_geometry::Vec3, 3> axes{vec(axis[0]), vec(axis[1]), vec(axis[2])};
    if (!gsurf) {
        auto completed = complete_voxet_axes(*n, steps, axes);
        if (!completed) return std::unexpected(std::move(completed.error()));
        axes = *completed;
    }
    // Taken before the z sign is applied below, because next_heights gets this value and the sign
    // as separate arguments.
    g.w_z = axes[2].w;
    const double zf = header.z_sign();
    // Makes the vector of one step along an axis and turns its z component by the header's z sign.
    // The origin's z takes the same factor, which keeps both in one frame.
    auto scaled = [&](const tev_geometry::Vec3& a, double s) {
        tev_geometry::Vec3 v{a.u * s, a.v * s, a.w * s};
        v.w *= zf;
        return v;
    };
    g.orientation = {scaled(axes[0], steps[0]), scaled(axes[1], steps[1]), scaled(axes[2], steps[2])};
    // AXIS_O (ORIGIN) + AXIS_MIN is the first grid point, where the first
    // sample sits: the model's origin is half a step before it on every axis.
    // The index range starts at MIN / step rounded; what the rounding left
    // of MIN moves the origin, so the first point stays where the file puts
    // it whatever MIN is.
    tev_geometry::Point first{(*o)[0], (*o)[1], (*o)[2] * zf};
    for (std::size_t i = 0; i < 3; ++i) {
        // The part of AXIS_MIN that whole steps do not cover: 110 - 4 * 25 = 10, so the first
        // point moves by 10 times the file's U axis. The file's own axis vectors are used here,
        // not the scaled ones, as rest is already in axis units. On a GSurf the third AXIS_MIN
        // value does not move the point.
        const double rest = (*min)[i] - static_cast<double>(lower[i]) * steps[i];
        if (rest == 0.0 || (gsurf && i == 2)) continue;
        first.x += rest * axis[i][0];
        first.y += rest * axis[i][1];
        first.z += rest * axis[i][2] * zf;
    }
    g.origin = tev_geometry::origin_from_first_sample(first, g.orientation);
    return g;
}

namespace detail {

// Checks that the height file holds exactly one value per node before anything is read, and
// returns it positioned at the first height. needed is the node count and becomes the counter that
// next_heights runs down.
tev_helper::Result<ElevationSource> open_elevation(const GridHeader& header, const std::filesystem::path& dir,
                                                   std::uint64_t needed) {
    const auto h = std::find_if(header.properties.begin(), header.properties.end(),
                                [](const auto& p) { return grid_helper::is_height_property(p, GridKind::GSurf); });
    if (h == header.properties.end())
        return parser_fail(parser_error::BrokenGSurf{"GSurf is missing height property."});
    if (!h->file) return tev_helper::fail("No elevation file found");
    const std::int64_t esize = h->esize.value_or(4);
    if (esize != 4 && esize != 8)
        return parser_fail(parser_error::BrokenGSurf{
            fmt::format("its heights are {} bytes each; 4 or 8 bytes are read", esize)});
    auto file = open_local_file(dir, *h->file);
    if (!file) return std::unexpected(std::move(file.error()));
    auto size = file->byte_size();
    if (!size) return std::unexpected(std::move(size.error()));
    const std::uint64_t offset = h->offset.value_or(0);
    // An offset past the end counts as no data; the unsigned subtraction would otherwise wrap to a
    // huge size.
    const std::uint64_t available = *size > offset ? *size - offset : 0;
    if (available % static_cast<std::uint64_t>(esize) != 0) return tev_helper::fail("Failed to read elevation data");
    const std::uint64_t holds = available / static_cast<std::uint64_t>(esize);
    // Too many values are refused as well as too few: a 10 by 20 grid with 4-byte heights needs
    // exactly 800 bytes after the offset.
    if (holds != needed)
        return tev_helper::fail(fmt::format("Elevation file {} holds {} values, the grid needs {}", *h->file, holds, needed));
    // The heights are held (in memory, or on the server) one per node.
    if (auto fits = tev_helper::charge_read_memory(fmt::format("GSurf {}", header.name.empty() ? *h->file : header.name), needed,
                                                   "heights", sizeof(std::optional<double>));
        !fits) {
        return std::unexpected(std::move(fits).error());
    }
    if (auto s = file->seek_to(offset); !s) return std::unexpected(std::move(s.error()));
    return ElevationSource{std::move(*file), static_cast<std::uint8_t>(esize), h->no_data.value_or(-9999.0), needed};
}

// A header without regions is a success holding an empty optional, distinct from a failed read.
// Without samples the length check is skipped.
tev_helper::Result<std::optional<tev_geometry::RegionFlags>> region_flags_of(const GridHeader& header,
                                                                            const std::filesystem::path& dir,
                                                                            std::optional<std::uint64_t> samples) {
    if (!header.has_regions()) return std::optional<tev_geometry::RegionFlags>{};
    if (samples && header.region_flags->array_length != *samples)
        return tev_helper::fail(fmt::format("FLAGS_ARRAY_LENGTH {} for a grid of {} samples",
                                            header.region_flags->array_length, *samples));
    auto file = open_local_file(dir, *header.region_flags_file);
    if (!file) return std::unexpected(std::move(file.error()));
    auto flags = grid_helper::read_region_flags(std::move(*file), *header.region_flags_file, *header.region_flags,
                                                header.regions);
    if (!flags) return std::unexpected(std::move(flags.error()));
    return std::optional<tev_geometry::RegionFlags>(std::move(*flags));
}

// Replaces out with the next batch of heights and returns true, or returns false with out empty
// once all are read. The buffer must have room for at least one value, since a smaller one would
// return true without advancing.
tev_helper::Result<bool> next_heights(ElevationSource& src, double zf, double w_z, std::vector<char>& buffer,
                                      std::vector<std::optional<double>>& out) {
    out.clear();
    if (src.values == 0) return false;
    // Only whole values are read: a buffer of 1001 bytes takes 250 values of 4 bytes, so no value
    // is split between two calls.
    const std::uint64_t per_read = buffer.size() / src.esize;
    const std::uint64_t n = std::min(src.values, per_read);
    const std::size_t bytes = static_cast<std::size_t>(n * src.esize);
    auto got = grid_helper::detail::read_full(src.file, std::span<char>(buffer.data(), bytes));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != bytes) return tev_helper::fail("Failed to read elevation data");
    src.values -= n;
    out.reserve(static_cast<std::size_t>(n));
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (std::uint64_t k = 0; k < n; ++k, p += src.esize) {
        double v = 0.0;
        if (src.esize == 8) {
            std::uint64_t u = 0;
            // The file stores the most significant byte first. Shifting the bytes in one by one
            // gives the same result on any host byte order: 3F 80 00 00 becomes 1.0 in the 4-byte
            // case.
            for (int i = 0; i < 8; ++i) u = (u << 8U) | p[i];
            v = std::bit_cast<double>(u);
        } else {
            std::uint32_t u = 0;
            for (int i = 0; i < 4; ++i) u = (u << 8U) | p[i];
            v = static_cast<double>(std::bit_cast<float>(u));
        }
        // Compared with the raw file value, before any sign change. A node without data still gets
        // an empty entry, which keeps the later heights at their nodes.
        if (tev_helper::floats::approx_eq(v, src.no_data)) {
            out.emplace_back();
        } else if (w_z >= 0.0) {
            // The height is negated when exactly one of w_z and zf is negative: 100 with w_z = -1
            // gives -100 for zf = 1 and 100 for zf = -1.
            out.emplace_back(v * zf);
        } else {
            // A downward third axis already turns the heights.
            out.emplace_back(zf >= 0.0 ? -v : v);
        }
    }
    return true;
}

} // namespace detail

} // namespace tev_parsers::gocad
