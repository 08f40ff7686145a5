#include "tev_parsers/gocad/parser.hpp"

#include <algorithm>
#include <array>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_parsers::gocad {

tev_helper::Result<HeaderEnd> read_header_records(ObjectText& text, RecordBatch& header) {
    for (;;) {
        const auto r = parse_record_batch(text.text(), true, header);
        if (!r.ok) return std::unexpected(from_parse_failure(r.failure));
        if (r.ended || r.stopped || (text.at_end() && r.rest.empty())) {
            text.consume_to(r.rest);
            return r.ended ? HeaderEnd::EndLine : r.stopped ? HeaderEnd::Body : HeaderEnd::RanOut;
        }
        // The header does not fit yet: read on and cut it again from its
        // start, so that all its records are views into one buffer.
        auto more = text.need_more(r.failure, r.rest.data());
        if (!more) return std::unexpected(std::move(more).error());
    }
}

namespace {

constexpr std::array<std::string_view, 7> kBodyKeywords{"VRTX", "PVRTX", "ATOM", "PATOM", "TRGL", "SEG", "TETRA"};

// The whole line of a record no rule read whose first word `matches` a
// vertex, atom or element keyword; none for other records.
template <typename Matches>
std::optional<std::string_view> body_line_of(const GocadRecord& rec, std::string_view text, Matches matches) {
    if (rec.kind != RecordKind::PropertyEntry && rec.kind != RecordKind::Unknown) return std::nullopt;
    const std::string_view line = rec.text;
    const std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
    if (word.empty()) return std::nullopt;
    if (std::ranges::none_of(kBodyKeywords, [&](std::string_view k) { return matches(k, word); })) {
        return std::nullopt;
    }
    // The record's keyword is a view into `text`: its line runs to the next
    // line end there.
    const auto from = static_cast<std::size_t>(line.data() - text.data());
    if (from > text.size()) return std::nullopt;
    std::string_view whole = text.substr(from);
    whole = whole.substr(0, whole.find_first_of("\r\n"));
    return whole;
}

} // namespace

std::optional<std::string_view> cut_body_line(const GocadRecord& last, std::string_view text) {
    return body_line_of(last, text, [](std::string_view k, std::string_view w) { return k.starts_with(w); });
}

std::optional<std::string_view> unread_body_line(const GocadRecord& rec, std::string_view text) {
    return body_line_of(rec, text, [](std::string_view k, std::string_view w) { return k == w; });
}

tev_helper::Error ends_early(GocadKind kind, std::string_view name, std::string_view how) {
    return tev_helper::Error(fmt::format("The GOCAD {} object `{}` ends early, {}", gocad_kind_name(kind), name, how));
}

std::string quoted_line(std::string_view line) {
    return "`" + (tev_helper::valid_utf8(line) ? tev_helper::shortened_line(line) : std::string("non-utf8 string")) + "`";
}

std::string_view object_name(const RecordBatch& header) {
    for (const GocadRecord& r : header) {
        if (r.kind != RecordKind::PropertyMap || r.text != "HEADER") continue;
        if (auto name = header_name(r.entries); name && tev_helper::valid_utf8(*name)) return *name;
    }
    return {};
}

std::string_view element_word(GocadKind kind) {
    switch (kind) {
    case GocadKind::VSet: return "vertex";
    case GocadKind::PLine: return "segment";
    case GocadKind::TSolid: return "tetrahedron";
    default: return "triangle";
    }
}

tev_helper::Result<std::vector<ObjectRange>> objects_to_read(const std::filesystem::path& dir,
                                                             const std::string& file_name) {
    auto file = open_local_file(dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto ranges = find_object_ranges(*file);
    // A file ending inside an object is read as one object, as it always
    // was: its text ends it.
    if (!ranges || ranges->size() < 2) return std::vector<ObjectRange>{};
    return ranges;
}

void warn_object_left_out(std::string_view file_name, std::uint64_t start, std::string_view kind,
                          std::string_view why) {
    TEV_WARN(kGocadTarget, fmt::format("Left out the GOCAD {} object at byte {} of {}: {}", kind, start, file_name, why),
             tev_helper::log::field("desktop", true));
}

asio::awaitable<tev_helper::Result<MemorySink::Output>> GocadParser::parse(std::filesystem::path input_dir,
                                                                           std::string file_name, MemorySink) const {
    MemoryMeshSink sink;
    auto read = co_await read_gocad_file(options_, input_dir, file_name, sink);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return sink.take();
}

} // namespace tev_parsers::gocad
