/*
 * Reads the text of a GOCAD SGrid object and opens the binary files it refers to. plan_sgrid opens
 * the object and lets scan_object_text stream its body in chunks to PlanEvents, which passes
 * records to GridHeaderBuilder and split-face data to FaceDataParser. The resulting SGridPlan goes
 * to open_sgrid_sources, which checks the companion files against the node and cell counts and
 * hands them back opened. decode_points turns bytes of the points file into coordinates. The
 * builder is used up by finish, so that call comes after the last record.
 */
#include "tev_parsers/gocad/s_grid.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "tev_helper/log.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::gocad {

namespace {

bool is_grid_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Split-face data runs as long as these characters do. A letter, such as the first one of the next
// keyword, ends the block.
bool is_face_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || is_grid_white(c); }

bool is_vector_keyword(std::string_view k) {
    return k == "AXIS_O" || k == "AXIS_U" || k == "AXIS_V" || k == "AXIS_W" || k == "AXIS_MIN" || k == "AXIS_MAX" ||
           k == "AXIS_N" || k == "ORIGIN";
}

// Checks the sign before the cast, since -1 taken as unsigned would become the largest 64-bit
// offset or length.
tev_helper::Result<std::uint64_t> non_negative(std::int64_t v, std::string_view what) {
    if (v < 0) return tev_helper::fail(fmt::format("{} must not be negative, found {}", what, v));
    return static_cast<std::uint64_t>(v);
}

// The signed integer token: the longest run of digits and signs, read with
// at most one leading sign.
std::optional<std::int64_t> cell_token(std::string_view token) {
    // Whatever follows the run is ignored, so "12x" hands on "12". A token that starts with
    // another character hands on an empty view.
    std::size_t n = 0;
    while (n < token.size() && ((token[n] >= '0' && token[n] <= '9') || token[n] == '+' || token[n] == '-')) ++n;
    return parse_header_integer(token.substr(0, n));
}

} // namespace

// ---- Grid headers from records ----

GridHeaderBuilder::GridHeaderBuilder(GocadKind kind, std::optional<ZAxisDomain> z_domain)
    : info_(GocadGeomInfo::create(kind)), z_domain_(z_domain) {
    // A kind other than GSurf or SGrid is treated as a voxet.
    header_.kind = kind == GocadKind::GSurf ? GridKind::GSurf : (kind == GocadKind::SGrid ? GridKind::SGrid : GridKind::Voxet);
}

// Takes the records in file order, one per call. Grid-specific keywords are picked out here into
// header_, and each record that isn't refused on the way also goes to read_header_info, which
// gathers the general facts in info_. finish joins the two.
tev_helper::Result<void> GridHeaderBuilder::apply(const GocadRecord& record) {
    // This entry can only switch double precision on. A BINARY_POINTS_IN_DOUBLE_PRECISION line
    // sets the same flag either way, so when both occur the later record decides.
    if (record.kind == RecordKind::PropertyMap && record.text == "HEADER") {
        if (auto v = record.entries.find("double_precision_binary"); v && *v == "on")
            header_.double_precision_points = true;
    }
    if (record.kind == RecordKind::PropertyEntry) {
        const std::string_view keyword = record.text;
        std::vector<std::string_view> values(record.words.begin(), record.words.end());
        // The refusal names the grid's own kind: an SGrid or GSurf is no voxet.
        if (keyword == "ASCII_DATA_FILE" && header_.kind != GridKind::Voxet) {
            return tev_helper::failf("ASCII_DATA_FILE {}s are not supported",
                                     header_.kind == GridKind::SGrid ? "SGrid" : "GSurf");
        }
        if (auto r = grid_helper::apply_property_header_line(keyword, values, header_.properties); !r) return r;
        if (is_vector_keyword(keyword)) {
            VectorLine line{std::string(keyword), {}};
            for (auto w : values) line.values.emplace_back(w);
            header_.vector_lines.push_back(std::move(line));
        } else if (keyword == "POINTS_FILE") {
            // The first readable name stays and later POINTS_FILE lines are ignored. A name that
            // is refused as text leaves the field unset, so a later line can still fill it.
            if (!header_.points_file && !values.empty()) {
                if (auto name = utf8_text(values[0])) header_.points_file = std::move(*name);
            }
        } else if (keyword == "POINTS_OFFSET") {
            if (!values.empty()) {
                // Unlike the file name, a later offset replaces an earlier one. A line without
                // values changes nothing.
                auto v = parse_header_integer(values[0]);
                if (!v || *v < 0) return tev_helper::fail("POINTS_OFFSET must hold a byte offset");
                header_.points_offset = static_cast<std::uint64_t>(*v);
            }
        } else if (keyword == "BINARY_POINTS_IN_DOUBLE_PRECISION") {
            // Exactly one value, "1", means doubles; another value or a different number of values
            // means floats.
            header_.double_precision_points = values.size() == 1 && values[0] == "1";
        }
    }
    return read_header_info(record, z_domain_, info_);
}

