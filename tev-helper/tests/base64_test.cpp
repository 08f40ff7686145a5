#include "tev_helper/base64.hpp"

#include <gtest/gtest.h>

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"user:", "dXNlcjo="},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(tev_helper::base64_encode(in), want) << in;
    }
}

TEST(Base64, AllByteValues) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    const auto out = tev_helper::base64_encode(bytes);
    EXPECT_EQ(out.size(), 344u);
    EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(out.substr(out.size() - 4), "/w==");
}
