#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::client_helper::sub_writer {

using feature_class_api::types::FeatureType;

tev_helper::Result<IfcPlan> ifc_geometry(std::optional<FeatureType> kind, std::optional<std::string> text,
                                         const std::optional<std::vector<bool>>& flags) {
    IfcPlan plan;
    if (!kind) return plan;
    switch (*kind) {
    case FeatureType::PointSet: plan.kind = WriterGeometryKind::PointSet; break;
    case FeatureType::Tin: plan.kind = WriterGeometryKind::Tin; break;
    case FeatureType::MultiLine:
    case FeatureType::Profile: plan.kind = WriterGeometryKind::MultiLine; break;
    case FeatureType::Tetrahedral: plan.kind = WriterGeometryKind::Tetrahedral; break;
    case FeatureType::Voxet: plan.kind = WriterGeometryKind::Voxet; break;
    case FeatureType::SGrid:
        if (flags && flags->empty()) {
            // Only the first flag is read; an empty list has none to read.
            return tev_helper::fail("The flag list of a structured grid for the IFC writer is empty");
        }
        if (flags && flags->front()) {
            plan.kind = WriterGeometryKind::Tin;
            plan.sgrid_text = std::move(text);
        } else {
            plan.kind = WriterGeometryKind::SGrid;
        }
        break;
    case FeatureType::ElevationGrid: plan.kind = WriterGeometryKind::ElevationGrid; break;
    case FeatureType::Segy2D: plan.kind = WriterGeometryKind::Segy2D; break;
    case FeatureType::Segy3D: plan.kind = WriterGeometryKind::Segy3D; break;
    // The kind comes from a server's feature description, so both are
    // answered with an error rather than a stop.
    case FeatureType::SubdividedGeometry: return tev_helper::fail("internal error: entered unreachable code");
    case FeatureType::Unknown:
        return tev_helper::fail("internal error: entered unreachable code: Unknown writer types are not supported");
    }
    return plan;
}

tev_helper::Result<SubWriterPlan> plan_sub_writer(WriterOptions options, std::optional<FeatureType> kind,
                                                  std::optional<std::string> text,
                                                  const std::optional<std::vector<bool>>& flags) {
    if (std::holds_alternative<GeoJsonOptions>(options)) return GeoJsonPlan{};
    if (std::holds_alternative<DxfOptions>(options)) return DxfPlan{};
    if (std::holds_alternative<ShpOptions>(options)) return GdalVectorPlan{true, false};
    if (auto* gpkg = std::get_if<GpkgOptions>(&options)) return GdalVectorPlan{false, gpkg->skip_feature_id};
    if (auto* obj = std::get_if<ObjOptions>(&options)) return ObjPlan{*obj};
    if (auto* tiles = std::get_if<Tiles3dOptions>(&options)) {
        Tiles3dPlan plan;
        if (tiles->include_subfeature_kinds || !tiles->exclude_subfeature_kinds.empty()) {
            plan.filter = FeatureFilter{tiles->include_subfeature_kinds, tiles->exclude_subfeature_kinds};
        }
        plan.options = std::move(*tiles);
        plan.options.include_subfeature_kinds.reset();
        plan.options.exclude_subfeature_kinds.clear();
        return plan;
    }
    if (auto* ifc = std::get_if<IfcOptions>(&options)) {
        auto plan = ifc_geometry(kind, std::move(text), flags);
        if (!plan) return std::unexpected(std::move(plan).error());
        if (!ifc->features_json.empty()) plan->features_json = std::move(ifc->features_json);
        return *std::move(plan);
    }
    return tev_helper::failf("Writing of {} files is not supported by this function.", variant_name(options));
}

} // namespace tev3_api::client_helper::sub_writer
