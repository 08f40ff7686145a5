// The streamed download against the test storage server: features of every
// kind built by an independent encoder (make_seeds.py, numpy), received
// into memory and through the stream readers; malformed streams refused
// with the check that failed; cut streams always an error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <ranges>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_geometry/error.hpp"
#include "tev_network/receiving_geometry.hpp"
#include "tev_network/receiving_geometry/joiner.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_network::receiving_geometry {
namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;

using nlohmann::json;

// These ids tie the seeded classes to the uploads in EngineRoundTrip. Both sides derive the
// property id as class id * 10 + 1, so 8701 gives 87011, and the two formulas must change
// together.
constexpr std::int64_t CLASS_TIN = 8701;
constexpr std::int64_t CLASS_SGRID = 8702;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;




// The seeds and what they must give, made once per test binary.
struct Seeds {
    // The script is handed this directory and both JSON files are read back from it, so it has to
    // be constructed before the constructor body runs.
    tev_testing::TempDir dir{"download-seeds"};
    // `seed` is what the test servers are started with, and `expected` is an array with one entry
    // per feature holding its id, its parts and the error it should give (null for a well-formed
    // one).
    json seed;
    json expected;
    Seeds() {
        // std::system waits for the script to end, so both files are complete when they are opened
        // below. A non-zero exit throws here, and a file that is missing throws in json::parse.
        const std::string cmd = std::string("/usr/bin/python3 ") + RECEIVING_GEOMETRY_TEST_DIR + "/make_seeds.py " +
                                dir.path().string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_seeds.py failed");
        std::ifstream s(dir / "seed.json"), e(dir / "expected.json");
        seed = json::parse(s);
        expected = json::parse(e);
    }
    // Returns a reference into `expected`, which stays valid because seeds() keeps its object for
    // the whole run. An unknown name throws rather than giving back an empty entry, so a misspelt
    // name cannot turn into a check of nothing.
    const json& feature(std::string_view name) const {
        for (const auto& f : expected)
            if (f.at("name") == name) return f;
        throw std::runtime_error("no seed feature " + std::string(name));
    }
};
// The static is built on the first call, so the Python script runs once however many tests ask for
// seeds. If the constructor throws, nothing is kept and the next call runs it again.
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// ---------------------------------------------------- the geometry as JSON

json value_json(const tev_geometry::PropertyValue& v) {
    // Each alternative of the variant is an optional, so one generic visitor serves all property
    // types.
    return std::visit(
        [](const auto& o) -> json {
            // A missing entry becomes null whatever its type. The type is not lost to the
            // comparison, because columns_json writes it beside the values.
            if (!o) return nullptr;
            using V = std::decay_t<decltype(*o)>;
            // A float is widened to double, which is exact but keeps the float's rounding: 0.1f
            // becomes 0.10000000149..., not 0.1. The expected values must therefore have passed
            // through single precision as well.
            if constexpr (std::is_same_v<V, tev_geometry::Timestamp>) return tev_geometry::timestamp_to_millis(*o);
            else if constexpr (std::is_same_v<V, float>) return static_cast<double>(*o);
            else if constexpr (std::is_same_v<V, std::vector<float>>) {
                json a = json::array();
                for (float x : *o) a.push_back(static_cast<double>(x));
                return a;
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
                // std::vector<bool> hands out proxy objects, so each element is read into a real
                // bool before it is pushed as a JSON boolean.
                json a = json::array();
                for (bool x : *o) a.push_back(x);
                return a;
            } else return *o;
        },
        v.value);
}

// The enum's number is the index into this array, so the names must stand in the enum's order. A
// new property type needs its name at the matching position, or later types are reported under the
// wrong name.
const char* type_name(tev_geometry::PropertyType t) {
    static const char* names[] = {"Int", "Float64", "Float32", "Bool", "String", "VecInt",
                                  "VecFloat64", "VecFloat32", "VecBool", "Timestamp"};
    return names[static_cast<int>(t)];
}

// Missing entries are kept as null, so position i in `values` belongs to vertex or cell i and a
// shifted column shows up as a difference.
json columns_json(const tev_geometry::PropertyList& list) {
    json out = json::array();
    for (const auto& p : list) {
        json values = json::array();
        for (std::size_t i = 0; i < p.len(); ++i) values.push_back(value_json(tev_geometry::value_at(p, i)));
        // nlohmann reads a braced list of pairs that each start with a string as an object. Lists
        // that start with a number, such as the points below, become arrays.
        out.push_back({{"name", p.name()}, {"type", type_name(p.type())}, {"values", values}});
    }
    return out;
}

json points_json(std::span<const tev_geometry::Point> pts) {
    json a = json::array();
    for (const auto& p : pts) a.push_back({p.x, p.y, p.z});
    return a;
}

// Only the vertex indices are written, so the primitive type shows just in the length of each
// inner array and in `kind`. A caller holding a vector must name P, since it cannot be deduced
// through the conversion to span.
template <typename P>
json prims_json(std::span<const P> prims) {
    json a = json::array();
    for (const auto& p : prims) a.push_back(p.vertices);
    return a;
}

// Gives an array of two corners, lower first: bounds from the origin to (20, 20, 20) become
// [[0,0,0],[20,20,20]].
json bounds_json(const tev_geometry::GridBound& b) {
    return {{b.lower.x, b.lower.y, b.lower.z}, {b.upper.x, b.upper.y, b.upper.z}};
}

