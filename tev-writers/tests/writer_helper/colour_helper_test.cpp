// Feature colours from attributes, and PNG textures: every PNG written here
// is read back by libpng and, at the end, checked by pngcheck and PIL.

#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tev_geometry/common.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_writers::writer_helper::colour_helper;
using tev_geometry::AttributeList;
using tev_geometry::Color;
using Kind = tev_geometry::ObjectAttributeKey::Kind;

// ------------------------------------------------------------ feature colour

const char* const kLineStyle =
    R"({"geo_line_style":"Normal Slip","geo_line_style_interval":25,"colour":"#ff0000","line_width":2,"point_size":4,"line_style":"Dashed"})";
// Holds three different colours, so a lookup that takes the wrong field shows up. The one expected
// is "colour", whose eight digits start with alpha: 80 10 20 30 gives 128, 16, 32 and 48, each
// divided by 255.
const char* const kPolygonStyle =
    R"({"pattern_display":"PatternColourSolid","$transparency":0.5,"pattern":"Coal","use polygon out line":true,)"
    R"("background_colour":"#00ff00","polygon line colour":"#0000ff","colour":"#80102030","line_width":1,"point_size":1,"line_style":"Solid"})";

// Keeps the debug lines that start with the helper's own module path, so that lines logged by
// other code cannot upset the counts. Comparing rfind at position 0 with 0 is a starts-with test.
std::vector<std::string> debug_lines(const std::shared_ptr<tev_helper::log::CaptureSink>& sink) {
    std::vector<std::string> out;
    for (const auto& l : sink->lines(tev_helper::log::Level::Debug))
        if (l.rfind("tev_writers::writer_helper::colour_helper", 0) == 0) out.push_back(l);
    return out;
}

// The list of sources is tried in its order, and the first one with a usable value wins; if none
// has one, the result is grey80. Each row also expects the log message that names the source used,
// so a right colour from the wrong source fails too.
TEST(PickPreferredColor, SourcesInOrderThenGrey80) {
    const Color constrained{1, 0.1F, 0.2F, 0.3F};
    const Color feature{0, 2.0F, -1.0F, 0.5F};  // kept as stored: no clamping
    const std::vector<PreferredColor> all = {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature};
    // The constrained colour is present in the row that uses this list, but a source that is not
    // listed is not consulted.
    const std::vector<PreferredColor> move_feature = {PreferredColor::Move, PreferredColor::Feature};
    struct Case {
        const char* name;
        std::vector<PreferredColor> list;
        AttributeList attrs;
        Color expected;
        const char* message;
    };
    // A source whose attribute has the wrong type or does not parse is passed over without an
    // error: the style "{nope" leads on to the feature colour. In the line style row "#ff0000" has
    // no alpha digits and gets alpha 1, hence Color{1, 1, 0, 0}. The order of the attributes does
    // not matter, as the second row lists the feature colour first.
    const std::vector<Case> cases = {
        {"empty list", {}, {{Kind::Color, feature}}, kGrey80, "Picking fallback color (grey80)."},
        {"constrained before feature", all, {{Kind::Color, feature}, {Kind::ConstrainedColor, constrained}},
         constrained, "Using Constrained"},
        {"list skips constrained", move_feature, {{Kind::ConstrainedColor, constrained}}, kGrey80,
         "Picking fallback color (grey80)."},
        {"bad style, feature colour", all, {{Kind::ShapeStyle, std::string("{nope")}, {Kind::Color, feature}}, feature,
         "Using Feature"},
        {"line style", all, {{Kind::ShapeStyle, std::string(kLineStyle)}, {Kind::Color, feature}},
         Color{1, 1, 0, 0}, "Using Move"},
        {"polygon style: the shared colour", all, {{Kind::ShapeStyle, std::string(kPolygonStyle)}},
         Color{128.0F / 255, 16.0F / 255, 32.0F / 255, 48.0F / 255}, "Using Move"},
        {"colour as text is no colour", all, {{Kind::Color, std::string("#ff0000")}}, kGrey80,
         "Picking fallback color (grey80)."},
        {"style as a colour is no style", all, {{Kind::ShapeStyle, feature}}, kGrey80,
         "Picking fallback color (grey80)."},
        {"repeated source", {PreferredColor::Feature, PreferredColor::Feature}, {}, kGrey80,
         "Picking fallback color (grey80)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Debug);
        // The log sink is global, so the earlier one is put back right after the call and before
        // any check can leave the test.
        auto previous = tev_helper::log::set_sink(sink);
        const auto got = pick_preferred_color(std::span<const PreferredColor>(c.list), c.attrs);
        tev_helper::log::set_sink(previous);
        EXPECT_EQ(got, c.expected);
        auto lines = debug_lines(sink);
        // Exactly one line per lookup, so sources that are passed over leave no debug line of
        // their own. The size is checked before lines[0] is read.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("tev_writers::writer_helper::colour_helper: ") + c.message);
        auto spans = sink->opened_spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].name, "pick_preferred_color");
        EXPECT_EQ(spans[0].fields.at(0).value, preferred_colors_text(c.list));
    }
    // The same lookup through a feature's common data.
    tev_geometry::CommonData common;
    common.attributes = {{Kind::ConstrainedColor, constrained}};
    EXPECT_EQ(pick_preferred_color({PreferredColor::Move, PreferredColor::Constrained}, common), constrained);
    EXPECT_EQ(preferred_colors_text(all), "[Move, Constrained, Feature]");
}

