/*
 * Checks Base64 encoding against known pairs and decoding against accepted and refused texts. The
 * last test joins both directions over all 256 byte values, so every symbol of the alphabet takes
 * part.
 */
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
    // 256 bytes make 85 full groups and one byte more, so 86 groups of 4 characters. The lone last
    // byte 0xFF gives "/w==".
    EXPECT_EQ(out.size(), 344u);
    EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(out.substr(out.size() - 4), "/w==");
}

TEST(Base64, DecodesWhatItEncodesAndRunsWrittenOneAfterTheOther) {
    // The expected bytes are compared only when ok is true; for refused input the test leaves the
    // output open.
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"TQ==TWFu", true, "MMan"},       // two encoded runs back to back
        {" TW\nFu\r\n", true, "Man"},     // blanks and line breaks skipped
        {"TWF", false, "" },              // a lone group end
        {"T===", false, ""},              // padding too early
        {"TQ=a", false, ""},              // a character after padding
        {"TW*u", false, ""},
    };
    for (const auto& c : cases) {
        // Fresh for each case, because the decoder appends to what is there.
        std::string out;
        EXPECT_EQ(tev_helper::base64_decode_append(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string back;
    ASSERT_TRUE(tev_helper::base64_decode_append(tev_helper::base64_encode(all), back));
    EXPECT_EQ(back, all);
}
