// Fuzz target: SEG-Y bytes through the three SEG-Y readers (grid, trace
// points, line) into memory, under settings the first two bytes pick (z
// axis, step, axis and origin overrides, interval override, a navigation
// line, byte order).
//
// Checked besides "no crash, no sanitizer report": a grid's column holds
// one value per cell of its bounds; points and lines hold one list per
// point, a line one segment fewer than points, each naming points it has; a
// failure has a text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tev_testing/segy_files.hpp"
#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "brell_segy_in/convert_headers.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_testing/run.hpp"

namespace segy_readers_fuzz {

namespace {

namespace segy = tev_parsers::segy;
namespace bsi = brell_segy_in;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

segy::ExtendedSegySettings settings_from(std::uint8_t a, std::uint8_t b) {
    segy::ExtendedSegySettings s;
    s.z_axis_type = static_cast<segy::ZAxisType>(a % 3);
    auto& g = s.general_segy_settings;
    if (a & 0x04) g.step_by = 1 + (b & 0x03);
    if (a & 0x08) g.override_u = bsi::Vec3{1.0 + (b >> 4), 0.5, 0};
    if (a & 0x10) g.origin = bsi::Vec3{100, 200, -static_cast<double>(b & 0x0F)};
    if (a & 0x20) g.override_sample_interval = (b & 0x40) ? 2.5 : -1.0;
    if (a & 0x40) s.navigation_line = std::vector<segy::Point>{{0, 0, 0}, {10, 0, 0}, {10, 10.0 * (b & 0x07), 0}};
    if (a & 0x80) g.override_to_le = (b & 0x80) != 0;
    if ((a & 0x03) == 1 && (b & 0x20)) s.custom_depth_unit = 1000000.0;
    return s;
}

std::string cube(int nil, int nxl, int n) {
    std::string out(3200, ' ');
    bsi::BinHeader h;
    h.sample_interval = 4000;
    h.no_samples = static_cast<std::uint32_t>(n);
    h.sample_format_code = bsi::SampleFormatCode::Int16;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = bsi::FixedLengthTraces::Yes;
    const auto bin = bsi::encode_bin_header(h);
    out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
    for (int il = 1; il <= nil; ++il) {
        for (int xl = 1; xl <= nxl; ++xl) {
            std::string th(240, '\0');
            th[29] = 1;
            th[115] = static_cast<char>(n);
            th[182] = static_cast<char>(xl);
            th[186] = static_cast<char>(il);
            th[191] = static_cast<char>(il);
            th[195] = static_cast<char>(xl);
            out += th;
            for (int k = 0; k < n; ++k) out += std::string{'\0', static_cast<char>(il * 16 + xl + k)};
        }
    }
    return out;
}


} // namespace

using ferrox_fuzz::Seed;
std::vector<Seed> seeds() {
    return {
        {"cube_depth", std::string("\x00\x00", 2) + cube(3, 3, 4)},
        {"cube_time_step", std::string("\x05\x01", 2) + cube(2, 4, 5)},
        {"line_origin_navigation", std::string("\x52\x03", 2) + cube(1, 4, 3)},
        {"sparse87_1000", std::string("\x00\x00", 2) + tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 86, 8600, 0}, {86, 0, 0, 8600}}, 1000)},
        {"sparse250_1000",
         std::string("\x00\x00", 2) + tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 249, 24900, 0}, {249, 0, 0, 24900}}, 1000)},
        // 1 GB of absent values from 16 KB: above the replays' budget and
        // above their allocation ceiling, so only the budget check keeps it
        // from the column.
        {"sparse250_4000",
         std::string("\x00\x00", 2) + tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 249, 24900, 0}, {249, 0, 0, 24900}}, 4000)},
    };
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
    static ferrox_fuzz::ScratchDir dir("segy_readers");
    if (size < 2) return 0;
    const auto settings = settings_from(data[0], data[1]);
    {
        FILE* f = std::fopen((dir.path() / "f.sgy").c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data + 2, 1, size - 2, f);
        std::fclose(f);
    }
    for (auto kind : {segy::SegyReaderKind::Grid, segy::SegyReaderKind::Points, segy::SegyReaderKind::Line}) {
        segy::SegyParser parser(kind, settings);
        tev_parsers::MemorySink sink;
        auto g = tev_testing::run(parser.parse(dir.path(), "f.sgy", sink));
        if (!g) {
            check(!g.error().full().empty());
            continue;
        }
        check(g->parts.size() == 1);
        auto& part = g->parts[0];
        if (const auto* v = part.get_if<tev_geometry::GeometryKind::Segy3D>()) {
            const auto cells = v->bounds.count();
            check(cells.has_value() && v->metadata.properties.at(0).len() == *cells);
        } else if (const auto* p = part.get_if<tev_geometry::GeometryKind::PointSet>()) {
            check(p->metadata.properties.at(0).len() == p->points.size());
        } else if (const auto* l = part.get_if<tev_geometry::GeometryKind::Segy2D>()) {
            check(l->metadata.properties.at(0).len() == l->points.size());
            check(l->primitives.size() + (l->points.empty() ? 0 : 1) == l->points.size());
            for (const auto& s : l->primitives) check(s.vertices[1] < l->points.size());
        } else {
            check(false);
        }
    }
    return 0;
}

} // namespace segy_readers_fuzz

FERROX_FUZZ_TARGET(segy_readers, segy_readers_fuzz::test_one_input, segy_readers_fuzz::seeds);
