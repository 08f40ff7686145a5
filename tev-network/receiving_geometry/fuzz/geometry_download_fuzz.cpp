// Fuzz target: the streamed download's checks, fed the server's reply
// messages.
//
// Input: one byte of options (bits 0-1: capacity of each data channel, 1 to
// 4; bits 2-3: parts handed out ahead, 1 to 4), then the reply stream's
// items, each a varint length and that many bytes of a `LoadFeatureStream`
// message. Each item goes through the checked decoder as a reply message
// does; one it refuses ends the stream with that error, as a broken call
// would. The bytes after the last whole item are dropped (a clean end).
//
// The download runs to its end: the whole feature received into memory, or
// an error. Besides "no crash, no sanitizer report, no leak", every input
// checks that the run time has nothing left to do afterwards (no task of the
// download waits forever) and that a received collection has as many parts
// as its header announced. GEOMETRY_DOWNLOAD_VERBOSE=1 prints each outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "geometry_stream.pb.h"

#include "fuzz_target.hpp"
#include "tev_network/codec.hpp"
#include "tev_network/receiving_geometry.hpp"

namespace geometry_download_fuzz {

namespace {

namespace rg = tev_network::receiving_geometry;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "geometry_download: %s\n", what);
    std::abort();
}

using ferrox_fuzz::read_varint;

// The items of the input, decoded one by one as the call would.
class InputSource final : public rg::ItemSource {
public:
    InputSource(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
    asio::awaitable<tev_helper::Result<std::optional<::LoadFeatureStream>>> next() override {
        std::uint64_t len = 0;
        const std::uint8_t* at = p_;
        if (!read_varint(at, end_, len) || len > static_cast<std::uint64_t>(end_ - at)) {
            p_ = end_;
            co_return std::optional<::LoadFeatureStream>{};
        }
        const auto* bytes = reinterpret_cast<const std::byte*>(at);
        p_ = at + len;
        auto item = tev_network::decode<::LoadFeatureStream>(std::span<const std::byte>(bytes, len));
        if (!item) co_return std::unexpected(std::move(item.error()));
        co_return std::optional<::LoadFeatureStream>(std::move(*item));
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

asio::awaitable<void> run(const std::uint8_t* data, std::size_t size, bool& ended) {
    rg::ReceiveOptions options;
    options.channel_capacity = 1 + (data[0] & 3U);
    options.parts_capacity = 1 + ((data[0] >> 2) & 3U);
    auto source = std::make_unique<InputSource>(data + 1, data + size);
    auto download = co_await rg::receive_feature_stream(std::move(source), options);
    if (!download && std::getenv("GEOMETRY_DOWNLOAD_VERBOSE") != nullptr)
        std::fprintf(stderr, "%s\n", download.error().full().c_str());
    if (download) {
        const auto announced = (*download)->header().has_subgeometry_count()
                                   ? std::optional<std::uint64_t>((*download)->header().subgeometry_count())
                                   : std::nullopt;
        auto geometry = co_await (*download)->into_buffered_geometry();
        if (std::getenv("GEOMETRY_DOWNLOAD_VERBOSE") != nullptr)
            std::fprintf(stderr, "%s\n", geometry ? "received" : geometry.error().full().c_str());
        if (geometry && announced) {
            const auto* parts = geometry->get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
            if (parts == nullptr) parts = geometry->get_if<tev_geometry::GeometryKind::Profile>();
            if (parts != nullptr && parts->parts.size() != *announced) fault("a collection of another part count");
        }
    }
    ended = true;
}

std::string item(const ::LoadFeatureStream& m) {
    return ferrox_fuzz::length_prefixed(m.SerializeAsString());
}

std::string uuid(char c) { return std::string(16, c); }

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, run(data, size, ended), asio::detached);
    io.run();
    if (!ended) fault("the download did not end with its stream");
    return 0;
}

using ferrox_fuzz::Seed;

std::vector<Seed> seeds() {
    std::vector<Seed> seeds;
    auto point = [](::PointBuffer* b, double x, double y, double z) {
        auto* p = b->add_points();
        p->set_x(x);
        p->set_y(y);
        p->set_z(z);
    };
    {
        // A point set of three points and a Float64 column, the second
        // value missing.
        std::string s(1, '\x05');
        ::LoadFeatureStream h;
        h.mutable_header()->set_feature_type(FeatureType_PointSet);
        h.mutable_header()->set_id(uuid('a'));
        auto* ph = h.mutable_header()->add_properties();
        ph->set_name("v");
        ph->set_tpe(PropertyDataTypeProto_Float64);
        s += item(h);
        ::LoadFeatureStream pts;
        pts.mutable_point_buffer()->set_id(uuid('a'));
        for (int i = 0; i < 3; ++i) point(pts.mutable_point_buffer(), i, 2.0 * i, -1.0);
        s += item(pts);
        ::LoadFeatureStream prop;
        auto* pb = prop.mutable_property_buffer();
        pb->set_id(uuid('a'));
        auto* bin = pb->mutable_binary_encoded_property_buffer();
        bin->set_missing_length(3);
        bin->set_missing(std::string(1, '\x02'));
        const double values[2] = {0.5, -7.25};
        bin->set_data(std::string(reinterpret_cast<const char*>(values), sizeof values));
        bin->set_data_length(2);
        bin->set_tpe(static_cast<::PropertyDataTypeProto>(2));  // the binary code of 64-bit floats
        s += item(prop);
        ::LoadFeatureStream f;
        f.mutable_footer()->set_id(uuid('a'));
        s += item(f);
        seeds.push_back({"point-set-with-column", s});
    }
    {
        // A collection of one TIN part.
        std::string s(1, '\x00');
        ::LoadFeatureStream c;
        c.mutable_header()->set_feature_type(FeatureType_SubdividedGeometry);
        c.mutable_header()->set_id(uuid('c'));
        c.mutable_header()->set_subgeometry_count(1);
        s += item(c);
        ::LoadFeatureStream h;
        h.mutable_header()->set_feature_type(FeatureType_Tin);
        h.mutable_header()->set_id(uuid('t'));
        h.mutable_header()->set_belongs_to(uuid('c'));
        s += item(h);
        ::LoadFeatureStream pts;
        pts.mutable_point_buffer()->set_id(uuid('t'));
        for (int i = 0; i < 3; ++i) point(pts.mutable_point_buffer(), i, i % 2, 0.0);
        s += item(pts);
        ::LoadFeatureStream tri;
        tri.mutable_primitive_buffer()->set_id(uuid('t'));
        auto* prim = tri.mutable_primitive_buffer()->add_primitives();
        for (std::uint64_t k = 0; k < 3; ++k) prim->add_indices(k);
        s += item(tri);
        ::LoadFeatureStream f;
        f.mutable_footer()->set_id(uuid('t'));
        s += item(f);
        f.mutable_footer()->set_id(uuid('c'));
        s += item(f);
        seeds.push_back({"collection-of-one-tin", s});
    }
    return seeds;
}

} // namespace geometry_download_fuzz

FERROX_FUZZ_TARGET(geometry_download, geometry_download_fuzz::test_one_input, geometry_download_fuzz::seeds);
