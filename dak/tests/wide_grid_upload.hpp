// The "Wide" structured grid of the grid seed, uploaded to a test server
// message by message as the storage takes one: a collection holding one
// SGrid, points near 5.6e6 with a fixed jitter and five Float64 columns c0
// to c4 on the nodes, in chunks. The program tests and the grid copy
// benchmark seed their sources with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "services.grpc.pb.h"
#include "test_server/fixture.hpp"

namespace dak::testing::wide_grid {

// "Wide" of the grid seed: columns c0 to c4, Float64 on the nodes.
inline constexpr std::int64_t kClass = 64;

struct Shape {
    std::uint64_t nu = 0, nv = 0, nw = 0;
    std::uint64_t chunk = 65536;  // values a message
};

// The headers of an internal client, as the seed's user (tester:secret).
inline void prepare(grpc::ClientContext& ctx) {
    ctx.AddMetadata("tev-client", "tev-internal-client");
    ctx.AddMetadata("tev-client-version", "3.18.1");
    ctx.AddMetadata("authorization", "Basic dGVzdGVyOnNlY3JldA==");
}

inline std::int64_t create_commit(test_server::TestServer& server, const std::string& message) {
    auto stub = TevStableCommitsApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx);
    CreateCommitRequest req;
    req.set_commit_message(message);
    CommitDesc out;
    if (auto st = stub->CreateCommit(&ctx, req, &out); !st.ok())
        throw std::runtime_error("CreateCommit: " + st.error_message());
    return out.id();
}

// The header every upload of the grid carries, on the grid's class.
inline void fill_header(CreateFeature2Request::Header& h, std::int64_t commit) {
    h.set_feature_class_id(kClass);
    h.set_commit_id(commit);
    h.set_coordinatesystem(1);
    h.mutable_srs()->set_srs_id(1);
}

// Uploads the grid of `s` nodes to `server` in a commit of its own; the
// feature's id.
inline std::int64_t upload(test_server::TestServer& server, const Shape& s, const std::string& commit_message) {
    const std::uint64_t nodes = s.nu * s.nv * s.nw;
    const std::string cid(16, '\x0c'), gid(16, '\x0d');
    const auto commit = create_commit(server, commit_message);
    auto stub = TevFeatureApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx);
    CreateFeatureResponse created;
    auto writer = stub->create_feature2(&ctx, &created);
    {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("wide");
        h->set_feature_type(FeatureType_Profile);
        h->set_id(cid);
        fill_header(*h, commit);
        writer->Write(m);
    }
    {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("wide");
        h->set_feature_type(FeatureType_SGrid);
        h->set_id(gid);
        h->set_belongs_to(cid);
        fill_header(*h, commit);
        auto* g = h->mutable_grid_extras();
        g->mutable_bounds()->mutable_upper()->set_u(static_cast<std::int64_t>(s.nu));
        g->mutable_bounds()->mutable_upper()->set_v(static_cast<std::int64_t>(s.nv));
        g->mutable_bounds()->mutable_upper()->set_w(static_cast<std::int64_t>(s.nw));
        g->mutable_orientation()->mutable_du()->set_x(1);
        g->mutable_orientation()->mutable_dv()->set_y(1);
        g->mutable_orientation()->mutable_dw()->set_z(1);
        g->set_sgrid_prop_alignment(PropertyAlignment_PointAligned);
        for (int k = 0; k < 5; ++k) {
            auto* p = h->add_properties();
            p->set_name(fmt::format("c{}", k));
            p->set_tpe(PropertyDataTypeProto_Float64);
            p->set_kind(FeaturePropertyKindProto_Vertex);
            p->set_feature_property_id(kClass * 1000 + k + 1);  // the seed's ids
        }
        writer->Write(m);
    }
    std::mt19937_64 rng(26);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    for (std::uint64_t i = 0; i < nodes; i += s.chunk) {
        CreateFeature2Request m;
        auto* b = m.mutable_point_buffer();
        b->set_id(gid);
        for (std::uint64_t j = i; j < std::min(nodes, i + s.chunk); ++j) {
            auto* p = b->add_points();
            p->set_x(5.6e6 + static_cast<double>(j % s.nu) + jitter(rng));
            p->set_y(5.6e6 + static_cast<double>((j / s.nu) % s.nv) + jitter(rng));
            p->set_z(-static_cast<double>(j / (s.nu * s.nv)) - jitter(rng));
        }
        writer->Write(m);
    }
    for (std::uint32_t k = 0; k < 5; ++k) {
        for (std::uint64_t i = 0; i < nodes; i += s.chunk) {
            const auto n = std::min(s.chunk, nodes - i);
            std::string data(n * 8, '\0');
            for (std::uint64_t j = 0; j < n; ++j) {
                const double v = jitter(rng) * 1e3 + static_cast<double>(k);
                std::memcpy(data.data() + j * 8, &v, 8);
            }
            CreateFeature2Request m;
            auto* p = m.mutable_property_buffer();
            p->set_property_number(k);
            p->set_id(gid);
            auto* e = p->mutable_binary_encoded_property_buffer();
            e->set_missing_length(static_cast<std::int64_t>(n));
            e->set_missing(std::string((n + 7) / 8, '\0'));
            e->set_data_length(static_cast<std::int64_t>(n));
            e->set_data(std::move(data));
            // On the wire tpe 2 marks 64-bit floats.
            e->set_tpe(PropertyDataTypeProto_Bool);
            writer->Write(m);
        }
    }
    for (const auto& id : {gid, cid}) {
        CreateFeature2Request m;
        m.mutable_footer()->set_id(id);
        writer->Write(m);
    }
    writer->WritesDone();
    if (auto st = writer->Finish(); !st.ok()) throw std::runtime_error("seeding the grid: " + st.error_message());
    return created.description().id();
}

} // namespace dak::testing::wide_grid