// Moves the collected parts out, hence the call on an rvalue: the builder must not be used
// afterwards. An object for which no name was gathered is refused.
tev_helper::Result<GridHeader> GridHeaderBuilder::finish() && {
    if (info_.name.empty()) return tev_helper::fail("No Header found");
    GridHeader h = std::move(header_);
    h.name = info_.name;
    h.z_factor = info_.z_factor;
    h.temporal_z_axis = info_.temporal_z_axis;
    h.attributes = std::move(info_.attributes);
    h.header_attributes = std::move(info_.header_attributes);
    for (auto& [name, index] : info_.regions) h.regions.push_back({std::move(name), index});
    h.region_flags_file = info_.region_flags_file;
    // The layout needs all four numbers. If one is missing, region_flags stays unset without an
    // error; if all are there, a value out of range fails the whole header.
    if (info_.flag_esize && info_.flag_offset && info_.flag_bit_length && info_.flag_array_length) {
        auto esize = *info_.flag_esize;
        if (esize < 1 || esize > (1 << 20))
            return tev_helper::fail(fmt::format("Region flags element size {} is outside 1 to 1048576 bytes", esize));
        auto offset = non_negative(*info_.flag_offset, "The region flags offset");
        if (!offset) return std::unexpected(std::move(offset.error()));
        auto bits = non_negative(*info_.flag_bit_length, "The region flags bit length");
        if (!bits) return std::unexpected(std::move(bits.error()));
        auto length = non_negative(*info_.flag_array_length, "The region flags array length");
        if (!length) return std::unexpected(std::move(length.error()));
        h.region_flags = grid_helper::RegionFlagLayout{static_cast<std::uint64_t>(esize), *offset, *bits, *length};
    }
    h.node_flags_file = info_.node_flags_file;
    if (info_.node_flags_offset) {
        auto offset = non_negative(*info_.node_flags_offset, "The node flags offset");
        if (!offset) return std::unexpected(std::move(offset.error()));
        h.node_flags_offset = *offset;
    }
    // Translates between two enums of the same name in different namespaces. Without either value
    // the header's field is left as it is, and open_sgrid_sources refuses a header that has no
    // alignment.
    if (info_.prop_alignment == PropAlignment::Points) h.prop_alignment = grid_helper::PropAlignment::Points;
    if (info_.prop_alignment == PropAlignment::Cells) h.prop_alignment = grid_helper::PropAlignment::Cells;
    return h;
}

tev_helper::Result<GridHeader> grid_header(std::span<const GocadRecord> records, GocadKind kind,
                                           std::optional<ZAxisDomain> z_domain) {
    // For records already in memory: the first refused record ends the run, and its error is
    // passed on.
    GridHeaderBuilder builder(kind, z_domain);
    for (const auto& r : records)
        if (auto a = builder.apply(r); !a) return std::unexpected(std::move(a.error()));
    return std::move(builder).finish();
}

// ---- Split faces ----

std::vector<SplitFaceHeader> declared_faces(std::span<const FaceBlock> blocks) {
    // Blocks with the same name and sidedness become one header with their counts added. Sided
    // blocks come first, then the unsided ones whose name has no sided block. For example, sided A
    // 4, unsided A 3, unsided B 2 and sided A 5 give sided A with 9 and unsided B with 2.
    std::vector<SplitFaceHeader> out;
    auto add = [&](const FaceBlock& b) {
        auto owned = SplitFaceHeader::to_owned(b.name, b.count, b.sided);
        for (auto& f : out) {
            if (f.name == owned.name && f.sided == owned.sided) {
                f.count += b.count;
                return;
            }
        }
        out.push_back(std::move(owned));
    };
    for (const auto& b : blocks)
        if (b.sided) add(b);
    for (const auto& b : blocks)
        if (!b.sided && block_is_inserted(b, blocks)) add(b);
    return out;
}

