/*
 * Checks how protobuf messages for tree elements, child elements and child features become the
 * API's own structs, singly and as lists. Three builders make complete messages; a test converts
 * one, compares the result, and then clears parts of a copy and expects the exact error text.
 * Edits that clear two parts at once pin down which check comes first. A list keeps its items'
 * order and fails as a whole on one bad item. The child element test also swaps the process-wide
 * log sink, so it has to put it back.
 */
#include "tev3_api/moma_api/types.hpp"
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace moma_api_test {

using namespace tev3_api::moma_api::types;
using tev3_api::moma_api::types::TargetType;
namespace fct = tev3_api::feature_class_api::types;

::MomaElement element(std::int64_t id, const char* label, std::int32_t owner) {
    ::MomaElement e;
    e.set_id(id);
    // `mutable_body()` creates the body on first use, so an element from here has one until a test
    // clears it.
    e.mutable_body()->set_label(label);
    e.mutable_body()->set_owner_id(owner);
    return e;
}

::NodeLink link(int target_type) {
    ::NodeLink l;
    // The values all differ, so a conversion that mixes up two fields can't pass unnoticed. The
    // negative rank also shows that the sign survives.
    l.set_id(500);
    l.set_ref_id(501);
    l.set_parent_id(502);
    l.set_owner_id(3);
    l.set_sibling_rank(-4);
    // Takes a plain number so that a test can pick the type freely: 0 converts to `Element` and 1
    // to `Feature`.
    l.set_target_type(static_cast<::TargetType>(target_type));
    return l;
}

::LinkedFeatureInfo linked_feature() {
    ::LinkedFeatureInfo m;
    auto* fc = m.mutable_feature_class_description();
    fc->set_id(9);
    fc->set_name("Wells");
    fc->mutable_owner()->set_name("alice");
    fc->mutable_srs()->set_id(4326);
    auto* f = m.mutable_feature_description();
    f->set_id(90);
    f->set_name("well 1");
    f->set_feature_class_id(9);
    // Only touches the point: `o` becomes present with all its coordinates at 0. Presence is what
    // counts for the box, as the case that clears `v` shows.
    f->mutable_box()->mutable_o();
    f->mutable_box()->mutable_u()->set_x(1);
    f->mutable_box()->mutable_v()->set_y(1);
    f->mutable_box()->mutable_w()->set_z(1);
    *m.mutable_node_link() = link(1);
    return m;
}

TEST(MomaTypes, TreeElements) {
    ::ElementWithParentCount m;
    *m.mutable_element() = element(12, "Basin", 7);
    m.set_parent_count(2);
    auto got = tree_element_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (MomaTreeElement{12, "Basin", 7, 2}));

    // Each entry pairs an edit with the text it must produce. An element without a body is
    // reported differently from a missing element.
    const std::pair<std::function<void(::ElementWithParentCount&)>, const char*> bad[] = {
        {[](auto& x) { x.clear_element(); }, "element field is set"},
        {[](auto& x) { x.mutable_element()->clear_body(); }, "Field `body` is set."},
    };
    for (const auto& [edit, text] : bad) {
        // Every edit works on its own copy, so one case's cleared field can't cause the next
        // case's error.
        auto copy = m;
        edit(copy);
        auto r = tree_element_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().full(), text);
    }
}

TEST(MomaTypes, ChildElements) {
    // Captures the log events of the two conversions that follow. The count of one checked further
    // down therefore also proves that the first conversion, with the known type 0, logged nothing.
    auto sink = std::make_shared<tev_helper::log::CaptureSink>();
    tev_helper::log::set_sink(sink);
    ::LinkedElement m;
    *m.mutable_element() = element(12, "Basin", 7);
    *m.mutable_node_link() = link(0);
    m.set_child_count(5);
    auto got = child_element_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (MomaChildElement{12, "Basin", 7, MomaLink{500, 501, 502, -4, 3, TargetType::Element}, 5}));

    // A number the enumeration doesn't know is no error: 7 converts to `TargetType::Unknown` and
    // leaves one log event that carries the number as text.
    m.mutable_node_link()->set_target_type(static_cast<::TargetType>(7));
    got = child_element_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->link.target_type, TargetType::Unknown);
    // Taken out before the error cases, whose copies of `m` still carry type 7. The local pointer
    // keeps the captured events readable.
    tev_helper::log::set_sink(nullptr);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].message, "Unknown enum variant for TargetType");
    EXPECT_EQ(*sink->events()[0].field("value"), "7");

    // The first two edits also clear the link, yet the element's or the body's text is expected,
    // so the element is checked before the link.
    const std::pair<std::function<void(::LinkedElement&)>, const char*> bad[] = {
        {[](auto& x) { x.clear_element(); x.clear_node_link(); }, "element field is set"},
        {[](auto& x) { x.mutable_element()->clear_body(); x.clear_node_link(); }, "Field `body` is set."},
        {[](auto& x) { x.clear_node_link(); }, "node_link field is set"},
    };
    for (const auto& [edit, text] : bad) {
        auto copy = m;
        edit(copy);
        auto r = child_element_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().full(), text);
    }
}