// Absent region flags give null, which differs from flags that are present with no regions. The
// flag bytes are copied into ints so that they compare as plain numbers.
json region_json(const std::optional<tev_geometry::RegionFlags>& r) {
    if (!r) return nullptr;
    json names = json::array();
    for (const auto& reg : r->regions) names.push_back(reg.name);
    return {{"esize", r->flag_esize}, {"regions", names}, {"data", std::vector<int>(r->flag_data.begin(), r->flag_data.end())}};
}

// Turns a received geometry into the JSON form the seeds use. Kind, name and columns are common to
// all kinds; the visitor adds the rest. Its chain of branches has no final else, so a kind that
// matches none of them still compiles and yields just the common keys.
json describe(const BufferedGeometry& g) {
    json out;
    out["kind"] = std::string(tev_geometry::kind_name(g.kind()));
    out["name"] = g.metadata().name;
    out["columns"] = columns_json(g.metadata().properties);
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            // A point set has no primitives member, so it needs its own branch. It writes an empty
            // `primitives` array to give the same keys as the kinds that do have them.
            if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                out["points"] = points_json(p.points);
                out["primitives"] = json::array();
            } else if constexpr (requires { p.primitives; }) {
                // Reached by each type that has a `primitives` member, whatever its name, so a
                // further kind of that shape needs no new branch.
                out["points"] = points_json(p.points.span());
                out["primitives"] = prims_json(p.primitives.span());
            } else if constexpr (std::is_same_v<T, tev_geometry::BufferedVoxet>) {
                out["bounds"] = bounds_json(p.bounds);
                out["region"] = region_json(p.region_flags);
                // The key is left out altogether when there is no elevation, so a seed that states
                // one fails on the missing key in expect_part. Single cells without a value are
                // null inside the array.
                if (p.elevation) {
                    json e = json::array();
                    for (std::size_t i = 0; i < p.elevation->size(); ++i) {
                        auto v = p.elevation->get(i);
                        e.push_back(v ? json(*v) : json(nullptr));
                    }
                    out["elevation"] = e;
                }
            } else if constexpr (std::is_same_v<T, tev_geometry::BufferedSGrid>) {
                out["points"] = points_json(p.points.span());
                out["bounds"] = bounds_json(p.bounds);
                out["region"] = region_json(p.region_flags);
                // Unlike the elevation of a voxet, absent node flags are written as null, so a
                // seed can state that there must be none.
                out["node_flags"] =
                    p.flags ? json(std::vector<int>(p.flags->flag_data.begin(), p.flags->flag_data.end())) : json(nullptr);
                // Each split node becomes [vertex index, [x, y, z], shifted cells], with the order
                // of the nodes kept, so a reordering counts as a difference.
                json split = json::array();
                for (const auto& n : p.split_nodes.vec)
                    split.push_back({n.vertex_index, {n.destination.x, n.destination.y, n.destination.z}, n.shifted_cells});
                out["split_nodes"] = split;
                json faces = json::array();
                for (const auto& f : p.split_faces) {
                    json cells = json::array();
                    // The indices and orientations are parallel arrays joined by position: cell 12
                    // with orientation 3 becomes [12, 3].
                    for (std::size_t i = 0; i < f.cell_indices.size(); ++i)
                        cells.push_back({f.cell_indices[i], static_cast<int>(f.cell_orientations[i])});
                    faces.push_back({{"name", f.name}, {"sided", f.sided}, {"cells", cells}});
                }
                out["faces"] = faces;
            }
        },
        g.variant());
    return out;
}

// Every key the seed states must match.
void expect_part(const json& want, const json& got) {
    // The check runs one way: keys that were received but are not in the seed are ignored. The
    // ASSERT leaves just this function, so a caller goes on to its next part after a missing key.
    for (const auto& [key, value] : want.items()) {
        ASSERT_TRUE(got.contains(key)) << key;
        EXPECT_EQ(got.at(key), value) << "part '" << want.at("name") << "', " << key;
    }
}

// ------------------------------------------------------------ download

struct Received {
    // Either the geometry is set, or it is empty and `error` holds the full text of what failed.
    // Tests print `error` when the geometry is absent.
    std::optional<BufferedGeometry> geometry;
    std::string error;
};

// The api is held by reference across every suspension and must outlive the coroutine, while id
// and options are copied into its frame. The download object also lives in the frame, so it exists
// until the geometry has been built.
asio::awaitable<Received> receive(tev3_api::TevApi& api, std::int64_t id, ReceiveOptions options = {}) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    // There are two places to fail, opening the stream and reading it, and both end up in the same
    // `error` field, so a test need not know how far the download came.
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req, options);
    if (!dl) co_return Received{std::nullopt, dl.error().full()};
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return Received{std::nullopt, g.error().full()};
    co_return Received{std::move(*g), ""};
}

// The server, the runtime and the connection are shared by all tests of this suite. A test that
// changes any of them, such as by adding faults or setting a limit on the client, must leave them
// as the next test expects.
class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test_server::TestServer({.seed = "source", .seed_json = seeds().seed, .tls = true});
        rt_ = new Runtime();
        // The runtime's result is dereferenced once to reach the Result and a second time for the
        // api inside it. A failed connection throws, so no test of the suite runs against a null
        // api_.
        auto api = rt_->run(connect(rt_->holder(), open_channel(*rt_, *server_)));
        if (!*api) throw std::runtime_error((*api).error().full());
        api_ = new tev3_api::TevApi(std::move(**api));
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse order of creation: the api uses the channel and the runtime, and
        // the runtime still has a connection to the server.
        delete api_;
        delete rt_;
        delete server_;
    }
    // Runs even when an ASSERT has left the test body early, so a fault that was not used up
    // cannot hit the next test.
    void TearDown() override { server_->clear_faults(); }

    static test_server::TestServer* server_;
    static Runtime* rt_;
    static tev3_api::TevApi* api_;
};
test_server::TestServer* DownloadTest::server_ = nullptr;
Runtime* DownloadTest::rt_ = nullptr;
tev3_api::TevApi* DownloadTest::api_ = nullptr;

