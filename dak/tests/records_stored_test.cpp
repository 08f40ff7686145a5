// Colour maps and scales as the client library reads them from a server,
// turned into update values and listing records. The stored records here are
// shaped as the client library delivers them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dak/records/colormap.hpp"
#include "dak/records/colorscale.hpp"
#include "dak/records/json_writer.hpp"

namespace records_stored_test {
namespace {

using namespace dak;

struct Argb {
    float a, r, g, b;
};
struct Rgb {
    float r, g, b;
};
struct StoredColorInterval {
    std::string label;
    std::int64_t id;
    Argb color;
    double to_value;
};
struct StoredColorQuantum {
    std::string label;
    std::string value;
    std::int64_t id;
    Argb color;
    std::int32_t order;
};
enum class ScaleType { Continuous, Discrete, Unknown };
struct StoredColorScale {
    std::int64_t id = 0;
    std::string label;
    std::string ndv_label;
    std::optional<std::string> regex;
    Argb ndv_color{};
    bool ndv_color_dominates = false;
    ScaleType scale_type = ScaleType::Unknown;
    std::int32_t access_level = 0;
    std::optional<std::vector<StoredColorInterval>> intervals;
    std::optional<std::vector<StoredColorQuantum>> quanta;
};

struct StoredInterval {
    std::string label;
    std::int64_t id;
    double to_value;
    Rgb color;
};
struct StoredQuantum {
    std::string label;
    std::string value;
    std::int64_t id;
    std::int64_t ordering;
    Rgb color;
};
struct StoredColormap {
    std::variant<std::vector<StoredInterval>, std::vector<StoredQuantum>> values;
};

const std::vector<StoredColorInterval> kIntervals{{"low", 11, {1, 0.5f, 0, 0}, 10.0}, {"high", 12, {1, 1, 1, 1}, 20.0}};
const std::vector<StoredColorQuantum> kQuanta{{"sand", "1", 21, {0.5f, 0.1f, 0.2f, 0.3f}, 7}};

TEST(DakRecordsStored, ValuesFromStored) {
    using dynamic_colorscale::values_from_stored;
    using Intervals = std::vector<StoredColorInterval>;
    using Quanta = std::vector<StoredColorQuantum>;
    struct Row {
        DynamicColorScaleType type;
        std::optional<Intervals> intervals;
        std::optional<Quanta> quanta;
        bool ok;
    };
    const auto C = DynamicColorScaleType::Continuous;
    const auto D = DynamicColorScaleType::Discrete;
    for (const auto& row : std::vector<Row>{{C, kIntervals, std::nullopt, true},
                                            {D, std::nullopt, kQuanta, true},
                                            {C, std::nullopt, kQuanta, false},
                                            {D, kIntervals, std::nullopt, false},
                                            {C, kIntervals, kQuanta, false},
                                            {D, kIntervals, kQuanta, false},
                                            {C, std::nullopt, std::nullopt, false},
                                            {D, std::nullopt, std::nullopt, false}}) {
        auto result = values_from_stored(row.type, row.intervals, row.quanta);
        ASSERT_EQ(result.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_EQ(result.error().message(), "Unexpected colorscale format.");
        }
    }
    auto intervals = values_from_stored(C, std::optional(kIntervals), std::optional<Quanta>());
    EXPECT_TRUE(intervals->entries == (DynamicColorScaleValues{std::vector<NewDynamicColorValueInterval>{
                                          {"low", {0.5f, 0, 0, 1}, 10.0}, {"high", {1, 1, 1, 1}, 20.0}}}.entries));
    auto quanta = values_from_stored(D, std::optional<Intervals>(), std::optional(kQuanta));
    EXPECT_TRUE(quanta->entries == (DynamicColorScaleValues{std::vector<NewDynamicColorValueQuantum>{
                                       {"sand", {0.1f, 0.2f, 0.3f, 0.5f}, "1", 7}}}.entries));
}

TEST(DakRecordsStored, ScaleListing) {
    StoredColorScale scale;
    scale.id = 5;
    scale.label = "Theme";
    scale.ndv_label = "none";
    scale.regex = "^t";
    scale.ndv_color = {0.5f, 0.8f, 0.8f, 0.8f};
    scale.ndv_color_dominates = true;
    scale.scale_type = ScaleType::Discrete;
    scale.access_level = 2;
    scale.quanta = kQuanta;
    auto record = dynamic_colorscale::scale_json_from_stored(scale);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(records::to_json(*record),
              R"({"id":5,"label":"Theme","type":"Discrete","regex":"^t","nodataColor":{"r":0.8,"g":0.8,"b":0.8,"a":0.5},)"
              R"("nodataDominates":true,"nodataLabel":"none","accessLevelId":2,)"
              R"("values":[{"id":21,"label":"sand","color":{"r":0.1,"g":0.2,"b":0.3,"a":0.5},"value":"1","order":7}]})");

    struct Row {
        const char* what;
        void (*spoil)(StoredColorScale&);
    };
    for (const auto& row : std::vector<Row>{
             {"unknown type", [](StoredColorScale& s) { s.scale_type = ScaleType::Unknown; }},
             {"intervals beside quanta", [](StoredColorScale& s) { s.intervals = kIntervals; }},
             {"no entries", [](StoredColorScale& s) { s.quanta.reset(); }},
             {"wrong kind", [](StoredColorScale& s) { s.scale_type = ScaleType::Continuous; }},
             {"no matcher", [](StoredColorScale& s) { s.regex.reset(); }},
         }) {
        StoredColorScale spoiled = scale;
        row.spoil(spoiled);
        EXPECT_FALSE(dynamic_colorscale::scale_json_from_stored(spoiled).has_value()) << row.what;
    }
    scale.scale_type = ScaleType::Continuous;
    scale.quanta.reset();
    scale.intervals = kIntervals;
    EXPECT_EQ(records::to_json(dynamic_colorscale::scale_json_from_stored(scale)->values),
              R"([{"id":11,"label":"low","color":{"r":0.5,"g":0.0,"b":0.0,"a":1.0},"toValue":10.0},)"
              R"({"id":12,"label":"high","color":{"r":1.0,"g":1.0,"b":1.0,"a":1.0},"toValue":20.0}])");
}

TEST(DakRecordsStored, ColormapUpdateKeepsLabelsAndDropsIds) {
    StoredColormap continuous{std::vector<StoredInterval>{{"a", 1, 5.0, {1, 0, 0}}, {"b", 2, -1.0, {0, 1, 0}}}};
    EXPECT_TRUE(edit_colormap::build_update(continuous) ==
                (ColormapRequestValues{std::vector<ColormapRequestInterval>{{"a", 5.0, {1, 0, 0}}, {"b", -1.0, {0, 1, 0}}}}));
    StoredColormap discrete{std::vector<StoredQuantum>{{"sand", "1", 9, 3, {0, 0, 1}}}};
    EXPECT_TRUE(edit_colormap::build_update(discrete) ==
                (ColormapRequestValues{std::vector<ColormapRequestQuantum>{{"sand", "1", 3, {0, 0, 1}}}}));
}

} // namespace
} // namespace records_stored_test
