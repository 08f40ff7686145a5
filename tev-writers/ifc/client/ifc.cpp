/*
 * Connects the client's feature API to the IFC writers. The build functions turn the caller's SRS,
 * shift, kind and options into IfcWriterSettings, and sub_writer completes a plan from the
 * request. write_segments drives a whole archive itself: begin, one write per part, finish. The
 * FileWriter is moved into each write and taken back from its result, so a step can run only after
 * the one before it succeeded.
 */
#include "tev3_api/writers/ifc.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/ifc.hpp"
#include "tev_helper/node_tree.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::writers::ifc {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

Result<Writer> build(const WriterBuild& build) {
    tev_writers::ifc::IfcWriterSettings s;
    s.srs = bw::gis_srs(build);
    if (const auto& t = build.args.transform) s.translation = {t->translate.u, t->translate.v, t->translate.w};
    return tev_writers::ifc::boxed_ifc_writer(std::move(s));
}

// One file of many geometries, of the feature's kind.
ArchiveResult archive(const ArchiveBuild& build) {
    tev_writers::ifc::IfcWriterSettings s;
    s.srs = bw::archive_srs(build.srs);
    if (build.transform) s.translation = {build.transform->translate.u, build.transform->translate.v, build.transform->translate.w};
    const auto kind = bw::geometry_kind(build.kind);
    // Without a kind the code stays unset, and the refusal comes later, from the writer's
    // begin_archive.
    if (kind) s.geometry_kind = tev_writers::ifc::geometry_kind_code(*kind);
    const auto& text = build.options<wo::IfcOptions>().features_json;
    if (!text.empty()) {
        auto tree = tev_helper::node_tree::read_node_tree(std::span<const char>(text.data(), text.size()));
        // A hierarchy that cannot be read ends here, before a writer exists.
        if (!tree) return std::unexpected(std::move(tree).error());
        s.hierarchy = std::move(*tree);
    }
    auto writer = tev_writers::ifc::ifc_archive_writer(std::move(s));
    // Through its setter too, so that a refusal names the kind.
    if (kind && writer) {
        if (auto set = writer->set_geometry_kind(*kind); !set) return std::unexpected(std::move(set.error()));
    }
    return writer;
}

// std::get throws std::bad_variant_access when the options hold another writer's alternative.
std::optional<std::string> preexisting_archive(const WriterOptions& options) {
    return std::get<wo::IfcOptions>(options).use_preexisting_archive;
}

Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    auto plan = client_helper::sub_writer::ifc_geometry(request.kind, std::move(request.text), request.flags);
    if (!plan) return std::unexpected(std::move(plan).error());
    auto& features_json = std::get<wo::IfcOptions>(request.options).features_json;
    // An empty text leaves the plan's own value in place; a filled one is moved out of the
    // request.
    if (!features_json.empty()) plan->features_json = std::move(features_json);
    request.plan = *std::move(plan);
    return {};
}

// A coroutine that keeps a reference: the grid must outlive the awaitable, and its parts are moved
// from afterwards.
FilesResult write_segments(tev_writers::FileWriter files, SegmentedGrid& grid) {
    auto multi = co_await bw::multigeometry_writer_for_feature(grid.feature_id, grid.setup, grid.api);
    if (!multi) co_return std::unexpected(std::move(multi.error()));
    auto opened = (*multi)->begin_archive(std::move(files), grid.name);
    if (!opened) co_return opened;
    files = std::move(*opened);
    for (auto& part : grid.parts) {
        BufferedGeometry tin = BufferedGeometry::make<GeometryKind::Tin>(std::move(part));
        auto written = co_await (*multi)->write_boxed(std::move(files), std::move(tin));
        if (!written) co_return written;
        files = std::move(*written);
    }
    // With no parts, the archive still gets its beginning and its end.
    auto finished = co_await tev_writers::finish_writer(std::move(*multi), files);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return files;
}

}  // namespace tev3_api::writers::ifc
