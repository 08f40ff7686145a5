#include "tev3_api/common/method_effects.hpp"

#include <algorithm>
#include <array>

namespace tev3_api::common {

namespace {

// Every method of the storage services that only reads. Kept as the short
// list on purpose: a method missing here is treated as changing state,
// which at worst costs a retry, never a duplicated change.
constexpr std::array<std::string_view, 24> read_only_paths = {
    "/TevNetworkApi/get_version",
    "/TevStableNetworkApi/GetCompressionConfig",
    "/TevStableFeatureApi/DownloadFeatureAsSfs",
    "/TevStableFeatureApi/GetFeatureDescription",
    "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass",
    "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass",
    "/TevStableFeatureClassApi/GetFeatureClassDescription",
    "/TevStableFeatureClassApi/ResetFullModel",
    "/TevStableColorMapApi/GetColormap",
    "/TevStableColorMapApi/ListColormaps",
    "/TevStableDynamicColorScalesApi/GetColorscale",
    "/TevStableDynamicColorScalesApi/ListColorscales",
    "/TevStableQueryFilterApi/ListQueryFilterSummaries",
    "/TevStableQueryFilterApi/LoadQueryFilter",
    "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
    "/TevStableMomaApi/ListElements",
    "/TevStableLockApi/GetFeatureDescriptionForLock",
    "/TevStableSrsApi/GetSrsById",
    "/TevStableSrsApi/ListSrs",
    "/TevStableUserApi/ListOwners",
    "/TevFeatureApi/load_feature2",
    "/TevFeatureApi/download_texture",
    "/TevFeatureClassApi/get_fc_description_of_feature",
    "/TevSrsApi/get_proj4_params",
};

} // namespace

MethodEffect method_effect(std::string_view path) noexcept {
    return std::find(read_only_paths.begin(), read_only_paths.end(), path) != read_only_paths.end()
               ? MethodEffect::ReadOnly
               : MethodEffect::StateChanging;
}

} // namespace tev3_api::common