// ------------------------------------------------------------- PNG textures

constexpr PackedTexel rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // Red sits in the lowest byte and alpha in the highest, so rgba(1, 2, 3, 4) is 0x04030201.
    // Each channel is widened before the shift so that no bits are lost.
    return static_cast<PackedTexel>(r) | (static_cast<PackedTexel>(g) << 8) | (static_cast<PackedTexel>(b) << 16) |
           (static_cast<PackedTexel>(a) << 24);
}

TEST(Lut, IndicesInOrderOfFirstAppearance) {
    const PackedTexel red = rgba(255, 0, 0, 255), blue = rgba(0, 0, 255, 255), green = rgba(0, 255, 0, 255);
    const std::vector<PackedTexel> seq = {red, blue, red, green};
    auto lut = build_lut(seq);
    // Three different colours give four entries, because index 0 is taken by transparent black,
    // the value 0, whether or not the texels contain it. The second red adds nothing and keeps
    // index 1.
    EXPECT_EQ(lut.size(), 4u);
    EXPECT_EQ(lut.find(0), 0);
    EXPECT_EQ(lut.find(red), 1);
    EXPECT_EQ(lut.find(blue), 2);
    EXPECT_EQ(lut.find(green), 3);
    // The byte form reads the same texels.
    std::vector<std::uint8_t> bytes;
    // Writes the lowest byte first, which gives the order red, green, blue, alpha whatever the
    // byte order of the machine.
    for (auto t : seq)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
    EXPECT_EQ(build_lut(bytes).colours(), lut.colours());
    EXPECT_EQ(build_lut(std::span<const PackedTexel>{}).size(), 1u);

    // Building stops at 257 entries.
    std::vector<PackedTexel> many;
    // The low byte of i goes to red and the next one to green, so all 1000 colours differ: 1 gives
    // red 1 and green 0, 257 gives red 1 and green 1.
    for (std::uint32_t i = 1; i <= 1000; ++i) many.push_back(rgba(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7, 255));
    auto full = build_lut(many);
    // A palette holds at most 256 entries. One more is enough to know that the colours do not fit,
    // so the remaining texels need not be entered.
    EXPECT_EQ(full.size(), 257u);
    EXPECT_FALSE(full.fits_palette());
}

// What libpng reads back: colour type, palette size and RGBA texels.
struct Decoded {
    bool ok = false;
    bool indexed = false;
    unsigned palette = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes a PNG from memory with libpng's simplified API. When it fails, ok stays false, and the
// caller has to check that before it uses the other fields.
Decoded read_back(const std::vector<std::uint8_t>& bytes) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
    // These fields describe the file itself and must be read before format is overwritten below,
    // since from then on format says what the decoder should deliver.
    d.indexed = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    d.palette = image.colormap_entries;
    d.width = image.width;
    d.height = image.height;
    // PNG_IMAGE_SIZE works from this format, so it is set before the buffer is sized. RGBA gives
    // four bytes per texel for indexed files too, which lets one comparison serve both.
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    d.ok = png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return d;
}

