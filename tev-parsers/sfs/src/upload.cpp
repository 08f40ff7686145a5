#include "tev_parsers/sfs/upload.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "tev_parsers/sfs/parser.hpp"

namespace tev_parsers::sfs {

namespace {

// The reader's sink state over the open collection: every geometry the
// reader starts opens a part; points, elements and values go to the part
// read last.
class UploadState {
public:
    UploadState(std::unique_ptr<UploadCollection> collection, tev_geometry::PropertyList columns,
                std::optional<std::size_t> element_columns_part)
        : collection_(std::move(collection)), columns_(std::move(columns)),
          element_columns_part_(element_columns_part) {}

    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind kind, std::string_view name) {
        using K = SfsPartKind;
        if (!name.empty()) collection_->part_name = std::string(name);
        auto columns = tev_geometry::empty_like(columns_);
        if (element_columns_part_ == parts_) {
            for (auto& c : columns) c.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        }
        tev_helper::Result<UploadPart*> part = tev_helper::fail("unknown SFS part kind");
        switch (kind) {
        case K::PointSet: part = co_await collection_->push_point_set({}, std::move(columns)); break;
        case K::MultiLine: part = co_await collection_->push_multi_line({}, std::move(columns)); break;
        case K::Tin: part = co_await collection_->push_tin({}, std::move(columns)); break;
        case K::Tetrahedral: part = co_await collection_->push_tetrahedral({}, std::move(columns)); break;
        }
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        kind_ = kind;
        points_before_ += vertices_;
        vertices_ = 0;
        elements_ = 0;
        ++parts_;
        co_return tev_helper::Result<void>{};
    }

    tev_geometry::PushOutcome<> push_point_set_point(std::array<double, 3> p) {
        if (!part_ || kind_ != SfsPartKind::PointSet) return std::uint64_t{0};
        ++vertices_;
        return part_->push_point({p[0], p[1], p[2]});
    }
    tev_geometry::PushOutcome<> push_vertex(std::array<double, 3> p) {
        if (!part_ || kind_ == SfsPartKind::PointSet) return std::uint64_t{0};
        ++vertices_;
        return part_->push_point({p[0], p[1], p[2]});
    }
    tev_geometry::PushOutcome<> push_element(SfsPartKind kind, std::array<std::uint64_t, 4> e) {
        using K = SfsPartKind;
        if (!part_ || kind != kind_) return std::uint64_t{0};
        switch (kind) {
        case K::MultiLine: ++elements_; return part_->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
        case K::Tin: ++elements_; return part_->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        case K::Tetrahedral:
            ++elements_;
            return part_->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        case K::PointSet: break;
        }
        return std::uint64_t{0};
    }

    [[nodiscard]] std::size_t part_count() const { return parts_; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return kind_; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {vertices_, elements_}; }
    [[nodiscard]] std::vector<tev_geometry::PropertyType> column_types() const {
        std::vector<tev_geometry::PropertyType> out;
        out.reserve(columns_.size());
        for (const auto& c : columns_) out.push_back(c.type());
        return out;
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (!part_ || column >= part_->property_count()) return tev_helper::fail("no SFS part takes property values");
        return part_->push_value(column, std::move(v));
    }

