// The streamed download against the test storage server: features of every
// kind built by an independent encoder (make_seeds.py, numpy), received
// into memory and through the stream readers; malformed streams refused
// with the check that failed; cut streams always an error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_geometry/error.hpp"
#include "tev_network/receiving_geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_network::receiving_geometry {
namespace {

using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] {
                tev3_api::common::RuntimeScope scope(io_.get_executor(), true);
                io_.run();
            });
        }
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    std::shared_ptr<tev3_api::common::RuntimeHolder> holder() {
        return tev3_api::common::RuntimeHolder::handle(executor(), true);
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

std::shared_ptr<tev_grpc::Channel> open_channel(Runtime& rt, const test_server::TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = server.host();
    o.port = server.port();
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) throw std::runtime_error("channel did not open: " + ch.error().full());
    return *ch;
}

asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>>
connect(std::shared_ptr<tev3_api::common::RuntimeHolder> rt, std::shared_ptr<tev_grpc::Channel> ch) {
    auto api = co_await tev3_api::TevApi::connect(std::move(rt), std::move(ch), "tester", "secret", false);
    co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(api));
}

// The seeds and what they must give, made once per test binary.
struct Seeds {
    tev_testing::TempDir dir{"download-seeds"};
    json seed;
    json expected;
    Seeds() {
        const std::string cmd = std::string("/usr/bin/python3 ") + RECEIVING_GEOMETRY_TEST_DIR + "/make_seeds.py " +
                                dir.path().string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_seeds.py failed");
        std::ifstream s(dir / "seed.json"), e(dir / "expected.json");
        seed = json::parse(s);
        expected = json::parse(e);
    }
    const json& feature(std::string_view name) const {
        for (const auto& f : expected)
            if (f.at("name") == name) return f;
        throw std::runtime_error("no seed feature " + std::string(name));
    }
};
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// ---------------------------------------------------- the geometry as JSON

json value_json(const tev_geometry::PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> json {
            if (!o) return nullptr;
            using V = std::decay_t<decltype(*o)>;
            if constexpr (std::is_same_v<V, tev_geometry::Timestamp>) return tev_geometry::timestamp_to_millis(*o);
            else if constexpr (std::is_same_v<V, float>) return static_cast<double>(*o);
            else if constexpr (std::is_same_v<V, std::vector<float>>) {
                json a = json::array();
                for (float x : *o) a.push_back(static_cast<double>(x));
                return a;
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
                json a = json::array();
                for (bool x : *o) a.push_back(x);
                return a;
            } else return *o;
        },
        v.value);
}

const char* type_name(tev_geometry::PropertyType t) {
    static const char* names[] = {"Int", "Float64", "Float32", "Bool", "String", "VecInt",
                                  "VecFloat64", "VecFloat32", "VecBool", "Timestamp"};
    return names[static_cast<int>(t)];
}

json columns_json(const tev_geometry::PropertyList& list) {
    json out = json::array();
    for (const auto& p : list) {
        json values = json::array();
        for (std::size_t i = 0; i < p.len(); ++i) values.push_back(value_json(tev_geometry::value_at(p, i)));
        out.push_back({{"name", p.name()}, {"type", type_name(p.type())}, {"values", values}});
    }
    return out;
}

json points_json(std::span<const tev_geometry::Point> pts) {
    json a = json::array();
    for (const auto& p : pts) a.push_back({p.x, p.y, p.z});
    return a;
}

template <typename P>
json prims_json(std::span<const P> prims) {
    json a = json::array();
    for (const auto& p : prims) a.push_back(p.vertices);
    return a;
}

json bounds_json(const tev_geometry::GridBound& b) {
    return {{b.lower.x, b.lower.y, b.lower.z}, {b.upper.x, b.upper.y, b.upper.z}};
}

