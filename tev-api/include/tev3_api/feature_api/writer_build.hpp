#pragma once

// What a writer folder's functions are handed and the shared pieces they
// build with (the SRS of a GIS writer, the empty record, the geometry kind of
// a feature kind): the folders' sources (`tev-writers/<format>/client/`)
// include this, the factories define it (boxed_writer_helper.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev3_api::feature_api::boxed_writer_helper {

struct WriterBuild {
    const WriterConstructionArgs& args;
    // What the descriptor's SRS rule resolved: absent for NotUsed, Segy and
    // I3s (those run their own rule in their construction).
    const std::optional<WriterSrsDefinition>& srs;
    template <class Options>
    [[nodiscard]] const Options& options() const {
        return std::get<Options>(args.writer_options);
    }
};

struct ArchiveBuild {
    const WriterOptions& settings;
    feature_class_api::types::FeatureType kind;
    // The archive's system, as the set-up found it (the record may be empty).
    SrsInfo srs;
    const std::optional<TransformOptions>& transform;
    template <class Options>
    [[nodiscard]] const Options& options() const {
        return std::get<Options>(settings);
    }
};

struct SegmentedGrid {
    TevApi& api;
    // The download's writer set-up, for a writer that writes the surfaces
    // into an archive of its own.
    const SaveFeatureRequest& setup;
    std::int64_t feature_id = 0;
    const StreamHeader& header;
    std::string name;
    std::vector<tev_geometry::TinMesh> parts;
};

// The SRS as the geometry model describes it.
SrsInfo to_description(const WriterSrsDefinition& d);

// The SRS of a GIS writer, in the geometry model's description; absent
// without one.
std::optional<SrsInfo> gis_srs(const WriterBuild& build);

// The SRS a writer gets under its descriptor's policy: absent for NotUsed,
// Segy and I3s (those run their own rule in their construction).
tev_helper::Result<std::optional<WriterSrsDefinition>> writer_srs(const WriterConstructionArgs& args);

// An SRS record with nothing in it (the composite profile asks without
// one) georeferences nothing.
std::optional<SrsInfo> archive_srs(SrsInfo srs);

// The model's kind of a feature kind; none for Unknown.
std::optional<tev_geometry::GeometryKind> geometry_kind(feature_class_api::types::FeatureType kind);

// The factory's refusals of the options, which a download form gives
// before its own, so that every output refuses alike.
tev_helper::Result<void> factory_refusals(const WriterConstructionArgs& args);

}  // namespace tev3_api::feature_api::boxed_writer_helper
