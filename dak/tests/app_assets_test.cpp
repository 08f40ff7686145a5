/*
 * Exercises the front end's packed files: expanding a Brotli stream, looking an entry up by its
 * key, and the helpers that pick a media type and cut a query. The first tests pack their own data
 * with compress() and damage it in known ways. The embedded set is then compared byte for byte
 * with the built files on disk, and its script hashes are computed again from the expanded text.
 */
#include <filesystem>
#include <fstream>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "dak/app/assets.hpp"

namespace dak::app {
namespace {

std::string compress(const std::string& data) {
    // size goes in as the room in out and comes back as the bytes written, so the string is cut to
    // it before it is returned.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The pointer is a view into s, with no copy made. An AssetEntry built from it is good for as long
// as that string lives unchanged.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(AppAssets, BrotliExpansionAndDamage) {
    std::string data;
    // Both factors are prime, so the numbers jump about (0, 7919, 5831, ...) and repeat only after
    // 10007 steps. That keeps the packed size above the 8192 bytes asked for below. The largest
    // product, about 396 million, still fits an int.
    for (int i = 0; i < 50000; ++i) data += std::to_string(i * 7919 % 10007) + ",";
    const std::string packed = compress(data);
    ASSERT_GT(packed.size(), 8192u) << "more than two input windows";
    EXPECT_EQ(brotli_expand(bytes(packed), packed.size()), data);

    // Packing nothing still yields a short stream, which expands to an empty string. Zero bytes of
    // input, tried further down, are no stream at all and give nullopt.
    const std::string empty = compress("");
    EXPECT_EQ(brotli_expand(bytes(empty), empty.size()), std::string());

    EXPECT_EQ(brotli_expand(bytes(packed), packed.size() / 2), std::nullopt) << "cut short";
    EXPECT_EQ(brotli_expand(bytes(packed), 0), std::nullopt);
    std::string trailing = packed + "xyz";
    EXPECT_EQ(brotli_expand(bytes(trailing), trailing.size()), std::nullopt) << "bytes after the stream";
    std::string garbage(300, '\x5a');
    EXPECT_EQ(brotli_expand(bytes(garbage), garbage.size()), std::nullopt);
}

TEST(AppAssets, LookupIsExactAndDamageIsAbsent) {
    const std::string page = "<!doctype html><title>x</title>";
    const std::string packed = compress(page);
    // Without its last two bytes the stream has no end. The entry stays listed, so iter() counts
    // 2, but get() treats it as absent instead of handing out part of a file.
    const std::string cut = packed.substr(0, packed.size() - 2);
    const AssetEntry entries[] = {
        {"/index.html", bytes(packed), packed.size()},
        {"/assets/broken.js", bytes(cut), cut.size()},
    };
    FrontendAssetSet set(entries, {"'sha256-x'"});
    EXPECT_EQ(set.get("/index.html"), page);
    EXPECT_EQ(set.get("index.html"), std::nullopt);
    EXPECT_EQ(set.get("/INDEX.HTML"), std::nullopt);
    EXPECT_EQ(set.get("/index.html?v=1"), std::nullopt) << "the host strips queries, not the set";
    EXPECT_EQ(set.get("/assets/broken.js"), std::nullopt);
    EXPECT_EQ(set.iter().size(), 2u);
    EXPECT_EQ(set.csp_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST(AppAssets, TheEmbeddedFrontEndIsTheBuiltOne) {
    const auto& set = FrontendAssetSet::embedded();
    ASSERT_FALSE(set.iter().empty()) << "the front end was not built before the program";
    auto page = set.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("<!doctype html>")) << page->substr(0, 40);
    EXPECT_EQ(set.iter().front().key.substr(set.iter().front().key.size() - 3), ".js");

    // Every entry expands and matches the file it came from.
    // The source tree: CTest names it; a run of the bare program finds it
    // from this folder's place in it.
    const char* named = std::getenv("FERROX_SOURCE_DIR");
    // An empty variable counts as unset. The fallback climbs two folders up from the tests' own
    // folder.
    const std::string source =
        named != nullptr && *named != '\0' ? std::string(named)
                                            : std::filesystem::path(DAK_TEST_DIR).parent_path().parent_path().string();
    std::size_t scripts = 0;
    for (const auto& entry : set.iter()) {
        // A file that cannot be opened reads as empty, so the comparison fails for an entry with
        // content instead of passing unnoticed.
        std::ifstream in(std::string(source) + "/frontend/dist" + std::string(entry.key), std::ios::binary);
        std::string file((std::istreambuf_iterator<char>(in)), {});
        auto expanded = set.get(entry.key);
        ASSERT_TRUE(expanded) << entry.key;
        EXPECT_EQ(*expanded, file) << entry.key;
        if (entry.key.ends_with(".js")) {
            ++scripts;
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(bytes(*expanded), expanded->size(), digest);
            unsigned char b64[64] = {};
            // The 32 digest bytes become 44 base64 characters and a closing NUL, which fit in 64.
            // With the 8 characters of 'sha256- in front and the closing quote that makes the 53
            // checked below.
            EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
            auto hashes = set.csp_hashes("/index.html");
            std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
            EXPECT_EQ(expected.size(), 53u);
            EXPECT_NE(std::find(hashes.begin(), hashes.end(), expected), hashes.end());
        }
    }
    // The loop found a hash for each script; equal counts then show that the policy lists no
    // further ones.
    EXPECT_EQ(scripts, set.csp_hashes("/index.html").size());
}

TEST(AppAssets, MediaTypesAndQueries) {
    struct Case {
        std::string_view key, type;
    };
    // The last row has its dot in a folder name, which must not be taken for the start of an
    // extension.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x.js", "text/javascript"},
        {"/assets/index-x.css", "text/css"},
        {"/assets/f.svg", "image/svg+xml"},
        {"/assets/f.woff", "font/woff"},
        {"/assets/f.woff2", "font/woff2"},
        {"/assets/f.ttf", "font/ttf"},
        {"/assets/f.eot", "application/vnd.ms-fontobject"},
        {"/assets.d/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(media_type(c.key), c.type) << c.key;
    EXPECT_EQ(strip_query("/assets/f.woff2?v=4.7.0"), "/assets/f.woff2");
    EXPECT_EQ(strip_query("/assets/f.svg?v=4.7.0#fontawesomeregular"), "/assets/f.svg");
    EXPECT_EQ(strip_query("/assets/f.eot?#iefix&v=4.7.0"), "/assets/f.eot");
    EXPECT_EQ(strip_query("/index.html"), "/index.html");
}

}  // namespace
}  // namespace dak::app
