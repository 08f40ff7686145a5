#pragma once

// SGrid objects: a structured grid whose node coordinates, node flags,
// region flags and property values lie in binary companion files, and
// whose text may carry split nodes and split faces (FACE_SET and
// SIDED_FACE_SET blocks) of any size.
//
// The object's text is read twice, in chunks of at most 8 MiB: the first
// pass reads the header, counts and checks the split data, and declares
// the split faces; the second, after the part exists, hands split nodes
// and face entries to it. Split-face data is parsed as it streams, never
// held whole. Companion files are checked against the grid (value counts,
// offsets) before the collection opens.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/gocad/voxet.hpp"

namespace tev_parsers::gocad {

inline constexpr std::string_view kSGridTarget = "tev_parsers::gocad::s_grid";

// ---- Grid headers from records ----

// Collects what the grid readers take of an object's header records:
// the header state (name, z factor, regions, flag layouts), the property
// header lines, the vector lines and the SGrid file keywords. Comments and
// records it does not know are ignored.
class GridHeaderBuilder {
public:
    GridHeaderBuilder(GocadKind kind, std::optional<ZAxisDomain> z_domain);
    tev_helper::Result<void> apply(const GocadRecord& record);
    // "No Header found" when no HEADER gave a name.
    tev_helper::Result<GridHeader> finish() &&;

private:
    GocadGeomInfo info_;
    std::optional<ZAxisDomain> z_domain_;
    GridHeader header_;
};

// All records in order.
tev_helper::Result<GridHeader> grid_header(std::span<const GocadRecord> records, GocadKind kind,
                                           std::optional<ZAxisDomain> z_domain);

// ---- Split faces ----

// One FACE_SET or SIDED_FACE_SET block as the first pass saw it.
struct FaceBlock {
    std::string name;
    std::int64_t count = 0;  // as declared
    bool sided = false;
};

// The faces a part declares: every SIDED_FACE_SET name, then every
// FACE_SET name that no sided block has; blocks of one name merge (their
// counts add up). In order of first appearance.
std::vector<SplitFaceHeader> declared_faces(std::span<const FaceBlock> blocks);
// Whether the entries of a block go to the part.
bool block_is_inserted(const FaceBlock& block, std::span<const FaceBlock> blocks);

// Reads the entries of face data incrementally: pairs of a cell index and
// a direction ("0+", "0-", "1+", ..., "0", "1", "2"), separated by blanks
// and line ends. Text may be fed in any cuts.
class FaceDataParser {
public:
    explicit FaceDataParser(std::string name, std::int64_t count) : name_(std::move(name)), count_(count) {}
    // Entries complete in `text` (which ends at a token boundary, or is the
    // last text of the block) are appended to `out`.
    tev_helper::Result<void> feed(std::string_view text, std::vector<CellFaceEntry>& out);
    // The block ended: a cell without direction fails.
    tev_helper::Result<void> finish() const;
    [[nodiscard]] std::uint64_t entries() const { return entries_; }

private:
    std::string name_;
    std::int64_t count_ = 0;
    std::optional<std::int64_t> cell_;
    std::uint64_t entries_ = 0;
    std::string data_head_;  // the block's first bytes, for messages
};

// ---- The object text, chunk by chunk ----

// What a pass over the object text is told: batches of records (views
// valid during the call), the start of a split-face block, its data in
// cuts that end at token boundaries, and its end.
struct TextEvents {
    virtual ~TextEvents() = default;
    virtual asio::awaitable<tev_helper::Result<void>> records(const RecordBatch& batch) = 0;
    virtual asio::awaitable<tev_helper::Result<void>> face_start(std::string_view name, std::int64_t count,
                                                                 bool sided) = 0;
    virtual asio::awaitable<tev_helper::Result<void>> face_data(std::string_view text) = 0;
    virtual asio::awaitable<tev_helper::Result<void>> face_end() = 0;
};

// The longest chunk read at once, and the longest record.
inline constexpr std::size_t kSGridChunk = std::size_t{8} << 20U;
inline constexpr std::size_t kLongestRecord = std::size_t{16} << 20U;

// One pass over bytes [start, end) of the file (end absent: its end),
// after the object's first line. The end of the input counts as one line
// end; END ends the pass.
// `chunk` is the read size (tests read in small cuts).
asio::awaitable<tev_helper::Result<void>> scan_object_text(LocalFile& file, std::uint64_t start,
                                                           std::optional<std::uint64_t> end, TextEvents& events,
                                                           std::size_t chunk = kSGridChunk);

// ---- Reading ----

// Where an SGrid object lies and how to read it.
struct SGridRequest {
    std::filesystem::path dir;
    std::string file_name;
    std::optional<std::uint64_t> read_offset_start;
    std::optional<std::uint64_t> read_offset_end;  // exclusive
    std::vector<CrossParseProperty> declarations;
    std::optional<ZAxisDomain> z_domain;
    std::size_t chunk = kSGridChunk;  // read size of the text
};

// The first pass's findings.
struct SGridPlan {
    GridHeader header;
    std::vector<FaceBlock> blocks;
    std::uint64_t split_nodes = 0;
    std::uint64_t body_start = 0;  // first byte after the object's first line
};

namespace detail {

// Opens the GOCAD file at the object's first byte and reads its first
// line; answers the file positioned after it and that position.
tev_helper::Result<std::pair<LocalFile, std::uint64_t>> open_object(const SGridRequest& request);

// Pass 1: header, split-face blocks (checked) and the split-node count.
asio::awaitable<tev_helper::Result<SGridPlan>> plan_sgrid(const SGridRequest& request);

struct SGridSources {
    grid_helper::GridColumns columns;
    std::vector<grid_helper::detail::OpenPropertyFile> property_files;
    std::optional<tev_geometry::RegionFlags> region_flags;
    LocalFile points;
    std::uint64_t point_bytes = 0;
    bool double_precision = false;
    std::optional<LocalFile> node_flags;
    std::uint64_t node_flag_bytes = 0;
    tev_geometry::GridBound bounds;
    std::uint64_t node_count = 0;
    tev_geometry::GridPropertyAlignment alignment = tev_geometry::GridPropertyAlignment::Point;
};

// Everything the part needs, opened and checked against the grid.
tev_helper::Result<SGridSources> open_sgrid_sources(const SGridRequest& request, const SGridPlan& plan);

// Decodes whole point records (big-endian binary32 or binary64 triples),
// z times the z factor.
void decode_points(std::span<const std::uint8_t> bytes, bool double_precision, double zf,
                   std::vector<tev_geometry::Point>& out);

} // namespace detail

// Pass 2's events: split nodes and face entries to the part.
template <typename Part>
class SplitPass final : public TextEvents {
public:
    SplitPass(Part& part, const SGridPlan& plan, const tev_geometry::GridBound& bounds)
        : part_(part), plan_(plan), bounds_(bounds) {}

