// The Moma commands: the whole tree of a server (elements, and the links
// that place elements and features below a parent link; 0 is the root),
// and the creation and renaming of single entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "catalogue_commands.hpp"
#include "catalogue_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/srs_moma.hpp"
#include "tev3_api/stable_api/moma.hpp"

namespace dak::list_moma_tree {

struct MomaTreeElement {
    std::int64_t id = 0;
    std::string label;
    std::int32_t owner_id = 0;
};

struct LinkAdjacency {
    std::int64_t id = 0;
    std::int64_t target_id = 0;
    LinkAdjacencyTargetType target_type{};
    // 0 for a link at the root.
    std::int64_t parent_id = 0;
    std::int32_t owner_id = 0;
};

struct MomaTree {
    std::vector<MomaTreeElement> elements;
    std::vector<LinkAdjacency> link_adjacencies;
};

} // namespace dak::list_moma_tree

namespace dak::records {

template <>
struct RecordTraits<list_moma_tree::MomaTreeElement> {
    using P = list_moma_tree::MomaTreeElement;
    static constexpr std::string_view name = "MomaTreeElement";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("label", &P::label),
        required("ownerId", &P::owner_id),
    };
};

template <>
struct RecordTraits<list_moma_tree::LinkAdjacency> {
    using P = list_moma_tree::LinkAdjacency;
    static constexpr std::string_view name = "LinkAdjacency";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("targetId", &P::target_id),
        required("targetType", &P::target_type),
        required("parentId", &P::parent_id),
        required("ownerId", &P::owner_id),
    };
};

template <>
struct RecordTraits<list_moma_tree::MomaTree> {
    using P = list_moma_tree::MomaTree;
    static constexpr std::string_view name = "MomaTree";
    static constexpr auto fields = std::tuple{
        required("elements", &P::elements),
        required("linkAdjacencies", &P::link_adjacencies),
    };
};

} // namespace dak::records

namespace dak {

namespace {

namespace sa = tev3_api::stable_api;
namespace mt = tev3_api::moma_api::types;

} // namespace

namespace list_moma_tree {

// Every element in the server's order, then the links found by the walk
// from the root, breadth first (for each parent its feature links, then its
// element links). The walk leaves out links whose target kind the client
// does not know, with everything below them; any failure fails the whole
// listing.
asio::awaitable<tev_helper::Result<MomaTree>> list_moma_tree(Login login) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto walked = co_await sa::walk_moma_tree(*api);
    if (!walked) {
        co_return std::unexpected(commands::remote_error(walked.error()));
    }
    MomaTree tree;
    tree.elements.reserve(walked->elements.size());
    for (auto& e : walked->elements) {
        tree.elements.push_back(MomaTreeElement{e.id, std::move(e.label), e.owner_id});
    }
    tree.link_adjacencies.reserve(walked->links.size());
    for (const auto& l : walked->links) {
        // The walk hands on only links of a known kind.
        const auto type = l.target_type == mt::TargetType::Feature ? LinkAdjacencyTargetType::Feature
                                                                   : LinkAdjacencyTargetType::Element;
        tree.link_adjacencies.push_back(LinkAdjacency{l.id, l.ref_id, type, l.parent_id, l.owner_id});
    }
    co_return tree;
}

} // namespace list_moma_tree

namespace add_moma_element {

// The id the server gave the new element. No look-up by label first: every
// call creates one element.
asio::awaitable<tev_helper::Result<std::int64_t>> add_moma_element(Login login, AddMomaElementPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto created = co_await sa::create_element(*api, payload.label, payload.owner_id);
    if (!created) {
        co_return std::unexpected(commands::write_error(created.error()));
    }
    co_return created->id;
}

} // namespace add_moma_element

namespace add_moma_link {

// The id of the new link. The sibling rank is left at 0: the server puts
// the link after its siblings.
asio::awaitable<tev_helper::Result<std::int64_t>> add_moma_link(Login login, AddMomaLinkPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    const auto type = payload.target_type == LinkAdjacencyTargetType::Feature ? mt::TargetType::Feature
                                                                              : mt::TargetType::Element;
    auto created =
        co_await sa::create_link_adjacency(*api, payload.parent_id, payload.target_id, 0, payload.owner_id, type);
    if (!created) {
        co_return std::unexpected(commands::write_error(created.error()));
    }
    co_return created->id;
}

} // namespace add_moma_link

namespace edit_moma_element {

// Renames the element when a new label is given; connects in every case,
// so that an unreachable server is reported even when there is nothing to
// change.
asio::awaitable<tev_helper::Result<void>> edit_moma_element(Login login, EditMomaElementPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    if (!payload.new_label) {
        co_return tev_helper::Result<void>{};
    }
    auto renamed = co_await sa::rename_element(*api, std::move(*payload.new_label), payload.id);
    if (!renamed) {
        co_return std::unexpected(commands::write_error(renamed.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace edit_moma_element

namespace commands {

namespace {

} // namespace

void register_moma_commands(app::CommandRegistry& registry) {
    add_login_command<&list_moma_tree::list_moma_tree>(registry, "list_moma_tree");
    add_login_payload_command<AddMomaElementPayload, &add_moma_element::add_moma_element>(registry, "add_moma_element");
    add_login_payload_command<AddMomaLinkPayload, &add_moma_link::add_moma_link>(registry, "add_moma_link");
    add_login_payload_command<EditMomaElementPayload, &edit_moma_element::edit_moma_element>(registry,
                                                                                            "edit_moma_element");
}

} // namespace commands

} // namespace dak
