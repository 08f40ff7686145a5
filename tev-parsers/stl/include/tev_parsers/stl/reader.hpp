#pragma once

// The body of the STL read, for the files that instantiate it for a sink
// (parser.cpp for memory, upload.cpp for the upload).
//
// Both grammars hand over one facet at a time; the vertex table turns its
// three corners into indices, sharing a corner whose three 32-bit patterns
// were seen before. New points and the triangles go to the sink in batches
// of at most one upload chunk.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/line_reader.hpp"
#include "tev_parsers/stl/parser.hpp"

namespace tev_parsers::stl {

namespace detail {

// Vertex indices keyed by the 12 bytes of a corner (open addressing). A
// slot holds index + 1 in its low 40 bits (0 is empty) and the top 24 bits
// of the key's hash above them, so a probe past another key mostly decides
// in the slot itself instead of fetching that key from the key list.
class VertexTable {
public:
    using Key = std::array<std::uint32_t, 3>;

    // The corner's index and whether it is new.
    std::pair<std::uint64_t, bool> find_or_add(const Key& key) {
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t h = hash(key);
        const std::uint64_t tag = h & kTagMask;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        for (;;) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                keys_.push_back(key);
                slots_[i] = tag | keys_.size();
                return {keys_.size() - 1, true};
            }
            if ((s & kTagMask) == tag) {
                const std::uint64_t index = (s & kIndexMask) - 1;
                const Key& k = keys_[index];
                if (k[0] == key[0] && k[1] == key[1] && k[2] == key[2]) return {index, false};
            }
            i = (i + 1) & mask;
        }
    }
    [[nodiscard]] std::size_t size() const { return keys_.size(); }

private:
    // A binary file names at most 3 * (2^32 - 1) corners, well below 2^40.
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << 40) - 1;
    static constexpr std::uint64_t kTagMask = ~kIndexMask;

    static std::uint64_t hash(const Key& k) {
        std::uint64_t h = (std::uint64_t{k[0]} * 0x9E3779B97F4A7C15ULL) ^ (std::uint64_t{k[1]} * 0xC2B2AE3D27D4EB4FULL) ^
                          (std::uint64_t{k[2]} * 0x165667B19E3779F9ULL);
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ULL;
        h ^= h >> 29;
        return h;
    }
    void grow() {
        const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
        slots_.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            const std::uint64_t h = hash(keys_[k]);
            std::size_t i = static_cast<std::size_t>(h) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = (h & kTagMask) | (k + 1);
        }
    }

    std::vector<Key> keys_;
    std::vector<std::uint64_t> slots_;
};

// One facet's corners as read: x, y, z of each of the three.
using Corners = std::array<float, 9>;

// A word of the ASCII grammar as a finite 32-bit float, rounded once from
// the decimal text.
tev_helper::Result<float> parse_f32(std::string_view word);
// A facet normal's component: a number as parse_f32 takes it, or one that
// is not finite (normals are checked, never read).
tev_helper::Result<void> check_normal_component(std::string_view word);

// The words of a line as the messages show them: joined by one blank.
std::string render_words(std::string_view line);

// A keyword of the ASCII grammar, in any case: exporters write "SOLID",
// "FACET NORMAL" … as well.
inline bool is_keyword(std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != keyword[i]) return false;
    }
    return true;
}

// The ASCII grammar after the first line. `next` yields the next facet's
// corners, or none at the endsolid line.
template <typename Source>
class AsciiFacets {
public:
    explicit AsciiFacets(LineReader<Source>& lines) : lines_(&lines) {}

