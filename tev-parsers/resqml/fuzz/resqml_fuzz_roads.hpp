#pragma once

// What the RESQML fuzz targets that build packages share: a representation
// of a package (its objects built into a store by the caller, once per
// road) read into memory and into a create upload whose request stream only
// counts what it is sent. Both roads are the read the parser entry runs
// once the package is loaded; the zip layer has a target of its own
// (resqml_package).
//
// The memory budget is set below the replay's allocation ceiling, so that a
// declared count the budget lets through can still be allocated: an
// allocation beyond the ceiling is then a count some check missed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev_helper/memory_budget.hpp"
#include "tev_network/sending_geometry/counting_upload.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/resqml/reader.hpp"
#include "tev_parsers/resqml/upload.hpp"

namespace resqml_fuzz_roads {

namespace sg = tev_network::sending_geometry;
namespace rq = tev_parsers::resqml;

// The XML both package-writing targets build their parts from.
inline constexpr const char* kNs = R"(xmlns:resqml2="http://www.energistics.org/energyml/data/resqmlv2" )"
                                   R"(xmlns:eml="http://www.energistics.org/energyml/data/commonv2" )"
                                   R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")";

inline std::string citation(const char* title) {
    return fmt::format("<eml:Citation><eml:Title>{}</eml:Title><eml:Originator>f</eml:Originator>"
                       "<eml:Creation>2021-06-09T10:17:52Z</eml:Creation><eml:Format>f</eml:Format></eml:Citation>",
                       title);
}
inline std::string ref(const char* uuid) {
    return fmt::format("<eml:ContentType>application/x-resqml+xml;version=2.0;type=obj_X</eml:ContentType>"
                       "<eml:Title>x</eml:Title><eml:UUID>{}</eml:UUID>",
                       uuid);
}

// 64 MiB: a quarter of the replay's 256 MiB allocation ceiling.
inline void bound_budget() { tev_helper::set_memory_budget_limit(std::uint64_t{64} << 20); }

struct Roads {
    tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> memory = tev_helper::fail("not read");
    bool uploaded = false;
    std::uint64_t sent = 0;
};

// `make_store` gives the package's objects (called once per road); the
// upload declares `columns` as Float64 class properties.
inline Roads read_both(const std::filesystem::path& dir, const std::function<rq::ObjectStore()>& make_store,
                       const rq::ResqmlReadOptions& options, const std::vector<std::string>& columns) {
    Roads out;
    {
        rq::PackageContext context(dir, "a.epc", make_store());
        rq::MemoryOutput output;
        asio::io_context io;
        auto f = asio::co_spawn(io, rq::read_representation(context, options, output), asio::use_future);
        io.run();
        auto read = f.get();
        if (read && output.collection) out.memory = output.collection->take();
        else if (!read) out.memory = std::unexpected(std::move(read).error());
    }
    {
        // The context first: a sender left behind by a failed read holds
        // channels of it, so it must outlive the output.
        asio::io_context io;
        rq::PackageContext context(dir, "a.epc", make_store());
        std::shared_ptr<sg::CountingQueue> queue;
        auto transfer = sg::counting_transfer(&queue, columns);
        sg::TransferTarget<sg::CreateFamily> target(&transfer);
        rq::ResqmlUploadOutput output(&target);
        auto task = [&]() -> asio::awaitable<bool> {
            auto read = co_await rq::read_representation(context, options, output);
            if (!read) co_return false;
            auto sender = sg::SenderCollection<sg::CreateFamily>::release(output.take());
            if (!sender) co_return false;
            auto reply = co_await sender->finish();
            co_return reply.has_value();
        };
        auto f = asio::co_spawn(io, task(), asio::use_future);
        io.run();
        out.uploaded = f.get();
        out.sent = queue ? queue->bytes : 0;
    }
    return out;
}

} // namespace resqml_fuzz_roads