    asio::awaitable<tev_helper::Result<void>> records(const RecordBatch& batch) override {
        for (const auto& r : batch) {
            if (r.kind != RecordKind::SplitNodeData) continue;
            const tev_geometry::IndexPoint node{r.ids[0], r.ids[1], r.ids[2]};
            // A split node outside the grid names no node.
            if (!bounds_.contains(node)) continue;
            tev_geometry::FullSplitNode split;
            split.vertex_index = *bounds_.index_of(node);
            split.destination = {r.position.x, r.position.y, r.position.z * plan_.header.z_sign()};
            split.shifted_cells = r.cells;
            auto pushed = co_await append_split_node(part_, split);
            if (!pushed) co_return pushed;
        }
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> face_start(std::string_view name, std::int64_t count,
                                                         bool sided) override {
        const FaceBlock& block = plan_.blocks.at(block_++);
        face_.reset();
        parser_.reset();
        if (!block_is_inserted(block, plan_.blocks)) co_return tev_helper::Result<void>{};
        auto number = split_face_number(part_, SplitFaceHeader::to_owned(name, count, sided).name, sided,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)));
        if (!number) co_return std::unexpected(std::move(number.error()));
        face_ = *number;
        parser_.emplace(block.name, count);
        co_return tev_helper::Result<void>{};
    }
    asio::awaitable<tev_helper::Result<void>> face_data(std::string_view text) override {
        if (!face_) co_return tev_helper::Result<void>{};
        entries_.clear();
        if (auto r = parser_->feed(text, entries_); !r) co_return r;
        co_return co_await append_cell_faces(part_, *face_, entries_);
    }
    asio::awaitable<tev_helper::Result<void>> face_end() override {
        face_.reset();
        co_return tev_helper::Result<void>{};
    }

private:
    Part& part_;
    const SGridPlan& plan_;
    tev_geometry::GridBound bounds_;
    std::size_t block_ = 0;
    std::optional<std::uint64_t> face_;
    std::optional<FaceDataParser> parser_;
    std::vector<CellFaceEntry> entries_;
};