class PngTextures : public ::testing::Test {
protected:
    // Checks one written PNG with libpng now and records it for pngcheck and PIL.
    void check(const std::string& name, const std::vector<std::uint8_t>& png, std::uint32_t w, std::uint32_t h,
               bool indexed, unsigned palette_size, const std::vector<PackedTexel>& expected) {
        // A failed ASSERT leaves this function only, and before the file is written and recorded,
        // so TearDown looks just at images that passed the libpng check.
        SCOPED_TRACE(name);
        auto d = read_back(png);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.indexed, indexed);
        // The palette size has a meaning for indexed images alone; callers pass 0 for the others.
        if (indexed) {
            EXPECT_EQ(d.palette, palette_size);
        }
        // The size has to match before the loop, which indexes d.rgba by the expected count.
        ASSERT_EQ(d.rgba.size(), expected.size() * 4);
        nlohmann::json pixels = nlohmann::json::array();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto t = expected[i];
            const std::array<std::uint8_t, 4> want = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                                                      static_cast<std::uint8_t>(t >> 16),
                                                      static_cast<std::uint8_t>(t >> 24)};
            for (int k = 0; k < 4; ++k) ASSERT_EQ(d.rgba[i * 4 + k], want[k]) << "texel " << i;
            pixels.push_back(want);
        }
        const auto file = dir_ / (name + ".png");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and complete by the time the outside tools open it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        cases_.push_back({{"file", file.string()}, {"width", w}, {"height", h}, {"indexed", indexed},
                          {"palette_size", palette_size}, {"rgba", pixels}});
    }

    // pngcheck (chunks, CRCs) and PIL (mode, palette, transparency, pixels)
    // on every PNG of the test.
    void TearDown() override {
        // Tests that recorded nothing start no outside program. TearDown runs before the fixture's
        // members are destroyed, so the temporary folder still exists here.
        if (cases_.empty()) return;
        for (const auto& c : cases_) {
            // The case names contain spaces, as in "255 colours.png", so the path is put in quotes
            // to reach pngcheck as one argument.
            const std::string cmd = "pngcheck -q '" + c["file"].get<std::string>() + "' > /dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << "pngcheck refuses " << c["file"];
        }
        const auto list = dir_ / "cases.json";
        std::ofstream(list) << cases_.dump();
        // The script gets the path of the JSON list, which holds the file, size, palette and
        // expected texels of each image, and answers through its exit code; 0 means that all
        // agree.
        const std::string cmd = std::string("/usr/bin/python3 '") + COLOUR_HELPER_CHECK_SCRIPT + "' '" + list.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "PIL disagrees (see the lines above)";
    }

    tev_testing::TempDir dir_{"png-textures"};
    nlohmann::json cases_ = nlohmann::json::array();
};

// Makes n texels. Green follows i and tells the first 256 of them apart; the fixed blue of 200
// keeps each of them different from transparent black. That value comes first when asked for and
// counts towards n. Alpha switches between 255 and 90, so partly transparent colours are covered.
std::vector<PackedTexel> distinct(std::size_t n, bool with_transparent_black) {
    std::vector<PackedTexel> out;
    if (with_transparent_black) out.push_back(0);
    for (std::size_t i = 1; out.size() < n; ++i)
        out.push_back(rgba(static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i), 200, static_cast<std::uint8_t>(i % 2 ? 255 : 90)));
    return out;
}

