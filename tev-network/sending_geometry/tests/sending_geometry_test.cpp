// The upload engine: how pushes are cut into chunk messages (on a queue
// that keeps what arrives), and whole uploads against the test storage
// server (accepted, stored as pushed, or refused with nothing stored).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <fmt/format.h>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "geometry_stream.pb.h"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/sfs/upload.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;
using test_server::client::load_feature;
using test_server::client::lock_of;

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;


// Keeps every message; the call "replies" once the stream is finished,
// or fails with the abandon reason.
struct Captured {
    // While `create_messages` is on, `messages[k]` and `raw[k]` are the same message, because
    // `send` appends to both. `check_runs` depends on that when it compares the bytes.
    std::vector<CreateFeature2Request> messages;
    std::vector<std::string> raw;  // the same messages as they arrived
    bool finished = false;
    // Empty until the stream is abandoned, and then it holds the first reason given. Together with
    // `finished` it tells the three states apart: still open, ended normally, or reset.
    std::optional<std::string> failed;
    // Off for an update's stream, whose messages only `raw` keeps.
    bool create_messages = true;
    // Hands out spare buffers as the real stream does: emptied, with the
    // room of the message sent last.
    bool reuse_buffers = false;
};

// Stands in for the network stream. The engine's messages go into a shared `Captured`, which the
// test still holds after the transfer and the queue are gone. The channel `done_` links the two
// ends: `finish` or `fail` signals it, and the transfer's call waits on it before it replies.
class CapturingQueue final : public MessageQueue {
public:
    // With room for one signal, an end that comes before the call starts to wait is kept and not
    // lost.
    CapturingQueue(const asio::any_io_executor& ex, std::shared_ptr<Captured> out)
        : out_(std::move(out)), done_(ex, 1) {}
    asio::awaitable<bool> send(std::string message) override {
        // A stream that has ended refuses further messages, so a push after `fail` sees the same
        // refusal as on a closed stream.
        if (out_->finished || out_->failed) co_return false;
        if (out_->create_messages) {
            // Parsing must come before `raw` takes the string, since the move leaves nothing to
            // parse. The check also makes a malformed message fail the test at the moment it is
            // sent.
            CreateFeature2Request m;
            EXPECT_TRUE(m.ParseFromString(message));
            out_->messages.push_back(std::move(m));
        }
        out_->raw.push_back(std::move(message));
        co_return true;
    }
    asio::awaitable<bool> finish() override {
        out_->finished = true;
        // `try_send` does not wait. If the one place is already taken, the call has its signal and
        // a second one may be dropped.
        done_.try_send(std::error_code{}, true);
        co_return true;
    }
    std::string spare() override {
        std::string bytes;
        // The buffer is empty but has capacity, so an engine that wrongly counted on a buffer of a
        // certain size, or on old contents, would show up in the byte comparison. Before the first
        // message there is no size to copy and a plain empty string is returned.
        if (out_->reuse_buffers && !out_->raw.empty()) bytes.reserve(out_->raw.back().size());
        return bytes;
    }
    void fail(std::string reason) override {
        // The first reason is kept, so a later `fail`, for example from a destructor after an
        // explicit abort, cannot hide the real cause.
        if (!out_->failed) out_->failed = std::move(reason);
        done_.try_send(std::error_code{}, true);
    }
    asio::awaitable<void> wait() {
        // The error goes into `ec` instead of an exception. Either way the wait is over, and the
        // caller reads the outcome from `Captured`.
        std::error_code ec;
        (void)co_await done_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Public because the transfer's call looks up the failure reason here once `wait` returns.
    std::shared_ptr<Captured> out_;

private:
    asio::experimental::concurrent_channel<void(std::error_code, bool)> done_;
};

// Builds a create transfer whose requests end in `out`. The class it describes has one property
// for each of the first ten property types, named as the type is displayed, so a column made by
// `column(t)` finds its property by name.
FeatureTransfer<CreateFamily> capturing_transfer(std::shared_ptr<Captured> out) {
    FeatureTransfer<CreateFamily> t;
    t.header.name = "feature";
    t.header.feature_class_id = 10;
    t.header.commit_id = 900;
    t.feature_class_name = "Faults";
    for (int k = 0; k < 10; ++k) {
        // The property id is 100 plus the enumerator's value. The pairing tests read ids back on
        // this basis: 103 for Bool and 100 for Integer.
        t.properties[std::string(tev_geometry::display(static_cast<PropertyType>(k)))] = {100 + k,
                                                                                         static_cast<PropertyType>(k)};
    }
    // The factory holds its own reference to `out`, so queue and test share one record whichever
    // goes first.
    t.make_queue = [out](const asio::any_io_executor& ex) -> std::shared_ptr<MessageQueue> {
        return std::make_shared<CapturingQueue>(ex, out);
    };
    t.start_call = [](std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<CreateReply>> {
        // The cast fits because `make_queue` of the same transfer builds the queue. Taking `q` by
        // value keeps the queue alive in the coroutine's frame while the call waits.
        auto cq = std::static_pointer_cast<CapturingQueue>(q);
        co_await cq->wait();
        // Reports an abandoned stream as a failed call that carries the reason, and a finished one
        // as an empty reply.
        if (cq->out_->failed) co_return tev_helper::fail("Cancelled: " + *cq->out_->failed);
        co_return CreateReply{};
    };
    return t;
}

// One empty per-vertex column, named after its type. The name is what pairs it with the property
// of `capturing_transfer`; the list can be extended by moving columns from another call into it.
tev_geometry::PropertyList column(PropertyType t) {
    tev_geometry::PropertyList l;
    l.push_back(tev_geometry::Property::vertex(
        tev_geometry::RawProperty::new_empty(t, std::string(tev_geometry::display(t)))));
    return l;
}

// Picks the messages of one kind in the order they were sent. The pointers lead into `c.messages`,
// so they hold only until another message is captured; tests either take just the count during an
// upload or call this after the upload has ended.
std::vector<const CreateFeature2Request*> of_case(const Captured& c, CreateFeature2Request::MsgCase k) {
    std::vector<const CreateFeature2Request*> out;
    for (const auto& m : c.messages)
        if (m.msg_case() == k) out.push_back(&m);
    return out;
}

// Plain functions build the arguments: GCC 12 mishandles temporaries made
// inside a co_await expression.
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>> open(
    FeatureTransfer<CreateFamily>& t) {
    return open_collection(t, GeometryMeta{"f"});
}
CollectionSender<CreateFamily>::PartResult points_part(CollectionSender<CreateFamily>& s,
                                                         std::optional<tev_geometry::PropertyList> cols) {
    return s.push_point_set({}, std::move(cols));
}
CollectionSender<CreateFamily>::PartResult tin_part(CollectionSender<CreateFamily>& s) {
    return s.push_tin({}, std::nullopt);
}
CollectionSender<CreateFamily>::PartResult tin_part_with(CollectionSender<CreateFamily>& s,
                                                           tev_geometry::PropertyList cols) {
    return s.push_tin({}, std::move(cols));
}
CollectionSender<CreateFamily>::PartResult sgrid_part(CollectionSender<CreateFamily>& s, tev_geometry::GridBound b,
                                                        std::vector<tev_geometry::SplitFaceDescription> faces) {
    // Node flags are switched on and the region flags left out. The order of `faces` gives each
    // split face the number by which cell faces are pushed later.
    return s.push_sgrid(b, std::nullopt, true, std::move(faces), tev_geometry::GridPropertyAlignment::Point, {},
                        std::nullopt);
}
// `k` counts the columns as they were given to the part, including those without a class property.
// The value must have the column's type. The outcome is returned unresolved, so the caller still
// has to await it to learn whether a send failed.
template <typename Family>
tev_geometry::PushOutcome<> push_value(PartSender<Family>& part, std::size_t k, PropertyValue v) {
    auto r = part.property(k).push_value(std::move(v));
    EXPECT_TRUE(r);
    return std::move(*r);
}

// ---- property chunks ----

struct PropertyCase {
    std::string name;
    PropertyType type;
    std::function<PropertyValue(std::size_t)> value;
    // The two numbers separate the causes of a chunk: the first counts pushes, the next how many
    // chunks those pushes sent by themselves. What is left over comes out with the final flush.
    std::size_t pushes;
    // Chunks that left during the pushes, then chunk entry counts in order.
    std::size_t chunks_while_pushing;
    // The counts add up to `pushes`, since missing entries and empty lists are counted as entries
    // too.
    std::vector<std::uint64_t> entries;
};

PropertyValue f64(std::size_t i) { return PropertyValue::of<PropertyType::Float64>(static_cast<double>(i) + 0.5); }

TEST(PropertyChunks, DueWhenValueBytesAndEntriesPass4095) {
    // An entry costs its value bytes plus one, and a chunk leaves once the sum exceeds 4095. A
    // Float64 costs 9: 455 of them make 4095 and stay, the 456th makes 4104 and leaves. A Float32
    // costs 5, so 820 make 4100; a Bool costs 2, so 2048 make 4096. A missing entry or an empty
    // list costs 1, and a 4095-byte string reaches 4096 alone.
    const std::vector<PropertyCase> cases = {
        {"455 Float64 wait for the flush", PropertyType::Float64, f64, 455, 0, {455}},
        {"456 Float64 leave with the 456th", PropertyType::Float64, f64, 456, 1, {456}},
        {"1000 Float64", PropertyType::Float64, f64, 1000, 2, {456, 456, 88}},
        {"Int64 at 456", PropertyType::Integer,
         [](std::size_t i) { return PropertyValue::of<PropertyType::Integer>(static_cast<std::int64_t>(i)); }, 457, 1,
         {456, 1}},
        {"Float32 at 820", PropertyType::Float32,
         [](std::size_t) { return PropertyValue::of<PropertyType::Float32>(1.0F); }, 820, 1, {820}},
        {"Bool at 2048", PropertyType::Bool, [](std::size_t i) { return PropertyValue::of<PropertyType::Bool>(i % 2); },
         2048, 1, {2048}},
        {"all missing at 4096", PropertyType::Float64,
         [](std::size_t) { return PropertyValue::missing(PropertyType::Float64); }, 4096, 1, {4096}},
        {"a 4095-byte string alone", PropertyType::String,
         [](std::size_t) { return PropertyValue::of<PropertyType::String>(std::string(4095, 's')); }, 1, 1, {1}},
        {"present empty lists cost one entry", PropertyType::VecFloat64,
         [](std::size_t) { return PropertyValue::of<PropertyType::VecFloat64>(std::vector<double>{}); }, 4095, 0,
         {4095}},
    };
    // One runtime serves all cases; queue, record and transfer are new for each, because a
    // transfer opens a single stream.
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = std::make_shared<Captured>();
        auto transfer = capturing_transfer(out);
        // The lambda is called on the spot and its coroutine uses the captures through the closure
        // object. That temporary lives until the full expression ends, which includes `rt.run`, so
        // the references stay valid while the coroutine runs.
        auto result = rt.run([&]() -> asio::awaitable<tev_helper::Result<std::size_t>> {
            auto sender = co_await open(transfer);
            if (!sender) co_return std::unexpected(sender.error());
            auto part = co_await points_part(**sender, column(c.type));
            if (!part) co_return std::unexpected(part.error());
            std::vector<std::uint64_t> indices;
            for (std::size_t i = 0; i < c.pushes; ++i) {
                auto pushed = push_value(**part, 0, c.value(i));
                // The resolved outcome is the entry's index in the column. It has to go on
                // counting across chunks: in the 1000-value case entry 456 is the first of the
                // second chunk but still reports 456.
                auto index = co_await std::move(pushed).resolve();
                if (!index) co_return std::unexpected(index.error());
                EXPECT_EQ(*index, i);
            }
            // Counted before `finish`, because finishing flushes the rest and would hide which
            // chunks the pushes themselves sent.
            const std::size_t while_pushing = of_case(*out, CreateFeature2Request::kPropertyBuffer).size();
            auto reply = co_await (*sender)->finish();
            if (!reply) co_return std::unexpected(reply.error());
            co_return while_pushing;
        }());
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_EQ(*result, c.chunks_while_pushing);
        auto chunks = of_case(*out, CreateFeature2Request::kPropertyBuffer);
        // A fatal check, since the loop below indexes `c.entries` by chunk.
        ASSERT_EQ(chunks.size(), c.entries.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const auto& pb = chunks[k]->property_buffer();
            EXPECT_EQ(pb.property_number(), 0u);
            EXPECT_EQ(pb.id().size(), 16u);
            // `missing_length` is the number of all entries of a chunk, present or missing, in
            // every buffer kind. A buffer kind not listed here counts as 0 and so fails the
            // comparison.
            std::uint64_t n = pb.has_binary_encoded_property_buffer()
                                  ? pb.binary_encoded_property_buffer().missing_length()
                              : pb.has_bool_buffer()        ? pb.bool_buffer().missing_length()
                              : pb.has_string_buffer()      ? pb.string_buffer().missing_length()
                              : pb.has_vec_float64_buffer() ? pb.vec_float64_buffer().missing_length()
                                                            : 0;
            EXPECT_EQ(n, c.entries[k]);
        }
    }
}

TEST(PropertyChunks, LayoutOfBinaryChunks) {
    // 455 present Float64 values: one chunk of 3640 data bytes and 57 zero
    // flag bytes; present, missing, present: flag byte 0x02, two values;
    // timestamps floored to milliseconds.
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    // Two columns go into one part, so the order of the chunks at the flush and their property
    // numbers are checked along with the layout.
    tev_geometry::PropertyList cols = column(PropertyType::Float64);
    auto ts = column(PropertyType::Timestamp);
    cols.push_back(std::move(ts[0]));
    auto done = rt.run([&]() -> asio::awaitable<tev_helper::Result<void>> {
        auto sender = co_await open(transfer);
        auto part = co_await points_part(**sender, cols);
        for (std::size_t i = 0; i < 455; ++i) {
            auto pushed = push_value(**part, 0, f64(i));
            auto r = co_await std::move(pushed).resolve();
            EXPECT_TRUE(r);
        }
        using TS = tev_geometry::Timestamp;
        // The first time is half a millisecond before 1970 began. Flooring gives -1, where cutting
        // towards zero would give 0. The last is 1000.9 ms and floors to 1000.
        const std::vector<std::optional<TS>> times = {TS{1969, 12, 31, 86399, 999'500'000}, std::nullopt,
                                                      TS{1970, 1, 1, 1, 900'000}};
        for (const auto& t : times) {
            auto pushed = push_value(**part, 1, PropertyValue::of<PropertyType::Timestamp>(t));
            auto r = co_await std::move(pushed).resolve();
            EXPECT_TRUE(r);
        }
        auto reply = co_await (*sender)->finish();
        if (!reply) co_return std::unexpected(reply.error());
        co_return tev_helper::Result<void>{};
    }());
    ASSERT_TRUE(done) << done.error().full();
    auto chunks = of_case(*out, CreateFeature2Request::kPropertyBuffer);
    ASSERT_EQ(chunks.size(), 2u);
    const auto& a = chunks[0]->property_buffer().binary_encoded_property_buffer();
    EXPECT_EQ(a.missing_length(), 455u);
    // One flag bit per entry, rounded up to bytes: (455 + 7) / 8 = 57. The flag bytes are sent
    // even when no entry is missing.
    EXPECT_EQ(a.missing(), std::string(57, '\0'));
    EXPECT_EQ(a.data_length(), 455);
    EXPECT_EQ(a.data().size(), 3640u);
    EXPECT_EQ(a.tpe(), 2);
    const auto& b = chunks[1]->property_buffer().binary_encoded_property_buffer();
    EXPECT_EQ(chunks[1]->property_buffer().property_number(), 1u);
    // Bits count from the lowest: entry 1 of the three is missing, so the byte is 0x02. Its value
    // takes no room in the data, which holds 2 * 8 = 16 bytes.
    EXPECT_EQ(b.missing(), std::string(1, '\x02'));
    ASSERT_EQ(b.data().size(), 16u);
    std::int64_t first = 0, second = 0;
    // The values are copied out with `memcpy`, as a string's bytes need not be aligned for a
    // 64-bit integer.
    std::memcpy(&first, b.data().data(), 8);
    std::memcpy(&second, b.data().data() + 8, 8);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, 1000);
    EXPECT_EQ(b.tpe(), 0);
}

// ---- runs of property values ----

// The entries of a numeric column's chunks, in order; a missing entry is
// empty. Checks each chunk's own consistency on the way.
template <typename V>
std::vector<std::optional<V>> run_entries(const std::vector<const CreateFeature2Request*>& chunks) {
    // Joins the chunks of one column again. `i` runs over the entries and `k` over the stored
    // values, which move on only for present entries. With three entries and flag byte 0x02,
    // entries 0 and 2 take the values 0 and 1, and entry 1 becomes empty.
    std::vector<std::optional<V>> out;
    for (const auto* m : chunks) {
        const auto& b = m->property_buffer().binary_encoded_property_buffer();
        const std::size_t n = b.missing_length();
        // Three lengths must agree within each chunk: flag bytes with the entries, data bytes with
        // the stated number of values, and, after the loop, present entries with that same number.
        EXPECT_EQ(b.missing().size(), (n + 7) / 8);
        EXPECT_EQ(b.data().size(), static_cast<std::size_t>(b.data_length()) * sizeof(V));
        constexpr int kTpe = std::is_same_v<V, double> ? 2 : std::is_same_v<V, float> ? 1 : 0;
        EXPECT_EQ(b.tpe(), kTpe);
        std::size_t k = 0;
        // The second condition keeps the loop inside the flag bytes. The size check above does not
        // stop the function, so a chunk that is too short still reaches this line.
        for (std::size_t i = 0; i < n && i / 8 < b.missing().size(); ++i) {
            if ((static_cast<unsigned char>(b.missing()[i / 8]) >> (i % 8)) & 1U) {
                out.emplace_back();
                continue;
            }
            V v{};
            // Likewise for the data: a value beyond the end is taken as zero, and the count after
            // the loop reports the difference.
            if ((k + 1) * sizeof(V) <= b.data().size()) std::memcpy(&v, b.data().data() + k * sizeof(V), sizeof(V));
            ++k;
            out.emplace_back(v);
        }
        EXPECT_EQ(k, static_cast<std::size_t>(b.data_length()));
    }
    return out;
}

// Describes one column as a sequence: single values, then runs, then single values again. The
// entry number goes on through the three stages, and both the expected value and the missing rule
// depend on it alone.
struct RunCase {
    std::string name;
    PropertyType type;
    std::size_t values_before = 0;  // pushed one at a time before the runs
    std::vector<std::size_t> runs;
    std::function<bool(std::size_t)> missing;  // by entry number over the whole column; none: all present
    // A reader may hold one mask for a whole block, so a run's bits need not begin at bit 0 or at
    // a byte. With 61 they start at bit 5 of the eighth byte.
    std::size_t mask_offset = 0;               // where the runs' bits start in their mask
    std::size_t values_after = 0;              // one at a time after the runs
    std::vector<std::uint64_t> entries;        // entries per chunk; empty: not checked
};

// Gives entry `i` a value of its own, so that a lost, repeated or swapped entry shows in the
// comparison.
template <typename V>
V run_value(std::size_t i) {
    if constexpr (std::is_same_v<V, std::int64_t>) {
        // From entry 9008 on the value is above 2^53, where a double can no longer hold each
        // integer. A path that went through double would change such values.
        return static_cast<std::int64_t>(i) * 1'000'000'007'000 - 5;  // beyond 2^53 soon
    } else {
        // Quarter steps are exact in float as well as in double for the entry numbers used here,
        // so comparing with `==` is sound.
        return static_cast<V>(i) * V(0.25) - V(3);
    }
}

// Builds the expected column, uploads it by single values and runs, and compares what the chunks
// hold. Wherever the chunks are cut, the entries joined together must equal the expected list.
// Apart from that each chunk is held to the size limit, and its bytes to what the generated
// classes write.
template <typename V>
void check_runs(const RunCase& c) {
    SCOPED_TRACE(c.name);
    const std::size_t total =
        c.values_before + std::accumulate(c.runs.begin(), c.runs.end(), std::size_t{0}) + c.values_after;
    std::vector<std::optional<V>> expected;
    for (std::size_t i = 0; i < total; ++i) {
        if (c.missing && c.missing(i)) expected.emplace_back();
        else expected.emplace_back(run_value<V>(i));
    }
    // Must match `c.type`: it sets the type of the single values, while `c.type` sets that of the
    // column.
    constexpr PropertyType kType = std::is_same_v<V, double>  ? PropertyType::Float64
                                   : std::is_same_v<V, float> ? PropertyType::Float32
                                                              : PropertyType::Integer;
    // An empty optional becomes a missing value, so present and missing entries take the same way.
    auto one = [&](std::size_t i) { return PropertyValue::of<kType>(expected[i]); };
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    auto done = rt.run([&]() -> asio::awaitable<tev_helper::Result<void>> {
        auto sender = co_await open(transfer);
        if (!sender) co_return std::unexpected(sender.error());
        auto part = co_await points_part(**sender, column(c.type));
        if (!part) co_return std::unexpected(part.error());
        std::size_t at = 0;
        for (; at < c.values_before; ++at) {
            auto r = co_await push_value(**part, 0, one(at)).resolve();
            if (!r) co_return std::unexpected(r.error());
        }
        // `at` stays on the run's first entry while the block is filled, so `at + i` is the
        // entry's number in the whole column; it moves on by `len` once the run is sent.
        for (std::size_t len : c.runs) {
            // A reader's block: dense values (a missing entry's slot holds
            // anything) and a mask whose first bits belong to something else.
            std::vector<V> values(len, V(77));
            // The mask begins with `mask_offset` foreign bits that alternate, starting with a set
            // one. Code that read the run's flags from bit 0 would take these for its own and mark
            // wrong entries missing.
            tev_geometry::MissingBits mask;
            for (std::size_t b = 0; b < c.mask_offset; ++b) mask.push(b % 2 == 0);
            for (std::size_t i = 0; i < len; ++i) {
                mask.push(!expected[at + i]);
                if (expected[at + i]) values[i] = *expected[at + i];
            }
            // Without a missing rule the run is given with an empty `MissingRun`, which covers the
            // form where a reader has no mask at all.
            const auto gone = c.missing ? tev_geometry::MissingRun::of(mask, c.mask_offset) : tev_geometry::MissingRun{};
            auto r = co_await (*part)->property(0).push_values(std::span<const V>(values), gone);
            if (!r) co_return std::unexpected(r.error());
            at += len;
        }
        for (; at < total; ++at) {
            auto r = co_await push_value(**part, 0, one(at)).resolve();
            if (!r) co_return std::unexpected(r.error());
        }
        auto reply = co_await (*sender)->finish();
        if (!reply) co_return std::unexpected(reply.error());
        co_return tev_helper::Result<void>{};
    }());
    ASSERT_TRUE(done) << done.error().full();
    auto chunks = of_case(*out, CreateFeature2Request::kPropertyBuffer);
    EXPECT_TRUE(run_entries<V>(chunks) == expected);
    std::vector<std::uint64_t> entries;
    // Goes by index over the whole record, because the parsed message and its raw bytes share the
    // position `k`.
    for (std::size_t k = 0; k < out->messages.size(); ++k) {
        const auto& m = out->messages[k];
        if (m.msg_case() != CreateFeature2Request::kPropertyBuffer) continue;
        const auto& b = m.property_buffer().binary_encoded_property_buffer();
        entries.push_back(b.missing_length());
        // A chunk closes with the entry that passes the limit.
        EXPECT_LE(b.data().size() + b.missing_length(), tev_geometry::kPropertyRunChunkLimit + sizeof(V) + 1);
        // Written as the generated classes write the same message.
        EXPECT_EQ(out->raw[k], m.SerializeAsString()) << "chunk message " << k;
    }
    // Long cases with missing entries leave the list empty: their chunk limits are not worked out
    // by hand, but the size check in the loop still applies.
    if (!c.entries.empty()) {
        EXPECT_EQ(entries, c.entries);
    }
}

TEST(PropertyRuns, RunsLeaveInLargeChunksWithEveryEntryInOrder) {
    // 65535 bytes of values and entries make a run's chunk: 7282 Float64
    // values, 13108 Float32, 65536 missing entries. Values pushed one at a
    // time keep their 4 KiB chunks, before and after runs.
    auto every = [](std::size_t k) { return [k](std::size_t i) { return i % k == k - 1; }; };
    // In the first case 2^17 = 131072 values make 17 chunks of 7282 and one of 7278: the 7282nd
    // value brings 7282 * 9 = 65538 bytes and closes the chunk. In the fourth, 1000 run values
    // wait at 9000 bytes, far above the 4095 of single values, so the first single value closes
    // the chunk at 1001 entries and nine are left for the flush.
    const std::vector<RunCase> f64 = {
        {"2^17 values in one run", PropertyType::Float64, 0, {1u << 17}, {}, 0, 0,
         {7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7282, 7278}},
        {"a short run waits for the flush", PropertyType::Float64, 0, {1000}, {}, 0, 0, {1000}},
        {"single values first fill the run's first chunk", PropertyType::Float64, 100, {10000}, {}, 0, 0,
         {7282, 2818}},
        {"a single value after a short run sends the run's rest", PropertyType::Float64, 0, {1000}, {}, 0, 10,
         {1001, 9}},
        {"runs of odd lengths continue each other", PropertyType::Float64, 3, {5000, 1, 3001, 7282}, every(3), 61,
         5, {}},
        {"every entry missing", PropertyType::Float64, 0, {70000}, [](std::size_t) { return true; }, 5, 0,
         {65536, 4464}},
    };
    for (const auto& c : f64) check_runs<double>(c);
    // Here the foreign bits fill whole bytes, 64 of them, so the run's flags start on a byte,
    // unlike in the cases with offsets 61, 5 and 3.
    check_runs<float>({"Float32 with every 7th missing", PropertyType::Float32, 0, {40000}, every(7), 64, 0, {}});
    check_runs<float>({"Float32 chunks", PropertyType::Float32, 0, {13108 + 1}, {}, 0, 0, {13108, 1}});
    // With one value before and every second entry missing, entry 9008 is present and inside the
    // runs, so values above 2^53 do get sent.
    check_runs<std::int64_t>({"Int64 past 2^53 with missing entries", PropertyType::Integer, 1, {9000, 9000},
                              every(2), 3, 1, {}});
}

TEST(PropertyRuns, WrongTypeAndUnpairedColumns) {
    // A run of another type than the column's is refused and sends nothing;
    // a column without a class property takes runs and sends nothing.
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    tev_geometry::PropertyList cols = column(PropertyType::Float64);
    // No property of the class has this name, so the column stays unpaired. It keeps its place: it
    // is column 1 of the part.
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("unpaired")));
    const std::vector<double> doubles(5000, 1.5);
    const std::vector<float> floats(5000, 1.5F);
    auto seen = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> said;
        auto sender = co_await open(transfer);
        auto part = co_await points_part(**sender, cols);
        auto say = [&](const tev_helper::Result<void>& r) { said.push_back(r ? "ok" : r.error().message()); };
        say(co_await (*part)->property(0).push_values(std::span<const float>(floats)));
        // Even an empty run is refused, which shows that the type is checked before the length.
        say(co_await (*part)->property(0).push_values(std::span<const std::int64_t>()));
        say(co_await (*part)->property(1).push_values(std::span<const double>(doubles)));
        // Finishing succeeds after two refusals: a run of the wrong type is turned down without
        // harm to the stream.
        auto reply = co_await (*sender)->finish();
        said.push_back(reply ? "ok" : reply.error().message());
        co_return said;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"Property type mismatch", "Property type mismatch", "ok", "ok"}));
    EXPECT_TRUE(of_case(*out, CreateFeature2Request::kPropertyBuffer).empty());
}

