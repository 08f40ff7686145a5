/*
 * Checks how font files are loaded, measured and classified by style. Reference metrics come from
 * a Python script run through peer, which also builds the font files for two of the failure cases;
 * the other expectations are fixed tables. The tests that measure installed fonts are skipped when
 * a file is absent. Failures are compared by their full message, so a change of wording in the
 * loader shows up here.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tev_intersection_drawing/fonts.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

using namespace tev_intersection_drawing::fonts;

namespace {

std::string peer(std::vector<std::string> args) {
    args.insert(args.begin(), FONT_PEER_SCRIPT);
    auto r = tev_testing::run("/usr/bin/python3", args);
    // A failing script is recorded but does not stop the test; the caller goes on with whatever
    // was printed.
    EXPECT_TRUE(r.status.success()) << r.stderr_text;
    return r.stdout_text;
}

} // namespace

// Names, advances and outline boxes agree with fontTools; measuring at the
// em size gives font units.
TEST(Fonts, InstalledFontsAgreeWithFontTools) {
    struct Case {
        std::string path;
        FontStyle style;
    };
    const std::string vera = "/usr/share/fonts/truetype/ttf-bitstream-vera/";
    const std::string liberation = "/usr/share/fonts/truetype/liberation2/";
    // A font has one style value, and bold wins: the BoldItalic file counts as Bold. VeraIt is
    // Oblique, not Italic, because the style follows the subfamily name in the file.
    const std::vector<Case> cases{
        {vera + "Vera.ttf", FontStyle::Normal},          {vera + "VeraIt.ttf", FontStyle::Oblique},
        {vera + "VeraBd.ttf", FontStyle::Bold},          {vera + "VeraSe.ttf", FontStyle::Normal},
        {liberation + "LiberationSans-Italic.ttf", FontStyle::Italic},
        {liberation + "LiberationSerif-BoldItalic.ttf", FontStyle::Bold},
    };
    // The literal is split after \x9C because "be" are hex digits and would be read as part of the
    // escape.
    const std::string text = "Clay & Sand <12.5 m> \xC3\x9C" "berdeckung";
    for (const auto& c : cases) {
        // The skip leaves the whole test, so the cases after a missing file are not run either.
        if (!std::filesystem::exists(c.path)) GTEST_SKIP() << c.path << " is not installed";
        auto font = load_font_file(c.path);
        ASSERT_TRUE(font) << font.error().message();
        EXPECT_EQ((*font)->style(), c.style) << c.path;
        const std::string want = peer({"measure", c.path, text});
        // The script's line ends with the em size after the last "|". Measuring at that size makes
        // the scale 1, so whole font units can be compared exactly.
        const std::string units = want.substr(want.rfind('|') + 1);
        const auto extent = (*font)->measure(text, std::stod(units));
        const std::string got = (*font)->family() + "|" + (*font)->subfamily() + "|" + std::to_string(extent.width) +
                                "|" + std::to_string(extent.height) + "|" + units;
        EXPECT_EQ(got, want) << c.path;
    }
}

TEST(Fonts, MeasureScalesAndRoundsUp) {
    const std::string path = "/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
    auto font = load_font_file(path);
    ASSERT_TRUE(font);
    // 12518 and 1982 font units at 10 px on a 2048 em.
    const auto e = (*font)->measure("Clay & Sand", 10);
    // 12518·10/2048 = 61.12 would round to 61; the extent must be 62 so that the text fits inside
    // its box.
    EXPECT_EQ(e.width, 62);   // 61.12...
    EXPECT_EQ(e.height, 10);  // 9.67...
    EXPECT_EQ((*font)->measure("", 10).width, 0);
    // Spaces advance the pen but have no outline, so they have no height.
    EXPECT_EQ((*font)->measure("   ", 10).height, 0);
    EXPECT_GT((*font)->measure("\xFF\xFE", 10).width, 0);  // invalid UTF-8 measures as U+FFFD
}

TEST(Fonts, FailureTextsTable) {
    tev_testing::TempDir dir("ferrox-fonts");
    const auto garbage = dir.write_file("garbage.ttf", "not a font at all").string();
    const auto mac = (dir / "mac.ttf").string();
    const auto nofamily = (dir / "nofamily.ttf").string();
    // Both files must exist before the table is run, otherwise their cases would end in the read
    // error of the missing one.
    peer({"make", "mac", mac});
    peer({"make", "nofamily", nofamily});
    const auto missing = (dir / "missing.ttf").string();
    struct Case {
        std::string path, want;
    };
    // The cases fail one stage after the other: reading the file, parsing it, decoding the family
    // name, and finding a family name at all.
    const std::vector<Case> cases{
        {missing, "couldn't read font at " + missing},
        {garbage, "couldn't parse OTF/TTF font at " + garbage},
        {mac, "no supported name encodings in OTF/TTF font name family at " + mac},
        {nofamily, "couldn't find (mandatory) OTF/TTF font name family at " + nofamily},
    };
    for (const auto& c : cases) {
        auto r = load_font_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// A font setting names a regular file of bounded size: anything else is
// refused before it is read, and a FIFO without writer does not wait.
TEST(Fonts, OnlyBoundedRegularFilesAreRead) {
    tev_testing::TempDir dir("ferrox-fonts");
    const auto fifo = (dir / "pipe.ttf").string();
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that opened it
    // that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = (dir / "big.ttf").string();
    {
        // Sparse: 65 MiB of holes cost no disk.
        std::ofstream f(big, std::ios::binary);
        // Writing one byte at offset 65·2^20 - 1 makes the file exactly 65 MiB long. The enclosing
        // block closes the stream, so the full size is on disk before the file is loaded.
        f.seekp((std::streamoff{65} << 20) - 1);
        f.put('\0');
    }
    const auto at_limit = (dir / "limit.ttf").string();
    {
        std::ofstream f(at_limit, std::ios::binary);
        // Exactly 64 MiB, or 67108864 bytes: the limit itself is still allowed.
        f.seekp((std::streamoff{64} << 20) - 1);
        f.put('\0');
    }
    const std::string folder = dir.path().string();
    struct Case {
        std::string path, want;
    };
    const std::vector<Case> cases{
        {folder, "couldn't read font at " + folder + ": not a regular file"},
        {fifo, "couldn't read font at " + fifo + ": not a regular file"},
        {"/dev/zero", "couldn't read font at /dev/zero: not a regular file"},
        {big, "couldn't read font at " + big + ": larger than 64 MiB"},
        // Read whole, then refused by the parser, not by its size.
        {at_limit, "couldn't parse OTF/TTF font at " + at_limit},
    };
    for (const auto& c : cases) {
        auto r = load_font_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.want);
    }
    // An embedded family's Debian file, named by its path, loads.
    auto liberation = load_font_file("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf");
    ASSERT_TRUE(liberation) << liberation.error().full();
    EXPECT_EQ((*liberation)->family(), "Liberation Serif");
}

TEST(Fonts, StyleFromSubfamilyTable) {
    struct Case {
        std::string_view subfamily;
        FontStyle want;
    };
    // Upper and lower case are treated alike, "Bold" takes precedence over "Oblique" and "Italic",
    // and an empty name counts as Normal.
    const std::vector<Case> cases{{"Regular", FontStyle::Normal}, {"Oblique", FontStyle::Oblique},
                                  {"Bold Oblique", FontStyle::Bold}, {"BOLD ITALIC", FontStyle::Bold},
                                  {"Italic", FontStyle::Italic},  {"", FontStyle::Normal}};
    for (const auto& c : cases) EXPECT_EQ(style_from_subfamily(c.subfamily), c.want) << c.subfamily;
}