// Reads one SGrid object into the sink and yields the open collection.
template <typename Sink>
asio::awaitable<tev_helper::Result<CollectionOf<Sink>>> read_sgrid(SGridRequest request, Sink& sink) {
    auto plan = co_await detail::plan_sgrid(request);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    auto sources = detail::open_sgrid_sources(request, *plan);
    if (!sources) co_return std::unexpected(std::move(sources.error()));

    GridMeta meta{plan->header.name, {}, plan->header.attributes, plan->header.temporal_z_axis,
                  plan->header.header_attributes};
    auto opened = co_await sink.open(std::move(meta), sources->columns.columns);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto& collection = collection_of(*opened);

    std::vector<tev_geometry::SplitFaceDescription> faces;
    for (const auto& f : declared_faces(plan->blocks))
        faces.push_back({f.name, f.sided, static_cast<std::uint64_t>(std::max<std::int64_t>(f.count, 0))});
    auto part = co_await collection.push_sgrid(sources->bounds, std::move(sources->region_flags),
                                               sources->node_flags.has_value(), faces, sources->alignment, {},
                                               sources->columns.columns);
    if (!part) co_return std::unexpected(std::move(part.error()));
    declare_split_faces(**part, faces);

    // Split nodes and face entries: the second pass over the text.
    if (plan->split_nodes > 0 || !plan->blocks.empty()) {
        auto object = detail::open_object(request);
        if (!object) co_return std::unexpected(std::move(object.error()));
        SplitPass<std::remove_pointer_t<typename decltype(part)::value_type>> pass(**part, *plan, sources->bounds);
        auto r = co_await scan_object_text(object->first, object->second, request.read_offset_end, pass,
                                          request.chunk);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }

    // Node flags, 4 MiB at a time.
    if (sources->node_flags) {
        std::vector<char> buffer(
            static_cast<std::size_t>(std::min<std::uint64_t>(sources->node_flag_bytes, std::size_t{4} << 20U)));
        std::uint64_t left = sources->node_flag_bytes;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            auto n = grid_helper::detail::read_full(*sources->node_flags, std::span<char>(buffer.data(), want));
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n != want) co_return tev_helper::fail("Corrupt node flags file.");
            left -= want;
            auto r = co_await append_node_flags(
                **part, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), want));
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
    }

    // Points, 12 288 bytes (a whole number of either record size) a read.
    {
        std::vector<char> buffer(12288);
        std::vector<tev_geometry::Point> points;
        std::uint64_t left = sources->point_bytes;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            auto n = grid_helper::detail::read_full(sources->points, std::span<char>(buffer.data(), want));
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n != want) co_return tev_helper::fail("Corrupt point file.");
            left -= want;
            points.clear();
            detail::decode_points(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), want),
                                  sources->double_precision, plan->header.z_sign(), points);
            auto r = co_await append_points(**part, points);
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
    }

    auto target = property_target(**part);
    auto read = co_await grid_helper::read_opened_property_files(sources->columns.plans,
                                                                 std::move(sources->property_files), target);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(*opened);
}

} // namespace tev_parsers::gocad