// A sided block displaces unsided ones of its name wherever it stands in the list, so the answer
// is final only once the blocks of the whole object are known.
bool block_is_inserted(const FaceBlock& block, std::span<const FaceBlock> blocks) {
    if (block.sided) return true;
    return std::none_of(blocks.begin(), blocks.end(), [&](const FaceBlock& b) { return b.sided && b.name == block.name; });
}

// Reads pairs of a cell and a direction and appends them to out. A cell whose direction hasn't
// arrived yet stays in cell_ for the next call, so a pair may be spread over two calls. A single
// token may not: its halves would count as two tokens, which is why scan_object_text cuts at white
// space.
tev_helper::Result<void> FaceDataParser::feed(std::string_view text, std::vector<CellFaceEntry>& out) {
    // Keeps the first 256 bytes of the block, which finish quotes in its error message.
    if (data_head_.size() < 256) data_head_.append(text.substr(0, 256 - data_head_.size()));
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_grid_white(text[i])) ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !is_grid_white(text[j])) ++j;
        const std::string_view token = text.substr(i, j - i);
        i = j;
        if (!cell_) {
            auto cell = cell_token(token);
            if (!cell) return tev_helper::fail(std::string(utils::kLineParseFailure));
            // Cells count from 0: a negative one names no cell (taken as
            // unsigned it would become a cell far beyond any grid).
            if (*cell < 0) return tev_helper::failf("Split face {} holds the negative cell {}", name_, *cell);
            cell_ = *cell;
            continue;
        }
        auto direction = tev_geometry::split_face_direction_from_str(token);
        if (!direction) return std::unexpected(std::move(direction.error()));
        TEV_DEBUG(kSGridTarget, fmt::format("Cell face: CellFace {{ face_orientation: {}, cell_index: {} }}",
                                            static_cast<int>(*direction), *cell_));
        out.push_back(CellFaceEntry{static_cast<std::uint64_t>(*cell_), *direction});
        // With cell_ empty again, the next token is read as a cell.
        cell_.reset();
        ++entries_;
    }
    return {};
}

tev_helper::Result<void> FaceDataParser::finish() const {
    // A cell left over here means the block held an odd number of tokens and the last cell has no
    // direction. The declared count only appears in the message.
    if (cell_) {
        std::string data = data_head_;
        while (!data.empty() && is_grid_white(data.back())) data.pop_back();
        return tev_helper::fail(fmt::format("Invalid Split Face:name={}, length={}, data={}", name_, count_, data));
    }
    return {};
}

// ---- The object text ----