TEST_F(PngTextures, IndexedOrRgbaByTableSize) {
    struct Case {
        const char* name;
        std::vector<PackedTexel> texels;
        std::uint32_t w, h;
        bool indexed;
        unsigned palette;
        const char* event;
    };
    // The table limit is 256 entries, and transparent black always takes one. So 255 other colours
    // fill it exactly (255 + 1 = 256) and stay indexed, while 256 need 257 entries and become
    // RGBA. With transparent black among the 256 the count is 256 again. An empty input still has
    // a palette of one.
    const std::vector<Case> cases = {
        {"empty", {}, 3, 2, true, 1, "Lut"},
        {"255 colours", distinct(255, false), 16, 16, true, 256, "Lut"},
        {"256 colours", distinct(256, false), 16, 16, false, 0, "No lut"},
        {"256 with transparent black", distinct(256, true), 16, 16, true, 256, "Lut"},
        {"fewer texels than positions", {rgba(1, 2, 3, 4), rgba(9, 8, 7, 6)}, 5, 3, true, 3, "Lut"},
        {"fewer texels, RGBA", distinct(300, false), 20, 20, false, 0, "No lut"},
        {"one row", distinct(40, false), 40, 1, true, 41, "Lut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Debug);
        auto previous = tev_helper::log::set_sink(sink);
        std::vector<std::uint8_t> png = {0xAB};  // the sink's earlier content stays
        // The range covers the whole image, 0 to w * h, also where there are fewer texels. The
        // product is taken in 64 bits.
        auto r = write_png_with_lut(png, std::span<const PackedTexel>(c.texels), 0, std::uint64_t{c.w} * c.h,
                                    build_lut(c.texels), c.w, c.h);
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(debug_lines(sink), std::vector<std::string>{std::string("tev_writers::writer_helper::colour_helper: ") + c.event});
        // The PNG is appended to what the vector already held. The marker byte is taken off again
        // because a decoder expects the PNG signature at the very start.
        ASSERT_EQ(png.front(), 0xAB);
        png.erase(png.begin());
        // Positions beyond the texels given are transparent black: in the 5 x 3 case two texels
        // are set and the other 13 are 0.
        std::vector<PackedTexel> expected(std::size_t{c.w} * c.h, 0);
        std::copy(c.texels.begin(), c.texels.end(), expected.begin());
        check(c.name, png, c.w, c.h, c.indexed, c.palette, expected);
    }
}

TEST_F(PngTextures, StartEndAndByteForm) {
    const auto texels = distinct(6, false);
    std::vector<std::uint8_t> bytes;
    for (auto t : texels)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
    struct Case {
        const char* name;
        std::uint64_t start, end;
    };
    for (const auto& c : {Case{"offset 3", 3, 9}, Case{"end cuts", 2, 4}, Case{"end below start", 5, 1},
                          Case{"end beyond source", 0, 12}}) {
        SCOPED_TRACE(c.name);
        std::vector<PackedTexel> expected(12, 0);
        // Texels are laid out from start, and as many are used as the range and the source allow.
        // From 3 to 9 all six fit, at positions 3 to 8; from 2 to 4 only the first two are
        // written; from 5 to 1 nothing is; from 0 to 12 the six run out and the rest stays 0.
        // Without the comparison an end below start would wrap around to a huge count.
        const std::uint64_t count = std::min<std::uint64_t>(c.end > c.start ? c.end - c.start : 0, texels.size());
        for (std::uint64_t k = 0; k < count; ++k) expected[c.start + k] = texels[k];
        std::vector<std::uint8_t> a, b;
        ASSERT_TRUE(write_png_with_lut(a, std::span<const PackedTexel>(texels), c.start, c.end, build_lut(texels), 4, 3));
        ASSERT_TRUE(write_png_with_lut(b, std::span<const std::uint8_t>(bytes), c.start, c.end, build_lut(bytes), 4, 3));
        EXPECT_EQ(a, b) << "both texel forms write the same PNG";
        // The palette has 7 entries in every case, six colours and transparent black, because the
        // table is built from all texels and not from the range written.
        check(std::string("range ") + c.name, a, 4, 3, true, 7, expected);
    }
}

TEST_F(PngTextures, GridSlicesAcrossEachAxis) {
    // Three different sizes, so that swapped axes cannot give the right picture by chance.
    const std::uint32_t nx = 2, ny = 3, nz = 4;
    std::vector<PackedTexel> grid(nx * ny * nz);
    for (std::uint32_t k = 0; k < nz; ++k)
        for (std::uint32_t j = 0; j < ny; ++j)
            for (std::uint32_t i = 0; i < nx; ++i)
                grid[(k * ny + j) * nx + i] = rgba(static_cast<std::uint8_t>(i * 100 + 1), static_cast<std::uint8_t>(j * 50),
                                                   static_cast<std::uint8_t>(k * 60), 255);
    // The first axis runs fastest: cell (0, 2, 1) is at (1 * 3 + 2) * 2 + 0 = 10. The channels
    // encode the position, so all 24 cells have different colours.
    auto cell = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return grid[(k * ny + j) * nx + i]; };
    struct Case {
        std::uint8_t axis;
        std::uint64_t index, stride;
        std::uint32_t w, h;
    };
    // A slice across one axis shows the other two, the lower one as width: axis 0 gives 3 x 4,
    // axis 1 gives 2 x 4 and axis 2 gives 2 x 3.
    for (const auto& c : {Case{0, 1, nx, ny, nz}, Case{1, 2, ny, nx, nz}, Case{2, 3, 0, nx, ny}}) {
        SCOPED_TRACE(static_cast<int>(c.axis));
        std::vector<std::uint8_t> png;
        // Height comes before width here, the other way round from write_png_with_lut, so take
        // care when copying a call.
        ASSERT_TRUE(write_slice_png(png, c.stride, c.h, c.w, grid, c.axis, c.index).has_value());
        std::vector<PackedTexel> expected;
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const auto idx = static_cast<std::uint32_t>(c.index);
                expected.push_back(c.axis == 0 ? cell(idx, x, y) : c.axis == 1 ? cell(x, idx, y) : cell(x, y, idx));
            }
        // Every cell of the slice has its own colour, so the palette is the cell count and
        // transparent black: 13, 9 and 7 entries for the three axes.
        check(fmt::format("slice axis {}", c.axis), png, c.w, c.h, true, static_cast<unsigned>(c.w * c.h + 1), expected);
    }
    // A slice of more than 256 colours is RGBA.
    std::vector<PackedTexel> big(20 * 20 * 2);
    // Two layers of 400 cells, each cell with its own colour, as the low and high bytes of i go to
    // red and green.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = rgba(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 3, 255);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(write_slice_png(png, 0, 20, 20, big, 2, 1).has_value());
    // Layer 1 across the last axis starts at 1 * 20 * 20 = 400. Its 400 colours are too many for a
    // palette, so RGBA is expected.
    check("slice rgba", png, 20, 20, false, 0, std::vector<PackedTexel>(big.begin() + 400, big.end()));
}

