#include "tev_helper/utf8.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string_view text;
        bool valid;
        const char* what;
    };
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

} // namespace