asio::awaitable<tev_helper::Result<void>> scan_object_text(LocalFile& file, std::uint64_t start,
                                                           std::optional<std::uint64_t> end, TextEvents& events,
                                                           std::size_t chunk) {
    // From here on, text holds the bytes read but not yet dropped, consumed marks how many of them
    // are done, and pos is the file offset behind the last byte read. Views into text last only
    // until the next read_more, which erases and resizes the buffer, so event handlers must copy
    // what they want to keep.
    if (auto s = file.seek_to(start); !s) co_return s;
    // Reads stop at the file's end as well as at the object's: the text
    // buffer grows to what is there, not to a whole chunk of zeroes.
    if (auto size = file.byte_size(); size) end = std::min(end.value_or(*size), *size);
    std::string text;
    std::size_t consumed = 0;
    std::uint64_t pos = start;
    bool eof = false;
    bool in_face = false;
    RecordBatch batch;

    auto read_more = [&]() -> tev_helper::Result<void> {
        text.erase(0, consumed);
        consumed = 0;
        // What is left after the erase belongs to one unfinished record or token, so this bounds
        // the buffer when its end never comes. That rest starts at pos minus its length, the
        // offset given in the message.
        if (text.size() > kLongestRecord)
            return tev_helper::fail(fmt::format("Record at byte {} is longer than 16 MiB", pos - text.size()));
        // At least one byte is asked for, so a chunk of 0 still makes progress.
        std::uint64_t size = std::max<std::size_t>(chunk, 1);
        if (end) size = std::min<std::uint64_t>(size, *end > pos ? *end - pos : 0);
        std::size_t n = 0;
        if (size > 0) {
            const std::size_t old = text.size();
            text.resize(old + static_cast<std::size_t>(size));
            auto got = grid_helper::detail::read_full(file, std::span<char>(text.data() + old, static_cast<std::size_t>(size)));
            if (!got) return std::unexpected(std::move(got.error()));
            n = *got;
            text.resize(old + n);
            pos += n;
            TEV_DEBUG(kSGridTarget, fmt::format("read count:{}", n));
        }
        // A short read or a range with nothing left ends the input. The added line end completes a
        // last line that has none. It is added once, since read_more isn't called again after eof
        // is set.
        if (n < size || size == 0) {
            // The end of the input is one line end.
            eof = true;
            text.push_back('\n');
        }
        return {};
    };
    // Runs before each read_more outside a face block, and before a face block starts. So no batch
    // is pending while the buffer changes, and handlers see records and faces in file order.
    auto deliver = [&]() -> asio::awaitable<tev_helper::Result<void>> {
        if (batch.empty()) co_return tev_helper::Result<void>{};
        auto r = co_await events.records(batch);
        batch.clear();
        co_return r;
    };

    if (auto r = read_more(); !r) co_return r;
    for (;;) {
        // Built anew on each pass, because the last one may have moved the buffer or consumed.
        std::string_view s(text);
        s.remove_prefix(consumed);
        if (in_face) {
            std::size_t i = 0;
            while (i < s.size() && is_face_char(s[i])) ++i;
            // The whole buffer may be face data, and more may follow in the next chunk.
            if (i == s.size() && !eof) {
                // Hand on whole tokens; a token the chunk cut waits for the rest.
                std::size_t cut = i;
                while (cut > 0 && !is_grid_white(s[cut - 1])) --cut;
                // With "12 3 45" cut is 5: "12 3 " is handed on and "45" waits, as the next chunk
                // may make it "456". A cut of 0 means a single unfinished token, for which more
                // text is read.
                if (cut > 0) {
                    if (auto r = co_await events.face_data(s.substr(0, cut)); !r) co_return r;
                    consumed += cut;
                }
                if (auto r = read_more(); !r) co_return r;
                continue;
            }
            // Here the data ends, either at a foreign character or with the input. That character
            // isn't consumed, so the next pass reads it as the start of a normal line. An empty
            // block gets face_end right after face_start.
            if (i > 0) {
                if (auto r = co_await events.face_data(s.substr(0, i)); !r) co_return r;
                consumed += i;
            }
            if (auto r = co_await events.face_end(); !r) co_return r;
            in_face = false;
            continue;
        }
        if (s.empty()) {
            if (auto r = co_await deliver(); !r) co_return r;
            if (eof) co_return tev_helper::Result<void>{};
            if (auto r = read_more(); !r) co_return r;
            continue;
        }
        // END ends the object.
        if (s.size() > 3 && s.starts_with("END") && is_grid_white(s[3])) co_return co_await deliver();
        // A rest such as "EN" or "END" may still become the end mark or another word, so the
        // decision waits for more text.
        if (s.size() <= 3 && std::string_view("END").starts_with(s) && !eof) {
            if (auto r = co_await deliver(); !r) co_return r;
            if (auto r = read_more(); !r) co_return r;
            continue;
        }
        // A split-face block: its header line here, its data streamed.
        const bool sided = s.starts_with("SIDED_FACE_SET");
        const std::string_view keyword = sided ? "SIDED_FACE_SET" : "FACE_SET";
        // The blank or tab after the keyword is required, so a longer word that merely begins with
        // it isn't taken for a face block.
        const bool face_line = s.size() > keyword.size() && s.starts_with(keyword) &&
                               (s[keyword.size()] == ' ' || s[keyword.size()] == '\t');
        // The chunk may end inside the keyword, as in "SIDED_FA". Without this test the fragment
        // would go to the record parser as an ordinary line.
        const bool maybe_face = !face_line && s.size() <= std::string_view("SIDED_FACE_SET").size() &&
                                (std::string_view("FACE_SET").starts_with(s) ||
                                 std::string_view("SIDED_FACE_SET").starts_with(s));
        // The header line is parsed only when complete. At the end of input the added line end is
        // there, so the search for it below succeeds in both cases.
        if ((face_line || maybe_face) && s.find('\n') == std::string_view::npos && !eof) {
            if (auto r = co_await deliver(); !r) co_return r;
            if (auto r = read_more(); !r) co_return r;
            continue;
        }
        if (face_line) {
            const std::string_view line = s.substr(0, s.find('\n') + 1);
            std::string_view t = line.substr(keyword.size());
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            // The line must hold a name, a count and nothing more but white space. "FACE_SET Top
            // 12" passes, while "FACE_SET Top 12 x" leaves "x" in t and is refused.
            auto name = parse_word(t);
            std::optional<std::int64_t> count;
            if (name.matched()) {
                t = name.rest;
                while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
                std::size_t k = 0;
                while (k < t.size() && !is_grid_white(t[k])) ++k;
                count = parse_header_integer(t.substr(0, k));
                t.remove_prefix(k);
                while (!t.empty() && is_grid_white(t.front())) t.remove_prefix(1);
            }
            if (!count || !t.empty())
                co_return tev_helper::fail(fmt::format("Invalid {} line: {}", keyword,
                                                       std::string(line.substr(0, std::min<std::size_t>(line.size() - 1, 200)))));
            if (auto r = co_await deliver(); !r) co_return r;
            if (auto r = co_await events.face_start(name.value, *count, sided); !r) co_return r;
            consumed += line.size();
            in_face = true;
            continue;
        }
        GocadRecord& record = batch.next();
        std::string_view rest;
        ParseFailure failure;
        const ParseStatus st = parse_sgrid_record(s, record, rest, failure);
        // consumed hasn't moved, so after more text is read the same record is parsed again from
        // its start. The half-filled slot must leave the batch first, or deliver would hand it on.
        // At the end of input nothing can complete the record, and it becomes an error.
        if (st == ParseStatus::Incomplete) {
            batch.drop_last();
            if (eof) co_return std::unexpected(from_parse_failure(failure));
            if (auto r = co_await deliver(); !r) co_return r;
            if (auto r = read_more(); !r) co_return r;
            continue;
        }
        if (st != ParseStatus::Matched) {
            batch.drop_last();
            co_return std::unexpected(from_parse_failure(failure));
        }
        // rest is the unread tail of the buffer: with 100 bytes in text and 40 in rest, 60 are
        // done.
        consumed = text.size() - rest.size();
        if (record.kind == RecordKind::End) {
            batch.drop_last();
            co_return co_await deliver();
        }
        // Limits how many records pile up when a large chunk holds many short lines.
        if (batch.size() >= 4096) {
            if (auto r = co_await deliver(); !r) co_return r;
        }
    }
}

