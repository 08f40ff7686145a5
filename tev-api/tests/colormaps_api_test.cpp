#include "tev3_api/colormaps_api/types.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace colormaps_api_test {

using namespace tev3_api::colormaps_api::types;
using tev3_api::colormaps_api::types::ColorNoAlpha;
using tev3_api::web_api::web_user::WebAccessLevel;

::ColormapDesc desc(int map_type) {
    ::ColormapDesc m;
    m.set_id(17);
    m.set_name("depth");
    m.mutable_nodata_color()->set_r(0.5F);
    m.mutable_nodata_color()->set_g(0.25F);
    m.mutable_nodata_color()->set_b(1.0F);
    m.set_regex("^depth_.*$");
    m.set_web_access_level(WebAccessLevelProto_Partner);
    m.set_nodata_is_transparent(true);
    m.set_map_type(map_type);
    m.mutable_updated_at()->set_seconds(1'700'000'000);
    m.mutable_updated_at()->set_nanos(250'000'000);
    return m;
}

::ColorNoAlpha rgb(float r, float g, float b) {
    ::ColorNoAlpha c;
    c.set_r(r);
    c.set_g(g);
    c.set_b(b);
    return c;
}

::GetColormapResponse reply(int map_type) {
    ::GetColormapResponse m;
    *m.mutable_colormap() = desc(map_type);
    for (int i = 0; i < 2; ++i) {
        auto* s = m.add_segments();
        s->set_id(100 + i);
        s->set_to_value(10.0 * (i + 1));
        *s->mutable_to_color() = rgb(0.1F * i, 0, 0);
        s->set_label("seg" + std::to_string(i));
        auto* q = m.add_quanta();
        q->set_id(200 + i);
        q->set_label("q" + std::to_string(i));
        q->set_value("v" + std::to_string(i));
        *q->mutable_color() = rgb(0, 0.1F * i, 0);
        q->set_ordering(-i);
    }
    return m;
}

TEST(ColormapTypes, Description) {
    auto got = colormap_desc_from_proto(desc(0));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    ColormapDescription want;
    want.id = 17;
    want.name = "depth";
    want.matcher = "^depth_.*$";
    want.nodata_color = ColorNoAlpha{0.5F, 0.25F, 1.0F};
    want.nodata_is_transparent = true;
    want.web_access_level = WebAccessLevel::Partner;
    want.map_type = ColormapKind::Continuous;
    want.updated_at = *tev_helper::utc_from_unix(1'700'000'000, 250'000'000);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(tev_helper::format_iso_utc(got->updated_at), "2023-11-14T22:13:20.250");

    auto before_epoch = desc(0);
    before_epoch.mutable_updated_at()->set_seconds(-1);
    before_epoch.mutable_updated_at()->set_nanos(0);
    EXPECT_EQ(tev_helper::format_iso_utc(colormap_desc_from_proto(before_epoch)->updated_at), "1969-12-31T23:59:59");

    auto empty_matcher = desc(0);
    empty_matcher.set_regex("");  // set but empty is still a matcher
    auto empty = colormap_desc_from_proto(empty_matcher);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->matcher, std::optional<std::string>(""));
}

TEST(ColormapTypes, MapTypes) {
    const std::pair<int, ColormapKind> cases[] = {{0, ColormapKind::Continuous}, {1, ColormapKind::Discrete},
                                                  {2, ColormapKind::Continuous}, {3, ColormapKind::Discrete},
                                                  {9, ColormapKind::Unknown},    {-1, ColormapKind::Unknown}};
    for (auto [n, want] : cases) {
        auto got = colormap_desc_from_proto(desc(n));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->map_type, want) << n;
    }
}

