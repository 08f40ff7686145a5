// Texture upload and download against the test storage server: the item
// sequence the server receives, byte-for-byte round trips checked with
// cmp, and the download's refusals (each leaves no file behind).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/texture.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_grpc/channel.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "test_server/fixture.hpp"
#include "logged_in_api_test.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tev3_api::feature_api::download_texture;
using tev3_api::feature_api::stream_texture_for_tin2;
using tev3_api::feature_api::stream_texture_update_for_tin2;

// Uploads here go to this feature, except for the deliberately unknown id 999999.
constexpr std::int64_t kFeature = 1000;
// No test uploads to this one, so it serves as the feature that exists without a texture.
constexpr std::int64_t kOtherFeature = 1001;
// These full call paths are used both to look up journal entries and to aim injected faults, so
// they have to match the server's spelling exactly.
const char* const kUpload = "/TevFeatureApi/stream_texture_upload";
const char* const kUpdate = "/TevFeatureApi/stream_texture_update";
const char* const kDownload = "/TevFeatureApi/download_texture";

// Deterministic bytes of every value, zero bytes included.
std::string binary_bytes(std::size_t n, unsigned seed = 7) {
    // The output sequence of mt19937 is fixed by the C++ standard, so a given seed and length
    // yield the same bytes on every platform and a failure can be reproduced.
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
    // Tests pass nested targets such as "in/sub dir/tex_0.bin", whose directories do not exist
    // yet. The stream is a temporary, so it is flushed and closed at the end of its statement and
    // the next call can read the whole file.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Byte-for-byte comparison by an independent tool.
bool same_file(const fs::path& a, const fs::path& b) {
    // The single quotes keep paths with spaces as one shell argument; a path that itself holds a
    // single quote would break the command. cmp exits with 0 only for identical files, so a
    // missing file also counts as different.
    const std::string cmd = "cmp -s '" + a.string() + "' '" + b.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// A directory that does not exist gives an empty list instead of the exception directory_iterator
// would throw. Checks for "no file left" therefore hold whether or not the download created its
// output directory. The order of the entries is unspecified.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

class Textures : public LoggedInApiTest {
protected:
    // The expected message counts and byte lengths below are worked out from this chunk size of
    // 51200; changing it means recalculating them. The default argument also gives TEST_F the
    // default constructor it needs.
    explicit Textures(std::vector<std::string> args = {"--texture-chunk-size", "51200"})
        : LoggedInApiTest({.seed = "source", .tls = true, .extra_args = std::move(args)}) {}

    tev3_api::common::ApiResult<void> upload(const fs::path& file, std::int64_t feature = kFeature) {
        return run(stream_texture_for_tin2(*api_, file.string(), feature));
    }
    // There are three outcomes to tell apart: an error, success with an empty optional when the
    // feature has no texture, and success with the path of the written file.
    tev3_api::common::ApiResult<std::optional<std::string>> download(const fs::path& dir,
                                                                     std::int64_t feature = kFeature) {
        return run(download_texture(*api_, feature, dir));
    }

    // The journal entry of the last call of `method`, once the call ended.
    json last_call(const std::string& method) {
        // Polls because the client can have its result before the server has finished the journal
        // entry. 500 rounds of 20 ms give it about 10 seconds. On a timeout the failure is
        // recorded but the test runs on with an empty object, where a later at("requests") throws.
        for (int i = 0; i < 500; ++i) {
            auto calls = server_.journal(method);
            if (!calls.empty() && calls.back().value("done", false) && calls.back().contains("cancelled"))
                return calls.back();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no finished call of " << method;
        return json::object();
    }

    // GoogleTest builds a new fixture object for each test, so files of one test are not seen by
    // another through this member.
    tev_testing::TempDir tmp_{"texture-test"};
};

// Sizes around the chunk size: the chunk ids the server received, the path
// text in all three places, and the file back byte for byte.
TEST_F(Textures, UploadItemsAndRoundTripBySize) {
    struct Case {
        std::size_t size;
        // Size divided by 51200, rounded up, plus one empty closing chunk. 51200 bytes give 1 + 1
        // = 2, 51201 give 2 + 1 = 3, and an empty file still sends 1.
        std::size_t chunks;  // the last one empty
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{51200, 2}, Case{51201, 3}, Case{3 * 51200 + 17, 5}}) {
        SCOPED_TRACE(c.size);
        const auto src = tmp_ / fmt::format("in/sub dir/tex_{}.bin", c.size);
        write_file(src, binary_bytes(c.size, static_cast<unsigned>(c.size)));
        // Without this, last_call could return the finished entry of the previous size before the
        // new one is complete.
        server_.clear_journal();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Debug);
        auto previous = tev_helper::log::set_sink(capture);
        auto up = upload(src);
        // The old sink goes back before the first ASSERT, since a failed ASSERT leaves the test at
        // once and would keep the capturing sink installed.
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(up.has_value()) << up.error().full();

        auto call = last_call(kUpload);
        const auto& reqs = call.at("requests");
        // The three extra messages are the header in front and the end of file and end of transfer
        // behind. An empty file thus makes 4 messages.
        ASSERT_EQ(reqs.size(), c.chunks + 3) << reqs.dump();
        const auto& h = reqs[0].at("header");
        EXPECT_EQ(h.at("geom_id"), std::to_string(kFeature));
        EXPECT_EQ(h.at("tex_file_path"), src.string());
        // Protobuf's JSON form writes 64-bit integers as strings and may omit fields at their
        // default, hence the fallback to "0" for the empty file.
        EXPECT_EQ(h.value("file_size", std::string("0")), std::to_string(c.size));
        EXPECT_EQ(h.at("id"), "AAAAAAAAAAA=");  // eight zero bytes
        // Chunk ids start at 1 and the header takes index 0, so an index in this range equals the
        // chunk id.
        for (std::size_t i = 1; i <= c.chunks; ++i) {
            const auto& chunk = reqs[i].at("file_chunk");
            EXPECT_EQ(chunk.at("id"), std::to_string(i));
            EXPECT_EQ(chunk.at("file_name"), src.string());
        }
        EXPECT_FALSE(reqs[c.chunks].at("file_chunk").contains("data")) << "the last chunk carries no bytes";
        EXPECT_EQ(reqs[c.chunks + 1].at("end_file_stream").at("name"), src.string());
        EXPECT_TRUE(reqs[c.chunks + 2].contains("empty_payload"));
        // The fallback is true so that an entry lacking the key fails the check instead of passing
        // it.
        EXPECT_FALSE(call.value("cancelled", true));

        std::vector<std::string> packets;
        for (const auto& line : capture->lines(tev_helper::log::Level::Debug))
            if (line.find("is sent.") != std::string::npos) packets.push_back(line);
        // One line is logged per chunk, the empty last one included.
        ASSERT_EQ(packets.size(), c.chunks);
        EXPECT_EQ(packets.back(), fmt::format("tev_network::texture::up: Packet {} is sent.", c.chunks));

        const auto out = tmp_ / fmt::format("out_{}", c.size);
        auto got = download(out);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(fs::path(**got), out / fmt::format("tex_{}.bin", c.size));
        EXPECT_TRUE(same_file(src, **got));
        EXPECT_EQ(files_in(out).size(), 1u) << "no temporary file stays";
    }
}

TEST_F(Textures, UpdateSendsTheSameItemsAndReplacesTheTexture) {
    const auto first = tmp_ / "a/first.png";
    const auto second = tmp_ / "b/second.png";
    write_file(first, binary_bytes(70000, 1));
    write_file(second, binary_bytes(120000, 2));
    ASSERT_TRUE(upload(first).has_value());
    // Copied by value on purpose: at() returns a reference into the temporary that last_call
    // returns, which is gone after this statement.
    auto created = last_call(kUpload).at("requests");
    auto up = run(stream_texture_update_for_tin2(*api_, first.string(), kFeature));
    ASSERT_TRUE(up.has_value()) << up.error().full();
    // The whole arrays are compared, chunk data included, which works because both calls send the
    // same file to the same feature.
    EXPECT_EQ(last_call(kUpdate).at("requests"), created);

    ASSERT_TRUE(run(stream_texture_update_for_tin2(*api_, second.string(), kFeature)).has_value());
    auto got = download(tmp_ / "out");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(fs::path(**got).filename(), "second.png");
    EXPECT_TRUE(same_file(second, **got));
}

TEST_F(Textures, MissingFileFailsBeforeAnythingIsSent) {
    auto up = upload(tmp_ / "no-such.png");
    ASSERT_FALSE(up.has_value());
    EXPECT_NE(up.error().full().find("no-such.png"), std::string::npos) << up.error().full();
    EXPECT_NE(up.error().full().find("No such file"), std::string::npos) << up.error().full();
    // The call may not have reached the server at all; if it did, it got
    // no message and was cancelled.
    if (!server_.journal(kUpload).empty()) {
        // Waiting for the finished entry matters here, as the cancellation may reach the server
        // after the client has already returned.
        auto call = last_call(kUpload);
        EXPECT_TRUE(call.at("request_sizes").empty()) << call.dump();
        EXPECT_TRUE(call.value("cancelled", false)) << call.dump();
    }
}

// The call's own failure wins over what the sender saw after it.
TEST_F(Textures, CallFailureWinsOverTheSender) {
    const auto src = tmp_ / "big.bin";
    // Forty full chunks leave the sender with plenty still to send when the server ends the call
    // after three messages.
    write_file(src, binary_bytes(40 * 51200));
    server_.add_fault({{"method", kUpload}, {"code", 8}, {"message", "disk full"}, {"after_messages", 3}});
    auto up = upload(src);
    ASSERT_FALSE(up.has_value());
    // Not every error carries a call status, so the pointer is checked before it is dereferenced.
    ASSERT_NE(up.error().status(), nullptr) << up.error().full();
    EXPECT_EQ(up.error().status()->message, "disk full");

    // A feature the server does not know: refused at the header.
    auto missing = upload(src, 999999);
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().status(), nullptr) << missing.error().full();
    EXPECT_NE(missing.error().status()->message.find("Feature 999999 not found"), std::string::npos);
}

