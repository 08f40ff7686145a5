/*
 * Decides how a feature is to be handed to a file writer that takes its geometry through a
 * sub-writer. plan_sub_writer finds the planning function in the descriptor of the given options
 * and lets it fill a request, while ifc_geometry works out the geometry kind and text for IFC
 * output. Nothing is written here; both return a plan or an error.
 */
#include "tev3_api/client_helper/sub_writer.hpp"

#include "tev3_api/feature_api/writer_descriptor.hpp"

namespace tev3_api::client_helper::sub_writer {

using feature_class_api::types::FeatureType;

tev_helper::Result<IfcPlan> ifc_geometry(std::optional<FeatureType> kind, std::optional<std::string> text,
                                         const std::optional<std::vector<bool>>& flags) {
    IfcPlan plan;
    // A missing kind is not an error: the plan is returned just as IfcPlan initialises it.
    if (!kind) return plan;
    switch (*kind) {
    case FeatureType::PointSet: plan.kind = WriterGeometryKind::PointSet; break;
    case FeatureType::Tin: plan.kind = WriterGeometryKind::Tin; break;
    // Profiles have no case of their own here and are planned as multi-lines.
    case FeatureType::MultiLine:
    case FeatureType::Profile: plan.kind = WriterGeometryKind::MultiLine; break;
    case FeatureType::Tetrahedral: plan.kind = WriterGeometryKind::Tetrahedral; break;
    case FeatureType::Voxet: plan.kind = WriterGeometryKind::Voxet; break;
    case FeatureType::SGrid:
        if (flags && flags->empty()) {
            // Only the first flag is read; an empty list has none to read.
            return tev_helper::fail("The flag list of a structured grid for the IFC writer is empty");
        }
        // Flags {true, false} give Tin together with the text; {false, true} or no flag list give
        // SGrid, and the text is dropped. The emptiness check above must stay first, because
        // front() on an empty vector is undefined.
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
    // Looked up before the options are moved into the request; the error text below also still
    // needs them intact.
    const auto plan = feature_api::writer_options::descriptor_of(options).sub_writer;
    if (plan == nullptr) {
        return tev_helper::failf("Writing of {} files is not supported by this function.", variant_name(options));
    }
    SubWriterRequest request{std::move(options), kind, std::move(text), flags, std::nullopt};
    // The planner's return value reports only success or failure. The plan itself is left in
    // request.plan, which starts empty, so a planner that succeeds without setting it is caught by
    // the next check instead of an empty optional being dereferenced.
    if (auto planned = plan(request); !planned) return std::unexpected(std::move(planned).error());
    if (!request.plan) return tev_helper::fail("internal error: the writer's descriptor made no sub-writer plan");
    return *std::move(request.plan);
}

} // namespace tev3_api::client_helper::sub_writer