void expect_received(const json& f, const Received& r) {
    ASSERT_TRUE(r.geometry) << r.error;
    const auto& parts = f.at("parts");
    // A single geometry is compared directly, while a collection is unwrapped below and compared
    // part by part.
    if (!f.at("collection").get<bool>()) {
        ASSERT_EQ(parts.size(), 1u);
        expect_part(parts[0], describe(*r.geometry));
        return;
    }
    // A collection arrives as one of two kinds, and a null from the first lookup leads to the
    // second. Which of the two it was is not compared here, just the parts.
    const auto* c = r.geometry->get_if<GeometryKind::SubdividedGeometry>();
    if (c == nullptr) c = r.geometry->get_if<GeometryKind::Profile>();
    ASSERT_NE(c, nullptr);
    // An ASSERT, because the loop below indexes both lists by k. An empty collection passes with 0
    // == 0 and no part compared.
    ASSERT_EQ(c->parts.size(), parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) expect_part(parts[k], describe(c->parts[k]));
}

// Every kind, single geometries with and without a part count,
// collections (interleaved parts, profiles, none), every property type
// with missing entries: received exactly as the independent encoder made
// them, with default and with test-sized channels.
TEST_F(DownloadTest, EveryKindAsEncoded) {
    for (const auto& f : seeds().expected) {
        if (!f.at("error").is_null()) continue;
        // With capacity 1 the producing side has to wait for the reader at nearly every message,
        // so a wait that never ends would show here where larger channels could hide it.
        for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.channel_capacity = 1, .parts_capacity = 1}}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + " capacity " + std::to_string(o.channel_capacity));
            expect_received(f, rt_->run(receive(*api_, f.at("id").get<std::int64_t>(), o)));
        }
    }
}

// Each malformed seed fails, naming the part and the check; never a
// smaller feature.
TEST_F(DownloadTest, MalformedSeedsFailNamingTheCheck) {
    // Counts the malformed seeds actually tried, so that an expected.json with few or none of them
    // fails at the end instead of passing an empty loop.
    int rows = 0;
    for (const auto& f : seeds().expected) {
        if (f.at("error").is_null()) continue;
        ++rows;
        SCOPED_TRACE(f.at("name").get<std::string>());
        auto r = rt_->run(receive(*api_, f.at("id").get<std::int64_t>()));
        EXPECT_FALSE(r.geometry.has_value());
        EXPECT_TRUE(test_server::seed::names_expected_error(f, r.error)) << r.error;
    }
    EXPECT_GE(rows, 30);
}

// Every part taken together (`receive_collection`), then read: a part of
// any length (the big first part has 200 point messages where a channel
// holds 16, or 1) comes whole; the download ends with its footer.
struct Together {
    // A part that fails on its own keeps its text in its Received, while `error` is for the
    // download as a whole: opening it, taking the parts, or its outcome.
    std::vector<Received> parts;
    std::string error;
};

asio::awaitable<Together> receive_together(tev3_api::TevApi& api, std::int64_t id, ReceiveOptions options) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req, options);
    if (!dl) co_return Together{{}, dl.error().full()};
    // All parts are taken before any is read, so the data of a long part has to be held somewhere
    // until the loop below gets to it.
    auto parts = co_await (*dl)->parts().receive_collection();
    if (!parts) co_return Together{{}, parts.error().full()};
    Together out;
    // Reading consumes a part, hence the move. A failure is recorded and the loop continues, so
    // the list keeps one entry per part and indexes still match the seed.
    for (auto& p : *parts) {
        auto g = co_await std::move(p).into_buffered_geometry();
        out.parts.push_back(g ? Received{std::move(*g), ""} : Received{std::nullopt, g.error().full()});
    }
    // Asked for after the parts have been read, so it covers what follows the last part too, such
    // as the footer.
    if (auto end = co_await (*dl)->outcome(); !end) out.error = end.error().full();
    co_return out;
}

TEST_F(DownloadTest, PartsTakenTogetherOfAnyLength) {
    int long_parts = 0;
    for (const auto& f : seeds().expected) {
        if (!f.at("error").is_null()) continue;
        // Counts features with more than twice the default channel's 16 messages: 32 does not
        // count, 33 does. The check after the loop makes sure the seeds contain at least one.
        long_parts += f.at("messages").get<int>() > 2 * 16 ? 1 : 0;
        for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.channel_capacity = 1, .parts_capacity = 1}}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + " capacity " + std::to_string(o.channel_capacity));
            auto got = rt_->run(receive_together(*api_, f.at("id").get<std::int64_t>(), o));
            ASSERT_EQ(got.error, "");
            const auto& parts = f.at("parts");
            ASSERT_EQ(got.parts.size(), parts.size());
            for (std::size_t k = 0; k < parts.size(); ++k) {
                ASSERT_TRUE(got.parts[k].geometry) << got.parts[k].error;
                expect_part(parts[k], describe(*got.parts[k].geometry));
            }
        }
    }
    EXPECT_GE(long_parts, 1);
    // A stream that fails midway through a long part fails the taking too.
    const auto& big = seeds().feature("big first part");
    // The cut comes after 100 messages, before the 200 point messages of the first part can all
    // have been sent, so that part is still incomplete when the stream fails.
    server_->add_fault({{"method", "/TevFeatureApi/load_feature2"},
                        {"code", 14},
                        {"message", "storage went away"},
                        {"after_messages", 100}});
    auto cut = rt_->run(receive_together(*api_, big.at("id").get<std::int64_t>(), ReceiveOptions{}));
    EXPECT_NE(cut.error.find("storage went away"), std::string::npos) << cut.error;
}

