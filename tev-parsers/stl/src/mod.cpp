/*
 * Tells ASCII from binary STL, turns number words into floats and provides the read into memory.
 * StlParser::parse goes through parse_file and parse_into to read_stl, which calls sniff before it
 * opens the sink. What sniff leaves behind steers the rest: for ASCII the first line is already
 * taken from the line reader, for binary the file stands at byte 84. The ASCII road then uses
 * parse_f32 for vertex coordinates, the binary road read_exact for records that the read buffer
 * does not hold whole.
 */
#include "tev_parsers/stl/mod.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/stl/reader.hpp"

namespace tev_parsers::stl {

namespace detail {

tev_helper::Result<float> parse_f32(std::string_view word) {
    std::string_view s = word;
    // from_chars takes no leading "+"; "+-1" stays refused.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    float v = 0.0F;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    // The whole word must be used up, so "1.5x" is refused although "1.5" parses.
    if (s.empty() || ptr != end || ec == std::errc::invalid_argument) {
        return tev_helper::failf("invalid float literal `{}`", word);
    }
    // from_chars reports too large and too small with the same code and leaves v as it was, so a
    // wider parse has to tell them apart: "1e39" becomes infinity and is refused below, "-1e-50"
    // becomes -0.0 and is accepted. The sign matters, as the vertex table compares bit patterns
    // and keeps -0.0 and 0.0 apart.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a float: its infinity, or the zero of its
        // sign when it is too small to be told from zero.
        double d = 0.0;
        auto [dptr, dec] = std::from_chars(s.data(), end, d);
        if (dec == std::errc::result_out_of_range || dptr != end) d = tev_helper::out_of_range_decimal(s);
        if (std::fabs(d) > 1.0) {
            v = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::signbit(d) ? -1 : 1));
        } else {
            v = std::signbit(d) ? -0.0F : 0.0F;
        }
    }
    if (!std::isfinite(v)) return tev_helper::failf("expected finite f32, got {}", tev_helper::shortened_line(word));
    return v;
}

std::string render_words(std::string_view line) {
    // More bytes than 200 characters can take are enough to show the cut.
    constexpr std::size_t kEnough = 1024;
    std::string out;
    Words ws(line);
    // Each word is cut as well, so one huge word cannot swell the text: out ends at 2050 bytes at
    // most (1024, a blank, 1025).
    for (std::string_view w = ws.next(); !w.empty() && out.size() <= kEnough; w = ws.next()) {
        if (!out.empty()) out += ' ';
        out += w.substr(0, kEnough + 1);
    }
    return tev_helper::shortened_line(out);
}

tev_helper::Result<void> read_exact(LocalFile& file, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = file.read(out.subspan(got));
        if (!n) return std::unexpected(std::move(n).error());
        // A read may give fewer bytes than asked for; only zero means the end of the file.
        if (*n == 0) return tev_helper::fail("failed to fill whole buffer");
        got += *n;
    }
    return {};
}

tev_helper::Result<Sniffed> sniff(LocalFile& file, LineReader<LocalFile>& lines) {
    auto size = file.byte_size();
    if (!size) return std::unexpected(std::move(size).error());
    std::array<char, kHeaderSize> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = file.read(std::span<char>(head).subspan(got));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) break;
        got += *n;
    }
    std::uint32_t count = 0;
    if (got == kHeaderSize) {
        std::memcpy(&count, head.data() + 80, 4);
        if constexpr (std::endian::native == std::endian::big) count = std::byteswap(count);
        // The product is taken in 64 bits, since 50 times a large count overflows 32. A count of 2
        // needs exactly 184 bytes. The file already stands at byte 84 here, so no seek is needed.
        if (*size == kHeaderSize + kRecordSize * std::uint64_t{count}) return Sniffed{StlLayout::Binary, count, 0};
    }
    if (auto s = file.seek_to(0); !s) return std::unexpected(std::move(s).error());
    auto first = lines.next();
    if (!first) return std::unexpected(std::move(first).error());
    // A file that is not binary by its size and opens as the ASCII grammar
    // does is ASCII: "solid" with or without a name, in any case, indented
    // as exporters indent every line, behind a UTF-8 byte-order mark.
    if (*first && tev_helper::valid_utf8(**first)) {
        std::string_view line = **first;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        Words words(line);
        if (is_keyword(words.next(), "solid")) return Sniffed{StlLayout::Ascii, 0, 0};
    }
    // Tested only now because a short ASCII file is valid; it also keeps the subtraction below
    // from wrapping.
    if (got < kHeaderSize) return tev_helper::fail("failed to fill whole buffer");
    // The division drops a partial record: 300 bytes hold 4 facets, and with a count of 3 one is
    // reported as following.
    const std::uint64_t holds = (*size - kHeaderSize) / kRecordSize;
    if (holds < count) return tev_helper::failf("Binary STL announces {} facets but holds {}", count, holds);
    // Taking the first line moved the file, so it is put back to the first record.
    if (auto s = file.seek_to(kHeaderSize); !s) return std::unexpected(std::move(s).error());
    return Sniffed{StlLayout::Binary, count, holds - count};
}

} // namespace detail

tev_helper::Result<StlLayout> detect_layout(LocalFile& file) {
    LineReader<LocalFile> lines(file);
    auto sniffed = detail::sniff(file, lines);
    if (!sniffed) return std::unexpected(std::move(sniffed).error());
    // sniff ends at a different place for each layout, so the file is rewound for the caller.
    if (auto s = file.seek_to(0); !s) return std::unexpected(std::move(s).error());
    return sniffed->layout;
}

// The header declares these instantiations extern; callers link against the ones made here.
template asio::awaitable<tev_helper::Result<void>> read_stl<MemoryTinSink>(LocalFile&, std::string, MemoryTinSink&);
template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name) {
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), MemoryTinSink{});
}

// The sink passed in is not used: parse_file makes its own.
asio::awaitable<tev_helper::Result<StlParser::Output>> StlParser::parse(std::filesystem::path input_dir,
                                                                       std::string file_name,
                                                                       MemorySink /*sink*/) const {
    co_return co_await parse_file(std::move(input_dir), std::move(file_name));
}

} // namespace tev_parsers::stl
