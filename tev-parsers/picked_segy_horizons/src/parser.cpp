/*
 * Turns the text of a picked horizon file into a triangulated surface, and takes the file's SRS
 * from its side file. Control starts in parse, which awaits the reader template of
 * reader_impl.hpp; that calls read_surface for the whole surface and then pushes it into a sink.
 * read_surface passes each line through parse_pick_line, sorts and thins the picks by grid key,
 * then walks them to form cells. The number parsers return bare messages, to which read_surface
 * adds line and file as context. The header path is separate: it opens the pick file but parses
 * none of it.
 */
#include "tev_parsers/picked_segy_horizons/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/picked_segy_horizons/reader_impl.hpp"

namespace tev_parsers::picked_segy_horizons {

namespace {

// The length of the white-space character at s[i] (Unicode's White_Space
// property), 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Plain char may be signed; the cast keeps bytes from 0x80 up positive, so that the
    // comparisons below hold.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    // Gives 0 past the end. No pattern below contains 0, so a multi-byte space cut off by the end
    // of the text does not match.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && byte(1) == 0x80) {
        const auto d = byte(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The next field from `pos`, skipping white space; empty at the end.
std::string_view next_field(std::string_view s, std::size_t& pos) {
    while (pos < s.size()) {
        const std::size_t w = space_at(s, pos);
        if (w == 0) break;
        pos += w;
    }
    // The scan for the field's end steps by single bytes. In valid UTF-8 this cannot match inside
    // another character, because the lead bytes space_at looks for never occur as continuation
    // bytes. pos stops at the space behind the field, where the next call resumes.
    const std::size_t start = pos;
    while (pos < s.size() && space_at(s, pos) == 0) ++pos;
    return s.substr(start, pos - start);
}

// Setting bit 0x20 folds letters ('I' 0x49 becomes 'i' 0x69) but also merges some other
// characters, so b must consist of letters, as it does in the calls below.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// A decimal float: optional sign, digits with an optional point and
// exponent, or inf, infinity, nan in any case. Out of range: infinity or 0.
tev_helper::Result<double> parse_float(std::string_view f) {
    const auto bad = [] { return tev_helper::fail("invalid float literal"); };
    bool negative = false;
    std::string_view body = f;
    // The sign comes off first because from_chars takes no leading '+'. A second sign, as in
    // "+-1", then fails for want of digits.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return bad();
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequal(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Only digits, one point and an exponent: from_chars alone would also
    // take "nan(...)" and hex forms.
    bool digits = false;
    std::size_t i = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
    }
    // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
    if (!digits) return bad();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const std::size_t e = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        if (i == e) return bad();
    }
    if (i != body.size()) return bad();
    double v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars leaves v untouched when the value is out of range, which does not tell too large
    // from too small. strtod does: 1e400 gives infinity, 1e-400 gives 0. It needs a terminated
    // string, hence the copy.
    if (r.ec == std::errc::result_out_of_range) {
        const std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) {
        return bad();
    }
    return negative ? -v : v;
}

// Gathers the magnitude unsigned and applies the sign last, since the lowest 64-bit value has no
// positive counterpart.
tev_helper::Result<std::int64_t> parse_int(std::string_view f) {
    bool negative = false;
    std::string_view body = f;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return tev_helper::fail("invalid digit found in string");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : body) {
        if (c < '0' || c > '9') return tev_helper::fail("invalid digit found in string");
        // The scan goes on after an overflow so that a bad character further on still decides the
        // error: "99999999999999999999x" is an invalid digit, not a number too large.
        if (overflow) continue;
        if (__builtin_mul_overflow(magnitude, 10U, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude)) {
            overflow = true;
        }
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (overflow || magnitude > kMax + 1) return tev_helper::fail("number too small to fit in target type");
        // 9223372036854775808 is one above the signed maximum, so it cannot be cast and then
        // negated; the minimum is returned directly.
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (overflow || magnitude > kMax) return tev_helper::fail("number too large to fit in target type");
    return static_cast<std::int64_t>(magnitude);
}

using Key = std::pair<std::int64_t, std::int64_t>;

} // namespace

// The first missing or malformed field decides the error: "1 2 x" reports the bad float, not the
// absent indices. An empty line is an error, unlike a comment, so callers must not pass the empty
// rest after a final line end.
tev_helper::Result<std::optional<HorizonPick>> parse_pick_line(std::string_view line) {
    if (!line.empty() && line.front() == '#') return std::optional<HorizonPick>{};
    std::size_t pos = 0;
    HorizonPick p;
    double* floats[3] = {&p.x, &p.y, &p.z};
    for (double* f : floats) {
        const auto field = next_field(line, pos);
        if (field.empty()) return tev_helper::fail("Expect another segment");
        auto v = parse_float(field);
        if (!v) return std::unexpected(std::move(v.error()));
        *f = *v;
    }
    std::int64_t* ints[2] = {&p.first_index, &p.second_index};
    for (std::int64_t* k : ints) {
        const auto field = next_field(line, pos);
        if (field.empty()) return tev_helper::fail("Expect another segment");
        auto v = parse_int(field);
        if (!v) return std::unexpected(std::move(v.error()));
        *k = *v;
    }
    return std::optional<HorizonPick>(p);
}

namespace detail {

tev_helper::Result<PickSurface> read_surface(const std::filesystem::path& input_dir, const std::string& file_name) {
    auto file = open_local_file(input_dir, file_name);
    if (!file) return std::unexpected(std::move(file.error()));
    // (key, line order, pick): sorted, the last line of each key kept.
    struct Entry {
        Key key;
        std::uint64_t order = 0;
        HorizonPick pick;
    };
    std::vector<Entry> picks;
    std::string line;
    // n counts comment lines too, so it matches the line number an editor shows. It also ranks
    // picks of the same key.
    for (std::uint64_t n = 1;; ++n) {
        line.clear();
        // The limit leaves room for "\r\n" behind a line of full length; the exact check follows
        // once the line end is off.
        auto read = read_line(*file, line, kMaxLine + 2,
                              fmt::format("Line {} of {} is longer than 1 MiB", n, file_name));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) break;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLine) return tev_helper::failf("Line {} of {} is longer than 1 MiB", n, file_name);
        // Runs before the parser, so comments must be valid UTF-8 as well.
        if (!tev_helper::valid_utf8(line)) {
            return std::unexpected(tev_helper::Error("stream did not contain valid UTF-8")
                                       .context(fmt::format("in line {} of {}", n, file_name)));
        }
        auto pick = parse_pick_line(line);
        if (!pick) return std::unexpected(std::move(pick.error()).context(fmt::format("in line {} of {}", n, file_name)));
        if (!*pick) continue;
        picks.push_back(Entry{{(*pick)->first_index, (*pick)->second_index}, n, **pick});
    }
    // std::sort is not stable, so the line order has to be part of the comparison for the last
    // pick of a key to end up last in its run.
    std::sort(picks.begin(), picks.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
    std::size_t w = 0;
    for (std::size_t r = 0; r < picks.size(); ++r) {
        if (r + 1 < picks.size() && picks[r + 1].key == picks[r].key) continue;
        picks[w++] = picks[r];
    }
    picks.resize(w);

    // Index of the pick at (a + da, b + db), by binary search; picks must already be sorted and
    // free of duplicates. A neighbour beyond the 64-bit range counts as not picked.
    auto find = [&](std::int64_t a, std::int64_t da, std::int64_t b, std::int64_t db) -> std::optional<std::size_t> {
        Key k;
        if (__builtin_add_overflow(a, da, &k.first) || __builtin_add_overflow(b, db, &k.second)) return std::nullopt;
        auto it = std::lower_bound(picks.begin(), picks.end(), k, [](const Entry& e, const Key& x) { return e.key < x; });
        if (it == picks.end() || it->key != k) return std::nullopt;
        return static_cast<std::size_t>(it - picks.begin());
    };
    PickSurface out;
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> vertex(picks.size(), kNone);
    // Gives a pick its vertex number on first use and the same number afterwards, so neighbouring
    // cells share vertices.
    auto vertex_of = [&](std::size_t i) {
        if (vertex[i] == kNone) {
            vertex[i] = out.vertices.size();
            out.vertices.push_back(tev_geometry::Point{picks[i].pick.x, picks[i].pick.y, picks[i].pick.z});
        }
        return vertex[i];
    };
    for (std::size_t i = 0; i < picks.size(); ++i) {
        // Each pick is tried as the lower corner of one cell: a is its neighbour at (a0, b0 + 1),
        // b at (a0 + 1, b0) and c the corner opposite.
        const auto [a0, b0] = picks[i].key;
        const auto a = find(a0, 0, b0, 1);
        const auto b = find(a0, 1, b0, 0);
        const auto c = find(a0, 1, b0, 1);
        // Must come before the vertex_of calls; otherwise picks without a complete cell would
        // leave unused vertices.
        if (!a || !b || !c) continue;
        // These four calls fix the vertex numbering, so their order is part of the result.
        const std::uint64_t vp = vertex_of(i);
        const std::uint64_t va = vertex_of(*a);
        const std::uint64_t vb = vertex_of(*b);
        const std::uint64_t vc = vertex_of(*c);
        // Both triangles have the same winding: the shared edge runs from va to vb in the first
        // and from vb to va in the second. A first cell gives (0, 1, 2) and (1, 3, 2).
        out.triangles.push_back(tev_geometry::Triangle{{vp, va, vb}});
        out.triangles.push_back(tev_geometry::Triangle{{va, vc, vb}});
    }
    return out;
}

} // namespace detail