// A check that refuses one part and, where it names every part, reads the
// rest of the download for its headers: the answer names every part in
// order, the consumer ends cleanly (no data channel left full behind it),
// on each way of taking parts: one by one, each read before the next,
// all together, and the whole feature in memory; with test-sized channels,
// and with the refused part the first of 600 points. A refusal that does
// not name every part is the check's own, at once.
TEST_F(DownloadTest, ARefusalThatNamesEveryPartReadsOnForTheirHeaders) {
    // The three ways match the branches in the coroutine below: next_part in a loop,
    // receive_collection, and into_buffered_geometry on the download.
    enum class Way { OneByOne, Together, Whole };
    struct Case {
        std::string feature;
        std::size_t refused;  // the part number the check refuses
        bool names_all;
        std::string error;
    };
    // Part numbers start at 1, so refusing part 1 refuses the very first. The expected texts are
    // compared whole, not searched for.
    const std::vector<Case> cases{
        {"collection", 2, true, "refused; parts: ps, t, vx, sg"},
        {"big first part", 1, true, "refused; parts: big, small"},
        {"collection", 2, false, "part 2 refused"},
    };
    for (const auto& c : cases) {
        for (const Way way : {Way::OneByOne, Way::Together, Way::Whole}) {
            for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.channel_capacity = 1, .parts_capacity = 1}}) {
                SCOPED_TRACE(fmt::format("{} refusing {} (names all: {}), way {}, capacity {}", c.feature, c.refused,
                                         c.names_all, static_cast<int>(way), o.channel_capacity));
                const auto id = seeds().feature(c.feature).at("id").get<std::int64_t>();
                // The lambda captures nothing and takes all it needs as parameters. Parameters
                // live in the coroutine frame, whereas captures would live in the temporary
                // closure and could be gone once the coroutine resumes.
                auto got = rt_->run([](tev3_api::TevApi& api, std::int64_t id, ReceiveOptions o, Case c,
                                       Way way) -> asio::awaitable<std::pair<std::string, bool>> {
                    ::LoadFeature2Request req;
                    req.set_feature_id(id);
                    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req, o);
                    if (!dl) co_return std::pair{dl.error().full(), false};
                    // Shared between the two callbacks below: the first collects names and the
                    // second turns them into the final error. Both are set before any part is
                    // asked for, so that the check sees part 1 as well.
                    auto names = std::make_shared<std::vector<std::string>>();
                    (*dl)->parts().set_part_check(
                        [names, c](const Header& h, std::size_t number) -> tev_helper::Result<void> {
                            // The name is stored before the decision, so refused parts are listed
                            // too. Refusing part 2 of `collection` lets ps through, refuses t, vx
                            // and sg, and still collects all four names.
                            names->push_back(h.name());
                            if (number >= c.refused) return tev_helper::failf("part {} refused", number);
                            return {};
                        },
                        [names, c]() -> std::optional<tev_helper::Error> {
                            // Giving nothing leaves the check's own error in place, here `part 2
                            // refused`. Otherwise the text built from the collected names replaces
                            // it.
                            if (!c.names_all) return std::nullopt;
                            return tev_helper::Error(fmt::format("refused; parts: {}", fmt::join(*names, ", ")));
                        });
                    std::string error;
                    if (way == Way::Whole) {
                        auto g = co_await (*dl)->into_buffered_geometry();
                        // message() is used rather than full(), because the test compares the
                        // exact text of the refusal without any context around it.
                        if (!g) error = g.error().message();
                    } else if (way == Way::Together) {
                        auto parts = co_await (*dl)->parts().receive_collection();
                        if (!parts) error = parts.error().message();
                    } else {
                        // As a writer that takes the parts as they arrive:
                        // each part read whole before the next is asked
                        // for, the refused one's data never read.
                        for (;;) {
                            // Three answers are told apart: an error ends the loop with its text,
                            // an empty optional means there are no more parts, and otherwise there
                            // is a part to read.
                            auto part = co_await (*dl)->parts().next_part();
                            if (!part) {
                                error = part.error().message();
                                break;
                            }
                            if (!*part) break;
                            if (auto g = co_await std::move(**part).into_buffered_geometry(); !g) {
                                error = g.error().message();
                                break;
                            }
                        }
                    }
                    // Nobody reads the rest of a download after a plain refusal, so it is
                    // cancelled before its outcome is awaited.
                    if (!c.names_all) co_await (*dl)->cancel();
                    // Awaited in every case, also where the value is not checked afterwards, so a
                    // download that never ends would hang the test here.
                    auto end = co_await (*dl)->outcome();
                    co_return std::pair{error, end.has_value()};
                }(*api_, id, o, c, way));
                EXPECT_EQ(got.first, c.error);
                // Read to its end where the refusal names every part (the
                // whole-feature read cancels what is left of a refused
                // download: at most the stream's closing message). A
                // refusal of its own is cancelled at once; a download this
                // small may have ended before, so its outcome says nothing.
                if (way != Way::Whole && c.names_all) {
                    EXPECT_TRUE(got.second);
                }
            }
        }
    }
}

