/*
 * Creates, links, renames and lists the elements of the Moma tree. Elements and links are separate
 * things: a link places an element or a feature under a parent link, and children are asked for by
 * link id, not by element id. walk_moma_tree combines the two listing operations, first streaming
 * the elements and then following the links from id 0 downwards with one unary call per link
 * reached. Errors from any of these calls end the walk without a partial listing.
 */
#include "tev3_api/stable_api/moma.hpp"

#include <deque>
#include <unordered_set>

#include "common.pb.h"
#include "frame.hpp"
#include "moma.pb.h"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

namespace mt = moma_api::types;

namespace {

// Plain field copy except for the target type, which goes through a conversion that can yield
// Unknown. That value is passed on here and left to the caller to handle.
mt::MomaLink link_from_proto(const ::NodeLink& l) {
    return mt::MomaLink{.id = l.id(),
                        .ref_id = l.ref_id(),
                        .parent_id = l.parent_id(),
                        .sibling_rank = l.sibling_rank(),
                        .owner_id = l.owner_id(),
                        .target_type = mt::target_type_from_i32(l.target_type())};
}

} // namespace

asio::awaitable<ApiResult<MomaElementRecord>> create_element(TevStableApi& api, const std::string& label,
                                                             std::int32_t owner_id) {
    detail::OpSpan span("create_element");
    ::CreateElementRequest request;
    request.set_label(label);
    request.set_owner_id(owner_id);
    const auto& m = detail::method("/TevStableMomaApi/CreateElement");
    auto reply = co_await api.unary<::MomaElement>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // A getter on an absent protobuf submessage returns defaults, so without this test a reply
    // lacking a body would look like an element with an empty label and owner 0.
    if (!reply->has_body()) {
        co_return std::unexpected(detail::refused(tev_helper::Error("Field `body` is set.")));
    }
    co_return MomaElementRecord{reply->id(), std::move(*reply->mutable_body()->mutable_label()),
                                reply->body().owner_id()};
}

asio::awaitable<ApiResult<mt::MomaLink>> create_link_adjacency(TevStableApi& api, std::int64_t parent_id,
                                                              std::int64_t target_id, std::int64_t sibling_rank,
                                                              std::int32_t owner_id, mt::TargetType target_type) {
    detail::OpSpan span("create_link_adjacency");
    // Refused before the request is built. The mapping below sends 0 for Element and 1 for
    // everything else, so Unknown would otherwise reach the server as 1.
    if (target_type == mt::TargetType::Unknown) {
        co_return std::unexpected(
            detail::refused(tev_helper::Error("Sending a Unknown value is not supported")));
    }
    ::CreateLinkAdjacencyRequest request;
    request.set_parent_id(parent_id);
    request.set_ref_id(target_id);
    request.set_target_type(static_cast<::TargetType>(target_type == mt::TargetType::Element ? 0 : 1));
    request.set_owner_id(owner_id);
    request.set_sibling_rank(sibling_rank);
    const auto& m = detail::method("/TevStableMomaApi/CreateLinkAdjacency");
    auto reply = co_await api.unary<::NodeLink>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return link_from_proto(*reply);
}

asio::awaitable<ApiResult<void>> rename_element(TevStableApi& api, std::string new_label, std::int64_t element_id) {
    detail::OpSpan span("rename_element");
    ::RenameElementRequest request;
    request.set_element_id(element_id);
    request.set_new_name(std::move(new_label));
    const auto& m = detail::method("/TevStableMomaApi/RenameElement");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

// Returns the direct children of one link, split into elements and features; it does not descend
// further. Both lists must convert, and if either is refused the other is dropped with it.
asio::awaitable<ApiResult<ChildElementInfos>> get_all_child_element_infos_for_node_link(TevStableApi& api,
                                                                                       std::int64_t node_link_id) {
    detail::OpSpan span("get_all_child_element_infos_for_node_link");
    ::GetAllChildElementInfosForNodeLinkRequest request;
    request.set_node_link_id(node_link_id);
    const auto& m = detail::method("/TevStableMomaApi/GetAllChildElementInfosForNodeLink");
    auto reply = co_await api.unary<::GetAllChildElementInfosForNodeLinkResponse>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto elements = mt::child_elements_from_proto(std::move(*reply->mutable_element_children()));
    if (!elements) {
        co_return std::unexpected(detail::refused(std::move(elements.error())));
    }
    auto features = mt::child_features_from_proto(std::move(*reply->mutable_feature_children()));
    if (!features) {
        co_return std::unexpected(detail::refused(std::move(features.error())));
    }
    co_return ChildElementInfos{std::move(*elements), std::move(*features)};
}

asio::awaitable<ApiResult<std::vector<mt::MomaTreeElement>>> list_elements(TevStableApi& api,
                                                                          std::optional<std::int32_t> filter) {
    detail::OpSpan span("list_elements");
    ::ListElementsRequest request;
    // Only a given filter is written to the request, so a filter of 0 is set explicitly while no
    // filter leaves the field alone.
    if (filter) {
        request.set_filter_id(*filter);
    }
    const auto& m = detail::method("/TevStableMomaApi/ListElements");
    // Local to this coroutine, so it is gone by the time walk_moma_tree starts its unary calls for
    // the links.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::ElementWithParentCount>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream), &mt::tree_element_from_proto);
}

// Walks breadth first. If link 0 has the element links 5 and 6, and 5 has 8, the calls are made
// for 0, 5, 6 and 8, and the element links are listed as 5, 6, 8. For each parent the feature
// links are added before the element links.
asio::awaitable<ApiResult<MomaTreeListing>> walk_moma_tree(TevStableApi& api) {
    MomaTreeListing out;
    auto elements = co_await list_elements(api);
    if (!elements) {
        co_return std::unexpected(std::move(elements.error()));
    }
    out.elements = std::move(*elements);

    // The links form a tree on a correct server. A reply that names a link
    // again (a cycle, or a link under two parents) would make the walk go
    // round for ever, so every link is asked for at most once.
    std::deque<std::int64_t> queue{0};
    // Starts with 0 because the root is queued without passing through the insert below. A reply
    // naming link 0 as a child is therefore caught as a repeat.
    std::unordered_set<std::int64_t> reached{0};
    while (!queue.empty()) {
        const std::int64_t id = queue.front();
        queue.pop_front();
        auto children = co_await get_all_child_element_infos_for_node_link(api, id);
        if (!children) {
            co_return std::unexpected(std::move(children.error()));
        }
        // Feature links are leaves: they are listed but neither queued nor entered in the set, so
        // the repeat check does not apply to them.
        for (const auto& f : children->feature_children) {
            if (f.link.target_type == mt::TargetType::Unknown) {
                continue;
            }
            out.links.push_back(f.link);
        }
        for (const auto& e : children->element_children) {
            // A link of unknown target type is skipped before it is marked as reached. It is not
            // listed, and nothing below it is visited.
            if (e.link.target_type == mt::TargetType::Unknown) {
                continue;
            }
            // insert reports false for an id already in the set. The walk then fails as a whole
            // instead of skipping the link, so a listing that is returned has no element link
            // twice.
            if (!reached.insert(e.link.id).second) {
                co_return std::unexpected(
                    detail::refused(tev_helper::Error(fmt::format("Moma link {} reached twice", e.link.id))));
            }
            out.links.push_back(e.link);
            // Queued only after the insert succeeded, which bounds the loop by the number of
            // distinct element links.
            queue.push_back(e.link.id);
        }
    }
    co_return out;
}

} // namespace tev3_api::stable_api