// ---- geometry chunks and grid pushes ----

TEST(GeometryChunks, FullChunksLeaveWithThePushThatFillsThem) {
    // Geometry chunks are cut by count, 4096 items each. 4096 points make exactly one chunk with
    // no empty one behind it, 4097 leave a single point for the flush, and 10000 make 4096 + 4096
    // + 1808.
    struct Case {
        std::size_t points;
        std::vector<int> sizes;
    };
    Runtime rt;
    // One by one, or many at once in runs of 1000: the same chunks.
    for (const bool many : {false, true})
    for (const Case& c : {Case{0, {}}, Case{4096, {4096}}, Case{4097, {4096, 1}}, Case{10000, {4096, 4096, 1808}}}) {
        SCOPED_TRACE(fmt::format("{} points{}", c.points, many ? " many at once" : ""));
        auto out = std::make_shared<Captured>();
        auto transfer = capturing_transfer(out);
        auto done = rt.run([&]() -> asio::awaitable<tev_helper::Result<void>> {
            auto sender = co_await open(transfer);
            auto part = co_await tin_part(**sender);
            std::vector<tev_geometry::Point> run;
            for (std::size_t i = 0; i < c.points; ++i) {
                if (many) {
                    run.push_back(tev_geometry::Point{double(i), 0, 0});
                    // A run goes out at 1000 points or with the last point, whichever comes first.
                    // Runs do not line up with chunks: the first chunk of 4096 ends inside the
                    // fifth run, so one push has to be split over two chunks.
                    if (run.size() == 1000 || i + 1 == c.points) {
                        const std::span<const tev_geometry::Point> points(run);
                        auto r = co_await (*part)->push_points(points);
                        EXPECT_TRUE(r);
                        run.clear();
                    }
                    continue;
                }
                auto pushed = (*part)->push_point(tev_geometry::Point{double(i), 0, 0});
                auto r = co_await std::move(pushed).resolve();
                // The outcome of a point is its index in the part, which a reader can use as a
                // vertex number. It goes on counting past a full chunk.
                EXPECT_EQ(*r, i);
            }
            auto reply = co_await (*sender)->finish();
            if (!reply) co_return std::unexpected(reply.error());
            co_return tev_helper::Result<void>{};
        }());
        ASSERT_TRUE(done) << done.error().full();
        std::vector<int> sizes;
        for (const auto* m : of_case(*out, CreateFeature2Request::kPointBuffer)) sizes.push_back(m->point_buffer().points_size());
        EXPECT_EQ(sizes, c.sizes);
        // Collection header, part header, chunks, part footer, collection footer.
        ASSERT_GE(out->messages.size(), 4u);
        // Part headers name the collection's id in `belongs_to`, and the last footer carries the
        // same id. That frame has to be there even with no points, when the four messages are two
        // headers and two footers.
        EXPECT_EQ(out->messages[0].header().feature_type(), FeatureType_Profile);
        EXPECT_EQ(out->messages[1].header().feature_type(), FeatureType_Tin);
        EXPECT_EQ(out->messages[1].header().belongs_to(), out->messages[0].header().id());
        EXPECT_EQ(out->messages.back().footer().id(), out->messages[0].header().id());
        EXPECT_TRUE(out->finished);
    }
}