// ---- Reading ----

namespace detail {

// Opens the file, checks that the object's first line declares an SGrid and returns the file with
// the offset just behind that line. An object at 100 with a first line of 14 bytes gives 114.
// scan_object_text seeks to its start itself, so the position of the returned file doesn't matter
// to it.
tev_helper::Result<std::pair<LocalFile, std::uint64_t>> open_object(const SGridRequest& request) {
    const std::uint64_t start = request.read_offset_start.value_or(0);
    if (request.read_offset_end && *request.read_offset_end < start)
        return tev_helper::fail("read_offset_end lies before read_offset_start");
    auto file = open_local_file(request.dir, request.file_name);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto s = file->seek_to(start); !s) return std::unexpected(std::move(s.error()));
    std::string line;
    auto n = read_line(*file, line, std::size_t{1} << 20U, "The first line of the object is longer than 1 MiB");
    if (!n) return std::unexpected(std::move(n.error()));
    // Nothing to read, or a first line reaching past the object's end, counts as an incomplete
    // file. A line ending exactly at that end is accepted. The test also ensures that line isn't
    // empty when back is called below.
    if (*n == 0 || (request.read_offset_end && start + *n > *request.read_offset_end)) return parser_fail(parser_error::IncompleteFile{});
    if (line.back() != '\n') line.push_back('\n');
    auto first = parse_gocad_line(line);
    if (!first.matched()) return std::unexpected(from_parse_failure(first.failure));
    if (first.value.kind != GocadKind::SGrid)
        return tev_helper::fail(fmt::format("Expected an SGrid object, found {}", gocad_kind_name(first.value.kind)));
    return std::pair<LocalFile, std::uint64_t>(std::move(*file), start + *n);
}

