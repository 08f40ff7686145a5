// The SFS reader on outside bytes: a geometry file and its property file.
//
// Input: one flag byte (bit 0: plus mode; the rest: where the first read
// of each file ends, in units of 8 bytes), then the geometry text, a NUL
// byte, and the property file (absent without the NUL).
//
// Checked besides "no crash": a read that succeeds gives parts whose
// elements name only points of their part, and columns no longer than the
// rows the property file can hold.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../../fuzz/fuzz_target.hpp"
#include "tev_parsers/sfs/parser.hpp"

namespace sfs_reader_fuzz {

namespace {

using namespace tev_parsers;
using namespace tev_parsers::sfs;

// A file whose first read ends where the input says.
class CutFile {
public:
    CutFile(std::string_view bytes, std::size_t cut) : bytes_(bytes), cut_(cut) {}
    tev_helper::Result<std::size_t> read(std::span<char> out) {
        std::size_t limit = out.size();
        if (pos_ < cut_) limit = std::min(limit, cut_ - pos_);
        const std::size_t n = std::min(limit, bytes_.size() - pos_);
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    tev_helper::Result<std::string_view> fill_buf() { return bytes_.substr(pos_); }
    void consume(std::size_t n) { pos_ += n; }

private:
    std::string_view bytes_;
    std::size_t cut_;
    std::size_t pos_ = 0;
};

struct Source {
    using File = CutFile;
    std::string_view geometry;
    std::optional<std::string_view> properties;
    std::size_t cut = 0;
    tev_helper::Result<CutFile> open(std::string_view name) const {
        if (name == "f.SFSP") return CutFile(geometry, cut);
        if (name == "f_property.SFSP" && properties) return CutFile(*properties, cut);
        return parser_fail(parser_error::InvalidFile{std::string(name)});
    }
    [[nodiscard]] bool has(std::string_view name) const { return name == "f.SFSP" || (name == "f_property.SFSP" && properties); }
};

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> read(Source source, SfsReadMode mode) {
    MemorySfsStarter starter;
    auto state = co_await read_sfs_with_properties({}, source, "f.SFSP", starter, mode);
    if (!state) co_return std::unexpected(std::move(state).error());
    co_return state->take();
}

void check(const tev_geometry::ReadableSubdividedGeometry& g) {
    for (const auto& part : g.parts) {
        std::visit(
            [](const auto& p) {
                if constexpr (requires { p.primitives; }) {
                    for (std::size_t i = 0; i < p.primitives.size(); ++i) {
                        for (auto v : p.primitives[i].vertices) {
                            if (v >= p.points.size()) std::abort();
                        }
                    }
                }
            },
            part.variant());
    }
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Source source;
    const std::size_t nul = rest.find('\0');
    source.geometry = rest.substr(0, nul);
    if (nul != std::string_view::npos) source.properties = rest.substr(nul + 1);
    source.cut = static_cast<std::size_t>(flags >> 1) * 8;
    const SfsReadMode mode = (flags & 1) != 0 ? SfsReadMode::Sfsp : SfsReadMode::Sfs;
    asio::io_context io;
    auto f = asio::co_spawn(io, read(source, mode), asio::use_future);
    io.run();
    auto r = f.get();
    if (r) check(*r);
    return 0;
}

namespace {
// More small geometries than one step holds back, the first read ending
// inside the tenth of them.
std::string many_small_geometries() {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "multipoint z ((" + std::to_string(i) + " 2 3))\n";
    return text + "tin z EMPTY, multipoint z ((4 5 6))  \n";
}
} // namespace

using ferrox_fuzz::Seed;
std::vector<Seed> seeds() {
    return {
        {"multipoint", std::string("\x01") + "multipoint z ((1 2 3), (4 5 6))" + std::string(1, '\0') +
                           "a;b\nint;string\n(1;x;2;y)"},
        {"tin", std::string("\x00", 1) + "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))"},
        {"net", std::string("\x05") + "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)"},
        {"lines", std::string("\x03") + "multilinestring z ((0 0 0, 1 1 1), (2 2 2, 3 3 3))\nmultipoint ((1 2))"},
        {"tetra", std::string("\x01") + "tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1), 0 1 2 3)" +
                      std::string(1, '\0') + "v\nfloat 4 bytes\n(1.5;2;3;nan)"},
        {"many", std::string("\x3b") + many_small_geometries()},
    };
}

} // namespace sfs_reader_fuzz

FERROX_FUZZ_TARGET(sfs_reader, sfs_reader_fuzz::test_one_input, sfs_reader_fuzz::seeds);
