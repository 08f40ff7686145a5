// The SFS download's assembly of chunks, the upload's cutting into chunks,
// and both directions against the test storage server.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "stable_api_support.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/sfs.hpp"

namespace stable_api_sfs_test {
namespace {

using namespace tev3_api;
using namespace tev3_api::stable_api;
using tev3_api::testing::StableEnv;
namespace fct = tev3_api::feature_class_api::types;

// Drives SFS transfer from both ends: hand-made download messages go through SfsAssembler, upload
// contents go through SfsChunker, and then whole operations run against a server. The small
// builders at the top turn plain values into messages or contents, so a test states just its input
// and the expected result. Each server test starts its own StableEnv, so locks, faults and stored
// features do not carry over. There the call journal shows what was sent, while a download, a
// class listing or a dump shows what was stored. Uploads that reach the server need a commit
// first, because its id travels with the feature.
struct Chunk {
    std::int32_t type = 0;
    // Unset leaves chunk_id out of the message altogether, which the assembler must treat like
    // index 0: "ab" without an id and "cd" with id 0 join to "abcd".
    std::optional<std::int64_t> id;
    std::string bytes;
    std::optional<std::string> kind;
    // False gives a message with no buffer at all, as for one that carries just a lock; type, id
    // and bytes are then ignored.
    bool buffer = true;
    std::optional<std::string> lock;
};

::DownloadFeatureAsSfsResponse message(const Chunk& c) {
    ::DownloadFeatureAsSfsResponse m;
    if (c.buffer) {
        auto* b = m.mutable_buffer();
        b->set_buffer(c.bytes);
        b->set_chunk_type(c.type);
        if (c.id) b->set_chunk_id(*c.id);
    }
    if (c.kind) m.set_subfeature_kind(*c.kind);
    if (c.lock) m.set_lock(*c.lock);
    return m;
}

// Feeds the chunks in the given order and stops at the first one refused, so a returned error
// comes either from add or, if all were taken, from finish.
tev_helper::Result<SfsDownload> assemble(const std::vector<Chunk>& chunks, bool strict = false) {
    SfsAssembler a(strict);
    for (const auto& c : chunks) {
        auto r = a.add(message(c));
        if (!r) return std::unexpected(r.error());
    }
    // finish is called on an rvalue: the assembler is used up here and takes no more chunks.
    return std::move(a).finish();
}

struct AssemblyCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> geometry;
    std::vector<std::string> properties;
    // In these rows there is one slot per geometry text, with nullopt where a part has no image,
    // so images and parts share an index.
    std::vector<std::optional<std::string>> images;
    // Empty means the download has no part records at all, even where it has a geometry text.
    std::vector<std::string> kinds;
    std::optional<std::string> lock;
};

class StableSfsAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(StableSfsAssembly, CollectsChunksByIndex) {
    // The five expectations cover the whole result, so a row also pins what must stay empty.
    const auto& c = GetParam();
    auto d = assemble(c.chunks);
    ASSERT_TRUE(d) << d.error().full();
    EXPECT_EQ(d->geometry_texts, c.geometry);
    EXPECT_EQ(d->property_texts, c.properties);
    EXPECT_EQ(d->images, c.images);
    std::vector<std::string> kinds;
    for (const auto& p : d->parts) kinds.push_back(p.subfeature_kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(d->lock, c.lock);
}

// Rows worth knowing before changing the assembler: without any kinds a feature has one part, so
// "B" at index 1 is cut and "A" alone remains. A property chunk at index 3 fills the slots before
// it, giving three empty texts and then "P". An image of no bytes counts as no image. A lock may
// come in messages without a buffer, and the later one wins, "L2" over "L1". The name field
// becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StableSfsAssembly,
    ::testing::Values(
        AssemblyCase{"one_part_no_kinds", {{0, std::nullopt, "ab"}, {0, 0, "cd"}}, {"abcd"}, {}, {std::nullopt}, {}, {}},
        AssemblyCase{"three_parts_with_kinds",
                     {{0, 0, "A", "x"}, {0, 1, "B", "y"}, {0, 2, "C", "z"}, {2, 1, "img"}},
                     {"A", "B", "C"}, {}, {std::nullopt, std::string("img"), std::nullopt}, {"x", "y", "z"}, {}},
        AssemblyCase{"second_index_without_kinds_is_cut", {{0, 0, "A"}, {0, 1, "B"}}, {"A"}, {}, {std::nullopt}, {}, {}},
        AssemblyCase{"property_gap_filled", {{0, 0, "A"}, {1, 3, "P"}}, {"A"}, {"", "", "", "P"}, {std::nullopt}, {}, {}},
        AssemblyCase{"empty_image_is_absent", {{0, 0, "A"}, {2, 0, ""}}, {"A"}, {}, {std::nullopt}, {}, {}},
        AssemblyCase{"lock_without_buffer", {{0, 0, "A"}, {.buffer = false, .lock = "L1"}, {.buffer = false, .lock = "L2"}},
                     {"A"}, {}, {std::nullopt}, {}, std::string("L2")},
        AssemblyCase{"nothing", {}, {}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StableSfsAssemblyChecks, ChunkIdsOutsideTheBoundAreRefused) {
    // One below the range, one above it, and the largest 64-bit value, where adding one to get a
    // size would overflow.
    for (std::int64_t id : {std::int64_t{-1}, kMaxChunkIndex + 1, std::numeric_limits<std::int64_t>::max()}) {
        for (std::int32_t type : {0, 1, 2}) {
            auto d = assemble({{type, id, "x"}});
            ASSERT_FALSE(d) << id;
            // The message must name chunk_id, or a refusal for some other reason would pass as
            // this one.
            EXPECT_NE(d.error().message().find("chunk_id"), std::string::npos) << d.error().message();
        }
    }
    // The bound itself is still a valid index.
    EXPECT_TRUE(assemble({{0, kMaxChunkIndex, "x"}}));
}

TEST(StableSfsAssemblyChecks, PartsWithoutKindWarnAndFailInStrictMode) {
    // Declared before the first assembly, since it has to be listening when the warnings are
    // logged.
    tev3_api::testing::LogCapture log;
    // A kindless part between two kinded ones would be cut and shift the
    // texts against their records.
    std::vector<Chunk> mixed{{0, 0, "A", "x"}, {0, 1, "B"}, {0, 2, "C", "y"}};
    auto lenient = assemble(mixed);
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(log.with_message("SFS part without sub-feature kind in a feature with sub-feature kinds").empty());
    auto strict = assemble(mixed, true);
    ASSERT_FALSE(strict);
    // Parts are counted from zero: "B" is part 1.
    EXPECT_EQ(strict.error().message(), "SFS part 1 arrived without its sub-feature kind");

    // Two kindless parts: the second would be dropped silently.
    auto dropped = assemble({{0, 0, "A"}, {0, 1, "B"}}, true);
    ASSERT_FALSE(dropped);
    // The count is of dropped parts, not of kindless ones: two arrived, the first is kept as the
    // feature's single part, one is lost.
    EXPECT_EQ(dropped.error().message(), "1 SFS part(s) arrived without their sub-feature kind");
    EXPECT_FALSE(log.with_message("SFS parts without sub-feature kind dropped").empty());

    // A kinded part whose slot was padding loses its kind.
    auto late = assemble({{0, 1, "B", "y"}, {0, 0, "A", "x"}}, true);
    ASSERT_FALSE(late);
    // The number is the index of the late chunk, 0, not of part 1 that came before it.
    EXPECT_EQ(late.error().message(), "SFS part 0 arrived after a later part");

    // One kindless part alone is the ordinary feature.
    EXPECT_TRUE(assemble({{0, 0, "A"}, {1, 0, "P"}}, true));
}

// The arguments follow the chunk types: geometry is type 0, property texts type 1, images type 2.
// A list left out sends no chunks of its type.
SfsUploadContent content_of(std::vector<std::string> parts, std::vector<std::optional<std::string>> props = {},
                            std::vector<std::optional<std::string>> images = {}) {
    SfsUploadContent c;
    c.part_texts = std::move(parts);
    c.property_texts = std::move(props);
    c.images = std::move(images);
    return c;
}

// Lists type, index and byte count of each piece in sending order. The bytes themselves are not
// compared here; the round trips against the server do that.
std::vector<std::tuple<int, std::int64_t, std::size_t>> chunks_of(const SfsUploadContent& c) {
    std::vector<std::tuple<int, std::int64_t, std::size_t>> out;
    SfsChunker k(c);
    while (auto b = k.next()) out.emplace_back(b->chunk_type(), b->chunk_id(), b->buffer().size());
    return out;
}

TEST(StableSfsChunks, CutAtOneMillionBytesInTypeOrder) {
    using T = std::vector<std::tuple<int, std::int64_t, std::size_t>>;
    // A text of exactly the limit is one piece, with no empty piece after it.
    EXPECT_EQ(chunks_of(content_of({std::string(1'000'000, 'a')})), (T{{0, 0, 1'000'000}}));
    // One byte more starts a second piece under the same index, which is how the receiver knows to
    // append it.
    EXPECT_EQ(chunks_of(content_of({std::string(1'000'001, 'a')})), (T{{0, 0, 1'000'000}, {0, 0, 1}}));
    // An empty text sends nothing, yet the index is its place in the list: "BB" stays 2 rather
    // than moving up to 1.
    EXPECT_EQ(chunks_of(content_of({"AAA", "", "BB"})), (T{{0, 0, 3}, {0, 2, 2}}));
    // The absent property text is skipped in the same way, so "P" goes out with index 1.
    EXPECT_EQ(chunks_of(content_of({"A"}, {std::nullopt, std::string("P")}, {std::string("I")})),
              (T{{0, 0, 1}, {1, 1, 1}, {2, 0, 1}}));
    EXPECT_TRUE(chunks_of(content_of({})).empty());
}

// ---- against the server ----

std::string big_text(std::size_t n, char seed) {
    // Lines such as "q 0 0" and "r 1 3" for seed 'q'. This is no SFS text, so it suits only
    // uploads that are meant never to complete.
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; s.size() < n; ++i) {
        s += fmt::format("{} {} {}\n", static_cast<char>(seed + i % 7), i, i * 3);
    }
    // The loop runs past n by part of a line; cutting here makes the length exact.
    s.resize(n);
    return s;
}

// The same, as an SFS text the storage parses: `keyword`, a point list of
// exactly `n` bytes and balanced parentheses.
std::string sfs_text(std::string_view keyword, std::size_t n, char seed) {
    // With "tin" and 'a' the text begins "tin z ((97 0 0), (98 1 3)": the seed goes in as its
    // character code. n must be larger than this opening, or the resize below would cut into it.
    std::string s = fmt::format("{} z (", keyword);
    for (std::size_t i = 0;; ++i) {
        auto point = fmt::format("{}({} {} {})", i ? ", " : "", static_cast<int>(seed) + i % 7, i, i * 3);
        // The extra 1 keeps room for the closing parenthesis, so points are left out whole and
        // never cut in the middle.
        if (s.size() + point.size() + 1 > n) break;
        s += point;
    }
    // Spaces fill the gap up to n - 1, and the parenthesis then makes exactly n.
    s.resize(n - 1, ' ');
    return s + ")";
}

// A property text of one Float64 column `name`, exactly `n` bytes.
std::string property_text(std::string_view name, std::size_t n) {
    // For "porosity" the values run "(0.5;1.5;2.5" and so on, under the column's name and type
    // lines.
    std::string s = fmt::format("{}\nfloat\n(", name);
    for (std::size_t i = 0;; ++i) {
        auto value = fmt::format("{}{}.5", i ? ";" : "", i);
        if (s.size() + value.size() + 1 > n) break;
        s += value;
    }
    s.resize(n - 1, ' ');
    return s + ")";
}

TEST(StableSfsServer, DownloadOfASeededFeature) {
    StableEnv env;
    auto d = env.run(download_feature_as_sfs(env.api(), 1000));
    ASSERT_TRUE(d) << d.error().full();
    ASSERT_EQ(d->geometry_texts.size(), 1u);
    // rfind from position 0 tests just the start of the text, so this reads as "starts with".
    EXPECT_EQ(d->geometry_texts[0].rfind("tin z", 0), 0u);
    ASSERT_EQ(d->property_texts.size(), 1u);
    EXPECT_EQ(d->property_texts[0].rfind("porosity;facies", 0), 0u);
    EXPECT_TRUE(d->parts.empty());
    // The attribute is looked up by name, so its place in the list does not matter; without the
    // flag the loop would pass when "age" is missing.
    bool found = false;
    for (const auto& v : d->attribute_values) {
        if (v.description.name == "age") {
            found = true;
            ASSERT_TRUE(v.value);
            EXPECT_EQ(std::get<std::string>(*v.value), "Jurassic");
        }
    }
    EXPECT_TRUE(found);
    auto calls = env.calls("/TevStableFeatureApi/DownloadFeatureAsSfs");
    ASSERT_EQ(calls.size(), 1u);
    // The choice is always sent, the rest only when set.
    EXPECT_EQ(calls[0]["requests"][0]["feature_id"], "1000");
    EXPECT_TRUE(calls[0]["requests"][0].contains("id_choice"));
}

TEST(StableSfsServer, MultiMegabyteRoundTrip) {
    StableEnv env;
    auto commit = env.run(create_commit(env.api(), "upload test"));
    ASSERT_TRUE(commit) << commit.error().full();

    SfsUploadContent c;
    // 2,600,000 bytes make pieces of 1,000,000, 1,000,000 and 600,000; the property text below
    // makes 1,000,000 and 200,000. With the header that is six messages.
    c.part_texts = {sfs_text("tin", 2'600'000, 'a')};
    c.property_texts = {property_text("porosity", 1'200'000)};
    // Each value is paired with an attribute id; the string under 101 is the one read back as
    // "age" below.
    c.attribute_values = {{std::string("Cretaceous"), 101}, {12.25, 100}};
    c.numbers = {103};
    NewSfsFeature f{.feature_class_id = 10, .name = "Big fault", .commit_id = commit->id, .code = 1};
    auto created = env.run(upload_new_feature_from_sfs(env.api(), f, c));
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_EQ(created->name, "Big fault");
    EXPECT_EQ(created->feature_class_id, 10);

    auto calls = env.calls("/TevStableFeatureApi/UploadNewFeatureFromSfs");
    ASSERT_EQ(calls.size(), 1u);
    const auto& reqs = calls[0]["requests"];
    // Header, three geometry pieces, two property pieces.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_TRUE(reqs[0].contains("header"));
    std::vector<std::pair<std::string, std::string>> kinds;
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        // Where the journal has no such field the fallback counts it as 0. The index is read as a
        // string because the journal writes it as text.
        kinds.emplace_back(reqs[i]["buffer"].value("chunk_type", 0) == 1 ? "1" : "0",
                           reqs[i]["buffer"].value("chunk_id", std::string("0")));
    }
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                         {"0", "0"}, {"0", "0"}, {"0", "0"}, {"1", "0"}, {"1", "0"}}));

    auto back = env.run(download_feature_as_sfs(env.api(), created->id));
    ASSERT_TRUE(back) << back.error().full();
    ASSERT_EQ(back->geometry_texts.size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(back->geometry_texts[0] == c.part_texts[0]);
    ASSERT_EQ(back->property_texts.size(), 1u);
    EXPECT_TRUE(back->property_texts[0] == *c.property_texts[0]);
    bool age = false;
    for (const auto& v : back->attribute_values) {
        if (v.description.name == "age" && v.value) {
            age = std::get<std::string>(*v.value) == "Cretaceous";
        }
    }
    EXPECT_TRUE(age);
}