    tev_helper::Result<std::optional<Corners>> next() {
        Corners c{};
        auto head = content_line();
        if (!head) return std::unexpected(std::move(head).error());
        if (!*head) return tev_helper::fail("EOF while expecting facet or endsolid.");
        Split h(**head);
        if (h.count >= 1 && is_keyword(h.words[0], "endsolid")) return std::optional<Corners>{};
        if (h.count != 5 || !is_keyword(h.words[0], "facet") || !is_keyword(h.words[1], "normal")) {
            return tev_helper::fail("invalid facet header: " + render_words(**head));
        }
        in_facet_ = true;
        for (int k = 0; k < 3; ++k) {
            // Normals are checked as numbers, then dropped.
            if (auto v = check_normal_component(h.words[2 + k]); !v) return std::unexpected(std::move(v).error());
        }
        if (auto r = expect_words({"outer", "loop"}, "outer loop"); !r) return std::unexpected(std::move(r).error());
        for (int corner = 0; corner < 3; ++corner) {
            auto line = content_line();
            if (!line) return std::unexpected(std::move(line).error());
            if (!*line) return tev_helper::fail("EOF while expecting vertex");
            Split w(**line);
            if (w.count != 4 || !is_keyword(w.words[0], "vertex")) {
                return tev_helper::fail("vertex f32 f32 f32, got " + render_words(**line));
            }
            for (int k = 0; k < 3; ++k) {
                auto v = parse_f32(w.words[1 + k]);
                if (!v) return std::unexpected(std::move(v).error());
                c[static_cast<std::size_t>(3 * corner + k)] = *v;
            }
        }
        if (auto r = expect_words({"endloop"}, "endloop"); !r) return std::unexpected(std::move(r).error());
        if (auto r = expect_words({"endfacet"}, "endfacet"); !r) return std::unexpected(std::move(r).error());
        in_facet_ = false;
        return std::optional<Corners>(c);
    }

    // After an endsolid line: true where another solid begins ("solid"
    // with or without a name), false at the end of the file.
    tev_helper::Result<bool> next_solid() {
        auto line = content_line();
        if (!line) return std::unexpected(std::move(line).error());
        if (!*line) return false;
        Split w(**line);
        if (w.count >= 1 && is_keyword(w.words[0], "solid")) return true;
        return tev_helper::fail("expected solid or the end of the file, got " + render_words(**line));
    }

    // True while a facet's header has been read and its endfacet not.
    [[nodiscard]] bool in_facet() const { return in_facet_; }

private:
    struct Split {
        explicit Split(std::string_view line) {
            Words ws(line);
            for (std::string_view w = ws.next(); !w.empty(); w = ws.next()) {
                if (count < words.size()) words[count] = w;
                ++count;
            }
        }
        std::array<std::string_view, 6> words{};
        std::size_t count = 0;
    };

    // The next line that holds a word; none at the end of the file.
    tev_helper::Result<std::optional<std::string_view>> content_line() {
        for (;;) {
            auto line = lines_->next();
            if (!line || !*line) return line;
            Words ws(**line);
            if (!ws.next().empty()) return line;
        }
    }

    tev_helper::Result<void> expect_words(std::initializer_list<std::string_view> expected, std::string_view text) {
        auto line = content_line();
        if (!line) return std::unexpected(std::move(line).error());
        if (!*line) return tev_helper::failf("EOF while expecting {}", text);
        Split w(**line);
        bool same = w.count == expected.size();
        std::size_t i = 0;
        for (auto e : expected) {
            if (!same) break;
            same = is_keyword(w.words[i++], e);
        }
        if (!same) return tev_helper::failf("expected {}, got {}", text, render_words(**line));
        return {};
    }

    LineReader<Source>* lines_;
    bool in_facet_ = false;
};

// Exactly out.size() bytes, or "failed to fill whole buffer".
tev_helper::Result<void> read_exact(LocalFile& file, std::span<char> out);

// The binary facet record: normal, three corners, attribute count.
inline constexpr std::size_t kRecordSize = 50;
inline constexpr std::size_t kHeaderSize = 84;

inline Corners corners_of_record(const std::array<char, kRecordSize>& record) {
    Corners c{};
    for (std::size_t k = 0; k < 9; ++k) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, record.data() + 12 + 4 * k, 4);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        c[k] = std::bit_cast<float>(bits);
    }
    return c;
}

// What the first bytes decided: the layout and, for binary, the facet count
// and the whole facets the file holds after them.
struct Sniffed {
    StlLayout layout = StlLayout::Binary;
    std::uint64_t facets = 0;
    std::uint64_t after = 0;
    // Bytes after the last whole record, too few for a facet.
    std::uint64_t trailing = 0;
};

