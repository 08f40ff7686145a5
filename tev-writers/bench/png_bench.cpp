// PNG textures: our palette/RGBA writer against libpng's RGBA encoding of
// the same texels (same compression settings), with PIL's quantize + save
// as an extra column (run under /usr/bin/python3).
//
//   tev_writers_png_bench [runs]
//
// Two textures per size: at most 256 colours (written indexed by us) and
// noise (RGBA in both); sizes 1448^2 (n) and 4096^2 (about 8n) texels.
// Prints the median seconds of `runs`, the PNG sizes and the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"

namespace ch = tev_writers::writer_helper::colour_helper;
using Clock = std::chrono::steady_clock;

namespace {

extern "C" void peer_write(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
extern "C" void peer_flush(png_structp) {}

// Plain libpng RGBA encoding of the texels, default settings.
std::vector<std::uint8_t> libpng_rgba(const std::vector<ch::PackedTexel>& texels, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, peer_write, peer_flush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto* bytes = reinterpret_cast<const png_byte*>(texels.data());  // red in the lowest byte
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, bytes + static_cast<std::size_t>(y) * w * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double time_median(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return median(t);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    tev_testing::TempDir tmp("png-bench");
    std::printf("%-10s %-8s %10s %10s %10s %8s %12s %12s\n", "texels", "kind", "ours s", "libpng s", "PIL s", "ratio",
                "ours bytes", "libpng bytes");
    for (const std::uint32_t side : {1448u, 4096u}) {
        for (const bool paletted : {true, false}) {
            std::mt19937_64 rng(side);
            std::vector<ch::PackedTexel> palette(200);
            for (auto& c : palette) c = static_cast<ch::PackedTexel>(rng()) | 0xFF000000u;
            std::vector<ch::PackedTexel> texels(static_cast<std::size_t>(side) * side);
            for (auto& t : texels) t = paletted ? palette[rng() % palette.size()] : static_cast<ch::PackedTexel>(rng());
            std::vector<std::uint8_t> ours, peer;
            const double t_ours = time_median(runs, [&] {
                ours.clear();
                auto lut = ch::build_lut(texels);
                auto r = ch::write_png_with_lut(ours, texels, 0, texels.size(), std::move(lut), side, side);
                if (!r) std::abort();
            });
            const double t_peer = time_median(runs, [&] { peer = libpng_rgba(texels, side, side); });
            // PIL column: the same texels as raw RGBA bytes.
            const auto raw = tmp / "texels.rgba";
            std::ofstream(raw, std::ios::binary)
                .write(reinterpret_cast<const char*>(texels.data()), static_cast<std::streamsize>(texels.size() * 4));
            const std::string cmd = "/usr/bin/python3 '" PNG_BENCH_PIL_PEER "' '" + raw.string() + "' " +
                                    std::to_string(side) + " " + std::to_string(side) + " '" +
                                    (tmp / "pil.png").string() + "'";
            std::vector<double> pil;
            for (int i = 0; i < runs; ++i) {
                FILE* p = popen(cmd.c_str(), "r");
                double s = -1;
                if (p != nullptr) {
                    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
                    pclose(p);
                }
                pil.push_back(s);
            }
            std::printf("%-10s %-8s %10.3f %10.3f %10.3f %8.2f %12zu %12zu\n",
                        (std::to_string(side) + "^2").c_str(), paletted ? "<=256" : "noise", t_ours, t_peer,
                        median(pil), t_ours / t_peer, ours.size(), peer.size());
        }
    }
    return 0;
}