// The stream messages of a seeded feature.
const json& stream_of(std::string_view name) {
    // Searches the server's input rather than `expected`, since the raw messages are found there.
    // The reference stays valid as long as the seeds do.
    for (const auto& c : seeds().seed.at("featureClasses"))
        for (const auto& f : c.at("features"))
            if (f.at("name") == name) return f.at("geometryStream");
    throw std::runtime_error("no seed feature " + std::string(name));
}

// Gives the indexes, in ascending order, of the messages that carry a header, so a test can place
// a cut relative to a part without fixed numbers.
std::vector<std::size_t> header_positions(const json& stream) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < stream.size(); ++i)
        if (stream[i].contains("header")) out.push_back(i);
    return out;
}

// A stream cut anywhere is an error for the whole download and for every
// part still arriving, never a smaller feature: ended with OK right after a
// part header, inside a part, before the collection footer; failed after a
// few messages; reset; stalled past the inactivity limit.
TEST_F(DownloadTest, CutStreamsAreErrors) {
    const auto& f = seeds().feature("collection");
    const auto& stream = stream_of("collection");
    const auto headers = header_positions(stream);
    // Needed before headers[2] is used in the cases below.
    ASSERT_GE(headers.size(), 3u);
    const std::string method = "/TevFeatureApi/load_feature2";
    struct Case {
        std::string name;
        json fault;
        std::string error;
    };
    // The cuts are message counts, one more than the last index sent. If headers[2] were 9, then
    // +1 would send messages 0 to 9 and end on the header, and +3 would send two more messages of
    // that part. stream.size() - 1 leaves out just the last message.
    const std::vector<Case> cases = {
        {"ended after a part header", {{"end_after_messages", headers[2] + 1}}, "Expected footer as last message"},
        {"ended inside a part", {{"end_after_messages", headers[2] + 3}}, "Expected footer as last message"},
        {"ended before the collection footer", {{"end_after_messages", stream.size() - 1}},
         "Expected footer as last message"},
        {"failed after five messages", {{"code", 14}, {"message", "storage went away"}, {"after_messages", 5}},
         "storage went away"},
        {"reset after five messages", {{"reset_stream", true}, {"after_messages", 5}}, ""},
        {"stalled", {{"stall_ms", 4000}, {"after_messages", 5}}, "No progress on load_feature2 for 0.5 s"},
    };
    // The limit is far below the 4,000 ms stall, so the client gives up long before the server
    // goes on. The expected text `0.5 s` follows from this value.
    api_->feature_client.set_stream_inactivity_limit(std::chrono::milliseconds(500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["method"] = method;
        // One fault is added before the first receive and one after each receive, so the second
        // capacity meets a fault too. The one left over at the end is removed by clear_faults
        // before the next case.
        server_->add_fault(fault);
        for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.channel_capacity = 1, .parts_capacity = 1}}) {
            auto r = rt_->run(receive(*api_, f.at("id").get<std::int64_t>(), o));
            EXPECT_FALSE(r.geometry.has_value());
            EXPECT_FALSE(r.error.empty());
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            server_->add_fault(fault);
        }
        server_->clear_faults();
    }
    // The api is shared with the other tests of the suite, and half a second would be too tight a
    // limit to leave behind for them.
    api_->feature_client.set_stream_inactivity_limit(std::chrono::milliseconds(300'000));
}

// Takes the part by value and uses it up. Success is turned into a word too, so a comparison with
// an expected error fails with readable text.
asio::awaitable<std::string> buffer_error(ReceivingGeometry g) {
    auto r = co_await std::move(g).into_buffered_geometry();
    co_return r ? std::string("received") : r.error().message();
}

// Reads a stream to its end and gives either all items or the error. Items read before an error
// are dropped, so a caller cannot mistake a cut stream for a short one. The stream is passed by
// value, so the coroutine owns it while it runs.
template <typename S, typename Item>
asio::awaitable<tev_helper::Result<std::vector<Item>>> collect(S stream) {
    std::vector<Item> out;
    for (;;) {
        auto v = co_await stream.next();
        if (!v) co_return std::unexpected(std::move(v.error()));
        // An empty optional is the regular end of the stream, distinct from the error above.
        if (!*v) co_return out;
        out.push_back(std::move(**v));
    }
}

// Writers read a part stream by stream, side by side, while the download
// runs (channels of one message here); a slot is taken once.
TEST_F(DownloadTest, StreamReadersSideBySide) {
    const auto& f = seeds().feature("big first part");
    ::LoadFeature2Request req;
    req.set_feature_id(f.at("id").get<std::int64_t>());
    auto dl = rt_->run(tev3_api::feature_api::load_feature_stream(*api_, req, {.channel_capacity = 1, .parts_capacity = 1}));
    ASSERT_TRUE(dl) << dl.error().full();
    std::size_t k = 0;
    for (;;) {
        auto part = rt_->run((*dl)->parts().next_part());
        ASSERT_TRUE(part) << part.error().full();
        if (!*part) break;
        auto& g = **part;
        const auto& want = f.at("parts")[k++];
        ASSERT_EQ(g.kind(), GeometryKind::Tin);
        // Each take hands the slot's stream over to the caller. Properties are taken by column
        // index, and 0 and 1 are compared with the same positions in the seed's columns further
        // down.
        auto points = g.take_point_stream();
        auto triangles = g.take_triangle_stream();
        auto v = g.take_property_stream(0);
        auto c = g.take_property_stream(1);
        ASSERT_TRUE(points && triangles && v && c);
        // A second take and a take of a stream that this kind does not have (segments on a TIN)
        // both give an empty optional, not an error.
        EXPECT_FALSE(g.take_point_stream().has_value());
        EXPECT_FALSE(g.take_segment_stream().has_value());
        // All four readers are started before any result is waited for. With room for one message
        // per channel, reading one stream to its end first could leave the download waiting on
        // another that nobody reads.
        auto fp = asio::co_spawn(rt_->executor(), collect<PointStream, tev_geometry::Point>(std::move(*points)),
                                 asio::use_future);
        auto ft = asio::co_spawn(rt_->executor(),
                                 collect<PrimitiveStream<tev_geometry::Triangle>, tev_geometry::Triangle>(std::move(*triangles)),
                                 asio::use_future);
        auto fv = asio::co_spawn(rt_->executor(), collect<PropertyValueStream, tev_geometry::PropertyValue>(std::move(*v)),
                                 asio::use_future);
        auto fc = asio::co_spawn(rt_->executor(), collect<PropertyValueStream, tev_geometry::PropertyValue>(std::move(*c)),
                                 asio::use_future);
        // These calls block the test thread, which works because the coroutines run on the
        // runtime's executor and not on this thread.
        auto rp = fp.get();
        auto rtr = ft.get();
        auto rv = fv.get();
        auto rc = fc.get();
        ASSERT_TRUE(rp && rtr && rv && rc);
        EXPECT_EQ(points_json(*rp), want.at("points"));
        EXPECT_EQ(prims_json<tev_geometry::Triangle>(*rtr), want.at("primitives"));
        json values = json::array();
        for (const auto& x : *rv) values.push_back(value_json(x));
        EXPECT_EQ(values, want.at("columns")[0].at("values"));
        values = json::array();
        for (const auto& x : *rc) values.push_back(value_json(x));
        EXPECT_EQ(values, want.at("columns")[1].at("values"));
        // Everything was taken: the in-memory path finds nothing left.
        auto again = rt_->run(buffer_error(std::move(g)));
        EXPECT_EQ(again, "Try to pull an already exhausted stream again");
    }
    // Both parts, `big` and `small`, must have come by; without this check a download that ended
    // at once would pass the loop.
    EXPECT_EQ(k, 2u);
    auto outcome = rt_->run((*dl)->outcome());
    EXPECT_TRUE(outcome) << outcome.error().full();
}

// A reader that drops a stream it should read fails the download ("channel
// closed"), and the other streams of the part report it; a download
// dropped half-way is cancelled and its call reset.
TEST_F(DownloadTest, ReadersThatGiveUpAndCancelledDownloads) {
    const auto& f = seeds().feature("big first part");
    ::LoadFeature2Request req;
    req.set_feature_id(f.at("id").get<std::int64_t>());
    {
        auto dl = rt_->run(tev3_api::feature_api::load_feature_stream(*api_, req, {.channel_capacity = 1}));
        ASSERT_TRUE(dl) << dl.error().full();
        auto part = rt_->run((*dl)->parts().next_part());
        ASSERT_TRUE(part && *part);
        (void)(*part)->take_point_stream();  // dropped unread
        // This stream is taken before the failure has to show, so the error must reach a reader
        // that did nothing wrong itself.
        auto v = (*part)->take_property_stream(0);
        auto rv = rt_->run(collect<PropertyValueStream, tev_geometry::PropertyValue>(std::move(*v)));
        ASSERT_FALSE(rv);
        EXPECT_NE(rv.error().full().find("channel closed"), std::string::npos) << rv.error().full();
        // The same cause is seen from both sides: in the stream that was still being read and in
        // the outcome of the download.
        auto outcome = rt_->run((*dl)->outcome());
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().full().find("channel closed"), std::string::npos);
    }
    {
        server_->clear_journal();
        auto dl = rt_->run(tev3_api::feature_api::load_feature_stream(*api_, req, {.channel_capacity = 1}));
        ASSERT_TRUE(dl) << dl.error().full();
        auto part = rt_->run((*dl)->parts().next_part());
        ASSERT_TRUE(part && *part);
        // Taken before the cancel and read after it, to show that a stream already in the reader's
        // hands reports the cancellation instead of ending as if complete. Points that were
        // already waiting make no difference, since collect gives no partial list.
        auto points = (*part)->take_point_stream();
        rt_->run((*dl)->cancel());
        auto outcome = rt_->run((*dl)->outcome());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), "Download cancelled");
        auto rp = rt_->run(collect<PointStream, tev_geometry::Point>(std::move(*points)));
        ASSERT_FALSE(rp);
        EXPECT_EQ(rp.error().message(), "Download cancelled");
    }
}

