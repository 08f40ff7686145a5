#pragma once

// Moma trees: elements, node links, the children of a link, and the walk
// over the whole tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/moma_api/types.hpp"
#include "tev3_api/stable_api.hpp"

namespace tev3_api::stable_api {

struct MomaElementRecord {
    std::int64_t id = 0;
    std::string label;
    std::int32_t owner_id = 0;
    friend bool operator==(const MomaElementRecord&, const MomaElementRecord&) = default;
};

struct ChildElementInfos {
    std::vector<moma_api::types::MomaChildElement> element_children;
    std::vector<moma_api::types::MomaChildFeature> feature_children;
};

// Needs the body ("Field `body` is set.").
asio::awaitable<ApiResult<MomaElementRecord>> create_element(TevStableApi& api, const std::string& label,
                                                             std::int32_t owner_id);

// `Unknown` as target type is refused before anything is sent.
asio::awaitable<ApiResult<moma_api::types::MomaLink>> create_link_adjacency(TevStableApi& api, std::int64_t parent_id,
                                                                           std::int64_t target_id,
                                                                           std::int64_t sibling_rank,
                                                                           std::int32_t owner_id,
                                                                           moma_api::types::TargetType target_type);

asio::awaitable<ApiResult<void>> rename_element(TevStableApi& api, std::string new_label, std::int64_t element_id);

asio::awaitable<ApiResult<ChildElementInfos>> get_all_child_element_infos_for_node_link(TevStableApi& api,
                                                                                       std::int64_t node_link_id);

asio::awaitable<ApiResult<std::vector<moma_api::types::MomaTreeElement>>>
list_elements(TevStableApi& api, std::optional<std::int32_t> filter = std::nullopt);

// The whole tree of a server: every element, and every link reachable from
// the root (id 0) breadth first, feature links of a parent before its
// element links. Links whose target type the client does not know are left
// out. A link reached twice (a cycle, or a link under two parents) fails
// the walk with "Moma link N reached twice", instead of walking for ever.
struct MomaTreeListing {
    std::vector<moma_api::types::MomaTreeElement> elements;
    std::vector<moma_api::types::MomaLink> links;
};

asio::awaitable<ApiResult<MomaTreeListing>> walk_moma_tree(TevStableApi& api);

} // namespace tev3_api::stable_api
