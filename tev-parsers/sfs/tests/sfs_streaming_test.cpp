// The SFS reader over a sink that streams: pushes hand a full batch of 4096
// items to a bounded channel and wait until it is taken, the way an upload
// paces the reader.

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sfs_support.hpp"

namespace tev_parsers::sfs {
namespace {

using namespace tev_geometry;
using Chunk = std::vector<std::array<double, 3>>;
using ChunkChannel = asio::experimental::channel<void(asio::error_code, std::string, Chunk)>;

constexpr std::size_t kBatch = 4096;

// Points, vertices and elements in batches, values kept as they come.
class ChannelSink {
public:
    // The channel is borrowed through a pointer and must outlive the sink. The columns given here
    // are kept only as a pattern: values go to `columns_`, which stays empty until the first
    // start_part.
    explicit ChannelSink(ChunkChannel& channel, std::vector<Property> columns)
        : channel_(&channel), template_(std::move(columns)) {}

    // Sends its own message before it touches any state, so until the channel accepts the message
    // the counts and kind are still those of the part before. `name` is a view and must stay valid
    // until the coroutine runs, where it is copied into the message.
    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind kind, std::string_view name) {
        // Opening a part on the stream: a suspension point too.
        co_await channel_->async_send(asio::error_code{}, "part " + std::string(name), Chunk{}, asio::use_awaitable);
        kind_ = kind;
        ++parts_;
        points_ = elements_ = 0;
        columns_ = empty_like(template_);
        co_return tev_helper::Result<void>{};
    }
    // A point that does not fit the kind of the current part is dropped with index 0; a bare
    // number as outcome means there is nothing to wait for.
    PushOutcome<> push_point_set_point(std::array<double, 3> p) {
        if (kind_ != SfsPartKind::PointSet) return std::uint64_t{0};
        return push(points_, batch_, p, "points");
    }
    // Shares the counter and batch with push_point_set_point; the two guards are opposites, so one
    // part fills them from only one of the two.
    PushOutcome<> push_vertex(std::array<double, 3> p) {
        if (kind_ == SfsPartKind::PointSet) return std::uint64_t{0};
        return push(points_, batch_, p, "vertices");
    }
    // Keeps the first three of the four indices, as doubles, so that elements fit the same Chunk
    // type as points; the fourth is dropped, as the tests look only at how many items arrive.
    PushOutcome<> push_element(SfsPartKind kind, std::array<std::uint64_t, 4> e) {
        if (kind != kind_) return std::uint64_t{0};
        return push(elements_, element_batch_,
                    {static_cast<double>(e[0]), static_cast<double>(e[1]), static_cast<double>(e[2])}, "elements");
    }
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return kind_; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {points_, elements_}; }
    [[nodiscard]] std::vector<PropertyType> column_types() const {
        std::vector<PropertyType> out;
        for (const auto& c : columns_) out.push_back(c.type());
        return out;
    }
    // Values never pass through the channel, so the outcome is ready at once; the outer Result
    // carries a refusal by the column. `column` must be below the size of `columns_`, as it is not
    // checked here.
    tev_helper::Result<PushOutcome<>> push_value(std::size_t column, PropertyValue v) {
        auto r = columns_[column].raw.push_value(std::move(v));
        if (!r) return std::unexpected(std::move(r).error());
        return PushOutcome<>(*r);
    }

    Chunk batch_;          // points or vertices not yet sent
    Chunk element_batch_;  // elements not yet sent
    std::vector<Property> columns_;

private:
    // Answers with the plain index while the batch has room, and with a coroutine that the caller
    // must await once it is full. In the first batch, with 4095 items held, the next one gets
    // index 4095, brings the size to 4096 and takes the whole batch along.
    PushOutcome<> push(std::uint64_t& counter, Chunk& batch, std::array<double, 3> item, const char* what) {
        const std::uint64_t index = counter++;
        batch.push_back(item);
        if (batch.size() < kBatch) return index;
        Chunk full;
        full.swap(batch);
        return send(std::string(what), std::move(full), index);
    }
    // Takes its arguments by value because an asio awaitable starts only when awaited, after the
    // locals of push are gone.
    asio::awaitable<tev_helper::Result<std::uint64_t>> send(std::string what, Chunk chunk, std::uint64_t index) {
        co_await channel_->async_send(asio::error_code{}, std::move(what), std::move(chunk), asio::use_awaitable);
        co_return index;
    }

    ChunkChannel* channel_;
    std::vector<Property> template_;
    SfsPartKind kind_ = SfsPartKind::PointSet;
    std::size_t parts_ = 0;
    std::uint64_t points_ = 0;
    std::uint64_t elements_ = 0;
};
static_assert(SfsSink<ChannelSink>);

struct ChannelStarter {
    using Column = Property;
    using State = ChannelSink;
    ChunkChannel* channel;
    Column new_empty_property(std::string_view name, PropertyType type) {
        return Property::vertex(RawProperty::new_empty(type, name));
    }
    tev_helper::Result<Column> new_parser_property(const CrossParseProperty& request, std::string_view name,
                                                   ParserPropertyType native) {
        return tev_parsers::new_parser_property(request, name, native);
    }
    // Sends nothing itself: the first message of a read comes from start_part, which lets a test
    // tell a read refused early by its empty `received`.
    asio::awaitable<tev_helper::Result<State>> start(std::string, std::vector<Column> columns) {
        co_return State(*channel, std::move(columns));
    }
};
static_assert(SfsSinkStarter<ChannelStarter>);