// A reader that refuses a message drops its streams as its task ends, and
// only then is its failure ordered: a reader on another thread may see the
// download end ("channel closed") and be ordered first. The refusal is
// still the group's answer; the download's end is only where no task
// failed of its own. Tasks finish in the order given (one thread, each
// later one yielding once more).
TEST(Joiner, ATasksOwnFailureComesBeforeTheDownloadsEndAfterAReaderGaveUp) {
    // The text is built around the shared constant with a part prefix, as a reader would report
    // it, so it must be recognised inside a longer message.
    const std::string gave_up = fmt::format("part 1 (PointSet 'p'): {}", kReaderGaveUpText);
    struct Case {
        std::vector<std::optional<std::string>> finishing;  // each task's failure, none for success
        std::optional<std::string> answer;
    };
    // In the first case the given-up reader finishes first and the real refusal is still the
    // answer. With two real refusals the earlier one wins. A success between two given-up readers
    // does not hide them, and with no failure the join succeeds.
    const std::vector<Case> cases{
        {{gave_up, "value 7 refused"}, "value 7 refused"},
        {{"value 7 refused", gave_up}, "value 7 refused"},
        {{gave_up, std::nullopt, gave_up}, gave_up},
        {{"first refusal", "second refusal"}, "first refusal"},
        {{std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Builds a label such as `first refusal / second refusal` for the trace, with `ok`
        // standing for a task that succeeds.
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.finishing | std::views::transform([](const auto& f) {
                                                     return f.value_or("ok");
                                                 }),
                                                 " / ")));
        // A fresh context per case, run on this thread alone, so the order in which tasks finish
        // is the same on every run.
        asio::io_context io;
        auto joined = asio::co_spawn(
            io,
            [&c]() -> asio::awaitable<tev_helper::Result<void>> {
                Joiner tasks(co_await asio::this_coro::executor);
                for (std::size_t k = 0; k < c.finishing.size(); ++k) {
                    // Both values are captured by copy, because a task can still be running when
                    // the loop has moved on to the next k.
                    tasks.spawn([k, failure = c.finishing[k]]() -> asio::awaitable<tev_helper::Result<void>> {
                        // Task 0 does not yield, task 1 yields once and task 2 twice, so they
                        // finish in the order 0, 1, 2.
                        for (std::size_t turn = 0; turn < k; ++turn)
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        if (failure) co_return tev_helper::fail(*failure);
                        co_return tev_helper::Result<void>{};
                    });
                }
                co_return co_await tasks.join();
            },
            asio::use_future);
        // Runs until no work is left, which includes the join, so the future is ready when it is
        // read on the next line.
        io.run();
        const auto r = joined.get();
        if (c.answer) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.answer);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