// Errors come back as values: libpng's own refusals and sizes beyond the
// 32-bit and 4 GiB limits (checked in 64 bits, before any allocation).
TEST(PngTextureErrors, RefusedSizes) {
    // The error field is a part of the message to look for and not the whole text, so libpng's
    // wording can be left open where only the prefix matters.
    struct Case {
        const char* name;
        std::uint32_t w, h;
        const char* error;
    };
    const std::vector<PackedTexel> none;
    // The numbers sit just past the limits: 0x80000000 is 2147483648, one more than the largest
    // side. 70000 x 70000 is 4,900,000,000, above the 4,294,967,296 bytes of 4 GiB even at one
    // byte per texel. The same product in 32 bits would wrap to a small number and pass.
    for (const auto& c : {Case{"zero width", 0, 5, "PNG encoder: Invalid IHDR data (Image width is zero in IHDR)"},
                          Case{"zero height", 5, 0, "PNG encoder: Invalid IHDR data (Image height is zero in IHDR)"},
                          Case{"side over 2^31 - 1", 0x80000000u, 1, "a side is larger than 2147483647"},
                          Case{"over 4 GiB", 70000, 70000, "more than 4 GiB of data"},
                          Case{"over libpng's width limit", 2'000'000, 1, "PNG encoder: "}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> sink;
        // The source and the range are empty, so nothing but the two side lengths can cause the
        // refusal.
        auto r = write_png_with_lut(sink, std::span<const PackedTexel>(none), 0, 0, build_lut(none), c.w, c.h);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
    // Indexed data is one byte per texel, so 65536 x 65536 (4 GiB) passes
    // the size check; RGBA of the same size does not.
    std::vector<std::uint8_t> sink;
    const std::vector<PackedTexel> many = distinct(300, false);
    // This table does not fit a palette, so the image needs four bytes per texel, 16 GiB in all,
    // and is refused. The indexed form would be exactly 4 GiB, which is not more than the limit.
    auto r = write_png_with_lut(sink, std::span<const PackedTexel>(many), 0, 300, build_lut(many), 65536, 65536);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().full().find("more than 4 GiB"), std::string::npos);
}

} // namespace