TEST(GeometryChunks, StructuredGridPushes) {
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    auto done = rt.run([&]() -> asio::awaitable<tev_helper::Result<std::vector<std::string>>> {
        // Collects the answers as text in the order of the calls, so one comparison at the end
        // covers refusals, indices and counts.
        std::vector<std::string> seen;
        auto sender = co_await open(transfer);
        tev_geometry::GridBound b;
        b.upper = {2, 2, 2};
        std::vector<tev_geometry::SplitFaceDescription> faces;
        // The two entries for "F1" differ in the side flag and are faces 0 and 1; "F2" is face 2.
        // The last number announces how many cell faces follow.
        faces.push_back({"F1", false, 0});
        faces.push_back({"F1", true, 7});
        faces.push_back({"F2", false, 4097});
        tev_geometry::AttributeList attributes;
        auto part = co_await sgrid_part(**sender, b, std::move(faces));
        if (!part) co_return std::unexpected(part.error());
        // A node's flags are a record of four bytes. The arrays of three and five lie just below
        // and above it, and each has to be refused without using up any part of the chunk.
        const std::vector<std::uint8_t> four = {1, 2, 3, 4};
        const std::vector<std::uint8_t> three = {1, 2, 3};
        const std::vector<std::uint8_t> five = {1, 2, 3, 4, 5};
        std::vector<std::vector<std::uint8_t>> wrong;
        wrong.push_back(three);
        wrong.push_back(five);
        for (const auto& bytes : wrong) {
            std::span<const std::uint8_t> view(bytes);
            auto r = co_await (*part)->push_node_flags(view);
            seen.push_back(r ? std::string("pushed") : r.error().message());
        }
        std::span<const std::uint8_t> four_view(four);
        // 512 records of four bytes make 2048 bytes, half of a chunk, so none has left yet.
        for (int i = 0; i < 512; ++i) (void)co_await (*part)->push_node_flags(four_view);
        // The other half many at once, in one chunk with the first.
        std::vector<std::uint8_t> half;
        for (int i = 0; i < 512; ++i) half.insert(half.end(), four.begin(), four.end());
        // Seven bytes are one record and a piece of the next. The call is refused as a whole; if
        // the first record had been kept, the chunk's size below would not come out at 4096.
        std::span<const std::uint8_t> seven(half.data(), 7);
        auto odd = co_await (*part)->push_node_flag_records(seven);
        seen.push_back(odd ? std::string("pushed") : odd.error().message());
        std::span<const std::uint8_t> half_view(half);
        (void)co_await (*part)->push_node_flag_records(half_view);
        // Read before `finish`: the second half filled the chunk to 4096 bytes and it left with
        // that push.
        seen.push_back(std::to_string(of_case(*out, CreateFeature2Request::kFlagsBuffer).size()));
        // The lookup goes by name alone, so of the two faces called "F1" it gives the first,
        // number 0. A reader reaches the other by its number.
        auto first = (*part)->split_face_index("F1");
        seen.push_back(std::to_string(*first));
        auto unknown = (*part)->split_face_index("F9");
        seen.push_back(unknown ? std::string("found") : unknown.error().message());
        // The last of the 4097 cells starts a second chunk, and its answer is still 4096, the
        // index within the face.
        for (std::uint64_t i = 0; i < 4097; ++i) {
            auto r = co_await (*part)->push_cell_face(2, i, tev_geometry::SplitFaceDirection::VMinus);
            if (i == 4096) seen.push_back(std::to_string(**r));
        }
        // There are faces 0 to 2. A number past them gives a successful call with an empty answer,
        // different from the unknown name above, which is an error.
        auto none = co_await (*part)->push_cell_face(3, 0, tev_geometry::SplitFaceDirection::UPlus);
        seen.push_back(*none ? std::string("cell pushed") : std::string("no such face"));
        auto reply = co_await (*sender)->finish();
        if (!reply) co_return std::unexpected(reply.error());
        co_return seen;
    }());
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(*done, (std::vector<std::string>{"Wrong size of flag data", "Wrong size of flag data",
                                               "Wrong size of flag data", "1", "0",
                                               "Unknown SplitFace (F9) added to sending geometry.", "4096",
                                               "no such face"}));
    // The header announces each split face with its number of cell faces.
    const auto& extras = out->messages[1].header().grid_extras();
    ASSERT_EQ(extras.split_faces_metadata_size(), 3);
    // The announced lengths come straight from the descriptions. "F1" announces 7 cell faces of
    // which none is pushed here, and finishing succeeds all the same.
    for (int f = 0; f < 3; ++f) {
        const std::tuple<std::string, std::uint64_t, bool> expected[] = {{"F1", 0, false}, {"F1", 7, true},
                                                                         {"F2", 4097, false}};
        const auto& h = extras.split_faces_metadata(f);
        EXPECT_EQ(std::make_tuple(h.face_name(), h.len(), h.sided()), expected[f]);
    }
    auto flags = of_case(*out, CreateFeature2Request::kFlagsBuffer);
    // One chunk holds both ways of pushing, record by record and many at once, so both feed the
    // same buffer.
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0]->flags_buffer().flag_kind(), 2);
    EXPECT_EQ(flags[0]->flags_buffer().flag_data().size(), 4096u);
    auto cells = of_case(*out, CreateFeature2Request::kCellFaceBuffer);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0]->cell_face_buffer().face_number(), 2u);
    EXPECT_EQ(cells[0]->cell_face_buffer().cell_faces_size(), 4096);
    EXPECT_EQ(cells[1]->cell_face_buffer().cell_faces_size(), 1);
    // The direction travels as face_orientation, the cell as cell_index.
    EXPECT_EQ(cells[1]->cell_face_buffer().cell_faces(0).face_orientation(), 3);
    EXPECT_EQ(cells[1]->cell_face_buffer().cell_faces(0).cell_index(), 4096u);
}

// ---- headers ----

// The update family over the same capturing queue: its messages are kept
// as they arrived (`raw`) and read back as update messages.
FeatureTransfer<UpdateFamily> capturing_update_transfer(std::shared_ptr<Captured> out) {
    // Takes class name, properties and queue factory from the create transfer, so the two families
    // differ only in their header and in the type of the reply. The test must switch
    // `create_messages` off, or the queue would try to read update messages as create messages.
    auto create = capturing_transfer(out);
    FeatureTransfer<UpdateFamily> t;
    t.header.lock = "lock-1";
    t.header.commit_id = 900;
    t.feature_class_name = create.feature_class_name;
    t.properties = create.properties;
    t.make_queue = create.make_queue;
    t.start_call = [](std::shared_ptr<MessageQueue> q) -> asio::awaitable<tev_helper::Result<UpdateReply>> {
        auto cq = std::static_pointer_cast<CapturingQueue>(q);
        co_await cq->wait();
        if (cq->out_->failed) co_return tev_helper::fail("Cancelled: " + *cq->out_->failed);
        co_return UpdateReply{};
    };
    return t;
}

// A collection named "reader" of a point set under the reader's own part
// name and a TIN under the collection's, finished.
template <typename Family>
asio::awaitable<std::string> named_parts(FeatureTransfer<Family>& t) {
    // Gives an empty string set of attributes and no columns, so that the names in the headers are
    // all there is to compare. The first error ends it, and the sender is dropped unfinished.
    GeometryMeta meta{"reader"};
    auto sender = co_await open_collection(t, std::move(meta));
    if (!sender) co_return sender.error().message();
    (*sender)->part_name = "Point-Metadata";
    tev_geometry::AttributeList none;
    if (auto p = co_await (*sender)->push_point_set(none, std::nullopt); !p) co_return p.error().message();
    (*sender)->part_name.reset();
    if (auto p = co_await (*sender)->push_tin(none, std::nullopt); !p) co_return p.error().message();
    auto reply = co_await (*sender)->finish();
    co_return reply ? std::string("ok") : reply.error().message();
}

TEST(Headers, KindsAndNamesAsTheStorageTakesThem) {
    // The collection goes out as kind 7 and its parts by their kind; a new
    // feature's headers all carry the upload's name, whatever the reader
    // calls its geometries, while an update's carry the reader's names.
    struct Seen {
        // Kind and name of each header in the order sent; footers and chunks are passed over. The
        // comparison covers both lists at once.
        std::vector<int> kinds;
        std::vector<std::string> names;
        bool operator==(const Seen&) const = default;
    };
    auto headers = [](const Captured& c, auto message) {
        Seen seen;
        for (const auto& raw : c.raw) {
            // The argument `message` only supplies the type, create or update. Each raw message is
            // parsed into a fresh object, so nothing is left over from the one before.
            decltype(message) m;
            EXPECT_TRUE(m.ParseFromString(raw));
            if (!m.has_header()) continue;
            seen.kinds.push_back(m.header().feature_type());
            seen.names.push_back(m.header().name());
        }
        return seen;
    };
    Runtime rt;
    auto created = std::make_shared<Captured>();
    auto create = capturing_transfer(created);
    ASSERT_EQ(rt.run(named_parts(create)), "ok");
    EXPECT_EQ(headers(*created, CreateFeature2Request{}),
              (Seen{{FeatureType_Profile, FeatureType_PointSet, FeatureType_Tin}, {"feature", "feature", "feature"}}));
    auto updated = std::make_shared<Captured>();
    // Has to be set before the upload starts, because `send` looks at it for each message.
    updated->create_messages = false;
    auto update = capturing_update_transfer(updated);
    ASSERT_EQ(rt.run(named_parts(update)), "ok");
    EXPECT_EQ(headers(*updated, UpdateFeature2Request{}),
              (Seen{{FeatureType_Profile, FeatureType_PointSet, FeatureType_Tin}, {"reader", "Point-Metadata", "reader"}}));
}

TEST(Headers, AttributesMappedByKeyAndSubFeatureKind) {
    // "zone" is an attribute of the feature and of the kinds A and B, each
    // with an id of its own. A part of kind A or B sends the id of its
    // kind's "zone"; a part of no kind the feature's; a part of a kind the
    // table does not know sends neither (nor its kind).
    using tev_geometry::ObjectAttributeKey;
    using tev_geometry::ObjectAttributeValue;
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    ::FeatureAttribute fixed;
    // A fixed attribute belongs to the upload and not to the reader. It is added after the mapped
    // ones in each header, whatever the kind.
    fixed.set_id(77);
    fixed.mutable_value()->set_int_value(5);
    transfer.header.fixed_attributes = {fixed};
    // The key is the attribute's name together with the sub-feature kind, where an empty kind
    // stands for the feature itself. The same name can therefore lead to different ids: "zone"
    // gives 10, 11 or 12.
    transfer.attribute_mapping = std::map<AttributeSlot, std::int64_t>{
        {{"zone", std::nullopt}, 10}, {{"zone", "A"}, 11},          {{"zone", "B"}, 12},
        {{"m_subfeature_kind", std::nullopt}, 3}, {{"m_subfeature_kind", "A"}, 3}, {{"m_subfeature_kind", "B"}, 3}};
    auto zone = [](std::string v) { return std::pair{ObjectAttributeKey::custom("zone"), ObjectAttributeValue{v}}; };
    auto kind = [](std::string k) {
        return std::pair{ObjectAttributeKey(ObjectAttributeKey::Kind::SubfeatureKind), ObjectAttributeValue{k}};
    };
    // One part for each situation: the known kinds A and B, no kind at all, and the kind C that
    // has no entry in the table.
    const std::vector<tev_geometry::AttributeList> parts{
        {kind("A"), zone("a")}, {kind("B"), zone("b")}, {zone("own")}, {kind("C"), zone("c")}};
    auto r = rt.run([&]() -> asio::awaitable<std::string> {
        GeometryMeta meta{"f"};
        meta.attributes = {zone("whole")};
        auto sender = co_await open_collection(transfer, std::move(meta));
        if (!sender) co_return sender.error().message();
        for (const auto& a : parts) {
            // The push takes the list by move, so each round works on a copy and `parts` stays
            // whole for the count below.
            auto attributes = a;
            auto part = co_await (*sender)->push_point_set(std::move(attributes), std::nullopt);
            if (!part) co_return part.error().message();
        }
        // The sender is dropped without `finish`. The headers have been captured by then, and they
        // are all this test looks at.
        co_return "ok";
    }());
    ASSERT_EQ(r, "ok");
    using Sent = std::vector<std::pair<std::int64_t, std::string>>;
    auto sent = [](const CreateFeature2Request& m) {
        Sent out;
        // The fixed attribute holds an integer, so it shows as "#" and cannot be mistaken for a
        // text the reader gave.
        for (const auto& a : m.header().feature_attribute_values())
            out.emplace_back(a.id(), a.value().has_string_value() ? a.value().string_value() : "#");
        return out;
    };
    // One header for the collection and one for each part. The part footers are not among them, as
    // none goes out before the collection is finished.
    ASSERT_EQ(out->messages.size(), 1 + parts.size());
    EXPECT_EQ(sent(out->messages[0]), (Sent{{10, "whole"}, {77, "#"}}));
    EXPECT_EQ(sent(out->messages[1]), (Sent{{3, "A"}, {11, "a"}, {77, "#"}}));
    EXPECT_EQ(sent(out->messages[2]), (Sent{{3, "B"}, {12, "b"}, {77, "#"}}));
    EXPECT_EQ(sent(out->messages[3]), (Sent{{10, "own"}, {77, "#"}}));
    // Kind C has no entry, and its "zone" does not fall back to the feature's id 10: only the
    // fixed attribute is left.
    EXPECT_EQ(sent(out->messages[4]), (Sent{{77, "#"}}));
}

// ---- pairing and refusals before anything of a part goes out ----

TEST(Pairing, ColumnsGoToTheirPropertyByName) {
    // Columns in another order than the class's, one the class lacks, and
    // one whose type differs; the mismatch fails before its part's header.
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    tev_geometry::PropertyList cols;
    // Bool comes before Integer here, although their ids are 103 and 100. The header has to list
    // the properties in the order of the columns, and that order, without the skipped column, is
    // what the checks below expect.
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Bool, display(PropertyType::Bool))));
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Float64, "extra")));
    cols.push_back(tev_geometry::Property::vertex(
        tev_geometry::RawProperty::new_empty(PropertyType::Integer, display(PropertyType::Integer))));
    auto r = rt.run([&]() -> asio::awaitable<std::string> {
        auto sender = co_await open(transfer);
        auto part = co_await points_part(**sender, cols);
        if (!part) co_return part.error().message();
        // Gets the name of the Float64 property but keeps the type Float32, so pairing by name
        // succeeds and the type check has to catch it.
        auto bad = column(PropertyType::Float32);
        bad[0].raw.name = std::string(display(PropertyType::Float64));
        auto second = co_await points_part(**sender, bad);
        co_return second ? std::string("accepted") : second.error().message();
    }());
    EXPECT_EQ(r, "Property Float (64-bit) is Float (32-bit) in the file but Float (64-bit) in feature class Faults");
    ASSERT_GE(out->messages.size(), 2u);
    const auto& h = out->messages[1].header();
    // Three columns were given and two announced: "extra" has no property in the class. It is not
    // an error and is noted in `skipped_columns`, so that the caller can tell the user.
    ASSERT_EQ(h.properties_size(), 2);
    EXPECT_EQ(h.properties(0).name(), display(PropertyType::Bool));
    EXPECT_EQ(h.properties(0).feature_property_id(), 103);
    EXPECT_EQ(h.properties(0).tpe(), PropertyDataTypeProto_Bool);
    EXPECT_EQ(h.properties(1).feature_property_id(), 100);
    EXPECT_EQ(transfer.skipped_columns, std::vector<std::string>{"extra"});
    // Only the collection and the first part went out; the stream was reset.
    EXPECT_EQ(out->messages.size(), 2u);
    EXPECT_TRUE(out->failed.has_value());
    EXPECT_FALSE(out->finished);
}