// The server's single-geometry form: a one-part collection served as that
// part alone, with and without a part count, is received as one geometry.
TEST(SingleGeometryDownload, WithAndWithoutCount) {
    const auto& f = seeds().feature("one part");
    for (const std::string flag : {"--single-geometry-download", "--single-geometry-count"}) {
        SCOPED_TRACE(flag);
        // The form is chosen by an argument at server start, so each flag needs its own server and
        // connection and the suite's shared one cannot be used.
        test_server::TestServer server(
            {.seed = "source", .seed_json = seeds().seed, .tls = true, .extra_args = {flag}});
        Runtime rt;
        auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
        ASSERT_TRUE(*api) << (*api).error().full();
        ::LoadFeature2Request req;
        req.set_feature_id(f.at("id").get<std::int64_t>());
        auto dl = rt.run(tev3_api::feature_api::load_feature_stream(**api, req));
        ASSERT_TRUE(dl) << dl.error().full();
        EXPECT_FALSE((*dl)->parts().is_collection());
        // The two forms differ just in whether the header states a count; everything else checked
        // here must be the same for both.
        EXPECT_EQ((*dl)->header().has_subgeometry_count(), flag == "--single-geometry-count");
        // Taking the parts together works on a lone geometry as well and gives a list of one.
        auto parts = rt.run((*dl)->parts().receive_collection());
        ASSERT_TRUE(parts) << parts.error().full();
        ASSERT_EQ(parts->size(), 1u);
        auto g = rt.run([](ReceivingGeometry p) -> asio::awaitable<std::shared_ptr<Received>> {
            auto r = co_await std::move(p).into_buffered_geometry();
            co_return std::make_shared<Received>(r ? Received{std::move(*r), ""} : Received{std::nullopt, r.error().full()});
        }(std::move(parts->front())));
        ASSERT_TRUE(g->geometry) << g->error;
        expect_part(f.at("parts")[0], describe(*g->geometry));
        EXPECT_TRUE(rt.run((*dl)->outcome()));
    }
}