TEST(ColormapTypes, DescriptionChecks) {
    using Edit = std::function<void(::ColormapDesc&)>;
    const std::pair<Edit, const char*> cases[] = {
        {[](auto& m) { m.clear_nodata_color(); m.clear_matcher(); m.clear_updated_at(); }, "nodata_color field is set"},
        // A missing matcher is no failure (below); the checks after it still apply.
        {[](auto& m) { m.clear_matcher(); m.set_web_access_level(static_cast<::WebAccessLevelProto>(3)); }, "Bad value"},
        {[](auto& m) { m.set_web_access_level(static_cast<::WebAccessLevelProto>(3)); m.clear_updated_at(); }, "Bad value"},
        {[](auto& m) { m.clear_updated_at(); }, "Timestamp field is set"},
        {[](auto& m) { m.mutable_updated_at()->set_nanos(2'000'000'000); }, "Out of bounds timestamp"},
        {[](auto& m) { m.mutable_updated_at()->set_nanos(-1); }, "Out of bounds timestamp"},
        {[](auto& m) { m.mutable_updated_at()->set_seconds(58); m.mutable_updated_at()->set_nanos(1'000'000'000); }, "Out of bounds timestamp"},
        {[](auto& m) { m.mutable_updated_at()->set_seconds(INT64_MAX); }, "Out of bounds timestamp"},
    };
    for (const auto& [edit, text] : cases) {
        auto m = desc(0);
        edit(m);
        auto got = colormap_desc_from_proto(m);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().full(), text);
    }
    // Without a matcher (none sent, or one of a kind this client does not
    // read) the description converts with the matcher absent: one such map
    // must not make a whole listing fail.
    auto no_matcher = desc(0);
    no_matcher.clear_matcher();
    auto converted = colormap_desc_from_proto(no_matcher);
    ASSERT_TRUE(converted.has_value()) << converted.error().full();
    EXPECT_FALSE(converted->matcher.has_value());
    EXPECT_EQ(converted->name, desc(0).name());
    auto leap = desc(0);
    leap.mutable_updated_at()->set_seconds(59);
    leap.mutable_updated_at()->set_nanos(1'000'000'000);
    ASSERT_TRUE(colormap_desc_from_proto(leap).has_value());
}

TEST(ColormapTypes, ValuesFollowTheMapType) {
    // Discrete: only the quanta, continuous and unknown: only the segments.
    auto discrete = colormap_values_from_proto(reply(3));
    ASSERT_TRUE(discrete.has_value());
    ASSERT_TRUE(std::holds_alternative<ColormapQuanta>(discrete->values));
    EXPECT_EQ(std::get<ColormapQuanta>(discrete->values),
              (ColormapQuanta{{200, "q0", "v0", ColorNoAlpha{0, 0, 0}, 0}, {201, "q1", "v1", ColorNoAlpha{0, 0.1F, 0}, -1}}));
    for (int type : {0, 2, 9}) {
        auto got = colormap_values_from_proto(reply(type));
        ASSERT_TRUE(got.has_value()) << type;
        ASSERT_TRUE(std::holds_alternative<ColormapIntervals>(got->values)) << type;
        EXPECT_EQ(std::get<ColormapIntervals>(got->values),
                  (ColormapIntervals{{100, 10.0, ColorNoAlpha{0, 0, 0}, "seg0"}, {101, 20.0, ColorNoAlpha{0.1F, 0, 0}, "seg1"}}));
        EXPECT_FALSE(got->constraint_infos.has_value());
    }
    auto empty = reply(1);
    empty.clear_quanta();
    auto got = colormap_values_from_proto(empty);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::get<ColormapQuanta>(got->values).empty());
}

TEST(ColormapTypes, ConstraintInfos) {
    auto m = reply(1);
    auto* c = m.mutable_constraint_infos();
    c->set_constraint_table_name("units");
    c->set_constraint_schema_name("geo");
    c->set_constraint_url(3);
    c->set_value_column("code");
    c->set_label_column("name");
    c->set_order_column("pos");
    c->mutable_rgb()->set_color_r_column("r");
    c->mutable_rgb()->set_color_g_column("g");
    c->mutable_rgb()->set_color_b_column("b");
    auto got = colormap_values_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->constraint_infos,
              (ColormapConstraintInfos{"units", "geo", 3, "code", RgbColorColumns{"r", "g", "b"}, "name", "pos"}));
    c->set_hex("");
    got = colormap_values_from_proto(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->constraint_infos->color_column, (std::variant<HexColorColumn, RgbColorColumns>{HexColorColumn{""}}));
}

TEST(ColormapTypes, ValuesChecks) {
    using Edit = std::function<void(::GetColormapResponse&)>;
    const std::pair<Edit, const char*> cases[] = {
        {[](auto& m) { m.clear_colormap(); }, "Field `colormap` is Some."},
        {[](auto& m) { m.mutable_colormap()->clear_nodata_color(); }, "nodata_color field is set"},
        {[](auto& m) { m.mutable_constraint_infos()->set_value_column("x"); }, "Field is set."},
        {[](auto& m) { m.mutable_quanta(1)->clear_color(); }, "color field is set"},
        {[](auto& m) { m.mutable_colormap()->set_map_type(0); m.mutable_segments(1)->clear_to_color(); }, "to_color field is set"},
    };
    for (const auto& [edit, text] : cases) {
        auto m = reply(1);
        edit(m);
        auto got = colormap_values_from_proto(m);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().full(), text);
    }
    // A segment without colour does not matter to a discrete map.
    auto m = reply(1);
    m.mutable_segments(0)->clear_to_color();
    EXPECT_TRUE(colormap_values_from_proto(m).has_value());
}

} // namespace colormaps_api_test