TEST(StableSfsServer, UploadFailingMidwayStoresNothing) {
    StableEnv env;
    auto commit = env.run(create_commit(env.api(), "upload test"));
    ASSERT_TRUE(commit);
    auto before = env.run(list_features_of_class2(env.api(), 10));
    ASSERT_TRUE(before);

    // The server ends the call with Internal after two messages. The text needs five pieces and a
    // header, so the failure falls in the middle of the upload.
    env.server().add_fault({{"method", "/TevStableFeatureApi/UploadNewFeatureFromSfs"},
                            {"code", 13},
                            {"message", "disk full"},
                            {"after_messages", 2}});
    SfsUploadContent c;
    c.part_texts = {big_text(4'500'000, 'q')};
    NewSfsFeature f{.feature_class_id = 10, .name = "Broken", .commit_id = commit->id, .code = 1};
    auto created = env.run(upload_new_feature_from_sfs(env.api(), f, c));
    ASSERT_FALSE(created);
    // A status is there because the server's answer caused the failure; the next lines dereference
    // it, hence ASSERT.
    ASSERT_NE(created.error().status(), nullptr);
    EXPECT_EQ(created.error().status()->code, tev_grpc::Code::Internal);
    EXPECT_EQ(created.error().status()->message, "disk full");

    auto after = env.run(list_features_of_class2(env.api(), 10));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
    // The listing covers class 10 alone, so the whole store is searched by name as well.
    for (const auto& [id, fc] : env.server().dump()["featureClasses"].items()) {
        for (const auto& feature : fc.value("features", nlohmann::json::array())) {
            EXPECT_NE(feature.value("name", ""), "Broken");
        }
    }
}