struct Outcome {
    std::vector<std::pair<std::string, std::size_t>> received;  // what, items
    std::size_t left_points = 0;
    std::size_t left_elements = 0;
    std::string error;
    std::vector<std::int64_t> values;
};

// Reads the pair with the channel sink while a slow taker drains the
// channel (capacity one), and reports what left during the read.
Outcome stream(const std::string& geometry, const std::string& properties) {
    // Both coroutines below capture these locals by reference, so io.run() has to finish their
    // work before this function returns.
    FileCache cache;
    cache.insert("file.SFSP", geometry);
    if (!properties.empty()) cache.insert("file_property.SFSP", properties);
    asio::io_context io;
    ChunkChannel channel(io, 1);
    Outcome out;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            for (;;) {
                // Taking slower than the reader gives makes it wait.
                timer.expires_after(std::chrono::microseconds(200));
                co_await timer.async_wait(asio::use_awaitable);
                auto [ec, what, chunk] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
                if (ec || what == "done") co_return;
                out.received.emplace_back(what, chunk.size());
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const CacheSource source{&cache};
            ChannelStarter starter{&channel};
            std::vector<CrossParseProperty> requests;
            auto state = co_await read_sfs_with_properties(std::move(requests), source, "file.SFSP", starter,
                                                           SfsReadMode::Sfs);
            if (!state) {
                out.error = state.error().full();
            } else {
                // The sink does not send a partial batch, so the rest of the last part is still
                // here.
                out.left_points = state->batch_.size();
                out.left_elements = state->element_batch_.size();
                if (!state->columns_.empty()) {
                    const auto& c = std::get<CachedPropertyContainer<std::int64_t>>(state->columns_[0].data());
                    for (std::size_t i = 0; i < c->len(); ++i) out.values.push_back(*c->get_owned(i));
                }
            }
            // Set only after the read has come back, with or without an error, so the check after
            // io.run() shows that the read came to its end.
            done = true;
            // Behind everything sent before it.
            co_await channel.async_send(asio::error_code{}, "done", Chunk{}, asio::use_awaitable);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
    return out;
}

// For n = 2 this is "multipoint z (0 1 2, 1 2 3)".
std::string multipoint(std::size_t n) {
    std::string s = "multipoint z (";
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{}({} {} {})", i == 0 ? "" : ", ", i, i + 1, i + 2);
    return s + ")";
}

TEST(SfsStreaming, FullBatchesLeaveDuringTheRead) {
    struct Case {
        std::size_t points;
        std::size_t chunks;
        std::size_t left;
    };
    // One below, at and one above the batch size, then several batches: 3 * 4096 + 5 = 12293
    // points send three chunks and keep five.
    for (const Case c : {Case{4095, 0, 4095}, Case{4096, 1, 0}, Case{4097, 1, 1}, Case{3 * 4096 + 5, 3, 5}}) {
        const auto out = stream(multipoint(c.points), "");
        ASSERT_EQ(out.error, "") << c.points;
        ASSERT_FALSE(out.received.empty());
        EXPECT_EQ(out.received.front().first, "part Point-Metadata");
        EXPECT_EQ(out.received.size(), 1 + c.chunks) << c.points;
        for (std::size_t i = 1; i < out.received.size(); ++i) {
            EXPECT_EQ(out.received[i], (std::pair<std::string, std::size_t>{"points", 4096}));
        }
        EXPECT_EQ(out.left_points, c.left) << c.points;
    }
}

TEST(SfsStreaming, LineOfManyPointsAndItsValues) {
    // One line of 4097 points: the vertex batch leaves at the 4096th point,
    // the segment batch right after the 4097th.
    std::string line = "multilinestring z ((";
    for (std::size_t i = 0; i < 4097; ++i) line += fmt::format("{}{} 0 0", i == 0 ? "" : ", ", i);
    line += "))";
    std::string props = "v\nint\n(";
    for (std::size_t i = 0; i < 4097; ++i) props += fmt::format("{}{}", i, i + 1 == 4097 ? ")" : ";");
    const auto out = stream(line, props);
    ASSERT_EQ(out.error, "");
    // The part message, then one full batch of each sort: 4097 points make 4096 segments, so one
    // vertex stays behind and no element does.
    ASSERT_EQ(out.received.size(), 3U);
    EXPECT_EQ(out.received[1], (std::pair<std::string, std::size_t>{"vertices", 4096}));
    EXPECT_EQ(out.received[2], (std::pair<std::string, std::size_t>{"elements", 4096}));
    EXPECT_EQ(out.left_points, 1U);
    EXPECT_EQ(out.left_elements, 0U);
    ASSERT_EQ(out.values.size(), 4097U);
    EXPECT_EQ(out.values.back(), 4096);
}

// The file name ends in SFSP, yet stream() always reads with SfsReadMode::Sfs, and that mode
// decides.
TEST(SfsStreaming, ModeFollowsTheReaderNotTheSink) {
    const auto out = stream("trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2)", "");
    EXPECT_EQ(out.error, "Trianglenet/Tetrahedronnet only supported in SFSP");
    EXPECT_TRUE(out.received.empty()) << "no part started";
}

} // namespace
} // namespace tev_parsers::sfs
