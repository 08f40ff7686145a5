// Fuzz target: the texture download, fed the server's reply messages, into
// a scratch output directory.
//
// Input: one byte of options (bit 0: a file of the header's name is in the
// output directory before the download; bit 1: the stream fails after its
// last whole item instead of ending cleanly), then the reply stream's items,
// each a varint length and that many bytes of a
// `DownloadTextureForTinResponse` message. Each item goes through the
// checked decoder as a reply message does; one it refuses fails the stream
// with that error, as a broken call would.
//
// Checked besides "no crash, no sanitizer report, no leak":
//   * nothing appears outside the output directory;
//   * a file that was in the output directory before is left as it was;
//   * a failed download, or one of no texture, leaves no new file behind
//     (no partial target, no temporary file);
//   * a successful one leaves exactly one new file, directly in the output
//     directory, the path it answered, holding the chunks' bytes in order
//     and as many as the header announced;
//   * the stream is never read again after it ended or failed.
// TEXTURE_DOWNLOAD_VERBOSE=1 prints each outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "texture.pb.h"

#include "fuzz_target.hpp"
#include "scratch_dir.hpp"
#include "tev_network/codec.hpp"
#include "tev_network/texture/down.hpp"

namespace texture_download_fuzz {

namespace {

namespace fs = std::filesystem;
using Item = ::DownloadTextureForTinResponse;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "texture_download: %s\n", what.c_str());
    std::abort();
}

using ferrox_fuzz::read_varint;

// What the test sees of the stream after the download has dropped it.
struct StreamLog {
    std::size_t reads = 0;
    bool ended = false;  // a read answered the end or an error
};

// The items of the input, decoded one by one as the call would.
class InputStream {
public:
    InputStream(const std::uint8_t* p, const std::uint8_t* end, bool fail_at_end, std::shared_ptr<StreamLog> log)
        : p_(p), end_(end), fail_at_end_(fail_at_end), log_(std::move(log)) {}