// Sub-feature parts with their kinds, values, property texts and images
// travel as chunks per part and come back part for part.
TEST(StableSfsServer, PartsWithKindsAndImagesRoundTrip) {
    StableEnv env;
    auto commit = env.run(create_commit(env.api(), "parts"));
    ASSERT_TRUE(commit) << commit.error().full();

    std::string image(1'300'000, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value, zero included;
    // an image handled as text would not survive.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 256);
    SfsUploadContent c;
    // Three pieces, one piece, and again one piece, as the last text is exactly at the limit.
    c.part_texts = {sfs_text("multipoint", 2'100'000, 'a'), "multipoint z ((1 2 3))",
                    sfs_text("multipoint", 1'000'000, 'c')};
    // Shorter than the list of parts: the first part has no property text by nullopt, the third by
    // having no entry.
    c.property_texts = {std::nullopt, std::string("porosity\nfloat\n(0.25)")};
    c.images = {image, std::nullopt, std::string("\x89PNG")};
    c.attribute_values = {{std::string("East Drilling"), 300}};
    for (const char* pick : {"top", "middle", "base"}) {
        fct::SubFeatureUpload part;
        part.subfeature_kind = "Marker";
        part.attribute_values = {{std::string(pick), 303}};
        c.parts.push_back(std::move(part));
    }
    // The second part's property text has its one column.
    c.parts[1].property_ids = {302};
    c.parts[0].image_metadata = fct::UploadImageMetadata{.begin_image_coords = fct::ImageCoords{1, 2},
                                                         .end_image_coords = fct::ImageCoords{30, 40},
                                                         .depth_extension = 2.5,
                                                         .original_filename = "core.png"};
    NewSfsFeature f{.feature_class_id = 30, .name = "Well 3 markers", .commit_id = commit->id, .code = 1};
    auto created = env.run(upload_new_feature_from_sfs(env.api(), f, c));
    ASSERT_TRUE(created) << created.error().full();

    // Header first, then type 0, 1 and 2 in turn, each piece at most
    // 1,000,000 bytes and tagged with its part.
    auto reqs = env.calls("/TevStableFeatureApi/UploadNewFeatureFromSfs")[0]["requests"];
    // Runs parallel to the requests, so sizes[i] belongs to reqs[i].
    auto sizes = env.calls("/TevStableFeatureApi/UploadNewFeatureFromSfs")[0]["request_sizes"];
    ASSERT_TRUE(reqs[0].contains("header"));
    EXPECT_EQ(reqs[0]["header"]["subfeatures"].size(), 3u);
    std::vector<std::pair<int, std::string>> order;
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        EXPECT_FALSE(reqs[i].contains("header"));
        order.emplace_back(reqs[i]["buffer"].value("chunk_type", 0), reqs[i]["buffer"].value("chunk_id", "0"));
        // The 32 bytes leave room for the message's own fields around a full piece.
        EXPECT_LE(sizes[i].get<std::size_t>(), 1'000'000u + 32);
    }
    // Five geometry pieces, the one property text under index 1, then two pieces of the first
    // image and one of the third. Indices 0 and 2 are missing from type 1, and 1 from type 2,
    // since nothing is sent for absent content.
    EXPECT_EQ(order, (std::vector<std::pair<int, std::string>>{
                         {0, "0"}, {0, "0"}, {0, "0"}, {0, "1"}, {0, "2"}, {1, "1"}, {2, "0"}, {2, "0"}, {2, "2"}}));

    // In strict mode a part that lost its kind would fail the download instead of being dropped
    // with a warning.
    auto back = env.run(download_feature_as_sfs(env.api(), created->id, SfsDownloadOptions{.strict_parts = true}));
    ASSERT_TRUE(back) << back.error().full();
    ASSERT_EQ(back->geometry_texts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(back->geometry_texts[i] == c.part_texts[i]) << i;
    // Property texts are filled only up to the last one present: the first comes back as an empty
    // string and the third has no entry, unlike the images, which have a slot for each part.
    EXPECT_EQ(back->property_texts, (std::vector<std::string>{"", *c.property_texts[1]}));
    ASSERT_EQ(back->images.size(), 3u);
    EXPECT_TRUE(back->images[0] == image);
    EXPECT_FALSE(back->images[1]);
    EXPECT_EQ(back->images[2], std::string("\x89PNG"));
    ASSERT_EQ(back->parts.size(), 3u);
    std::vector<std::string> picks;
    for (const auto& p : back->parts) {
        EXPECT_EQ(p.subfeature_kind, "Marker");
        ASSERT_EQ(p.attribute_values.size(), 1u);
        EXPECT_EQ(p.attribute_values[0].description.name, "pick");
        picks.push_back(std::get<std::string>(*p.attribute_values[0].value));
    }
    EXPECT_EQ(picks, (std::vector<std::string>{"top", "middle", "base"}));
    ASSERT_TRUE(back->parts[0].image_metadata);
    EXPECT_EQ(back->parts[0].image_metadata->original_filename(), "core.png");
    EXPECT_FALSE(back->parts[1].image_metadata);
}

// An upload the client gives up while its chunks are still going out
// resets its stream: the server sees a cancelled call, never a complete one
// (which would store the part sent so far as the whole feature), and stores
// nothing.
TEST(StableSfsServer, AbandonedUploadResetsTheStreamAndStoresNothing) {
    StableEnv env;
    auto commit = env.run(create_commit(env.api(), "abandoned"));
    ASSERT_TRUE(commit);
    // The server starts reading late, so the 41 messages cannot all be out
    // when the client gives up.
    env.server().add_fault({{"method", "/TevStableFeatureApi/UploadNewFeatureFromSfs"}, {"delay_ms", 1500}});
    SfsUploadContent c;
    // 40 pieces of 1,000,000 bytes and the header make the 41 messages.
    c.part_texts = {big_text(40'000'000, 'z')};
    NewSfsFeature f{.feature_class_id = 10, .name = "Abandoned", .commit_id = commit->id, .code = 1};
    // The lambda captures nothing and takes the feature and contents by value, so they live in the
    // coroutine's own frame; the client is a reference, valid because run blocks until the end.
    auto winner = env.run([](TevStableApi& api, NewSfsFeature f, SfsUploadContent c) -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer patience(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        // The operator waits for whichever finishes first and cancels the other, so the timer
        // running out is what abandons the upload. Index 0 would be the upload, 1 is the timer.
        auto r = co_await (upload_new_feature_from_sfs(api, std::move(f), std::move(c)) ||
                           patience.async_wait(asio::use_awaitable));
        co_return r.index();
    }(env.api(), f, c));
    EXPECT_EQ(winner, 1u);

    nlohmann::json call;
    // The server records the cancellation in its own time, after its delay, so the journal is
    // polled for up to 200 times 50 ms, some ten seconds.
    for (int i = 0; i < 200 && call.is_null(); ++i) {
        auto calls = env.calls("/TevStableFeatureApi/UploadNewFeatureFromSfs");
        if (calls.size() == 1 && calls[0].contains("cancelled")) {
            call = calls[0];
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_FALSE(call.is_null()) << "the server never saw the call end";
    EXPECT_EQ(call["cancelled"], true);
    // Sizes: a stream that ends cancelled keeps no messages in the journal.
    EXPECT_LT(call["request_sizes"].size(), 41u);
    for (const auto& [id, fc] : env.server().dump()["featureClasses"].items()) {
        for (const auto& feature : fc.value("features", nlohmann::json::array())) {
            EXPECT_NE(feature.value("name", ""), "Abandoned");
        }
    }
    // The client stays usable.
    auto after = env.run(list_features_of_class2(env.api(), 10));
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ(after->size(), 2u);
}

TEST(StableSfsServer, UpdateUnderALock) {
    StableEnv env;
    auto commit = env.run(create_commit(env.api(), "update test"));
    ASSERT_TRUE(commit);
    auto lock = env.run(acquire_lock(env.api(), 1001));
    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_FALSE(lock->lock.empty());

    SfsUploadContent c;
    c.part_texts = {"tin z (((1 1 1, 2 2 2, 3 3 3, 1 1 1)))"};
    // The update names the commit and the lock, not the feature: that 1001 is the one changed
    // follows from the lock taken on it.
    auto updated = env.run(update_feature_from_sfs(
        env.api(), SfsFeatureUpdate{.id = commit->id, .lock = lock->lock, .flag = false}, c));
    ASSERT_TRUE(updated) << updated.error().full();
    auto back = env.run(download_feature_as_sfs(env.api(), 1001));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->geometry_texts.size(), 1u);
    EXPECT_EQ(back->geometry_texts[0], c.part_texts[0]);

    // The server ended the lock with the update; an update under it again
    // is refused with the server's status.
    auto again = env.run(update_feature_from_sfs(
        env.api(), SfsFeatureUpdate{.id = commit->id, .lock = lock->lock, .flag = false}, c));
    ASSERT_FALSE(again);
    ASSERT_NE(again.error().status(), nullptr);
    EXPECT_EQ(again.error().status()->code, tev_grpc::Code::FailedPrecondition);
}

TEST(StableSfsServer, BadEpsgTargetIsRefusedBeforeAnyCall) {
    StableEnv env;
    SfsDownloadOptions o;
    // The "x" makes the code unreadable as a number, so the request cannot be built and the error
    // is that of the number parsing.
    o.target_srs = srs_api::SrsRequest{srs_api::RequestSrsParam{srs_api::SrsParamType::Epsg, "43x26"}, std::nullopt};
    auto d = env.run(download_feature_as_sfs(env.api(), 1000, o));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "invalid digit found in string");
    EXPECT_TRUE(env.calls("/TevStableFeatureApi/DownloadFeatureAsSfs").empty());
}

// A negative pixel position would wrap on the wire: the upload fails before
// the server hears of it, naming the coordinate.
TEST(StableSfsServer, NegativeImageCoordinatesAreRefusedBeforeAnyCall) {
    StableEnv env;
    SfsUploadContent c;
    c.part_texts = {"multipoint z ((1 2 3))"};
    fct::SubFeatureUpload part;
    part.subfeature_kind = "Marker";
    part.image_metadata = fct::UploadImageMetadata{.begin_image_coords = fct::ImageCoords{0, 0},
                                                   .end_image_coords = fct::ImageCoords{30, -40},
                                                   .original_filename = "core.png"};
    c.parts.push_back(std::move(part));
    // No commit is created for this test; the id is never looked at by a server, as the call is
    // not made.
    NewSfsFeature f{.feature_class_id = 30, .name = "Well 4 markers", .commit_id = 1, .code = 1};
    auto created = env.run(upload_new_feature_from_sfs(env.api(), f, c));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Image coordinates cannot be negative: end_image_coords.y is -40");
    EXPECT_TRUE(env.calls("/TevStableFeatureApi/UploadNewFeatureFromSfs").empty());
}

TEST(StableSfsServer, StreamFailureReturnsNoPartialDownload) {
    StableEnv env;
    // One message gets through before the call fails, so the client already holds part of the
    // feature and must return the error instead of it.
    env.server().add_fault({{"method", "/TevStableFeatureApi/DownloadFeatureAsSfs"},
                            {"code", 14},
                            {"message", "gone"},
                            {"after_messages", 1}});
    auto d = env.run(download_feature_as_sfs(env.api(), 1000));
    ASSERT_FALSE(d);
    ASSERT_NE(d.error().status(), nullptr);
    EXPECT_EQ(d.error().status()->message, "gone");
}

} // namespace
} // namespace stable_api_sfs_test