TEST(MomaTypes, ChildFeatures) {
    auto got = child_feature_from_proto(linked_feature());
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(got->feature_class.name, "Wells");
    EXPECT_EQ(got->feature_class.srs.id(), 4326);
    EXPECT_EQ(got->feature.name, "well 1");
    // Only `z` was set on `w`, so its unset coordinates come out as 0.
    EXPECT_EQ(got->feature.bbox.w, (fct::FeaturePoint{0, 0, 1}));
    EXPECT_EQ(got->link.target_type, TargetType::Feature);

    // The double edits fix the order here too: a missing class description or feature description
    // is reported before a missing link. The texts are compared literally and needn't match the
    // message's field names, as with `bbox` for the field `box`.
    const std::pair<std::function<void(::LinkedFeatureInfo&)>, const char*> bad[] = {
        {[](auto& x) { x.clear_feature_class_description(); x.clear_node_link(); }, "simple_feature_class_description field is set"},
        {[](auto& x) { x.mutable_feature_class_description()->clear_owner(); }, "owner field is set"},
        {[](auto& x) { x.mutable_feature_class_description()->clear_srs(); }, "srs field is set"},
        {[](auto& x) { x.clear_feature_description(); x.clear_node_link(); }, "feature_description field is set"},
        {[](auto& x) { x.mutable_feature_description()->clear_box(); }, "bbox field is set"},
        {[](auto& x) { x.mutable_feature_description()->mutable_box()->clear_v(); }, "`v` is set"},
        {[](auto& x) { x.clear_node_link(); }, "node_link field is set"},
    };
    for (const auto& [edit, text] : bad) {
        auto copy = linked_feature();
        edit(copy);
        auto r = child_feature_from_proto(copy);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().full(), text);
    }
}

TEST(MomaTypes, ChildLists) {
    ::GetAllChildElementInfosForNodeLinkResponse reply;
    // Empty lists convert to empty results, not to errors.
    auto elements = child_elements_from_proto(reply.element_children());
    auto features = child_features_from_proto(reply.feature_children());
    ASSERT_TRUE(elements.has_value() && features.has_value());
    EXPECT_TRUE(elements->empty());
    EXPECT_TRUE(features->empty());

    for (int i = 0; i < 3; ++i) {
        auto* e = reply.add_element_children();
        *e->mutable_element() = element(i, "e", 1);
        *e->mutable_node_link() = link(0);
        *reply.add_feature_children() = linked_feature();
    }
    elements = child_elements_from_proto(reply.element_children());
    ASSERT_TRUE(elements.has_value());
    ASSERT_EQ(elements->size(), 3u);
    // The ids were given as 0, 1 and 2, so an id of 2 at the end shows that the order is kept.
    EXPECT_EQ((*elements)[2].id, 2);
    features = child_features_from_proto(reply.feature_children());
    ASSERT_TRUE(features.has_value());
    EXPECT_EQ(features->size(), 3u);

    // A bad item in the middle fails the whole list.
    reply.mutable_element_children(1)->clear_node_link();
    // The bad feature is the last of three, so the two good ones before it don't rescue the list.
    // The element list has its bad item at index 1.
    reply.mutable_feature_children(2)->clear_feature_description();
    elements = child_elements_from_proto(reply.element_children());
    ASSERT_FALSE(elements.has_value());
    EXPECT_EQ(elements.error().full(), "node_link field is set");
    features = child_features_from_proto(reply.feature_children());
    ASSERT_FALSE(features.has_value());
    EXPECT_EQ(features.error().full(), "feature_description field is set");
}

} // namespace moma_api_test