TEST(Pairing, ColumnsOfOneNameGoToTheirSubFeatureKindsProperty) {
    // Two sub-feature kinds each have a column "v" (different ids, and a
    // different type for "w"); a part takes its own kind's property, a
    // part of no or an unknown kind the feature's own.
    struct Case {
        // `v_id` is the property expected for column "v"; "w" has an id only where the kind has
        // such a property.
        std::optional<std::string> kind;
        std::int64_t v_id;
        std::optional<std::int64_t> w_id;  // none: "w" is skipped
    };
    // "Horizon" has both columns, "Fault" only "v". A part without a kind, or with the kind
    // "Unlisted", takes the feature's own "v", and as the feature has no "w" that column is
    // skipped.
    const std::vector<Case> cases{
        {"Horizon", 301, 303},
        {"Fault", 302, std::nullopt},
        {std::nullopt, 100 + static_cast<int>(PropertyType::Float64), std::nullopt},
        {"Unlisted", 100 + static_cast<int>(PropertyType::Float64), std::nullopt},
    };
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    // The same name stands in three tables with three ids, so the id in the header shows which
    // table was used.
    transfer.properties["v"] = {100 + static_cast<int>(PropertyType::Float64), PropertyType::Float64};
    transfer.sub_feature_properties["Horizon"]["v"] = {301, PropertyType::Float64};
    transfer.sub_feature_properties["Horizon"]["w"] = {303, PropertyType::Integer};
    transfer.sub_feature_properties["Fault"]["v"] = {302, PropertyType::Float64};
    // Built anew for each part, because the push takes the columns by move.
    auto cols = [] {
        tev_geometry::PropertyList l;
        l.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Float64, "v")));
        l.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Integer, "w")));
        return l;
    };
    auto attributes = [](const std::optional<std::string>& kind) {
        tev_geometry::AttributeList a;
        // The kind reaches the engine as an ordinary attribute of the part; without it the list
        // stays empty.
        if (kind) a.emplace_back(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind, *kind);
        return a;
    };
    auto r = rt.run([&]() -> asio::awaitable<std::string> {
        auto sender = co_await open(transfer);
        if (!sender) co_return sender.error().message();
        for (const auto& c : cases) {
            auto attrs = attributes(c.kind);
            auto columns = cols();
            auto part = co_await (*sender)->push_point_set(std::move(attrs), std::move(columns));
            if (!part) co_return part.error().message();
        }
        co_return "ok";
    }());
    ASSERT_EQ(r, "ok");
    ASSERT_EQ(out->messages.size(), 1 + cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].kind.value_or("(none)"));
        const auto& h = out->messages[1 + k].header();
        // A skipped column is left out of the header altogether, so the size says whether "w" was
        // paired.
        ASSERT_EQ(h.properties_size(), cases[k].w_id ? 2 : 1);
        EXPECT_EQ(h.properties(0).name(), "v");
        EXPECT_EQ(h.properties(0).feature_property_id(), cases[k].v_id);
        if (cases[k].w_id) {
            EXPECT_EQ(h.properties(1).feature_property_id(), *cases[k].w_id);
        }
    }
}