    asio::awaitable<std::expected<std::optional<Item>, tev_helper::Error>> next() {
        ++log_->reads;
        if (log_->ended) fault("the stream was read past its end");
        std::uint64_t len = 0;
        const std::uint8_t* at = p_;
        if (!read_varint(at, end_, len) || len > static_cast<std::uint64_t>(end_ - at)) {
            p_ = end_;
            log_->ended = true;
            if (fail_at_end_) co_return std::unexpected(tev_helper::Error("stream reset by the peer"));
            co_return std::optional<Item>{};
        }
        const auto* bytes = reinterpret_cast<const std::byte*>(at);
        p_ = at + len;
        auto item = tev_network::decode<Item>(std::span<const std::byte>(bytes, len));
        if (!item) {
            log_->ended = true;
            co_return std::unexpected(std::move(item.error()));
        }
        co_return std::optional<Item>(std::move(*item));
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool fail_at_end_;
    std::shared_ptr<StreamLog> log_;
};

// The scratch directory of this process: `root/out` is the output
// directory; nothing else may appear under `root`.
struct Scratch {
    ferrox_fuzz::ScratchDir dir{"texture"};
    fs::path root = dir.path();
    fs::path out = root / "out";
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Every entry under `dir` (recursively) with its bytes; directories as "/".
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), dir).string();
        if (it->is_directory()) {
            out[rel + "/"] = "";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The bytes a download of `data` must leave: the chunks in order, when the
// stream is a whole transfer (header, chunks 1..n, end of file, end of
// transfer).
std::optional<std::string> expected_bytes(const std::uint8_t* p, const std::uint8_t* end) {
    std::string bytes;
    std::uint64_t len = 0;
    std::int64_t next_id = 1;
    int stage = 0;  // 0: header, 1: chunks, 2: end of transfer
    while (read_varint(p, end, len) && len <= static_cast<std::uint64_t>(end - p)) {
        auto item = tev_network::decode<Item>(std::span<const std::byte>(reinterpret_cast<const std::byte*>(p), len));
        p += len;
        if (!item) return std::nullopt;
        if (stage == 0) {
            if (!item->has_header()) return std::nullopt;
            stage = 1;
        } else if (stage == 1) {
            if (item->has_end_file_stream()) {
                stage = 2;
            } else if (item->has_file_chunk() && item->file_chunk().id() == next_id) {
                bytes += item->file_chunk().data();
                ++next_id;
            } else {
                return std::nullopt;
            }
        } else {
            return item->has_empty_payload() ? std::optional<std::string>(bytes) : std::nullopt;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> run(InputStream stream, fs::path out,
                          std::optional<tev_helper::Result<std::optional<std::string>>>& result) {
    result.emplace(co_await tev_network::texture::down::download_texture(std::move(stream), std::move(out)));
}

std::string item(const Item& m) {
    return ferrox_fuzz::length_prefixed(m.SerializeAsString());
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool occupied = (data[0] & 1U) != 0;
    const bool fail_at_end = (data[0] & 2U) != 0;
    Scratch& s = scratch();
    std::error_code ec;
    fs::remove_all(s.out, ec);
    fs::create_directories(s.out, ec);
    if (ec) fault("cannot make the output directory");

    // The file of the header's name (its last component as the download
    // takes it), when the option asks for one.
    std::string header_name;
    {
        const std::uint8_t* p = data + 1;
        std::uint64_t len = 0;
        if (read_varint(p, data + size, len) && len <= static_cast<std::uint64_t>(data + size - p)) {
            auto first = tev_network::decode<Item>(std::span<const std::byte>(reinterpret_cast<const std::byte*>(p), len));
            if (first && first->has_header()) header_name = first->header().file_name();
        }
    }
    if (occupied) {
        const auto cut = header_name.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? header_name : header_name.substr(cut + 1);
        if (!last.empty() && last != "." && last != ".." && last.find('\0') == std::string::npos) {
            std::ofstream(s.out / last, std::ios::binary) << "before";
        }
    }
    const auto before = listing(s.root);

    auto log = std::make_shared<StreamLog>();
    std::optional<tev_helper::Result<std::optional<std::string>>> result;
    {
        asio::io_context io;
        asio::co_spawn(io, run(InputStream(data + 1, data + size, fail_at_end, log), s.out, result), asio::detached);
        io.run();
    }
    if (!result) fault("the download did not end");
    const bool verbose = std::getenv("TEXTURE_DOWNLOAD_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s (%zu reads)\n",
                     !*result ? result->error().full().c_str() : (**result ? (***result).c_str() : "no texture"),
                     log->reads);
    }

    auto after = listing(s.root);
    for (const auto& [name, bytes] : before) {
        auto it = after.find(name);
        if (it == after.end() || it->second != bytes) fault("a file that was there before changed: " + name);
        after.erase(it);
    }
    if (!*result || !**result) {
        if (!after.empty()) fault("a download without a texture left " + after.begin()->first);
    } else {
        const fs::path written(***result);
        if (written.parent_path() != s.out) fault("the texture went elsewhere: " + written.string());
        if (after.size() != 1 || after.begin()->first != "out/" + written.filename().string())
            fault("the texture " + written.filename().string() + " is not the one new file: " +
                  (after.empty() ? std::string("none") : after.begin()->first));
        const auto want = expected_bytes(data + 1, data + size);
        if (!want) fault("a download succeeded on a broken stream");
        if (after.begin()->second != *want) fault("the texture's bytes differ from the chunks'");
    }
    fs::remove_all(s.out, ec);
    return 0;
}

using ferrox_fuzz::Seed;

std::vector<Seed> seeds() {
    std::vector<Seed> seeds;
    auto transfer = [](std::string name, const std::vector<std::string>& chunks, std::uint64_t size) {
        std::string s;
        Item h;
        h.mutable_header()->set_file_name(std::move(name));
        h.mutable_header()->set_size(size);
        s += item(h);
        std::int64_t id = 1;
        for (const auto& c : chunks) {
            Item m;
            m.mutable_file_chunk()->set_id(id++);
            m.mutable_file_chunk()->set_data(c);
            s += item(m);
        }
        Item e;
        e.mutable_end_file_stream()->set_name("end");
        s += item(e);
        Item t;
        t.mutable_empty_payload();
        s += item(t);
        return s;
    };
    seeds.push_back({"two-chunks", std::string(1, '\0') + transfer("tex.png", {"abc", std::string(9000, 'x')}, 9003)});
    seeds.push_back({"name-with-directories-taken",
                     std::string(1, '\x01') + transfer("../up/..\\side/tex.jpg", {"0123456789"}, 10)});
    seeds.push_back({"size-differs", std::string(1, '\0') + transfer("short", {"abc"}, 4)});
    {
        Item h;
        h.mutable_header()->set_no_textures(true);
        seeds.push_back({"no-texture", std::string(1, '\0') + item(h)});
    }
    {
        // The transfer breaks after its first chunk.
        Item h;
        h.mutable_header()->set_file_name("cut.png");
        h.mutable_header()->set_size(11);
        Item c;
        c.mutable_file_chunk()->set_id(1);
        c.mutable_file_chunk()->set_data("first");
        seeds.push_back({"stream-fails-after-a-chunk", std::string(1, '\x02') + item(h) + item(c)});
    }
    return seeds;
}

} // namespace texture_download_fuzz

FERROX_FUZZ_TARGET(texture_download, texture_download_fuzz::test_one_input, texture_download_fuzz::seeds);