    // Points of every part read so far.
    [[nodiscard]] std::uint64_t points_read() const { return points_before_ + vertices_; }
    std::unique_ptr<UploadCollection> take() { return std::move(collection_); }

private:
    std::unique_ptr<UploadCollection> collection_;
    tev_geometry::PropertyList columns_;
    UploadPart* part_ = nullptr;
    SfsPartKind kind_ = SfsPartKind::PointSet;
    std::uint64_t vertices_ = 0;
    std::uint64_t elements_ = 0;
    std::uint64_t points_before_ = 0;
    std::size_t parts_ = 0;
    // The part (by order) whose rows count its elements: its columns are
    // announced as element columns.
    std::optional<std::size_t> element_columns_part_;
};
static_assert(SfsSink<UploadState>);

// A read that keeps nothing but counts: the parts, and whether the property
// rows count the last part's elements rather than its vertices. The upload
// announces a part's columns with the part, before any row is read, so it
// learns this from a counting read first; the read's own rule decides it,
// so an upload places the rows where the in-memory read does.
class CountingState {
public:
    static constexpr bool kCountsOnly = true;
    explicit CountingState(std::vector<tev_geometry::PropertyType> types) : types_(std::move(types)) {}

    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind kind, std::string_view) {
        kind_ = kind;
        vertices_ = 0;
        elements_ = 0;
        ++parts_;
        co_return tev_helper::Result<void>{};
    }
    tev_geometry::PushOutcome<> push_point_set_point(std::array<double, 3>) {
        if (parts_ == 0 || kind_ != SfsPartKind::PointSet) return std::uint64_t{0};
        return vertices_++;
    }
    tev_geometry::PushOutcome<> push_vertex(std::array<double, 3>) {
        if (parts_ == 0 || kind_ == SfsPartKind::PointSet) return std::uint64_t{0};
        return vertices_++;
    }
    tev_geometry::PushOutcome<> push_element(SfsPartKind kind, std::array<std::uint64_t, 4>) {
        if (parts_ == 0 || kind != kind_ || kind == SfsPartKind::PointSet) return std::uint64_t{0};
        return elements_++;
    }
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return kind_; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {vertices_, elements_}; }
    [[nodiscard]] std::vector<tev_geometry::PropertyType> column_types() const { return types_; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue) {
        if (parts_ == 0 || column >= types_.size()) return tev_helper::fail("no SFS part takes property values");
        return tev_geometry::PushOutcome<>{std::uint64_t{0}};
    }
    void place_columns_on_elements() { on_elements_ = true; }

    // The last part, when its rows count its elements.
    [[nodiscard]] std::optional<std::size_t> element_columns_part() const {
        if (!on_elements_ || parts_ == 0) return std::nullopt;
        return parts_ - 1;
    }

private:
    std::vector<tev_geometry::PropertyType> types_;
    SfsPartKind kind_ = SfsPartKind::PointSet;
    std::uint64_t vertices_ = 0;
    std::uint64_t elements_ = 0;
    std::size_t parts_ = 0;
    bool on_elements_ = false;
};
static_assert(SfsSink<CountingState>);

struct CountingStarter : SfsColumns {
    using State = CountingState;
    asio::awaitable<tev_helper::Result<State>> start(std::string, std::vector<Column> columns) {
        std::vector<tev_geometry::PropertyType> types;
        types.reserve(columns.size());
        for (const auto& c : columns) types.push_back(c.type());
        co_return State(std::move(types));
    }
};
static_assert(SfsSinkStarter<CountingStarter>);

// Makes the columns as the in-memory form does and opens the collection
// when the reader starts.
struct UploadStarter : SfsColumns {
    using State = UploadState;
    UploadTarget* target = nullptr;
    std::optional<std::size_t> element_columns_part;

    asio::awaitable<tev_helper::Result<State>> start(std::string name, std::vector<Column> columns) {
        UploadMeta meta;
        meta.name = std::move(name);
        auto collection = co_await target->open(std::move(meta), tev_geometry::PropertyList{});
        if (!collection) co_return std::unexpected(std::move(collection.error()));
        co_return State(std::move(*collection), std::move(columns), element_columns_part);
    }
};
static_assert(SfsSinkStarter<UploadStarter>);

} // namespace

template <SfsReadMode Mode>
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::vector<CrossParseProperty> requests, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* points_read) {
    const SfsReader<Mode> reader(std::move(requests));
    UploadStarter starter;
    starter.target = &target;
    // Only rows beside the geometry can count its elements; without them
    // the geometry is read once.
    if (const auto property_name = property_file_name(file_name);
        property_name && std::filesystem::exists(input_dir / *property_name)) {
        // A file the count fails on is left to the read itself, which tells
        // the same error and ends the upload it opened.
        if (auto counted = co_await reader.parse_into(input_dir, file_name, CountingStarter{})) {
            starter.element_columns_part = counted->element_columns_part();
        }
    }
    auto state = co_await reader.parse_into(std::move(input_dir), std::move(file_name), starter);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (points_read != nullptr) *points_read += state->points_read();
    co_return state->take();
}

template asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload<SfsReadMode::Sfs>(std::vector<CrossParseProperty>, UploadTarget&, std::filesystem::path, std::string,
                         std::uint64_t*);
template asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload<SfsReadMode::Sfsp>(std::vector<CrossParseProperty>, UploadTarget&, std::filesystem::path, std::string,
                          std::uint64_t*);

} // namespace tev_parsers::sfs