tev_helper::Result<std::vector<ModelHeader>> read_picked_horizon_header(const std::filesystem::path& input_dir,
                                                                        std::string_view file_name) {
    // The file must be there; only its side file is read.
    if (auto file = open_local_file(input_dir, file_name); !file) return std::unexpected(std::move(file.error()));
    ModelHeader header;
    header.name = std::string(file_name);
    header.code = 1;
    header.geometry_kind = ReaderGeometryKind::Tin;
    const std::string side_name = std::string(file_name) + ".crsmeta.xml";
    // A side file that does not open counts as absent, while a read error after opening fails the
    // call.
    if (auto side = open_local_file(input_dir, side_name)) {
        std::string text;
        std::array<char, 8192> buffer{};
        bool too_large = false;
        for (;;) {
            auto n = side->read(buffer);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
            // Checked before appending, so text never grows past the limit; exactly 1 MiB is still
            // accepted.
            if (text.size() + *n > kMaxLine) {
                too_large = true;
                break;
            }
            text.append(buffer.data(), *n);
        }
        if (too_large) {
            TEV_WARN("tev_parsers::picked_segy_horizons", "The SRS side file is larger than 1 MiB and is left out",
                     tev_helper::log::field("file", side_name));
        } else if (const auto open = text.find("<WKT>"); open != std::string::npos) {
            // 5 is the length of "<WKT>". The closing tag is searched from there, so an earlier
            // stray one is passed over.
            const auto begin = open + 5;
            if (const auto close = text.find("</WKT>", begin); close != std::string::npos) {
                if (auto id = tev_geometry::transformator::srs::identify_wkt(
                        std::string_view(text).substr(begin, close - begin))) {
                    HeaderSrs srs;
                    srs.proj = std::move(id->proj4);
                    // A negative code is dropped, as the cast would turn it into a large positive
                    // one.
                    if (id->epsg && *id->epsg >= 0) srs.epsg = static_cast<std::uint32_t>(*id->epsg);
                    header.srs = std::move(srs);
                }
            }
        }
    }
    std::vector<ModelHeader> out;
    out.push_back(std::move(header));
    return out;
}

HeaderSrs srs_from_epsg_text(std::string_view text) {
    HeaderSrs out;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != "EPSG") return out;
    std::string_view rest = text.substr(colon + 1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return out;
    std::uint64_t v = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return out;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 4294967295ULL) return out;
    }
    out.epsg = static_cast<std::uint32_t>(v);
    return out;
}

asio::awaitable<tev_helper::Result<PickedHorizonsParser::Output>> PickedHorizonsParser::parse(
    std::filesystem::path input_dir, std::string file_name, MemorySink /*sink*/) const {
    // Lives in this coroutine's frame, so the reference handed to the reader stays valid across
    // its suspensions.
    segy::MemorySegySink sink;
    auto read = co_await read_picked_horizons(std::move(input_dir), std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return sink.take();
}

// The definition behind the header's extern template declaration; without it, users of the header
// would fail to link.
template asio::awaitable<tev_helper::Result<void>> read_picked_horizons<segy::MemorySegySink>(
    std::filesystem::path, std::string, segy::MemorySegySink&);

} // namespace tev_parsers::picked_segy_horizons