TEST_F(Textures, FeatureWithoutTextureGivesNothingAndNoFile) {
    auto got = download(tmp_ / "none", kOtherFeature);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(files_in(tmp_ / "none").empty());
}

// A path that is no text fails before a byte is received; nothing stays.
TEST_F(Textures, OutputPathThatIsNoText) {
    const auto src = tmp_ / "t.png";
    write_file(src, binary_bytes(70000));
    // The feature gets a real texture first, so the failure below cannot come from there being
    // nothing to download.
    ASSERT_TRUE(upload(src).has_value());
    // The byte 0xff never occurs in valid UTF-8.
    const auto out = tmp_ / "bad\xff";
    auto got = download(out);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full(), "Invalid file path when downloading textures.");
    EXPECT_TRUE(files_in(out).empty());
}

// Names: only the last component counts; a taken name is numbered.
TEST_F(Textures, NamesOfDownloadedTextures) {
    const auto src = tmp_ / "x/tex.png";
    write_file(src, binary_bytes(1000));
    ASSERT_TRUE(upload(src).has_value());
    struct Case {
        std::string server_name;
        std::string expected;
    };
    // All cases share one output directory and their order counts: the second "twice.png" finds
    // the first one's file and becomes "twice_1.png". Backslashes separate components just like
    // slashes, and a space turns into an underscore.
    for (const auto& c : std::vector<Case>{{"../../evil/a.png", "a.png"},
                                           {"dir\\sub\\b.tif", "b.tif"},
                                           {".x", ".x"},
                                           {"c.tar.gz", "c.tar.gz"},
                                           {"sp ace.png", "sp_ace.png"},
                                           {"twice.png", "twice.png"},
                                           {"twice.png", "twice_1.png"}}) {
        SCOPED_TRACE(c.server_name);
        server_.add_fault({{"method", kDownload}, {"reply_index", 0},
                           {"reply_patch", {{"header", {{"file_name", c.server_name}}}}}});
        auto got = download(tmp_ / "names");
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(fs::path(**got), tmp_ / "names" / c.expected);
        // Only the name in the header is patched, so the content is still that of the uploaded
        // file.
        EXPECT_TRUE(same_file(src, **got));
    }
}