// What the upload engine sends comes back as it was pushed: an SGrid of
// 8,000 nodes (node flags, a point column with missing values) and a TIN of
// 10,000 points and triangles, uploaded in chunks and received into memory.
asio::awaitable<std::string> upload_and_receive(tev3_api::TevApi& api, bool sgrid, std::shared_ptr<Received> out) {
    namespace sg = tev_network::sending_geometry;
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    // Returns the text of the first upload step that failed. A failure while receiving is stored
    // in `out` instead, so the caller checks both.
    sg::CreateTemplate h;
    h.name = sgrid ? "engine sgrid" : "engine tin";
    h.feature_class_id = sgrid ? CLASS_SGRID : CLASS_TIN;
    h.commit_id = 900;
    h.coordinatesystem = 1;
    auto t = tev3_api::feature_api::create_transfer(api, h);
    // The key must equal the name of the column created below, and the id must equal the one the
    // test seeds for this class: 87011 for the TIN and 87021 for the SGrid.
    t.properties["v"] = {h.feature_class_id * 10 + 1, PropertyType::Float64};
    sg::GeometryMeta meta{"engine"};
    auto sender = co_await sg::open_collection(t, std::move(meta));
    if (!sender) co_return sender.error().full();
    tev_geometry::PropertyList cols;
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("v")));
    std::optional<tev_geometry::PropertyList> columns(cols);
    tev_geometry::AttributeList attributes;
    // Both kinds assign their part to this one pointer, so the loop below serves both. The part is
    // reached through the sender, which has to stay alive while it is used.
    sg::CollectionSender<sg::CreateFamily>::Part* part = nullptr;
    // 8,000 is 20 * 20 * 20, the extent of the bounds below, so the two must change together. The
    // test repeats the same counts when it checks the result.
    const std::uint64_t n = sgrid ? 8000 : 10000;
    if (sgrid) {
        tev_geometry::GridBound bounds{{0, 0, 0}, {20, 20, 20}};
        std::optional<tev_geometry::RegionFlags> flags;
        std::vector<tev_geometry::SplitFaceDescription> faces;
        auto p = co_await (*sender)->push_sgrid(bounds, std::move(flags), true, std::move(faces),
                                                tev_geometry::GridPropertyAlignment::Point, std::move(attributes),
                                                std::move(columns));
        if (!p) co_return p.error().full();
        part = *p;
    } else {
        auto p = co_await (*sender)->push_tin(std::move(attributes), std::move(columns));
        if (!p) co_return p.error().full();
        part = *p;
    }
    const std::uint8_t flag[4] = {1, 2, 3, 4};
    // Each turn pushes one point, one value and then either node flags or a triangle, so all
    // streams of the part advance together rather than one after another.
    for (std::uint64_t i = 0; i < n; ++i) {
        const tev_geometry::Point point{double(i), -double(i), 0.5};
        // A push has two steps: the call gives a pending object, and resolve() on it is awaited
        // before the next push. An error is therefore reported at the item that met it.
        auto pushed = part->push_point(point);
        if (auto r = co_await std::move(pushed).resolve(); !r) co_return r.error().full();
        // Entries 4, 9, 14 and so on are missing and the others hold half their index, so entry 3
        // is 1.5. The test recomputes this rule for its samples.
        auto value = part->property(0).push_value(i % 5 == 4 ? PropertyValue::missing(PropertyType::Float64)
                                                              : PropertyValue::of<PropertyType::Float64>(0.5 * double(i)));
        if (!value) co_return value.error().full();
        auto v = std::move(*value);
        if (auto r = co_await std::move(v).resolve(); !r) co_return r.error().full();
        if (sgrid) {
            // Four bytes for each node, which gives the 32,000 flag bytes the test expects.
            const std::span<const std::uint8_t> bytes(flag, 4);
            if (auto r = co_await part->push_node_flags(bytes); !r) co_return r.error().full();
        } else if (i >= 2) {
            // Starts at i = 2 with triangle (0, 1, 2), so a triangle refers just to points already
            // pushed. For 10,000 points this makes 9,998 triangles.
            const tev_geometry::Triangle tri{{i - 2, i - 1, i}};
            auto prim = part->push_element(tri);
            if (auto r = co_await std::move(prim).resolve(); !r) co_return r.error().full();
        }
    }
    // The upload has to be finished before the download, because the new feature's id comes with
    // this reply.
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().full();
    *out = co_await receive(api, reply->description().id());
    co_return "";
}

TEST(EngineRoundTrip, SGridAndTinComeBackAsPushed) {
    // One class per kind, each with a single vertex property `v`. The property description is an
    // array holding one object, hence the extra pair of braces.
    nlohmann::json classes = nlohmann::json::array();
    for (auto [id, type] : {std::pair{CLASS_TIN, "FeatureType_Tin"}, std::pair{CLASS_SGRID, "FeatureType_SGrid"}})
        classes.push_back({{"id", id}, {"name", std::string("Engine ") + type}, {"type", type}, {"ownerId", 1},
                           {"srsId", 1}, {"coordinatesystem", 1},
                           {"feature_property_descriptions",
                            {{{"id", id * 10 + 1}, {"name", "v"}, {"type", "PropertyDataTypeProto_Float64"},
                              {"dimension", 1}, {"kind", "FeaturePropertyKindProto_Vertex"}}}}});
    test_server::TestServer server({.seed = "source", .seed_json = json{{"featureClasses", classes}}, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (bool sgrid : {false, true}) {
        SCOPED_TRACE(sgrid ? "sgrid" : "tin");
        auto got = std::make_shared<Received>();
        ASSERT_EQ(rt.run(upload_and_receive(**api, sgrid, got)), "");
        ASSERT_TRUE(got->geometry) << got->error;
        // The upload went through a collection sender, so even a single geometry comes back
        // wrapped in a collection, here with exactly one part.
        const auto* c = got->geometry->get_if<GeometryKind::SubdividedGeometry>();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->parts.size(), 1u);
        const auto& g = c->parts[0];
        const std::uint64_t n = sgrid ? 8000 : 10000;
        const auto& column = g.metadata().properties.at(0);
        ASSERT_EQ(column.len(), n);
        // Checks a sample instead of every entry. 997 leaves 2 when divided by 5, so the samples
        // pass through all remainders and reach missing entries as well, first at 1994.
        for (std::uint64_t i = 0; i < n; i += 997) {
            // The value is a variant, and its alternative 1 is the Float64 one that was pushed,
            // held as an optional.
            const auto v = tev_geometry::value_at(column, i);
            if (i % 5 == 4) {
                EXPECT_FALSE(v.has_value()) << i;
            }
            else EXPECT_EQ(std::get<1>(v.value), 0.5 * double(i)) << i;
        }
        if (sgrid) {
            const auto* s = g.get_if<GeometryKind::SGrid>();
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->points.size(), n);
            // The last node pushed, so a stream that lost or shifted points on the way cannot
            // pass.
            EXPECT_EQ(s->points[7999], (tev_geometry::Point{7999, -7999, 0.5}));
            ASSERT_TRUE(s->flags);
            EXPECT_EQ(s->flags->flag_data.size(), 4 * n);
        } else {
            const auto* m = g.get_if<GeometryKind::Tin>();
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(m->points.size(), n);
            ASSERT_EQ(m->primitives.size(), n - 2);
            // The last of the n - 2 triangles, at index 9997, joins points 9997, 9998 and 9999.
            EXPECT_EQ(m->primitives[n - 3], (tev_geometry::Triangle{{n - 3, n - 2, n - 1}}));
        }
    }
}

} // namespace
} // namespace tev_network::receiving_geometry
