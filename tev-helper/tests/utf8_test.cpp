/*
 * Checks the UTF-8 validator, the lossy repair of broken text, the quoting of text for messages
 * and the shortening of long lines. The validator is tested against fixed byte sequences first,
 * because later tests use it to judge what repair and quoting return.
 */
#include "tev_helper/utf8.hpp"

#include <string>

#include <string_view>

#include <gtest/gtest.h>

#include "tev_helper/quoted.hpp"

namespace {

TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string_view text;
        bool valid;
        const char* what;
    };
    // Overlong forms spell a code point in more bytes than it needs: C0 AF would decode to U+002F,
    // a plain slash. ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000, one
    // past the last code point.
    const Case cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {"a\xC3\xA4", true, "two bytes"},
        {"\xE2\x82\xAC", true, "three bytes"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "last code point"},
        {"a\xFF", false, "byte that starts nothing"},
        {"\x80", false, "stray continuation byte"},
        {"\xC0\xAF", false, "overlong two bytes"},
        {"\xE0\x80\xAF", false, "overlong three bytes"},
        {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
        {"\xED\xA0\x80", false, "surrogate"},
        {"\xF4\x90\x80\x80", false, "past the last code point"},
        {"\xE2\x82", false, "cut at the end"},
        {"\xC3(", false, "continuation missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(tev_helper::valid_utf8(c.text), c.valid) << c.what;
}

// Each maximal ill-formed subsequence becomes one U+FFFD; what is valid
// around it stays.
TEST(Utf8, LossyReplacesEachIllFormedRun) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string_view in;
        std::string out;
        const char* what;
    };
    // A run is as long as it could still begin a valid character. E2 82 could, so it gives one
    // replacement; ED cannot be followed by A0, so ED, A0 and 80 give one each. The literal before
    // "A" is split because the hex escape would otherwise take the A as another digit.
    const Case cases[] = {
        {"plain \xC3\xA4", "plain \xC3\xA4", "valid stays"},
        {"a\xFF", "a" + r, "byte that starts nothing"},
        {"\x80\x80", r + r, "two stray continuation bytes"},
        {"\xE2\x82" "A", r + "A", "cut three-byte sequence is one run"},
        {"\xE2\x82", r, "cut at the end"},
        {"\xF0\x9F\x98", r, "cut four-byte sequence"},
        {"\xC0\xAF", r + r, "overlong lead refused alone"},
        {"\xED\xA0\x80", r + r + r, "surrogate: lead and each byte"},
        {"\xF4\x90\x80\x80", r + r + r + r, "past the last code point"},
        {"x\xC3(\xE2\x82\xAC", "x" + r + "(\xE2\x82\xAC", "valid after the run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tev_helper::utf8_lossy(c.in), c.out) << c.what;
        EXPECT_TRUE(tev_helper::valid_utf8(tev_helper::utf8_lossy(c.in))) << c.what;
    }
}

// The quoting of every message and diagnostic form: one line, printable,
// valid UTF-8, whatever the text held.
TEST(Quoted, EscapesWhatDoesNotPrint) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"next line\xC2\x85", R"("next line\u{85}")"},
        {"line\xE2\x80\xA8sep", R"("line\u{2028}sep")"},
        {"rtl\xE2\x80\xAE", R"("rtl\u{202e}")"},
        {"bad\xFF\xE2\x82", R"("bad\xFF\xE2\x82")"},
        {"0 +\x01", R"("0 +\u{1}")"},
    };
    for (const auto& c : cases) {
        const std::string q = tev_helper::quoted(c.in);
        EXPECT_EQ(q, c.out);
        EXPECT_TRUE(tev_helper::valid_utf8(q)) << q;
    }
}

// A long line in an error text: its first 200 characters and "…", cut
// between characters; a shorter line stays whole.
TEST(Quoted, ShortenedLineCutsAtACharacter) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::string a200(200, 'a');
    // 200 characters in 400 bytes: a limit counted in bytes would cut this after 100 characters.
    const std::string e200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
        return s;
    }();
    // The mark appears only when something was dropped. With 199 letters and a four-byte
    // character, the 200th character ends at byte 203 and is kept whole, and only "zz" gives way
    // to the mark. In the last case the lone C3 is itself the 200th character, so nothing is cut.
    const Case cases[] = {
        {"", ""},
        {"f 1 2 x", "f 1 2 x"},
        {a200, a200},
        {a200 + "b", a200 + "\u2026"},
        {a200 + std::string(3 << 20, 'b'), a200 + "\u2026"},
        {e200 + "\xC3\xA9", e200 + "\u2026"},
        {std::string(199, 'a') + "\xF0\x9F\x98\x80" + "zz", std::string(199, 'a') + "\xF0\x9F\x98\x80\u2026"},
        // A bad byte counts as one character.
        {std::string(199, 'a') + "\xFF" + "zz", std::string(199, 'a') + "\xFF\u2026"},
        {std::string(199, 'a') + "\xC3", std::string(199, 'a') + "\xC3"},
    };
    for (const auto& c : cases) {
        // The failure message takes 20 bytes of the line, since one case is over 3 MiB long.
        EXPECT_EQ(tev_helper::shortened_line(c.line), c.shown) << c.line.substr(0, 20);
    }
}

} // namespace
