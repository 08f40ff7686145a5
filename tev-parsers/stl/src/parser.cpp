#include "tev_parsers/stl/parser.hpp"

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
    if (s.empty() || ptr != end || ec == std::errc::invalid_argument) {
        return tev_helper::failf("invalid float literal `{}`", word);
    }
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

tev_helper::Result<void> check_normal_component(std::string_view word) {
    auto v = parse_f32(word);
    if (v) return {};
    // A number that is not finite ("nan", "inf", as exporters write the
    // normal of a degenerate facet) passes: normals are not read.
    std::string_view s = word;
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size() && !std::isfinite(d)) return {};
    return std::unexpected(std::move(v).error());
}

std::string render_words(std::string_view line) {
    // More bytes than 200 characters can take are enough to show the cut.
    constexpr std::size_t kEnough = 1024;
    std::string out;
    Words ws(line);
    for (std::string_view w = ws.next(); !w.empty() && out.size() <= kEnough; w = ws.next()) {
        if (!out.empty()) out += ' ';
        out += w.substr(0, kEnough + 1);
    }
    return tev_helper::shortened_line(out);
}

namespace {

// The first line, and the next line that holds a word, taken from the
// first bytes of the file: ASCII when the first is text whose first word is
// "solid" and the second opens a facet or ends the solid. Many exporters
// write "solid" at the head of a binary file too; after it come the count
// and the records, never a facet line. Called only where the size fits a
// binary file: a first line longer than the bytes looked at is taken as
// binary, blank lines beyond them give the file to the ASCII grammar, which
// tells what it finds.
bool opens_as_ascii(LocalFile& file) {
    constexpr std::size_t kLook = 4096;
    std::array<char, kLook> bytes{};
    if (!file.seek_to(0)) return true;
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = file.read(std::span<char>(bytes).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    const bool whole = got < kLook;
    std::string_view text(bytes.data(), got);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool first = true;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos && !whole) return !first;
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.find('\0') != std::string_view::npos || !tev_helper::valid_utf8(line)) return false;
        const std::string_view word = Words(line).next();
        if (first) {
            if (!is_keyword(word, "solid")) return false;
            first = false;
            continue;
        }
        if (word.empty()) continue;
        return is_keyword(word, "facet") || is_keyword(word, "endsolid");
    }
    return true;
}

// A binary file whose size holds at least its count: the file left after
// its 84-byte head, and the whole records after the count told.
tev_helper::Result<Sniffed> binary_after_count(LocalFile& file, std::uint64_t size, std::uint32_t count) {
    const std::uint64_t holds = (size - kHeaderSize) / kRecordSize;
    if (holds < count) return tev_helper::failf("Binary STL announces {} facets but holds {}", count, holds);
    if (auto s = file.seek_to(kHeaderSize); !s) return std::unexpected(std::move(s).error());
    return Sniffed{StlLayout::Binary, count, holds - count, (size - kHeaderSize) % kRecordSize};
}

} // namespace

tev_helper::Result<void> read_exact(LocalFile& file, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = file.read(out.subspan(got));
        if (!n) return std::unexpected(std::move(n).error());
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
        if (*size == kHeaderSize + kRecordSize * std::uint64_t{count}) return Sniffed{StlLayout::Binary, count, 0};
    }
    const bool fits = got == kHeaderSize && (*size - kHeaderSize) / kRecordSize >= count;
    if (fits && !opens_as_ascii(file)) return binary_after_count(file, *size, count);
    // A NUL before the head's first line feed is a binary header's padding:
    // the file is not taken line by line, which a binary file without line
    // feeds would make one line of the whole file.
    const std::string_view head_text(head.data(), got);
    if (head_text.substr(0, head_text.find('\n')).find('\0') != std::string_view::npos) {
        if (got < kHeaderSize) return tev_helper::fail("failed to fill whole buffer");
        return binary_after_count(file, *size, count);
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
    if (got < kHeaderSize) return tev_helper::fail("failed to fill whole buffer");
    return binary_after_count(file, *size, count);
}

} // namespace detail

tev_helper::Result<StlLayout> detect_layout(LocalFile& file) {
    LineReader<LocalFile> lines(file);
    auto sniffed = detail::sniff(file, lines);
    if (!sniffed) return std::unexpected(std::move(sniffed).error());
    if (auto s = file.seek_to(0); !s) return std::unexpected(std::move(s).error());
    return sniffed->layout;
}

template asio::awaitable<tev_helper::Result<void>> read_stl<MemoryTinSink>(LocalFile&, std::string, MemoryTinSink&);
template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name) {
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), MemoryTinSink{});
}

asio::awaitable<tev_helper::Result<StlParser::Output>> StlParser::parse(std::filesystem::path input_dir,
                                                                       std::string file_name,
                                                                       MemorySink /*sink*/) const {
    co_return co_await parse_file(std::move(input_dir), std::move(file_name));
}

} // namespace tev_parsers::stl