// Decides the layout (see detect_layout). For ASCII the first line has been
// taken from `lines`; for binary the file stands after its 84-byte head and
// the count was checked against the file's size.
tev_helper::Result<Sniffed> sniff(LocalFile& file, LineReader<LocalFile>& lines);

// Gathers a batch and hands it to the sink.
template <TinSink Sink>
struct FacetBatches {
    VertexTable table;
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;

    FacetBatches() {
        points.reserve(kTinBatch + 3);
        triangles.reserve(kTinBatch);
    }
    // True when a batch is full.
    bool add(const Corners& c) {
        tev_geometry::Triangle t;
        for (std::size_t k = 0; k < 3; ++k) {
            VertexTable::Key key{std::bit_cast<std::uint32_t>(c[3 * k]), std::bit_cast<std::uint32_t>(c[3 * k + 1]),
                                 std::bit_cast<std::uint32_t>(c[3 * k + 2])};
            auto [index, fresh] = table.find_or_add(key);
            if (fresh) points.push_back(tev_geometry::Point{c[3 * k], c[3 * k + 1], c[3 * k + 2]});
            t.vertices[k] = index;
        }
        triangles.push_back(t);
        return points.size() >= kTinBatch || triangles.size() >= kTinBatch;
    }
    asio::awaitable<tev_helper::Result<void>> flush(Sink& sink) {
        if (!points.empty()) {
            auto r = co_await sink.push_points(points);
            if (!r) co_return r;
            points.clear();
        }
        if (!triangles.empty()) {
            auto r = co_await sink.push_triangles(triangles);
            if (!r) co_return r;
            triangles.clear();
        }
        co_return tev_helper::Result<void>{};
    }
};

} // namespace detail