namespace {

// Handler for the planning pass: it keeps the header facts, the face blocks and the number of
// split nodes, but not the face entries or node data themselves. It refers to the caller's
// builder, which must outlive it.
struct PlanEvents final : TextEvents {
    explicit PlanEvents(GridHeaderBuilder& b) : builder(b) {}
    GridHeaderBuilder& builder;
    std::vector<FaceBlock> blocks;
    std::uint64_t split_nodes = 0;
    std::optional<FaceDataParser> parser;
    std::vector<CellFaceEntry> scratch;

    asio::awaitable<tev_helper::Result<void>> records(const RecordBatch& batch) override {
        for (const auto& r : batch) {
            // Split nodes are only counted and don't reach the builder.
            if (r.kind == RecordKind::SplitNodeData) {
                ++split_nodes;
                continue;
            }
            if (auto a = builder.apply(r); !a) co_return a;
        }
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> face_start(std::string_view name, std::int64_t count,
                                                         bool sided) override {
        TEV_DEBUG(kSGridTarget, "parsing and inserting split face");
        auto text = utf8_text(name);
        if (!text) co_return std::unexpected(std::move(text.error()));
        // The block and the parser take the checked text, not the view into the scan buffer, which
        // is gone after the next read.
        blocks.push_back(FaceBlock{*text, count, sided});
        parser.emplace(*text, count);
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> face_data(std::string_view text) override {
        // The entries are thrown away with the next piece. They are still parsed, so that a
        // malformed block fails during planning. The parser exists here because scan_object_text
        // sends data only between face_start and face_end.
        scratch.clear();
        co_return parser->feed(text, scratch);
    }
    asio::awaitable<tev_helper::Result<void>> face_end() override {
        auto r = parser->finish();
        parser.reset();
        co_return r;
    }
};

} // namespace

// The request is held by reference across suspensions, so the caller must keep it alive until the
// result is there. The header is finished only after the scan, when all records have been applied.
// body_start is kept so that the body can be scanned again without parsing the first line.
asio::awaitable<tev_helper::Result<SGridPlan>> plan_sgrid(const SGridRequest& request) {
    auto object = open_object(request);
    if (!object) co_return std::unexpected(std::move(object.error()));
    GridHeaderBuilder builder(GocadKind::SGrid, request.z_domain);
    PlanEvents events(builder);
    auto scanned =
        co_await scan_object_text(object->first, object->second, request.read_offset_end, events, request.chunk);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    auto header = std::move(builder).finish();
    if (!header) co_return std::unexpected(std::move(header.error()));
    SGridPlan plan;
    plan.header = std::move(*header);
    plan.blocks = std::move(events.blocks);
    plan.split_nodes = events.split_nodes;
    plan.body_start = object->second;
    co_return plan;
}

namespace {

// A companion file of fixed-size records from `offset` on: it must hold
// exactly `needed` records.
tev_helper::Result<std::pair<LocalFile, std::uint64_t>> open_records(const std::filesystem::path& dir,
                                                                     const std::string& name, std::uint64_t offset,
                                                                     std::uint64_t record, std::uint64_t needed,
                                                                     std::string_view what, std::string_view unit,
                                                                     std::string_view corrupt) {
    auto file = open_local_file(dir, name);
    if (!file) return std::unexpected(std::move(file.error()));
    auto size = file->byte_size();
    if (!size) return std::unexpected(std::move(size.error()));
    // An offset behind the file's end counts as no data instead of wrapping. For a file of 1300
    // bytes, offset 100 and records of 12 bytes, 1200 bytes make 100 records. Leftover bytes are
    // refused, and so are too many records as well as too few.
    const std::uint64_t available = *size > offset ? *size - offset : 0;
    if (available % record != 0) return tev_helper::fail(std::string(corrupt));
    if (available / record != needed)
        return tev_helper::fail(
            fmt::format("{} file {} holds {} {}, the grid needs {}", what, name, available / record, unit, needed));
    if (auto s = file->seek_to(offset); !s) return std::unexpected(std::move(s.error()));
    return std::pair<LocalFile, std::uint64_t>(std::move(*file), available);
}

} // namespace

// Settles the grid's size first, since the later steps check files against the node and cell
// counts. The first failure ends the call, and files opened up to then close with their owners.
tev_helper::Result<SGridSources> open_sgrid_sources(const SGridRequest& request, const SGridPlan& plan) {
    const GridHeader& h = plan.header;
    auto n_raw = read_vector_entry("AXIS_N", h.vector_lines, 3);
    if (!n_raw || !h.points_file) return tev_helper::fail("No points file/AXIS_N found for SGrid");
    auto n = node_counts(*n_raw);
    if (!n) return std::unexpected(std::move(n.error()));
    tev_geometry::GridBound bounds{{0, 0, 0}, {(*n)[0], (*n)[1], (*n)[2]}};
    TEV_DEBUG(kSGridTarget, "grid bounds " + bounds_debug(bounds));
    auto nodes = bounds.count();
    constexpr std::uint64_t kMaxNodes = 2'400'000'000ULL;
    // Refuses a grid whose node count can't be given or exceeds the limit; exactly the limit is
    // accepted.
    if (!nodes || *nodes > kMaxNodes) return tev_helper::fail("Unsupported sgrid with " + bounds_debug(bounds));
    // Along each axis there is one cell less than nodes: 3 by 4 by 5 nodes are 60 nodes but 2 * 3
    // * 4 = 24 cells. The factors are widened before they are multiplied.
    const std::uint64_t cells = static_cast<std::uint64_t>((*n)[0] - 1) * static_cast<std::uint64_t>((*n)[1] - 1) *
                                static_cast<std::uint64_t>((*n)[2] - 1);
    if (!h.prop_alignment)
        return tev_helper::fail("SGrid header file should contain PROP_ALIGNMENT but it was not found.");

    auto selected = grid_helper::next_valid_property(h.properties, GridKind::SGrid, *h.prop_alignment);
    auto columns = grid_helper::grid_columns(std::move(selected), request.declarations);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto files = grid_helper::detail::open_property_files(columns->plans, request.dir, *nodes, cells);
    if (!files) return std::unexpected(std::move(files.error()));
    auto region_flags = detail::region_flags_of(h, request.dir);
    if (!region_flags) return std::unexpected(std::move(region_flags.error()));

    // Three coordinates of 8 or 4 bytes each, the same record that decode_points reads. A grid of
    // 60 nodes in single precision needs 720 bytes.
    const std::uint64_t record = h.double_precision_points ? 24 : 12;
    auto points = open_records(request.dir, *h.points_file, h.points_offset, record, *nodes, "Points", "points",
                               "Corrupt point file.");
    if (!points) return std::unexpected(std::move(points.error()));

    SGridSources out{std::move(*columns), std::move(*files), std::move(*region_flags), std::move(points->first),
                     points->second, h.double_precision_points, std::nullopt, 0, bounds, *nodes,
                     *h.prop_alignment == grid_helper::PropAlignment::Cells ? tev_geometry::GridPropertyAlignment::Cell
                                                                           : tev_geometry::GridPropertyAlignment::Point};
    // Node flags are optional: without a file name, node_flags stays empty and its byte count 0.
    // If a file is named, it must hold one 4-byte value per node.
    if (h.node_flags_file) {
        auto flags = open_records(request.dir, *h.node_flags_file, h.node_flags_offset, 4, *nodes, "Node flags",
                                  "values", "Corrupt node flags file.");
        if (!flags) return std::unexpected(std::move(flags.error()));
        out.node_flags.emplace(std::move(flags->first));
        out.node_flag_bytes = flags->second;
    }
    return out;
}

// Appends to out without clearing it, so a file can be decoded piece by piece. Each piece must
// hold whole records, because a rest is ignored: 30 bytes of single precision give two points and
// leave 6 bytes unread.
void decode_points(std::span<const std::uint8_t> bytes, bool double_precision, double zf,
                   std::vector<tev_geometry::Point>& out) {
    const std::size_t width = double_precision ? 8 : 4;
    const std::size_t record = 3 * width;
    out.reserve(out.size() + bytes.size() / record);
    auto load = [&](const std::uint8_t* p) {
        std::uint64_t u = 0;
        // The first byte is the most significant, whatever the byte order of the machine. The
        // bytes 3F 80 00 00 become 0x3F800000, which is 1.0 as a float.
        for (std::size_t i = 0; i < width; ++i) u = (u << 8U) | p[i];
        return double_precision ? std::bit_cast<double>(u)
                                : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
    };
    for (std::size_t k = 0; k + record <= bytes.size(); k += record) {
        const std::uint8_t* p = bytes.data() + k;
        // Only the third coordinate is scaled by zf.
        out.push_back({load(p), load(p + width), load(p + 2 * width) * zf});
    }
}

} // namespace detail

} // namespace tev_parsers::gocad