TEST(Lifecycle, OnlyFinishEndsTheStream) {
    Runtime rt;
    struct Case {
        std::string name;
        // Each case gets a fresh transfer by reference and gives back what a user would see. Its
        // sender is a local of the coroutine, so it is gone once the run ends.
        std::function<asio::awaitable<std::string>(FeatureTransfer<CreateFamily>&)> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dropped without finish",
         [](FeatureTransfer<CreateFamily>& t) -> asio::awaitable<std::string> {
             auto sender = co_await open(t);
             (void)co_await tin_part(**sender);
             co_return "dropped";
         },
         "dropped"},
        {"second stream of one transfer",
         [](FeatureTransfer<CreateFamily>& t) -> asio::awaitable<std::string> {
             // The second opening is refused while the first stream is still open. When the
             // coroutine ends, the first sender is dropped unfinished, which is why the checks for
             // a reset hold in this case too.
             auto first = co_await open(t);
             auto second = co_await open(t);
             co_return second ? std::string("opened") : second.error().message();
         },
         "A transfer opens one upload stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = std::make_shared<Captured>();
        auto transfer = capturing_transfer(out);
        EXPECT_EQ(rt.run(c.run(transfer)), c.expected);
        // Dropping a sender must never look like a regular end, or the server would store a
        // partial feature. So the stream is failed and not finished.
        EXPECT_FALSE(out->finished);
        EXPECT_TRUE(out->failed.has_value());
    }
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- against the test storage server ----

namespace tev_network::sending_geometry {
namespace {

// A TIN of n points (no triangles), porosity per point;
// `fail_after_points` makes the reader give up half-way.
asio::awaitable<std::string> upload_tin(FeatureTransfer<CreateFamily>& t, std::size_t n,
                                        std::optional<std::size_t> fail_after_points) {
    // Pushes a point and its porosity in turn, so the chunks of the two streams mix on the wire.
    // The result is a text in either case: the error's message, or "created" with the name the
    // server reports.
    auto sender = co_await open(t);
    if (!sender) co_return sender.error().message();
    tev_geometry::PropertyList cols;
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("porosity")));
    auto part = co_await tin_part_with(**sender, cols);
    if (!part) co_return part.error().message();
    for (std::size_t i = 0; i < n; ++i) {
        // The abort is awaited, which lets the call end before the coroutine returns. A sender
        // that is merely dropped cannot wait for that.
        if (fail_after_points && i == *fail_after_points) {
            co_await (*sender)->abort("reader failed: bad token");
            co_return "reader failed";
        }
        auto p = (*part)->push_point(tev_geometry::Point{double(i), double(i % 7), 0.0});
        auto r = co_await std::move(p).resolve();
        if (!r) co_return r.error().message();
        auto v = push_value(**part, 0, PropertyValue::of<PropertyType::Float64>(0.01 * double(i)));
        auto rv = co_await std::move(v).resolve();
        if (!rv) co_return rv.error().message();
    }
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().message();
    co_return "created " + reply->description().name();
}

TEST(ServerUpload, CreatedOrNothingStored) {
    // Each test starts its own server from the same seed, so ids such as class 10 and commit 900
    // are known and changes do not reach other tests.
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    struct Case {
        std::string name;
        std::size_t points;
        std::optional<std::size_t> fail_after;
        std::string expected;
        bool stored;
    };
    // 8200 is just above 2 * 4096 = 8192, so in the second case two full chunks of points have
    // been sent when the reader stops. Nothing of them may stay in the storage.
    const std::vector<Case> cases = {
        {"10000 points in chunks", 10000, std::nullopt, "created uploaded", true},
        {"reader gives up after two chunks", 10000, 8200, "reader failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole storage is compared as text. That also catches a partial trace left outside
        // the feature itself.
        const auto before = server.dump().dump();
        const CreateTemplate header{.name = "uploaded", .feature_class_id = 10, .commit_id = 900, .coordinatesystem = 1};
        auto transfer = create_transfer(**api, header);
        // The transfer gets its properties from the caller; the name must be the column's and the
        // id the one the class has on the server.
        transfer.properties["porosity"] = {103, PropertyType::Float64};
        EXPECT_EQ(rt.run(upload_tin(transfer, c.points, c.fail_after)), c.expected);
        const auto after = server.dump().dump();
        EXPECT_EQ(after != before, c.stored);
        auto calls = server.journal("/TevFeatureApi/create_feature2");
        ASSERT_FALSE(calls.empty());
        // The journal is read once, without waiting, since the aborted call has been awaited. The
        // entry must say that the client cancelled it, which a regular end would not.
        if (!c.stored) {
            EXPECT_EQ(calls.back().value("cancelled", false), true) << calls.back().dump();
        }
    }
}

TEST(ServerUpload, RefusalOfTheServerIsReported) {
    // A commit the server does not know: the server's status, not the
    // channel's text, is what the upload reports.
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const CreateTemplate header{.name = "uploaded", .feature_class_id = 10, .commit_id = 4242, .coordinatesystem = 1};
    auto transfer = create_transfer(**api, header);
    transfer.properties["porosity"] = {103, PropertyType::Float64};
    const auto before = server.dump().dump();
    // 100 points fill no chunk, so the pushes may all succeed before the refusal is seen. The
    // error then has to come out of `finish` with the server's own text.
    auto r = rt.run(upload_tin(transfer, 100, std::nullopt));
    EXPECT_NE(r.find("Commit 4242"), std::string::npos) << r;
    EXPECT_EQ(server.dump().dump(), before);
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- every kind, created and updated ----

#include "tev3_api/stable_api/locks.hpp"

namespace tev_network::sending_geometry {
namespace {

using tev_geometry::GeometryKind;

// One row of the table drives the writer `read_kind` as well as the check `expect_stored`, so the
// numbers here are both the amount pushed and the amount expected back.
struct KindCase {
    std::string name;
    GeometryKind kind;
    std::int64_t class_id;
    std::uint64_t points;                  // pushed points (SGrid: nodes)
    std::uint64_t primitives;              // pushed primitives
    std::uint64_t cells;                   // grid cells (region flags, cell columns)
    bool cell_column;                      // the "c" column (one Int64 per primitive)
    bool cell_aligned = false;             // SGrid: both columns per cell ("vc" for "v")
};

// Values of the first column ("v", or "vc" on cells) and of "c".
std::uint64_t first_column_entries(const KindCase& c);
// A cell-aligned SGrid has no pushed primitives; its "c" column counts the grid's cells instead.
std::uint64_t cell_column_entries(const KindCase& c) { return c.cell_aligned ? c.cells : c.primitives; }

// The upper bound holds the sample counts, so 3 * 4 * 5 gives 60. `nodes_of` and the flag sizes in
// `open_kind` repeat these products and have to change along with the bounds.
const tev_geometry::GridBound kBox{{0, 0, 0}, {3, 4, 5}};      // 60 samples, each one cell
const tev_geometry::GridBound kFlat{{0, 0, 0}, {3, 4, 1}};     // 12 nodes
const tev_geometry::GridBound kCube{{0, 0, 0}, {2, 2, 2}};     // 8 nodes, 1 cell

// The points suffice for the primitives, which use consecutive vertices: two tetrahedra need
// vertices 0 to 4, hence 5 points, and 8 line segments need 9. The class ids follow the order in
// `kinds_seed`. Keep the Tin as the third entry, since the lock test takes it by its index 2.
const std::vector<KindCase>& kind_cases() {
    static const std::vector<KindCase> cases = {
        {"PointSet", GeometryKind::PointSet, 5020, 5000, 0, 0, false},
        {"MultiLine", GeometryKind::MultiLine, 5021, 9, 8, 0, true},
        {"Tin", GeometryKind::Tin, 5022, 4, 2, 0, true},
        {"Tetrahedral", GeometryKind::Tetrahedral, 5023, 5, 2, 0, true},
        {"Voxet with region flags", GeometryKind::Voxet, 5024, 0, 0, 60, false},
        {"SGrid with split faces, node and region flags", GeometryKind::SGrid, 5025, 8, 0, 1, false},
        {"SGrid with cell-aligned columns", GeometryKind::SGrid, 5025, 8, 0, 1, true, true},
        {"ElevationGrid with elevation", GeometryKind::ElevationGrid, 5026, 0, 0, 0, false},
        {"Segy2D", GeometryKind::Segy2D, 5027, 3, 2, 0, true},
        {"Segy3D", GeometryKind::Segy3D, 5028, 0, 0, 0, false},
    };
    return cases;
}

// The journal of `method` once its last call shows it was cancelled, or
// as it stands after `tries` looks 100 ms apart: a reset reaches the server
// after the client has moved on.
nlohmann::json journal_until_cancelled(test_server::TestServer& server, const std::string& method, int tries) {
    // The loop stops as soon as the last call has a "cancelled" entry, whatever its value; the
    // caller checks the value. With 50 tries it gives up after about 5 seconds and returns what is
    // there. A call that ended without a reset uses up the whole time.
    auto calls = server.journal(method);
    for (int i = 0; i < tries && (calls.empty() || !calls.back().contains("cancelled")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls = server.journal(method);
    }
    return calls;
}

nlohmann::json kinds_seed() {
    namespace seed = test_server::seed;
    // The position in this list gives the class id, 5020 plus the index, so the order has to match
    // the ids in `kind_cases`.
    static const char* types[] = {"FeatureType_PointSet", "FeatureType_MultiLine",     "FeatureType_Tin",
                                  "FeatureType_Tetrahedral", "FeatureType_Voxet",     "FeatureType_SGrid",
                                  "FeatureType_ElevationGrid", "FeatureType_Segy2d", "FeatureType_Segy3d"};
    auto classes = nlohmann::json::array();
    for (int k = 0; k < 9; ++k) {
        const int id = 5020 + k;
        // Every class gets the same four properties, with ids made from the class id: class 5022
        // has 50221 to 50224. The last argument marks "c" and "vc" as properties of cells or
        // primitives, while "v" and "w" belong to points.
        classes.push_back(seed::feature_class(id, std::string("Kind ") + types[k], types[k],
                                              {seed::property(id * 10 + 1, "v", "PropertyDataTypeProto_Float64"),
                                               seed::property(id * 10 + 2, "c", "PropertyDataTypeProto_Int", true),
                                               seed::property(id * 10 + 3, "w", "PropertyDataTypeProto_Float32"),
                                               seed::property(id * 10 + 4, "vc", "PropertyDataTypeProto_Float64", true)}));
    }
    return seed::classes(std::move(classes));
}

// Nodes of the grid kinds.
std::uint64_t nodes_of(const KindCase& c) {
    // Grids do not push points, apart from the SGrid, so their number of nodes comes from the
    // bounds: 60 for `kBox`, 12 for `kFlat` and 8 for `kCube`.
    switch (c.kind) {
        case GeometryKind::Voxet:
        case GeometryKind::Segy3D: return 60;
        case GeometryKind::ElevationGrid: return 12;
        case GeometryKind::SGrid: return 8;
        default: return c.points;
    }
}
// A cell-aligned column of the SGrid has a single entry, for its one cell; a point-aligned one has
// 8.
std::uint64_t first_column_entries(const KindCase& c) { return c.cell_aligned ? c.cells : nodes_of(c); }

// Steps of a quarter are exact in binary, so the stored values can be compared for equality. The
// shift keeps the values of a create and of the update after it apart.
double value_of(std::uint64_t i, double shift) { return shift + 0.25 * static_cast<double>(i); }
// Marks entries 2, 5, 8 and so on. Entry 0 is present, so even a column of one entry carries a
// value.
bool missing_at(std::uint64_t i) { return i % 3 == 2; }

template <typename Family>
typename CollectionSender<Family>::PartResult open_kind(CollectionSender<Family>& s, const KindCase& c) {
    // The order matters: `read_kind` pushes the values to column 0 and the cell numbers to column
    // 1, and `stored_of` tells them apart by the property number.
    tev_geometry::PropertyList cols;
    if (c.cell_aligned) cols.push_back(tev_geometry::Property::primitive(tev_geometry::RawProperty::new_f64("vc")));
    else cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("v")));
    if (c.cell_column) {
        cols.push_back(tev_geometry::Property::primitive(
            tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Integer, "c")));
    }
    const tev_geometry::GridOrientation o{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Hands back the engine's push without awaiting it, so the caller awaits one type of result
    // whatever the kind is.
    switch (c.kind) {
        case GeometryKind::PointSet: return s.push_point_set({}, std::move(cols));
        case GeometryKind::MultiLine: return s.push_multi_line({}, std::move(cols));
        case GeometryKind::Tin: return s.push_tin({}, std::move(cols));
        case GeometryKind::Tetrahedral: return s.push_tetrahedral({}, std::move(cols));
        case GeometryKind::Segy2D: return s.push_segy2d({}, std::move(cols));
        case GeometryKind::Voxet: {
            tev_geometry::RegionFlags r;
            // One byte of flags per cell, so the data must have as many bytes as `kBox` has cells,
            // 60.
            r.flag_esize = 1;
            r.regions.push_back({"upper", 0});
            r.flag_data = tev_geometry::SharedBytes(std::vector<std::uint8_t>(60, 1));
            return s.push_voxet(kBox, o, std::move(r), std::nullopt, {}, std::move(cols));
        }
        case GeometryKind::Segy3D: return s.push_segy3d(kBox, o, std::nullopt, std::nullopt, {}, std::move(cols));
        case GeometryKind::ElevationGrid:
            // The empty `ElevationValues` announces that elevations belong to the grid, while the
            // values themselves follow through `push_elevation`.
            return s.push_elevation_grid(kFlat, o, std::nullopt, tev_geometry::ElevationValues{}, {}, std::move(cols));
        case GeometryKind::SGrid: {
            tev_geometry::RegionFlags r;
            r.flag_esize = 1;
            r.flag_data = tev_geometry::SharedBytes(std::vector<std::uint8_t>(1, 3));
            // Announces two cell faces, the number `read_kind` pushes.
            std::vector<tev_geometry::SplitFaceDescription> faces{{"F1", false, 2}};
            // The alignment applies to all columns of the SGrid and has to agree with the way they
            // were created above, "vc" on cells or "v" on nodes; otherwise the part is refused
            // before its header.
            const auto align = c.cell_aligned ? tev_geometry::GridPropertyAlignment::Cell
                                              : tev_geometry::GridPropertyAlignment::Point;
            return s.push_sgrid(kCube, std::move(r), true, std::move(faces), align, {}, std::move(cols));
        }
        default: break;
    }
    throw std::logic_error("kind not covered");
}

template <typename P>
P primitive_at(std::uint64_t i) {
    P p;
    // Uses consecutive vertices, so primitive 1 is (1, 2, 3) as a triangle and (1, 2) as a
    // segment. The check can work out each index without a table.
    for (std::size_t k = 0; k < p.vertices.size(); ++k) p.vertices[k] = i + k;
    return p;
}

// A reader of one part of the kind, with values shifted by `shift`.
template <typename Family>
asio::awaitable<std::string> read_kind(CollectionSender<Family>& s, const KindCase& c, double shift) {
    // Pushes whatever the kind has and skips the rest: the counts in the table are 0 where a kind
    // takes no points or primitives. An empty string means success, any other text is the error.
    // The collection is left open for the caller to finish.
    auto part = co_await open_kind(s, c);
    if (!part) co_return part.error().message();
    auto& p = **part;
    for (std::uint64_t i = 0; i < c.points; ++i) {
        auto pushed = p.push_point(tev_geometry::Point{value_of(i, shift), double(i), 0.0});
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return r.error().message();
    }
    for (std::uint64_t i = 0; i < c.primitives; ++i) {
        // The branches push different element types but give the same kind of outcome, so it is
        // put into one optional and resolved in one place.
        std::optional<tev_geometry::PushOutcome<>> pushed;
        if (c.kind == GeometryKind::Tin) pushed.emplace(p.push_element(primitive_at<tev_geometry::Triangle>(i)));
        else if (c.kind == GeometryKind::Tetrahedral)
            pushed.emplace(p.push_element(primitive_at<tev_geometry::Tetrahedron>(i)));
        else pushed.emplace(p.push_element(primitive_at<tev_geometry::LineSegment>(i)));
        auto r = co_await std::move(*pushed).resolve();
        if (!r) co_return r.error().message();
    }
    for (std::uint64_t i = 0; i < first_column_entries(c); ++i) {
        // A missing entry still needs its type, which must be that of the column.
        auto v = missing_at(i) ? PropertyValue::missing(PropertyType::Float64)
                               : PropertyValue::of<PropertyType::Float64>(value_of(i, shift));
        auto pushed = push_value(p, 0, std::move(v));
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return r.error().message();
    }
    if (c.cell_column) {
        for (std::uint64_t i = 0; i < cell_column_entries(c); ++i) {
            auto pushed = push_value(p, 1, PropertyValue::of<PropertyType::Integer>(static_cast<std::int64_t>(i)));
            auto r = co_await std::move(pushed).resolve();
            if (!r) co_return r.error().message();
        }
    }
    if (c.kind == GeometryKind::ElevationGrid) {
        // One elevation for each of the 12 nodes of `kFlat`.
        for (std::uint64_t i = 0; i < 12; ++i) {
            auto r = co_await p.push_elevation(value_of(i, shift));
            if (!r) co_return r.error().message();
        }
    }
    if (c.kind == GeometryKind::SGrid) {
        // Four bytes per node for 8 nodes, so the server must hold 32 bytes of node flags in the
        // end.
        const std::vector<std::uint8_t> flags = {1, 0, 0, 2};
        std::span<const std::uint8_t> view(flags);
        for (int i = 0; i < 8; ++i) {
            auto r = co_await p.push_node_flags(view);
            if (!r) co_return r.error().message();
        }
        // A split node names the node it belongs to, the position it moves to and the cells that
        // follow it; here the first cell goes with the node.
        tev_geometry::FullSplitNode n;
        n.vertex_index = 3;
        n.destination = tev_geometry::Point{1, 2, 3};
        n.shifted_cells[0] = true;
        if (auto r = co_await p.push_split_node(n); !r) co_return r.error().message();
        auto face = p.split_face_index("F1");
        if (!face) co_return face.error().message();
        // The grid has a single cell, so cell 0 is used twice to reach the two cell faces
        // announced for "F1".
        for (std::uint64_t cell : {0u, 0u}) {
            auto r = co_await p.push_cell_face(*face, cell, tev_geometry::SplitFaceDirection::WPlus);
            if (!r) co_return r.error().message();
        }
    }
    co_return "";
}

// What the server hands back for the feature, reduced to what was pushed.
struct Stored {
    // Filled in the order of the stream, so the lists join the chunks of a column or a point
    // stream again. This works because each test feature has one part.
    std::vector<double> xs;
    std::vector<std::uint64_t> indices;
    std::vector<std::optional<double>> v;
    std::vector<std::int64_t> c;
    std::string region, node;
    std::vector<double> elevation;
    int split_nodes = 0, cells = 0, parts = 0, footers = 0;
};

Stored stored_of(const std::vector<LoadFeatureStream>& items) {
    Stored s;
    for (const auto& it : items) {
        // Only a part's header says what it belongs to, so the collection's own header is not
        // counted. Footers are counted for both.
        if (it.has_header() && it.header().has_belongs_to()) ++s.parts;
        if (it.has_footer()) ++s.footers;
        if (it.has_point_buffer())
            for (const auto& p : it.point_buffer().points()) s.xs.push_back(p.x());
        if (it.has_primitive_buffer())
            for (const auto& p : it.primitive_buffer().primitives())
                for (auto i : p.indices()) s.indices.push_back(i);
        if (it.has_property_buffer()) {
            // For a column that is not numeric, such as the text column of the SFS test, this
            // buffer is the empty default with no entries. The loop then does nothing and the
            // column is passed over.
            const auto& b = it.property_buffer().binary_encoded_property_buffer();
            std::size_t next = 0;
            // `i` runs over all entries, `next` over the values that are stored, which are 8 bytes
            // each in "v" and "c" alike. A missing entry has a flag but no bytes, so `next` must
            // stand still for it.
            for (std::uint64_t i = 0; i < b.missing_length(); ++i) {
                const bool miss = static_cast<unsigned char>(b.missing()[i / 8]) & (1u << (i % 8));
                if (it.property_buffer().property_number() == 0) {
                    if (miss) {
                        s.v.push_back(std::nullopt);
                    } else {
                        double d = 0;
                        std::memcpy(&d, b.data().data() + 8 * next, 8);
                        s.v.push_back(d);
                    }
                } else if (!miss) {
                    std::int64_t x = 0;
                    std::memcpy(&x, b.data().data() + 8 * next, 8);
                    s.c.push_back(x);
                }
                if (!miss) ++next;
            }
        }
        // The kind of the flags decides where the bytes go; several chunks of one kind are put
        // together.
        if (it.has_flags_buffer()) (it.flags_buffer().flag_kind() == 1 ? s.region : s.node) += it.flags_buffer().flag_data();
        if (it.has_elevation_buffer()) {
            const auto& d = it.elevation_buffer().data().data();
            // Steps over whole values of 8 bytes; the condition leaves a shorter rest unread, so
            // the count in the check would show it.
            for (std::size_t k = 0; k + 8 <= d.size(); k += 8) {
                double x = 0;
                std::memcpy(&x, d.data() + k, 8);
                s.elevation.push_back(x);
            }
        }
        if (it.has_split_node_buffer()) s.split_nodes += it.split_node_buffer().split_nodes_size();
        if (it.has_cell_face_buffer()) s.cells += it.cell_face_buffer().cell_faces_size();
    }
    return s;
}

void expect_stored(const KindCase& c, const Stored& s, double shift) {
    EXPECT_EQ(s.parts, 1);
    // One footer for the part and one for the collection, which shows that both were closed.
    EXPECT_EQ(s.footers, 2);
    ASSERT_EQ(s.xs.size(), c.points);
    for (std::uint64_t i = 0; i < c.points; ++i) EXPECT_EQ(s.xs[i], value_of(i, shift));
    // Vertices per primitive: 3 for a Tin, 4 for a tetrahedron, and 2 for the segments. Kinds
    // without primitives also get 2, which does no harm as their count is 0.
    std::size_t per = c.kind == GeometryKind::Tin ? 3 : c.kind == GeometryKind::Tetrahedral ? 4 : 2;
    ASSERT_EQ(s.indices.size(), c.primitives * per);
    for (std::uint64_t i = 0; i < c.primitives; ++i)
        for (std::size_t k = 0; k < per; ++k) EXPECT_EQ(s.indices[i * per + k], i + k);
    // Missing entries have to come back as missing and in their place, so the size covers them as
    // well: 5 points of the tetrahedral case give 5 entries, the third of them empty.
    ASSERT_EQ(s.v.size(), first_column_entries(c));
    for (std::uint64_t i = 0; i < s.v.size(); ++i) {
        if (missing_at(i)) {
            EXPECT_FALSE(s.v[i].has_value()) << i;
        }
        else EXPECT_EQ(s.v[i], value_of(i, shift)) << i;
    }
    if (c.cell_column) {
        ASSERT_EQ(s.c.size(), cell_column_entries(c));
        for (std::uint64_t i = 0; i < cell_column_entries(c); ++i) EXPECT_EQ(s.c[i], static_cast<std::int64_t>(i));
    }
    // One byte per cell, so 60 for the Voxet and 1 for the SGrid. Kinds without region flags have
    // 0 cells in the table.
    EXPECT_EQ(s.region.size(), c.cells);
    EXPECT_EQ(s.node.size(), c.kind == GeometryKind::SGrid ? 32u : 0u);
    EXPECT_EQ(s.elevation.size(), c.kind == GeometryKind::ElevationGrid ? 12u : 0u);
    EXPECT_EQ(s.split_nodes, c.kind == GeometryKind::SGrid ? 1 : 0);
    EXPECT_EQ(s.cells, c.kind == GeometryKind::SGrid ? 2 : 0);
}

template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> open_named(FeatureTransfer<Family>& t,
                                                                                         std::string name) {
    return open_collection(t, GeometryMeta{std::move(name)});
}

template <typename Family>
asio::awaitable<std::string> upload_kind(FeatureTransfer<Family>& t, const KindCase& c, double shift,
                                         std::int64_t* created) {
    // Opens, reads and finishes in one go for either family. An error in any step ends it with the
    // sender dropped, so an upload is not completed by mistake.
    auto sender = co_await open_named(t, "kind");
    if (!sender) co_return sender.error().message();
    auto read = co_await read_kind(**sender, c, shift);
    if (!read.empty()) co_return read;
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().message();
    // Only a create has a new id to report, so an update may pass null for `created`.
    if constexpr (std::is_same_v<Family, CreateFamily>) *created = reply->description().id();
    co_return "ok";
}

TEST(ServerUpload, EveryKindCreatedAndUpdated) {
    test_server::TestServer server({.seed = "source", .seed_json = kinds_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        CreateTemplate ch;
        ch.name = c.name;
        ch.feature_class_id = c.class_id;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        // The properties are the same for each case, also where the reader has no such column.
        // Pairing goes from the column to the property by name, so unused entries do nothing.
        create.properties["v"] = {c.class_id * 10 + 1, PropertyType::Float64};
        create.properties["c"] = {c.class_id * 10 + 2, PropertyType::Integer};
        create.properties["vc"] = {c.class_id * 10 + 4, PropertyType::Float64};
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_kind(create, c, 0.0, &id)), "ok");
        // The feature is read back through the API instead of from the server's dump, so the check
        // covers what a client would get.
        auto first = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*first) << first->error().message();
        expect_stored(c, stored_of(**first), 0.0);

        const auto lock = rt.run(lock_of(**api, id));
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        // The update names no class and no feature; the lock stands for the feature it belongs to.
        auto update = update_transfer(**api, uh);
        update.properties = create.properties;
        // All values move by 100, so point 0 goes from x = 0 to x = 100. Data left over from the
        // create would fail the check, and appended data would give the wrong counts.
        ASSERT_EQ(rt.run(upload_kind(update, c, 100.0, nullptr)), "ok");
        auto second = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*second) << second->error().message();
        expect_stored(c, stored_of(**second), 100.0);
        // The lock outlives the update (the caller releases it).
        bool held = false;
        const auto content = server.dump();
        for (const auto& l : content.at("locks"))
            if (l.at("featureId").get<std::int64_t>() == id) held = true;
        EXPECT_TRUE(held);
    }
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- uploads that fail: the cause named, nothing stored ----

namespace tev_network::sending_geometry {
namespace {

// Two Tin parts (50 points, 48 triangles, a porosity column each); the
// reader may fail after the second part has started.
asio::awaitable<std::string> two_parts(FeatureTransfer<CreateFamily>& t, bool reader_fails,
                                       tev_geometry::PropertyList cols) {
    // With 50 points and a column of 50 * 9 = 450 bytes no push fills a chunk, so the faults of
    // the server meet an upload whose data is still held back by the client.
    auto sender = co_await open(t);
    if (!sender) co_return sender.error().message();
    for (int k = 0; k < 2; ++k) {
        auto part = co_await tin_part_with(**sender, cols);
        if (!part) co_return part.error().message();
        // By now the second part has been accepted, and the first has been filled. The collection
        // as a whole must still vanish.
        if (reader_fails && k == 1) {
            co_await (*sender)->abort("Unexpected token in line 7");
            co_return "reader failed";
        }
        for (std::uint64_t i = 0; i < 50; ++i) {
            auto pushed = (*part)->push_point(tev_geometry::Point{double(i), double(k), 0});
            auto r = co_await std::move(pushed).resolve();
            if (!r) co_return r.error().message();
            for (std::size_t c = 0; c < (*part)->property_count(); ++c) {
                auto v = push_value(**part, c, PropertyValue::of<PropertyType::Float64>(double(i)));
                auto rv = co_await std::move(v).resolve();
                if (!rv) co_return rv.error().message();
            }
        }
        // Written as `i + 2 < 50` the last triangle is (47, 48, 49), so 48 triangles use exactly
        // the 50 points.
        for (std::uint64_t i = 0; i + 2 < 50; ++i) {
            auto pushed = (*part)->push_element(primitive_at<tev_geometry::Triangle>(i));
            auto r = co_await std::move(pushed).resolve();
            if (!r) co_return r.error().message();
        }
    }
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().message();
    co_return "created";
}

TEST(ServerUpload, FailuresNameTheirCauseAndStoreNothing) {
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    (*api)->feature_client.set_stream_inactivity_limit(std::chrono::milliseconds(300));
    tev_geometry::PropertyList porosity;
    porosity.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("porosity")));
    tev_geometry::PropertyList wrong_type;
    wrong_type.push_back(tev_geometry::Property::vertex(
        tev_geometry::RawProperty::new_empty(PropertyType::Float32, "porosity")));
    // Each case names one cause and the text that must reach the user. `fault` is set up on the
    // server; without one the failure comes from the header's ids, the reader or the columns.
    struct Case {
        std::string name;
        std::int64_t class_id;
        std::int64_t commit_id;
        std::optional<nlohmann::json> fault;
        bool reader_fails;
        tev_geometry::PropertyList columns;
        std::string expected;   // a part of the error text
        bool client_gave_up;    // the server saw the stream reset
    };
    // The stalled server waits 3 s, ten times the limit of 0.3 s set above, so the client has to
    // give up first. The text "ancel" fits the word with a capital or a small first letter. A
    // wrong column type is found by the client after the collection's header has gone out, so
    // there the server sees a reset.
    const std::vector<Case> cases = {
        {"reader error after two parts", 10, 900, std::nullopt, true, porosity, "reader failed", true},
        {"class missing", 4242, 900, std::nullopt, false, porosity, "Feature class 4242 not found", false},
        {"commit missing", 10, 4243, std::nullopt, false, porosity, "Commit 4243 not found", false},
        {"server refuses after 3 messages", 10, 900,
         nlohmann::json{{"method", "/TevFeatureApi/create_feature2"}, {"code", 13}, {"message", "disk full"},
                        {"after_messages", 3}},
         false, porosity, "disk full", false},
        {"stream reset by the server", 10, 900,
         nlohmann::json{{"method", "/TevFeatureApi/create_feature2"}, {"reset_stream", true}}, false, porosity,
         "ancel", false},
        {"server stalls", 10, 900,
         nlohmann::json{{"method", "/TevFeatureApi/create_feature2"}, {"stall_ms", 3000}, {"after_messages", 2}},
         false, porosity, "No progress on create_feature2 for 0.3 s", true},
        {"column type differs from the class's", 10, 900, std::nullopt, false, wrong_type,
         "Property porosity is Float (32-bit) in the file but Float (64-bit) in feature class Faults", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay on the server until they are cleared, so each case starts without those of
        // the case before.
        server.clear_faults();
        if (c.fault) server.add_fault(*c.fault);
        const auto before = server.dump().dump();
        const CreateTemplate header{
            .name = "broken", .feature_class_id = c.class_id, .commit_id = c.commit_id, .coordinatesystem = 1};
        auto transfer = create_transfer(**api, header);
        // Needed for the text of the type mismatch, which names the class.
        transfer.feature_class_name = "Faults";
        transfer.properties["porosity"] = {103, PropertyType::Float64};
        const auto got = rt.run(two_parts(transfer, c.reader_fails, c.columns));
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        EXPECT_EQ(server.dump().dump(), before);
        auto calls = server.journal("/TevFeatureApi/create_feature2");
        ASSERT_FALSE(calls.empty());
        // The call has ended on the server by the time the upload returned
        // only for refusals; a reset may still be on its way.
        calls = journal_until_cancelled(server, "/TevFeatureApi/create_feature2", 50);
        // Checked in one direction only: where the client did not give up, nothing is said about
        // the journal.
        if (c.client_gave_up) {
            EXPECT_EQ(calls.back().value("cancelled", false), true) << calls.back().dump();
        }
    }
}

// A reader that sends the first chunks of a part, then waits for input
// that never comes.
asio::awaitable<std::string> waiting_reader(FeatureTransfer<CreateFamily>& t, std::promise<void>& chunks_sent) {
    // The 20000 points make four full chunks, 16384 points, and leave 3616 waiting in the sender.
    auto sender = co_await open(t);
    if (!sender) co_return sender.error().message();
    auto part = co_await tin_part(**sender);
    if (!part) co_return part.error().message();
    // Enough chunks that some leave the client's write buffer.
    for (std::uint64_t i = 0; i < 20000; ++i) {
        auto pushed = (*part)->push_point(tev_geometry::Point{double(i), 0, 0});
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return r.error().message();
    }
    // Tells the test's thread that all pushes are done. Nothing after this line changes the stream
    // until the cancel comes.
    chunks_sent.set_value();
    // The timer is far longer than the test, so the wait can only end by the cancellation. Then
    // `async_wait` throws, the line after it is not reached, and the frame is destroyed together
    // with the sender.
    asio::steady_timer more_input(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await more_input.async_wait(asio::use_awaitable);
    co_return "the wait was not cancelled";
}

TEST(ServerUpload, TaskCancelledFromOutsideStoresNothing) {
    // The reader's task is cancelled while its sender holds an open stream
    // with chunks on the server: the sender goes with the task's frame,
    // the stream is reset and the server stores nothing.
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto before = server.dump().dump();
    const CreateTemplate header{.name = "cancelled", .feature_class_id = 10, .commit_id = 900, .coordinatesystem = 1};
    auto transfer = create_transfer(**api, header);
    std::promise<void> chunks_sent;
    auto sent = chunks_sent.get_future();
    asio::cancellation_signal cancel;
    // The task runs on the runtime's threads, while the test keeps the signal and a future. The
    // slot carries the cancellation to the operation that is being awaited, and the future passes
    // on the exception. `transfer` and `chunks_sent` are held by reference and have to outlive the
    // task.
    auto task = asio::co_spawn(rt.executor(), waiting_reader(transfer, chunks_sent),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The server has seen the stream's first messages before the cancel.
    auto calls = server.journal("/TevFeatureApi/create_feature2");
    // Three requests are the header of the collection, the header of the part and at least one
    // chunk. With fewer there would be no data on the server that could wrongly be stored.
    auto chunks_seen = [&] { return !calls.empty() && calls.back().at("requests").size() >= 3; };
    for (int i = 0; i < 100 && !chunks_seen(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls = server.journal("/TevFeatureApi/create_feature2");
    }
    ASSERT_TRUE(chunks_seen()) << calls.dump();
    // A cancellation signal may not be used from two threads at once, so it is emitted on the
    // executor the task runs on instead of from the test's thread.
    asio::post(rt.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    // The aborted wait leaves the coroutine as a `system_error`. `get` also waits until the task
    // is over, so the sender is gone before the journal is read.
    EXPECT_THROW(task.get(), std::system_error);
    calls = journal_until_cancelled(server, "/TevFeatureApi/create_feature2", 100);
    EXPECT_EQ(calls.back().value("cancelled", false), true) << calls.back().dump();
    EXPECT_EQ(server.dump().dump(), before);
}

// A reader that drops its sender unfinished after the first chunks.
asio::awaitable<std::string> dropping_reader(FeatureTransfer<CreateFamily>& t) {
    // 3000 points are below the 4096 of a chunk, so when the sender is dropped the two headers
    // have been sent and the points are still in its buffer.
    auto sender = co_await open(t);
    if (!sender) co_return sender.error().message();
    auto part = co_await tin_part(**sender);
    if (!part) co_return part.error().message();
    for (std::uint64_t i = 0; i < 3000; ++i) {
        auto pushed = (*part)->push_point(tev_geometry::Point{double(i), 0, 0});
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return r.error().message();
    }
    co_return "dropped";
}

TEST(ServerUpload, DroppedSendersCallEndsAfterTheApiIsGone) {
    // A dropped sender cannot await its call: the reset call ends on its
    // own, and must not reach into the API object, which its owner may
    // destroy at once (run under the sanitizer build to see a stale use).
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto before = server.dump().dump();
    const CreateTemplate header{.name = "dropped", .feature_class_id = 10, .commit_id = 900, .coordinatesystem = 1};
    auto transfer = create_transfer(**api, header);
    EXPECT_EQ(rt.run(dropping_reader(transfer)), "dropped");
    // Destroys the API while the reset call may still be running. `transfer` remains, but it is
    // not used again after this line.
    api.reset();
    auto calls = server.journal("/TevFeatureApi/create_feature2");
    ASSERT_FALSE(calls.empty());
    // Nobody waits for the dropped call, so its end shows up on the server after a delay and has
    // to be polled for.
    calls = journal_until_cancelled(server, "/TevFeatureApi/create_feature2", 100);
    EXPECT_EQ(calls.back().value("cancelled", false), true) << calls.back().dump();
    EXPECT_EQ(server.dump().dump(), before);
}

// A collection without any part is enough here, because the server checks the lock that goes with
// the header. The refusal may come from opening or from finishing, and both give its message.
asio::awaitable<std::string> update_with(FeatureTransfer<UpdateFamily>& t) {
    auto sender = co_await open_named(t, "x");
    if (!sender) co_return sender.error().message();
    auto reply = co_await (*sender)->finish();
    co_return reply ? std::string("updated") : reply.error().message();
}

TEST(ServerUpload, UpdateNeedsTheCallersLock) {
    test_server::TestServer server({.seed = "source", .tls = true, .users = {{"tester", "secret"}, {"other", "secret"}}});
    Runtime rt;
    auto ch = open_channel(rt, server);
    auto api = rt.run(connect(rt.holder(), ch));
    ASSERT_TRUE(*api) << (*api).error().full();
    // A second session as another user on the same channel. Its result is put behind a shared
    // pointer so that it has the same form as the one from `connect`.
    auto other = rt.run([&]() -> asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>> {
        auto a = co_await tev3_api::TevApi::connect(rt.holder(), ch, "other", "secret", false);
        co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(a));
    }());
    ASSERT_TRUE(*other) << (*other).error().full();
    const auto lock = rt.run(lock_of(**other, 1000));
    // `lock_of` gives its failure as text, so without this check an error message would be sent as
    // the lock and the case would test something else.
    ASSERT_EQ(lock.find("no lock"), std::string::npos) << lock;
    // The first text is no lock at all. The second is a real one, taken by "other" on feature 1000
    // and then used by "tester", so it is valid but belongs to someone else.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"not-a-lock", "Invalid lock"}, {lock, "The lock belongs to another user"}}) {
        SCOPED_TRACE(expected);
        UpdateTemplate h;
        h.lock = text;
        h.commit_id = 900;
        auto t = update_transfer(**api, h);
        const auto before = server.dump().dump();
        const auto got = rt.run(update_with(t));
        EXPECT_NE(got.find(expected), std::string::npos) << got;
        EXPECT_EQ(server.dump().dump(), before);
    }
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- numpy reads the stored chunks on its own ----

namespace tev_network::sending_geometry {
namespace {

asio::awaitable<std::string> point_set_with_columns(FeatureTransfer<CreateFamily>& t, std::uint64_t n,
                                                    std::int64_t* id) {
    // Pushes a point, its "v" and its "w" in turn. Thirds are not exact in Float32 and tenths are
    // not in double, so the script has to find the very bits that were sent and not merely a
    // rounded value.
    auto sender = co_await open(t);
    if (!sender) co_return sender.error().message();
    tev_geometry::PropertyList cols;
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("v")));
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(PropertyType::Float32, "w")));
    auto part = co_await points_part(**sender, cols);
    if (!part) co_return part.error().message();
    for (std::uint64_t i = 0; i < n; ++i) {
        auto pp = (*part)->push_point(tev_geometry::Point{0.1 * double(i), -double(i), 1e6 + double(i)});
        if (auto r = co_await std::move(pp).resolve(); !r) co_return r.error().message();
        auto v = push_value(**part, 0, missing_at(i) ? PropertyValue::missing(PropertyType::Float64)
                                                      : PropertyValue::of<PropertyType::Float64>(value_of(i, 0.5)));
        if (auto r = co_await std::move(v).resolve(); !r) co_return r.error().message();
        auto w = push_value(**part, 1, PropertyValue::of<PropertyType::Float32>(static_cast<float>(i) / 3.0F));
        if (auto r = co_await std::move(w).resolve(); !r) co_return r.error().message();
    }
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

TEST(ServerUpload, NumpyDecodesTheStoredChunks) {
    test_server::TestServer server({.seed = "source", .seed_json = kinds_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    CreateTemplate h;
    h.name = "numpy";
    h.feature_class_id = 5020;
    h.commit_id = 900;
    h.coordinatesystem = 1;
    auto t = create_transfer(**api, h);
    // The ids follow the seed: class 5020 gives 50201 for "v" and 50203 for "w". The column "w" is
    // found by name although it is the second column and the third property.
    t.properties["v"] = {50201, PropertyType::Float64};
    t.properties["w"] = {50203, PropertyType::Float32};
    const std::uint64_t n = 5000;  // two point chunks, eleven Float64 chunks, seven Float32 chunks
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(point_set_with_columns(t, n, &id)), "ok");

    // The expected values are computed here once more with the same formulas. A missing entry is
    // written as null, which keeps the list as long as the column.
    nlohmann::json expected = {{"feature_id", id}, {"points", nlohmann::json::array()}};
    auto v = nlohmann::json::array(), w = nlohmann::json::array();
    for (std::uint64_t i = 0; i < n; ++i) {
        expected["points"].push_back({0.1 * double(i), -double(i), 1e6 + double(i)});
        v.push_back(missing_at(i) ? nlohmann::json() : nlohmann::json(value_of(i, 0.5)));
        w.push_back(static_cast<float>(i) / 3.0F);
    }
    // The types are little-endian floats of 8 and 4 bytes, so the script decodes the stored bytes
    // with its own reader instead of the project's.
    expected["columns"] = {{{"number", 0}, {"dtype", "<f8"}, {"values", v}},
                           {{"number", 1}, {"dtype", "<f4"}, {"values", w}}};
    // The process id in the name keeps test runs side by side from writing into each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("upload-numpy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary and is closed at the end of the statement, so both files are
    // complete before the script starts.
    std::ofstream(dir / "dump.json") << server.dump().dump();
    std::ofstream(dir / "expected.json") << expected.dump();
    // Output and errors both go into out.txt, so if the script fails its trace becomes the test's
    // message.
    const std::string cmd = "/usr/bin/python3 " + std::string(SENDING_GEOMETRY_TEST_DIR) + "/check_chunks.py " +
                            (dir / "dump.json").string() + " " + (dir / "expected.json").string() + " > " +
                            (dir / "out.txt").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream out(dir / "out.txt");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    // An exact match, so a script that checked fewer points or columns than were uploaded does not
    // pass.
    EXPECT_EQ(text, "ok: 5000 points, 2 columns\n");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- a reader streaming through the upload sink ----

#include "reader_sink.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {
namespace {

// Reads "x y z value" lines into one point set with a requested column; a
// line it cannot read fails the read after what came before was pushed.
class LineReader final : public tev_parsers::Parser<UploadSink<CreateFamily>> {
public:
    // The text is given in memory and the path and file name are ignored. The coroutine reads
    // `text_` through the object, so the reader has to outlive the run.
    explicit LineReader(std::string text) : text_(std::move(text)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path, std::string,
                                                      UploadSink<CreateFamily> sink) const override {
        const tev_parsers::CrossParseProperty request{"Float (64-bit)", "", tev_parsers::ParserPropertyType::Float64};
        // Only the type and the name of this buffer are used, to describe the column the part is
        // opened with. The values go to the part directly.
        auto column = new_upload_property(request, "Float (64-bit)", tev_parsers::ParserPropertyType::Float64);
        if (!column) co_return std::unexpected(column.error());
        tev_geometry::PropertyList cols;
        cols.push_back(tev_geometry::Property::vertex(
            tev_geometry::RawProperty::new_empty(column->type(), column->name())));
        // Opened before the first line is read. A bad line therefore fails an upload that is
        // already open, and leaving the coroutine drops the sender.
        auto sender = co_await open_with(sink);
        if (!sender) co_return std::unexpected(sender.error());
        auto part = co_await points_part(**sender, cols);
        if (!part) co_return std::unexpected(part.error());
        std::istringstream in(text_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            double x = 0, y = 0, z = 0, v = 0;
            // Reading stops at the first field that is no number: "1 x" gives x and fails at y. An
            // empty line fails in the same way, as no field can be read.
            if (!(fields >> x >> y >> z >> v)) co_return tev_helper::fail("Unexpected token: " + line);
            auto p = (*part)->push_point(tev_geometry::Point{x, y, z});
            if (auto r = co_await std::move(p).resolve(); !r) co_return std::unexpected(r.error());
            auto pv = push_value(**part, 0, PropertyValue::of<PropertyType::Float64>(v));
            if (auto r = co_await std::move(pv).resolve(); !r) co_return std::unexpected(r.error());
        }
        // The sender is handed back unfinished. `parse_for_upload` finishes it, so a reader cannot
        // complete the upload before all of its work has succeeded.
        co_return std::move(*sender);
    }

private:
    // Builds the metadata in a plain function, outside of a `co_await` expression.
    static asio::awaitable<tev_helper::Result<Output>> open_with(const UploadSink<CreateFamily>& sink) {
        return sink.open(GeometryMeta{"lines"});
    }
    std::string text_;
};

TEST(ReaderSink, ReaderStreamsThroughTheUploadSink) {
    struct Case {
        std::string name;
        std::string text;
        std::string outcome;
        bool finished;
    };
    // In the second case two good points come before the bad line. They must not save the upload:
    // the reader's message is the result, and the stream is reset instead of finished.
    const std::vector<Case> cases = {
        {"two points", "0 0 0 1.5\n1 2 3 2.5\n", "ok", true},
        {"bad third line", "0 0 0 1.5\n1 2 3 2.5\n1 x\n", "Unexpected token: 1 x", false},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = std::make_shared<Captured>();
        auto transfer = capturing_transfer(out);
        LineReader reader(c.text);
        // The path need not exist, since this reader does not open a file.
        auto r = rt.run(parse_for_upload(reader, "/nonexistent", "points.txt", transfer));
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome);
        EXPECT_EQ(out->finished, c.finished);
        EXPECT_EQ(out->failed.has_value(), !c.finished);
        if (c.finished) {
            auto pts = of_case(*out, CreateFeature2Request::kPointBuffer);
            ASSERT_EQ(pts.size(), 1u);
            EXPECT_EQ(pts[0]->point_buffer().points(1).z(), 3.0);
        }
    }
}

TEST(ReaderSink, UploadFormOfARequestedColumn) {
    const tev_parsers::CrossParseProperty request{"porosity", "", tev_parsers::ParserPropertyType::Float64};
    // The file's type is Float32 and the requested one Float64. The request wins, so the buffer is
    // made for Float64 and stays empty.
    auto ok = new_upload_property(request, "porosity", tev_parsers::ParserPropertyType::Float32);
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->type(), PropertyType::Float64);
    EXPECT_EQ(ok->name(), "porosity");
    EXPECT_EQ(ok->entries(), 0u);
    // Names are compared with upper and lower case kept apart, so "Porosity" does not answer a
    // request for "porosity".
    auto renamed = new_upload_property(request, "Porosity", tev_parsers::ParserPropertyType::Float64);
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().message().find("do not match"), std::string::npos) << renamed.error().full();
}

} // namespace
} // namespace tev_network::sending_geometry

namespace tev_network::sending_geometry {
namespace {

// Asks for cell-aligned properties. The columns given to it must then be made per cell and not per
// vertex, as `column` does.
CollectionSender<CreateFamily>::PartResult cell_sgrid(CollectionSender<CreateFamily>& s, tev_geometry::PropertyList cols) {
    tev_geometry::GridBound b;
    b.upper = {2, 2, 2};
    return s.push_sgrid(b, std::nullopt, false, {}, tev_geometry::GridPropertyAlignment::Cell, {}, std::move(cols));
}

TEST(Pairing, SGridAlignmentCheckedBeforeTheHeader) {
    // A point-aligned column on a cell-aligned SGrid: the part's header
    // never leaves and the stream is reset.
    Runtime rt;
    auto out = std::make_shared<Captured>();
    auto transfer = capturing_transfer(out);
    auto r = rt.run([&]() -> asio::awaitable<std::string> {
        auto sender = co_await open(transfer);
        auto part = co_await cell_sgrid(**sender, column(PropertyType::Float64));
        co_return part ? std::string("accepted") : part.error().message();
    }());
    EXPECT_EQ(r, "Property Float (64-bit) is point-aligned but the SGrid's properties are cell-aligned");
    // The one message is the collection's header. The part's header would have been the second, so
    // the check ran before it was written.
    EXPECT_EQ(out->messages.size(), 1u);
    EXPECT_TRUE(out->failed.has_value());
}

} // namespace
} // namespace tev_network::sending_geometry

namespace tev_network::sending_geometry {
namespace {

TEST(ServerUpload, UpdateEndsTheLockOnlyWhenTheServerSaysSo) {
    // The option is given to the server when it starts, so each round needs a server of its own.
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "--update-ends-lock" : "default");
        std::vector<std::string> args;
        if (ends) args.push_back("--update-ends-lock");
        test_server::TestServer server({.seed = "source", .seed_json = kinds_seed(), .tls = true, .extra_args = args});
        Runtime rt;
        auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
        ASSERT_TRUE(*api) << (*api).error().full();
        // Entry 2 of the table is the Tin; its class id also gives the ids of the two properties
        // below.
        const auto& tin = kind_cases()[2];
        CreateTemplate ch;
        ch.name = "tin";
        ch.feature_class_id = tin.class_id;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        create.properties["v"] = {tin.class_id * 10 + 1, PropertyType::Float64};
        create.properties["c"] = {tin.class_id * 10 + 2, PropertyType::Integer};
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_kind(create, tin, 0.0, &id)), "ok");
        UpdateTemplate uh;
        uh.lock = rt.run(lock_of(**api, id));
        uh.commit_id = 900;
        auto update = update_transfer(**api, uh);
        update.properties = create.properties;
        ASSERT_EQ(rt.run(upload_kind(update, tin, 1.0, nullptr)), "ok");
        const auto content = server.dump();
        // The lock taken for this update is the only one expected, so the count is 1 when the
        // server keeps it and 0 when the update ends it.
        EXPECT_EQ(content.at("locks").size(), ends ? 0u : 1u);
    }
}

// ---- an SFS file read straight into the server through the writers' entries ----

using WritersSink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, std::shared_ptr<void>>;
using WritersUpdateSink = tev_writers::FeatureTransfer<UploadClient<UpdateFamily>, std::string, std::shared_ptr<void>>;

// The transfer is there only to let the compiler find `Family`; the upload itself runs through the
// sink. `created` receives the new id and may be null for an update.
template <typename Family, typename Sink>
asio::awaitable<std::string> sfs_through_entry(const std::filesystem::path& dir, FeatureTransfer<Family>& /*transfer*/,
                                               Sink sink, std::int64_t* created) {
    // Binds an empty list of requested columns in front, so the reader has no request to check and
    // takes the columns as the file has them. The parser is a local that stays in this coroutine's
    // frame while the upload is awaited.
    const FormUploadParser<Family> reader(
        "SFS", std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfs>,
                               std::vector<tev_parsers::CrossParseProperty>{}));
    co_return co_await upload_harness::run_upload<Family>(reader, dir, "tin.SFS", std::move(sink), created);
}