template <TinSink Sink>
asio::awaitable<tev_helper::Result<void>> read_stl(LocalFile& file, std::string file_name, Sink& sink) {
    LineReader<LocalFile> lines(file);
    auto sniffed = detail::sniff(file, lines);
    if (!sniffed) {
        sniffed.error().context(fmt::format("STL file {}", file_name));
        co_return std::unexpected(std::move(sniffed).error());
    }
    auto size = file.byte_size();
    if (!size) co_return std::unexpected(std::move(size).error());

    if (auto opened = co_await sink.open(tin_metadata(file_name, kDefaultMeshColour), {}); !opened) co_return opened;
    if (auto tin = co_await sink.push_tin(); !tin) co_return tin;

    detail::FacetBatches<Sink> batches;
    if (sniffed->layout == StlLayout::Binary) {
        const std::uint64_t n = sniffed->facets;
        // What the read leaves out, in its one WARN: facets past the
        // count, bytes too few for a facet, and the facets' attribute
        // words (the colour some exporters keep there).
        std::vector<std::string> left_out;
        if (sniffed->after > 0) {
            left_out.push_back(fmt::format("{} facets follow the {} its header announces and are left out, the first at "
                                           "byte {}",
                                           sniffed->after, n, detail::kHeaderSize + n * detail::kRecordSize));
        }
        const std::uint64_t records_end = detail::kHeaderSize + (n + sniffed->after) * detail::kRecordSize;
        if (sniffed->trailing > 0) {
            left_out.push_back(fmt::format("{} bytes after the last facet, too few for a facet, are left out, from byte {}",
                                           sniffed->trailing, records_end));
        }
        std::uint64_t attributed = 0;
        std::uint64_t first_attributed = 0;
        sink.bound_part(static_cast<std::size_t>(3 * n), static_cast<std::size_t>(n));
        std::array<char, detail::kRecordSize> record{};
        for (std::uint64_t i = 0; i < n; ++i) {
            // A record lying whole in the read buffer is taken from there;
            // one that straddles its end is gathered by read_exact.
            auto buffered = file.fill_buf();
            if (buffered && buffered->size() >= detail::kRecordSize) {
                std::memcpy(record.data(), buffered->data(), detail::kRecordSize);
                file.consume(detail::kRecordSize);
            } else if (auto r = detail::read_exact(file, record); !r) {
                r.error().context(fmt::format("STL file {}, facet {} at byte {}", file_name, i,
                                              detail::kHeaderSize + i * detail::kRecordSize));
                co_return r;
            }
            const auto corners = detail::corners_of_record(record);
            if (record[48] != 0 || record[49] != 0) {
                if (attributed++ == 0) first_attributed = i;
            }
            // The ASCII grammar refuses such corners; no writer takes them.
            for (const float v : corners) {
                if (std::isfinite(v)) continue;
                auto bad = tev_helper::failf("expected finite f32, got {}", v);
                bad.error().context(fmt::format("STL file {}, facet {} at byte {}", file_name, i,
                                                detail::kHeaderSize + i * detail::kRecordSize));
                co_return std::unexpected(std::move(bad).error());
            }
            if (batches.add(corners)) {
                if (auto r = co_await batches.flush(sink); !r) co_return r;
            }
        }
        if (attributed > 0) {
            left_out.push_back(fmt::format("{} facets carry attribute bits (a colour to some exporters), which are not "
                                           "read, the first facet {}",
                                           attributed, first_attributed));
        }
        if (!left_out.empty()) {
            TEV_WARN(kTarget, fmt::format("STL file {}: {}", file_name, fmt::join(left_out, "; ")),
                     tev_helper::log::field("file", file_name), tev_helper::log::field("facets", sniffed->after));
        }
    } else {
        // The shortest facet text takes about 90 bytes and brings at most
        // three new corners.
        sink.bound_part(static_cast<std::size_t>(*size / 30), static_cast<std::size_t>(*size / 90));
        // Every solid is a part of its own, its corners counted afresh.
        detail::AsciiFacets<LocalFile> facets(lines);
        // Facets are numbered from 0 over the whole file, as on the binary road.
        std::uint64_t index = 0;
        for (;;) {
            auto facet = facets.next();
            if (!facet) {
                facet.error().context(facets.in_facet()
                                          ? fmt::format("STL file {}, facet {} at line {}", file_name, index,
                                                        lines.line_number())
                                          : fmt::format("STL file {}, line {}", file_name, lines.line_number()));
                co_return std::unexpected(std::move(facet).error());
            }
            if (!*facet) {
                auto more = facets.next_solid();
                if (!more) {
                    more.error().context(fmt::format("STL file {}, line {}", file_name, lines.line_number()));
                    co_return std::unexpected(std::move(more).error());
                }
                if (!*more) break;
                if (auto r = co_await batches.flush(sink); !r) co_return r;
                batches.table = detail::VertexTable{};
                if (auto tin = co_await sink.push_tin(); !tin) co_return tin;
                sink.bound_part(static_cast<std::size_t>(*size / 30), static_cast<std::size_t>(*size / 90));
                continue;
            }
            ++index;
            if (batches.add(**facet)) {
                if (auto r = co_await batches.flush(sink); !r) co_return r;
            }
        }
    }
    co_return co_await batches.flush(sink);
}

template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(std::filesystem::path input_dir,
                                                                      std::string file_name, Sink sink) {
    auto span = TEV_INFO_SPAN(kTarget, "parse_file");
    auto run = [](std::filesystem::path dir, std::string name,
                  Sink s) -> asio::awaitable<std::optional<tev_helper::Result<typename Sink::Output>>> {
        auto file = open_local_file(dir, name);
        if (!file) co_return std::unexpected(std::move(file).error());
        if (auto read = co_await read_stl(*file, std::move(name), s); !read) {
            co_return std::unexpected(std::move(read).error());
        }
        co_return s.finish();
    };
    if (span.is_none()) co_return std::move(*co_await run(std::move(input_dir), std::move(file_name), std::move(sink)));
    auto r = co_await tev_helper::log::in_span(std::move(span), run(std::move(input_dir), std::move(file_name),
                                                                    std::move(sink)));
    co_return std::move(*r);
}

} // namespace tev_parsers::stl
