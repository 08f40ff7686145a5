/*
 * Assembles the writer tree of a composite profile from its options and hands it out as a writer
 * for geometries in memory or as one for a streamed download. Both paths run through writer_state,
 * which fills one shared ProfileWriter with the position line's writer and the writers of the
 * kinds. They differ in where the spatial reference comes from and in which function later runs
 * the write.
 */
#include "tev3_api/writers/profile.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/profile/profile_writer.hpp"
#include "tev_writers/multigeometry_writer.hpp"
#include "tev_network/writer_downloads/profile.hpp"

namespace tev3_api::writers::profile {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

namespace pw = tev_writers::profile;
using feature_api::boxed_writer_helper::WriterSrsDefinition;

namespace {

// Carries the outer texture file, header, target reference and transform over to an inner writer,
// and leaves the last two fields empty whatever the outer arguments hold. The initialisation is
// positional, so it depends on the field order of WriterConstructionArgs.
WriterConstructionArgs inner_args(const WriterConstructionArgs& args, std::optional<std::uint64_t> first_feature_id,
                                  const WriterOptions& options) {
    return WriterConstructionArgs{first_feature_id, args.texture_file, options,      args.header,
                                  args.target_srs,  args.transform,    std::nullopt, std::nullopt};
}

// The composite profile's inner writers. The position-line writer and every
// sub-feature writer are built first, so that their refusals come before
// the profile writer's own.
Result<std::shared_ptr<pw::ProfileWriter>> writer_state(const WriterConstructionArgs& args,
                                                        const wo::CompositeProfileWriterOptions& o,
                                                        const WriterSrsDefinition& srs) {
    if (!o.position_line_writer) return tev_helper::fail("The composite profile writer has no position-line writer");
    // Only the position line receives the caller's first feature id; the plain sub-feature writers
    // below are given none.
    auto position_line = bw::construct_writer(inner_args(args, args.first_feature_id, *o.position_line_writer));
    if (!position_line) return std::unexpected(std::move(position_line.error()));
    auto state = std::make_shared<pw::ProfileWriter>(std::move(*position_line), o.position_line_kind_name);
    for (const auto& sub : o.subfeature_writers) {
        // named() is null for the additional lines, so the error text needs words of its own for
        // them.
        const std::string kind_text = sub.kind.named() ? *sub.kind.named() : std::string("additional lines");
        if (!sub.writer_options) return tev_helper::failf("The sub-feature kind {} has no writer", kind_text);
        const pw::CoordinateSpace space = sub.coordinate_space == parser_api::types::CoordinateSpace::RealWorld3d
                                              ? pw::CoordinateSpace::RealWorld3d
                                              : pw::CoordinateSpace::Paper2d;
        // A multi-geometry writer is preferred; its refusal is never
        // reported and the plain writer of the same options is used, each
        // part then an output of its own.
        auto multi = bw::construct_multigeometry_writer(
            *sub.writer_options, feature_class_api::types::FeatureType::Unknown, std::string(), bw::to_description(srs),
            args.transform, args.colormaps.value_or(std::vector<std::optional<std::int64_t>>{}));
        if (multi) {
            // Two options of one kind both get constructed, but the later registration replaces
            // the earlier.
            state->register_writer(sub.kind, std::move(*multi), space, sub.layer_options);
            continue;
        }
        auto plain = bw::construct_writer(inner_args(args, std::nullopt, *sub.writer_options));
        if (!plain) return std::unexpected(std::move(plain.error()));
        // The layer options are not handed on here, so this entry is registered with none.
        state->register_writer(sub.kind, std::make_unique<tev_writers::SingleWriterAdapter>(std::move(*plain), true),
                               space);
    }
    return state;
}

}  // namespace

Result<Writer> build(const WriterBuild& build) {
    // The tolerant rule always yields a definition (the empty one at worst).
    auto state = writer_state(build.args, build.options<wo::CompositeProfileWriterOptions>(),
                              build.srs.value_or(WriterSrsDefinition{}));
    if (!state) return std::unexpected(std::move(state.error()));
    return pw::boxed_profile_writer(std::move(*state));
}

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    // The arguments may hold the options of another writer; get_if then gives null instead of
    // throwing.
    const auto* profile = std::get_if<wo::CompositeProfileWriterOptions>(&args.writer_options);
    if (profile == nullptr) return tev_helper::fail("The options are not those of the composite profile writer");
    auto srs = bw::writer_srs(args);
    if (!srs) return std::unexpected(std::move(srs.error()));
    auto state = writer_state(args, *profile, srs->value_or(WriterSrsDefinition{}));
    if (!state) return std::unexpected(std::move(state.error()));
    // The closure keeps the state alive and gives each call a shared copy of the pointer, not a
    // new state, so a second call would find the registry already emptied. The download is passed
    // on by reference and must outlive the returned awaitable.
    return DownloadWriter([state = std::move(*state)](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return pw::write_download(state, std::move(files), download);
    });
}

}  // namespace tev3_api::writers::profile