TEST(ReaderSink, SfsFileStreamsIntoTheServerThroughTheWritersEntries) {
    // Two triangles and their porosity and facies rows: created through the
    // new-feature entry, then replaced through the update entry. A file the
    // reader fails on stores nothing.
    const std::string geometry = "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((0 0 1, 1 0 1, 0 1 1, 0 0 1)))";
    // The first line names the columns, the second their types, and then the rows follow as one
    // list. Six rows of two values belong to the six corners of the two triangles.
    const std::string properties =
        "porosity;facies\nfloat;string\n(0.5;sand;0.25;clay;0.125;sand;1;clay;2;sand;4;clay)";
    test_server::TestServer server({.seed = "source", .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto dir = std::filesystem::temp_directory_path() / ("sfs-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
    // Generic, because the create and the update transfer are different types with the same
    // fields.
    auto with_properties = [](auto& transfer) {
        transfer.feature_class_name = "Faults";
        transfer.properties["porosity"] = {103, PropertyType::Float64};
        transfer.properties["facies"] = {104, PropertyType::String};
    };

    // Created through parse_for_new_feature.
    write("tin.SFS", geometry);
    write("tin_property.SFS", properties);
    CreateTemplate ch;
    ch.name = "from sfs";
    ch.feature_class_id = 10;
    ch.commit_id = 900;
    ch.coordinatesystem = 1;
    auto create = create_transfer(**api, ch);
    with_properties(create);
    // The call below gets a copy of the sink. Its progress counter is shared between the copies,
    // so the original can be read afterwards and shows the six points.
    auto sink = WritersSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(sfs_through_entry(dir, create, sink, &id)), "ok");
    EXPECT_EQ(sink.progress->load(), 6u);
    auto first = rt.run(load_feature(**api, id));
    ASSERT_TRUE(*first) << first->error().message();
    auto stored = stored_of(**first);
    // Each ring lists four points and ends with its first one again. The closing point is not
    // stored, so two triangles give six points and six indices.
    EXPECT_EQ(stored.xs, (std::vector<double>{0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(stored.indices.size(), 6u);
    EXPECT_EQ(stored.v, (std::vector<std::optional<double>>{0.5, 0.25, 0.125, 1, 2, 4}));

    // Replaced through parse_for_update, then a broken file changes nothing.
    struct Case {
        std::string name;
        std::string geometry;
        std::string expected;
    };
    // The order counts: the first case replaces the points, and the second is checked against what
    // the first stored. The broken ring has two points, and it comes after a good triangle, so the
    // reader has already taken in some geometry when it fails.
    const std::vector<Case> cases = {
        {"update", "tin z (((5 0 0, 6 0 0, 5 1 0, 5 0 0)), ((5 0 1, 6 0 1, 5 1 1, 5 0 1)))", "ok"},
        {"broken file", "tin z (((5 0 0, 6 0 0, 5 1 0, 5 0 0)), ((7 0 0, 8 0 0)))", "too few points"},
    };
    // Taken once for both cases, since by default the server keeps the lock after an update.
    const auto lock = rt.run(lock_of(**api, id));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the geometry file is replaced. The property file still has its six rows, which fit
        // the six corners of the new triangles.
        write("tin.SFS", c.geometry);
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        auto update = update_transfer(**api, uh);
        with_properties(update);
        auto usink = WritersUpdateSink::with_progress(UploadClient<UpdateFamily>{&update}, "update", nullptr);
        const auto got = rt.run(sfs_through_entry(dir, update, usink, nullptr));
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        auto after = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*after) << after->error().message();
        const auto xs = stored_of(**after).xs;
        // The update's points, and still them after the broken file.
        EXPECT_EQ(xs, (std::vector<double>{5, 6, 5, 5, 6, 5}));
        if (c.expected != "ok") {
            EXPECT_EQ(server.dump().dump(), before);
            auto calls = server.journal("/TevFeatureApi/update_feature2");
            // The reset of the failed update may reach the server late, so the journal is polled
            // before the entry is checked.
            calls = journal_until_cancelled(server, "/TevFeatureApi/update_feature2", 50);
            EXPECT_EQ(calls.back().value("cancelled", false), true) << calls.back().dump();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(ReaderSink, SfsPlusRowsOfTheElementsAreStoredOnTheElements) {
    // A solid of five vertices and two tetrahedra: rows that count the
    // tetrahedra are a cell column on the server, as the in-memory read
    // gives them; rows that count the vertices stay a point column.
    struct Case {
        // `rows` decides the result: two rows match the two tetrahedra and five the five vertices.
        // `column` has to name a property of that same kind in the class, because the pairing goes
        // by name.
        std::string name;
        std::string rows;
        std::string column;  // the seed's solid class: "vc" is its cell property, "v" its point one
        std::int64_t property_id;
        ::FeaturePropertyKindProto kind;
        std::vector<std::optional<double>> values;
    };
    // The ids follow the seed's rule: class 5023 gives 50234 for "vc" and 50231 for "v".
    const std::vector<Case> cases = {
        {"a row per tetrahedron", "(0.5;0.25)", "vc", 50234, static_cast<::FeaturePropertyKindProto>(1), {0.5, 0.25}},
        {"a row per vertex", "(1;2;3;4;5)", "v", 50231, static_cast<::FeaturePropertyKindProto>(0), {1, 2, 3, 4, 5}},
    };
    test_server::TestServer server({.seed = "source", .seed_json = kinds_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto dir = std::filesystem::temp_directory_path() / ("sfsp-cells-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
    // Five vertices, then the two tetrahedra (0, 1, 2, 3) and (1, 2, 3, 4). The counts differ, so
    // a number of rows fits only one of the two.
    write("solid.sfsp", "tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 1 1), 0 1 2 3, 1 2 3 4)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case next to the same solid; the reader finds it by the geometry's
        // name with "_property" added.
        write("solid_property.sfsp", c.column + "\nfloat\n" + c.rows);
        CreateTemplate ch;
        ch.name = "solid " + c.name;
        ch.feature_class_id = 5023;  // the seed's solid class
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        create.properties[c.column] = {c.property_id, PropertyType::Float64};
        auto sink = WritersSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
        const FormUploadParser<CreateFamily> reader(
            "SFS+", std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfsp>,
                                    std::vector<tev_parsers::CrossParseProperty>{}));
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_harness::run_upload<CreateFamily>(reader, dir, "solid.sfsp", std::move(sink), &id)),
                  "ok");
        auto stored = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*stored) << stored->error().message();
        // The kind is announced in the part's header and is gathered from all headers. The check
        // against an empty list makes sure that the loop after it has compared something.
        std::vector<::FeaturePropertyKindProto> kinds;
        for (const auto& it : **stored) {
            if (!it.has_header()) continue;
            for (const auto& h : it.header().properties()) kinds.push_back(h.kind());
        }
        ASSERT_FALSE(kinds.empty());
        for (const auto k : kinds) EXPECT_EQ(k, c.kind);
        const auto got = stored_of(**stored);
        // Two tetrahedra of four vertices each, whatever the rows belong to.
        EXPECT_EQ(got.indices.size(), 8u);
        EXPECT_EQ(got.v, c.values);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tev_network::sending_geometry

// ---- chunk bytes ----

namespace tev_network::sending_geometry {
namespace {

// Random chunks of every kind the engine writes itself: each message on the
// wire must be, byte for byte, what the generated classes write for the same
// chunk built from the pushed items. Coordinates cover zero, -0.0, NaN and
// infinities; indices and list values every varint length.
struct WireInput {
    // The items are kept as they are pushed, so the check can build each expected message from
    // them. An empty optional is a missing entry; a list that is present but empty is a different
    // thing and both occur.
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<tev_geometry::LineSegment> segments;
    std::vector<tev_geometry::Tetrahedron> tetrahedra;
    std::vector<std::optional<bool>> bools;
    std::vector<std::optional<std::string>> strings;
    std::vector<std::optional<std::vector<std::int64_t>>> ints;
    std::vector<std::optional<std::vector<double>>> f64s;
    std::vector<std::optional<std::vector<float>>> f32s;
    std::vector<std::optional<std::vector<bool>>> bool_lists;
};

WireInput wire_input(std::uint64_t seed) {
    // The generator gives the same sequence for a seed on each platform, so a failure can be
    // repeated from the seed number in the trace.
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min(), 1.0, -2.5e300};
    auto coordinate = [&]() {
        // About one value in three comes from the list of special ones. For the others the mask
        // clears bit 62, the highest bit of the exponent. An exponent of all ones, which marks NaN
        // and infinity, is then impossible, and the magnitude stays below 2.
        return pick(3) == 0 ? specials[pick(std::size(specials))]
                            : std::bit_cast<double>(rng() & 0xBFFF'FFFF'FFFF'FFFFULL);  // finite, any sign
    };
    auto index = [&]() -> std::uint64_t {
        // Picks the number of bits first, from 0 to 64, so that small numbers are as likely as
        // large ones and short varints occur as often as long ones. Plain random numbers would
        // nearly all need the full length. Zero bits is treated apart, because shifting a 64-bit
        // number by 64 is undefined.
        const int bits = static_cast<int>(pick(65));
        return bits == 0 ? 0 : bits == 64 ? rng() : rng() >> (64 - bits);
    };
    // True four times out of five, so a column has about a fifth of its entries missing, spread
    // over all its flag bytes.
    auto sometimes = [&]() { return pick(5) != 0; };
    WireInput in;
    // Two full chunks and a rest of 123, so each stream has chunks that leave by themselves and
    // one that is flushed.
    for (std::size_t i = 0; i < 2 * tev_geometry::kChunkItems + 123; ++i) {
        in.points.push_back({coordinate(), coordinate(), coordinate()});
        in.triangles.push_back({{index(), index(), index()}});
        in.segments.push_back({{index(), index()}});
        in.tetrahedra.push_back({{index(), index(), index(), index()}});
    }
    for (std::size_t i = 0; i < 3000; ++i) {
        if (sometimes()) in.bools.emplace_back(pick(2) == 1); else in.bools.emplace_back();
        // Lengths from 0 to 299 take in the empty string and pass 127, where the length prefix
        // grows from one byte to two.
        if (sometimes()) in.strings.emplace_back(std::string(pick(300), static_cast<char>('a' + pick(26))));
        else in.strings.emplace_back();
        std::vector<std::int64_t> ints;
        std::vector<double> f64s;
        std::vector<float> f32s;
        std::vector<bool> bits;
        for (std::size_t k = pick(6); k > 0; --k) {
            // Indices with the top bit set turn negative here, and a negative number takes the
            // full ten bytes as a varint.
            ints.push_back(static_cast<std::int64_t>(index()));
            f64s.push_back(coordinate());
            f32s.push_back(static_cast<float>(coordinate()));
            bits.push_back(pick(2) == 1);
        }
        if (sometimes()) in.ints.emplace_back(ints); else in.ints.emplace_back();
        if (sometimes()) in.f64s.emplace_back(f64s); else in.f64s.emplace_back();
        if (sometimes()) in.f32s.emplace_back(f32s); else in.f32s.emplace_back();
        if (sometimes()) in.bool_lists.emplace_back(bits); else in.bool_lists.emplace_back();
    }
    return in;
}

// The place in this list is the property number on the wire. `wire_upload` pushes the values and
// `check_wire_bytes` reads them back under the same numbers 0 to 5, so the three have to change
// together.
constexpr PropertyType kWireColumns[] = {PropertyType::Bool,       PropertyType::String,     PropertyType::VecInt,
                                         PropertyType::VecFloat64, PropertyType::VecFloat32, PropertyType::VecBool};

template <typename Family, typename P>
asio::awaitable<tev_helper::Result<void>> wire_push_all(PartSender<Family>& part, const std::vector<P>& items) {
    for (const auto& e : items) {
        auto pushed = part.push_element(e);
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return std::unexpected(r.error());
    }
    co_return tev_helper::Result<void>{};
}

template <PropertyType T, typename Family>
asio::awaitable<tev_helper::Result<void>> wire_push_column(
    PartSender<Family>& part, std::size_t k, const std::vector<std::optional<tev_geometry::ElementOf<T>>>& values) {
    // All the optionals are pushed, also the empty ones, which become missing entries. A refusal
    // by the column and a failed send are both passed on as the error.
    for (const auto& v : values) {
        auto pushed = part.property(k).push_value(PropertyValue::of<T>(v));
        if (!pushed) co_return std::unexpected(pushed.error());
        auto r = co_await std::move(*pushed).resolve();
        if (!r) co_return std::unexpected(r.error());
    }
    co_return tev_helper::Result<void>{};
}

template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> wire_open(FeatureTransfer<Family>& t) {
    return open_collection(t, GeometryMeta{"f"});
}

// A TIN with the six columns, a multi-line and a tetrahedral solid.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> wire_upload(FeatureTransfer<Family>& t, const WireInput& in) {
    auto sender = co_await wire_open(t);
    if (!sender) co_return std::unexpected(sender.error());
    tev_geometry::PropertyList cols;
    for (auto type : kWireColumns) cols.push_back(column(type)[0]);
    tev_geometry::AttributeList none;
    // `cols` and `none` are passed as copies, since `none` is needed for the parts that follow.
    auto tin = co_await (*sender)->push_tin(none, cols);
    if (!tin) co_return std::unexpected(tin.error());
    for (const auto& p : in.points) {
        auto pushed = (*tin)->push_point(p);
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return std::unexpected(r.error());
    }
    // The results are gathered and looked at after the last push, so a failure in one column does
    // not stop the others from being pushed.
    std::vector<tev_helper::Result<void>> done;
    done.push_back(co_await wire_push_all(**tin, in.triangles));
    done.push_back(co_await wire_push_column<PropertyType::Bool>(**tin, 0, in.bools));
    done.push_back(co_await wire_push_column<PropertyType::String>(**tin, 1, in.strings));
    done.push_back(co_await wire_push_column<PropertyType::VecInt>(**tin, 2, in.ints));
    done.push_back(co_await wire_push_column<PropertyType::VecFloat64>(**tin, 3, in.f64s));
    done.push_back(co_await wire_push_column<PropertyType::VecFloat32>(**tin, 4, in.f32s));
    done.push_back(co_await wire_push_column<PropertyType::VecBool>(**tin, 5, in.bool_lists));
    // The parts come in a fixed order: Tin, lines, solid. `check_wire_bytes` numbers them by their
    // headers and chooses the expected primitives from that number.
    auto lines = co_await (*sender)->push_multi_line(none, std::nullopt);
    if (!lines) co_return std::unexpected(lines.error());
    done.push_back(co_await wire_push_all(**lines, in.segments));
    auto solid = co_await (*sender)->push_tetrahedral(none, std::nullopt);
    if (!solid) co_return std::unexpected(solid.error());
    done.push_back(co_await wire_push_all(**solid, in.tetrahedra));
    for (auto& d : done)
        if (!d) co_return d;
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return std::unexpected(reply.error());
    co_return tev_helper::Result<void>{};
}

// The missing mask of entries [first, first + n) and their present values.
template <typename V>
std::pair<std::string, std::vector<V>> wire_slice(const std::vector<std::optional<V>>& all, std::size_t first,
                                                  std::size_t n) {
    // A set bit means missing, counted from the lowest bit of the first byte. For the entries 7,
    // none, 9 the mask is the one byte 0x02 and the values are 7 and 9.
    std::string mask((n + 7) / 8, '\0');
    std::vector<V> present;
    for (std::size_t i = 0; i < n; ++i) {
        // `at` throws if a chunk claims more entries than were pushed; after that check the plain
        // index is enough.
        if (all.at(first + i)) present.push_back(*all[first + i]);
        else mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8)));
    }
    return {mask, present};
}

template <typename Buffer, typename V, typename Add>
void wire_fill(Buffer* b, const std::vector<std::optional<V>>& all, std::size_t first, std::size_t n, Add add) {
    // Fills one expected buffer of any type. The caller's `add` writes one value in the way the
    // buffer type needs. The order of the setters does not matter, as the generated code writes
    // the fields by their numbers.
    auto [mask, present] = wire_slice(all, first, n);
    for (const auto& v : present) add(*b, v);
    b->set_missing_length(n);
    b->set_missing(mask);
}

template <typename Family>
void check_wire_bytes(const std::vector<std::string>& raw, const WireInput& in) {
    using Message = typename Family::Message;
    using C = typename Message::MsgCase;
    // The position of an id is the part's number, 0 for the Tin, 1 for the lines and 2 for the
    // solid. Ids differ from run to run, so they are learned from the headers and cannot be
    // predicted.
    std::vector<std::string> parts;  // part ids in header order
    // The second key is -1 for points, -2 for primitives and the column's number for values. Each
    // counter says where in the input the next chunk of that stream begins, so a chunk that is
    // lost, repeated or out of order makes the contents differ from then on.
    std::map<std::pair<std::size_t, int>, std::size_t> at;  // items sent so far by part and stream
    std::size_t checked = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        SCOPED_TRACE("message " + std::to_string(k));
        Message m;
        ASSERT_TRUE(m.ParseFromString(raw[k]));
        Message expected;
        auto part_of = [&](const std::string& id) {
            // An id that has had no header gives the number of parts known so far.
            return static_cast<std::size_t>(std::find(parts.begin(), parts.end(), id) - parts.begin());
        };
        switch (m.msg_case()) {
        case C::kHeader:
            // The collection's header belongs to nothing and is not numbered, so the first part
            // gets number 0. Headers are not compared byte for byte here.
            if (m.header().has_belongs_to()) parts.push_back(m.header().id());
            continue;
        case C::kPointBuffer: {
            const std::size_t part = part_of(m.point_buffer().id());
            ASSERT_EQ(part, 0u);
            // The reference stays valid while other streams are added, because a `std::map` does
            // not move its elements.
            auto& first = at[{part, -1}];
            auto* b = expected.mutable_point_buffer();
            // The number of items is taken from the message, but the items themselves come from
            // the input. So the engine is free to choose where a chunk ends, while its contents
            // are checked in full.
            for (int i = 0; i < m.point_buffer().points_size(); ++i) {
                const auto& p = in.points.at(first++);
                auto* q = b->add_points();
                q->set_x(p.x);
                q->set_y(p.y);
                q->set_z(p.z);
            }
            b->set_id(m.point_buffer().id());
            break;
        }
        case C::kPrimitiveBuffer: {
            const std::size_t part = part_of(m.primitive_buffer().id());
            ASSERT_LT(part, 3u);
            auto& first = at[{part, -2}];
            auto* b = expected.mutable_primitive_buffer();
            // `first` moves on with the loop, one per primitive and not per index, so a triangle
            // with its three indices counts once.
            for (int i = 0; i < m.primitive_buffer().primitives_size(); ++i, ++first) {
                auto* q = b->add_primitives();
                auto add = [&](const auto& e) {
                    for (auto v : e.vertices) q->add_indices(v);
                };
                if (part == 0) add(in.triangles.at(first));
                if (part == 1) add(in.segments.at(first));
                if (part == 2) add(in.tetrahedra.at(first));
            }
            b->set_id(m.primitive_buffer().id());
            break;
        }
        case C::kPropertyBuffer: {
            const auto& got = m.property_buffer();
            ASSERT_EQ(part_of(got.id()), 0u);
            const int number = static_cast<int>(got.property_number());
            auto& first = at[{0, number}];
            auto* b = expected.mutable_property_buffer();
            b->set_property_number(got.property_number());
            b->set_id(got.id());
            // Read from the buffer kind that belongs to the column. If the chunk came in another
            // kind, this buffer is the empty default and the count stays 0, which the check after
            // the switch turns into a failure.
            std::size_t n = 0;
            switch (number) {
            case 0:
                n = got.bool_buffer().missing_length();
                wire_fill(b->mutable_bool_buffer(), in.bools, first, n, [](auto& x, bool v) { x.add_bools(v); });
                break;
            case 1:
                n = got.string_buffer().missing_length();
                wire_fill(b->mutable_string_buffer(), in.strings, first, n,
                          [](auto& x, const std::string& v) { x.add_strings(v); });
                break;
            case 2:
                n = got.vec_int_buffer().missing_length();
                wire_fill(b->mutable_vec_int_buffer(), in.ints, first, n, [](auto& x, const auto& v) {
                    x.add_ints()->mutable_vec()->Add(v.begin(), v.end());
                });
                break;
            case 3:
                n = got.vec_float64_buffer().missing_length();
                wire_fill(b->mutable_vec_float64_buffer(), in.f64s, first, n, [](auto& x, const auto& v) {
                    x.add_floats()->mutable_vec()->Add(v.begin(), v.end());
                });
                break;
            case 4:
                n = got.vec_float32_buffer().missing_length();
                wire_fill(b->mutable_vec_float32_buffer(), in.f32s, first, n, [](auto& x, const auto& v) {
                    x.add_floats()->mutable_vec()->Add(v.begin(), v.end());
                });
                break;
            case 5:
                n = got.vec_bool_buffer().missing_length();
                wire_fill(b->mutable_vec_bool_buffer(), in.bool_lists, first, n, [](auto& x, const auto& v) {
                    auto* l = x.add_bools();
                    for (bool f : v) l->add_vec(f);
                });
                break;
            default: FAIL() << "property number " << number;
            }
            ASSERT_GT(n, 0u);
            first += n;
            break;
        }
        // Leads on to the next message, so footers and other kinds reach neither the comparison
        // nor the count.
        default: continue;
        }
        // Compares the bytes and not the parsed messages. A parser accepts fields in another order
        // or numbers written longer than needed, so only this shows that the engine writes exactly
        // the usual form.
        EXPECT_EQ(raw[k], expected.SerializeAsString());
        ++checked;
    }
    // Every pushed item went out, in order, in the messages checked.
    EXPECT_EQ(at[std::make_pair(std::size_t{0}, -1)], in.points.size());
    EXPECT_EQ(at[std::make_pair(std::size_t{0}, -2)], in.triangles.size());
    EXPECT_EQ(at[std::make_pair(std::size_t{1}, -2)], in.segments.size());
    EXPECT_EQ(at[std::make_pair(std::size_t{2}, -2)], in.tetrahedra.size());
    for (int c = 0; c < 6; ++c) EXPECT_EQ(at[std::make_pair(std::size_t{0}, c)], in.bools.size()) << "column " << c;
    // Points, triangles, segments and tetrahedra give three chunks each, which makes 12. More than
    // that means chunks of the columns were compared too.
    EXPECT_GT(checked, 12u);
}

TEST(ChunkBytes, WrittenAsTheGeneratedClassesWriteThem) {
    Runtime rt;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto in = wire_input(seed);
        auto created = std::make_shared<Captured>();
        // Buffers are handed out again with their old room, as on the real stream, so the engine
        // has to write correctly into a string that is empty but has capacity.
        created->reuse_buffers = true;
        auto create = capturing_transfer(created);
        auto done = rt.run(wire_upload(create, in));
        ASSERT_TRUE(done) << done.error().full();
        check_wire_bytes<CreateFamily>(created->raw, in);
        auto updated = std::make_shared<Captured>();
        updated->create_messages = false;
        updated->reuse_buffers = true;
        auto update = capturing_update_transfer(updated);
        // The same input goes through the update family. Its messages are of another type, so the
        // bytes are checked against the update's own generated classes.
        done = rt.run(wire_upload(update, in));
        ASSERT_TRUE(done) << done.error().full();
        check_wire_bytes<UpdateFamily>(updated->raw, in);
    }
}

} // namespace
} // namespace tev_network::sending_geometry