// Every refusal of the download: the error, and no file left behind.
TEST_F(Textures, BrokenDownloadStreamsFailAndLeaveNoFile) {
    const auto src = tmp_ / "t.png";
    write_file(src, binary_bytes(4 * 51200 + 10));  // header, chunks 1-5, end of file, end of transfer
    ASSERT_TRUE(upload(src).has_value());
    // Doubles as a marker: cases that use it get their own target path filled in below, while the
    // other texts are compared as they stand.
    const std::string cut = "Cannot write file to '{}' when downloading texture";
    struct Case {
        const char* name;
        json fault;
        std::string error;  // "{}" stands for the target path
    };
    // The index counts replies from 0: the header is 0, chunks 1 to 5 have the index of their id,
    // end of file is 6 and end of transfer is 7. A null in the patch takes out the reply's own
    // kind so that another can stand in its place.
    auto patch = [](int index, json p) {
        return json{{"method", kDownload}, {"reply_index", index}, {"reply_patch", std::move(p)}};
    };
    // Worked through the indexes: patching reply 3 to id 4 yields ids 1, 2, 4. Ending after 7
    // messages still delivers the end of file at index 6 but not the end of transfer, and ending
    // after 3 delivers the header and two chunks. The announced size of 5 is set against the real
    // 4 * 51200 + 10 = 204810 bytes.
    const std::vector<Case> cases = {
        {"ids 1, 2, 4", patch(3, {{"file_chunk", {{"id", 4}}}}), cut},
        {"first id 0", patch(1, {{"file_chunk", {{"id", 0}}}}), cut},
        {"repeated id", patch(2, {{"file_chunk", {{"id", 1}}}}), cut},
        {"header among the chunks", patch(2, {{"file_chunk", nullptr}, {"header", {{"file_name", "y"}}}}), cut},
        {"no end of transfer", {{"method", kDownload}, {"end_after_messages", 7}}, cut},
        {"ends inside the chunks", {{"method", kDownload}, {"end_after_messages", 3}}, cut},
        {"something else after the end of file", patch(7, {{"empty_payload", nullptr}, {"end_file_stream", {{"name", "t"}}}}), cut},
        {"no header", patch(0, {{"header", nullptr}, {"end_file_stream", {{"name", "t"}}}}), "No header for texture."},
        {"empty name", patch(0, {{"header", {{"file_name", ""}}}}), "Texture has no name."},
        {"name of dots", patch(0, {{"header", {{"file_name", "a/.."}}}}), "Texture has no name."},
        {"size differs", patch(0, {{"header", {{"size", 5}}}}), "Texture of 5 bytes announced, 204810 received"},
        {"stream error", {{"method", kDownload}, {"code", 14}, {"message", "gone away"}, {"after_messages", 4}},
         "gone away"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's fault, so that each download meets only its own.
        server_.clear_faults();
        server_.add_fault(c.fault);
        // A separate directory per case, so a leftover is blamed on the case that made it.
        const auto out = tmp_ / fmt::format("out{}", n++);
        auto got = download(out);
        ASSERT_FALSE(got.has_value()) << c.name;
        std::string expected = c.error;
        // The message names the final target, taken from the first header; the stray header naming
        // "y" does not change it. fmt::runtime is needed because the format string is not a
        // compile-time constant.
        if (expected == cut) expected = fmt::format(fmt::runtime(cut), (out / "t.png").string());
        EXPECT_NE(got.error().full().find(expected), std::string::npos) << got.error().full();
        EXPECT_TRUE(files_in(out).empty()) << "a failed download leaves no file";
    }
}

// A bad name is known at the header: the download cancels the call instead
// of reading the large body that follows.
TEST_F(Textures, BadNameCancelsInsteadOfReadingTheBody) {
    const auto src = tmp_ / "large.bin";
    // With 200 chunks and a delay of 20 ms per reply, the full body would take about 4 seconds, so
    // the server is still sending when the cancellation arrives.
    write_file(src, binary_bytes(200 * 51200));
    ASSERT_TRUE(upload(src).has_value());
    server_.add_fault({{"method", kDownload}, {"reply_index", 0}, {"message_delay_ms", 20},
                       {"reply_patch", {{"header", {{"file_name", ""}}}}}});
    auto got = download(tmp_ / "bad");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full(), "Texture has no name.");
    EXPECT_TRUE(last_call(kDownload).value("cancelled", false)) << "the client reset the stream before its end";
}

TEST_F(Textures, ChunkDebugEventsCarryIdAndLength) {
    const auto src = tmp_ / "d.bin";
    // Gives four chunks on the way down, 3 full and one of 5 bytes. Unlike the upload, the
    // download has no empty closing chunk.
    write_file(src, binary_bytes(3 * 51200 + 5));
    ASSERT_TRUE(upload(src).has_value());
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Debug);
    auto previous = tev_helper::log::set_sink(capture);
    auto got = download(tmp_ / "dbg");
    tev_helper::log::set_sink(previous);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    std::vector<std::string> chunks;
    // Other debug lines may be captured as well, so only the chunk lines are kept.
    for (const auto& line : capture->lines(tev_helper::log::Level::Debug))
        if (line.find("Chunk no.") != std::string::npos) chunks.push_back(line);
    ASSERT_EQ(chunks.size(), 4u);
    // Ids start at 1, so index 2 holds chunk 3, the last full one. The tab is part of the logged
    // text.
    EXPECT_EQ(chunks[2], "tev_network::texture: \tChunk no.3 length=51200");
    EXPECT_EQ(chunks[3], "tev_network::texture: \tChunk no.4 length=5");
}

} // namespace