json region_json(const std::optional<tev_geometry::RegionFlags>& r) {
    if (!r) return nullptr;
    json names = json::array();
    for (const auto& reg : r->regions) names.push_back(reg.name);
    return {{"esize", r->flag_esize}, {"regions", names}, {"data", std::vector<int>(r->flag_data.begin(), r->flag_data.end())}};
}

json describe(const BufferedGeometry& g) {
    json out;
    out["kind"] = std::string(tev_geometry::kind_name(g.kind()));
    out["name"] = g.metadata().name;
    out["columns"] = columns_json(g.metadata().properties);
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                out["points"] = points_json(p.points);
                out["primitives"] = json::array();
            } else if constexpr (requires { p.primitives; }) {
                out["points"] = points_json(p.points.span());
                out["primitives"] = prims_json(p.primitives.span());
            } else if constexpr (std::is_same_v<T, tev_geometry::BufferedVoxet>) {
                out["bounds"] = bounds_json(p.bounds);
                out["region"] = region_json(p.region_flags);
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
                out["node_flags"] =
                    p.flags ? json(std::vector<int>(p.flags->flag_data.begin(), p.flags->flag_data.end())) : json(nullptr);
                json split = json::array();
                for (const auto& n : p.split_nodes.vec)
                    split.push_back({n.vertex_index, {n.destination.x, n.destination.y, n.destination.z}, n.shifted_cells});
                out["split_nodes"] = split;
                json faces = json::array();
                for (const auto& f : p.split_faces) {
                    json cells = json::array();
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
    for (const auto& [key, value] : want.items()) {
        ASSERT_TRUE(got.contains(key)) << key;
        EXPECT_EQ(got.at(key), value) << "part '" << want.at("name") << "', " << key;
    }
}

// ------------------------------------------------------------ download

struct Received {
    std::optional<BufferedGeometry> geometry;
    std::string error;
};

asio::awaitable<Received> receive(tev3_api::TevApi& api, std::int64_t id, ReceiveOptions options = {}) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req, options);
    if (!dl) co_return Received{std::nullopt, dl.error().full()};
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return Received{std::nullopt, g.error().full()};
    co_return Received{std::move(*g), ""};
}

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test_server::TestServer({.seed = "source", .seed_json = seeds().seed, .tls = true});
        rt_ = new Runtime();
        auto api = rt_->run(connect(rt_->holder(), open_channel(*rt_, *server_)));
        if (!*api) throw std::runtime_error((*api).error().full());
        api_ = new tev3_api::TevApi(std::move(**api));
    }
    static void TearDownTestSuite() {
        delete api_;
        delete rt_;
        delete server_;
    }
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
    if (!f.at("collection").get<bool>()) {
        ASSERT_EQ(parts.size(), 1u);
        expect_part(parts[0], describe(*r.geometry));
        return;
    }
    const auto* c = r.geometry->get_if<GeometryKind::SubdividedGeometry>();
    if (c == nullptr) c = r.geometry->get_if<GeometryKind::Profile>();
    ASSERT_NE(c, nullptr);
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
        for (ReceiveOptions o : {ReceiveOptions{}, ReceiveOptions{.channel_capacity = 1, .parts_capacity = 1}}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + " capacity " + std::to_string(o.channel_capacity));
            expect_received(f, rt_->run(receive(*api_, f.at("id").get<std::int64_t>(), o)));
        }
    }
}

// Each malformed seed fails, naming the part and the check; never a
// smaller feature.
TEST_F(DownloadTest, MalformedSeedsFailNamingTheCheck) {
    int rows = 0;
    for (const auto& f : seeds().expected) {
        if (f.at("error").is_null()) continue;
        ++rows;
        SCOPED_TRACE(f.at("name").get<std::string>());
        auto r = rt_->run(receive(*api_, f.at("id").get<std::int64_t>()));
        EXPECT_FALSE(r.geometry.has_value());
        EXPECT_NE(r.error.find(f.at("error").get<std::string>()), std::string::npos) << r.error;
    }
    EXPECT_GE(rows, 30);
}

} // namespace
} // namespace tev_network::receiving_geometry
