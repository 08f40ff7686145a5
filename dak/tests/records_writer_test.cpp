// Writing the result records, and the text forms of shared values: compared
// as text, because the front end and the log readers see exactly these.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dak/records/colormap.hpp"
#include "dak/records/colorscale.hpp"
#include "dak/records/feature_copy.hpp"
#include "dak/records/feature_tree.hpp"
#include "dak/records/json_writer.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"
#include "dak/records/text_forms.hpp"

namespace records_writer_test {
namespace {

using namespace dak;
using namespace dak::records;
// The protocol messages name four of the records' types in the global
// namespace too; the records' own are meant here.
using dak::FeatureClassTag;
using dak::FeatureType;
using dak::SubFeatureDefinition;
using dak::AttributeValue;

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DakRecordsWrite, F32ComponentsInTheirOwnShortestForm) {
    struct Row {
        float value;
        const char* text;
    };
    for (const auto& row : std::vector<Row>{
             {0.8f, "0.8"},     {1.0f, "1.0"},          {0.5f, "0.5"},       {0.0f, "0.0"},
             {-0.0f, "-0.0"},   {0.1f, "0.1"},          {1.0f / 3, "0.33333334"}, {255.0f, "255.0"},
             {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {1.5e20f, "1.5e20"}, {0.000001f, "0.000001"},
             {1e-7f, "1e-7"},   {-2.5e-8f, "-2.5e-8"},  {kNanF, "null"},     {kInfF, "null"},
             {-kInfF, "null"},
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_json(ColorRgba{row.value, 0, 0, 1}),
                  std::string(R"({"r":)") + row.text + R"(,"g":0.0,"b":0.0,"a":1.0})");
    }
}

TEST(DakRecordsWrite, F64ValuesInTheirOwnShortestForm) {
    struct Row {
        double value;
        const char* text;
    };
    for (const auto& row : std::vector<Row>{
             {0.1, "0.1"},          {5.0, "5.0"},      {1.0 / 3, "0.3333333333333333"}, {1e15, "1000000000000000.0"},
             {1e16, "1e16"},        {1.5e300, "1.5e300"}, {0.00001, "0.00001"},          {0.000001, "1e-6"},
             {-123.456, "-123.456"}, {kNan, "null"},   {-kInf, "null"},
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_json(ContinuousColormapValue{row.value, {1, 0, 0}}),
                  std::string(R"({"toValue":)") + row.text + R"(,"color":{"r":1.0,"g":0.0,"b":0.0}})");
    }
}

TEST(DakRecordsWrite, FeatureTreeKeysInOrderOptionalsLeftOut) {
    FeatureClassJson cls;
    cls.id = -5;
    cls.name = "Faults \"A\"\n";
    cls.owner = "alice";
    cls.srs_id = 4326;
    cls.feature_type = FeatureType::StructuredGrid;
    cls.z_axis_domain = ZAxisDomain::Time;
    cls.tags = {FeatureClassTag::Default};
    cls.features = {FeatureJson{9, -5, "f", {0.8f, 0.8f, 0.8f, 1.0f}, "", {{"depth", "2"}, {"n", ""}}}};
    cls.object_properties = {
        FeatureAttributeJson{1, "depth", AttributeType::Double, false, std::nullopt, std::nullopt, std::nullopt},
        FeatureAttributeJson{2, "kind", AttributeType::Text, true, "Art", 2, 7},
    };
    cls.simplex_properties = {
        FeaturePropertyJson{3, "Color", PropertyType::VecFloat, "c", 0, FeaturePropertyAlignment::Cell},
    };
    cls.sub_feature_kinds = {SubFeatureDefinition{"part", FeatureType::Segy2D, true, false}};
    cls.sub_feature_object_properties["part"] = {
        FeatureAttributeJson{4, "a", AttributeType::Bool, false, std::nullopt, std::nullopt, -1}};
    cls.sub_feature_simplex_properties["part"] = {
        FeaturePropertyJson{5, "p", PropertyType::Timestamp, std::nullopt, std::nullopt, FeaturePropertyAlignment::Vertex}};

    EXPECT_EQ(to_json(std::vector<FeatureClassJson>{cls}),
              R"([{"id":-5,"name":"Faults \"A\"\n","owner":"alice","srsId":4326,"featureType":"StructuredGrid",)"
              R"("zAxisDomain":"Time","tags":["Default"],)"
              R"("features":[{"id":9,"featureClassId":-5,"name":"f","color":{"r":0.8,"g":0.8,"b":0.8,"a":1.0},)"
              R"("modelFeature":"","objectPropertyValues":[{"name":"depth","value":"2"},{"name":"n","value":""}]}],)"
              R"("objectProperties":[{"id":1,"name":"depth","type":"Double","isConstrained":false},)"
              R"({"id":2,"name":"kind","type":"Text","isConstrained":true,"alias":"Art","accessLevelId":2,"ordering":7}],)"
              R"("simplexProperties":[{"id":3,"name":"Color","type":"VecFloat","alias":"c","accessLevelId":0,"alignment":"Cell"}],)"
              R"("subFeatureKinds":[{"name":"part","featureType":"Segy2D","isRequired":true,"allowImage":false}],)"
              R"("subFeatureObjectProperties":{"part":[{"id":4,"name":"a","type":"Bool","isConstrained":false,"ordering":-1}]},)"
              R"("subFeatureSimplexProperties":{"part":[{"id":5,"name":"p","type":"Timestamp","alignment":"Vertex"}]}}])");
    EXPECT_EQ(to_json(std::vector<FeatureClassJson>{}), "[]");
}

TEST(DakRecordsWrite, FeatureRecordReadsBackAsDownloadInfo) {
    // The front end sends a listed feature back as the source of a copy.
    const FeatureJson feature{12, 3, "Horizon", {0.25f, 0.5f, 0.8f, 1.0f}, "mf", {{"depth", "-3"}}};
    auto read = read_value<FeatureDownloadInfo>(Json::parse(to_json(feature)));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, (FeatureDownloadInfo{12, "Horizon", feature.color, "mf", feature.object_property_values}));
}

TEST(DakRecordsWrite, ColourMapsAndScales) {
    ColormapJson discrete{7, ColormapType::Discrete, "Lith", {0.1f, 0.2f, 0.3f}, true, "^l$", 1, {}};
    discrete.values.entries = std::vector<DiscreteColormapValue>{{"sand", "1", {1, 0, 0}, 2}};
    ColormapJson continuous{8, ColormapType::Continuous, "Depth", {0, 0, 0}, false, "", 0, {}};
    continuous.values.entries = std::vector<ContinuousColormapValue>{{kInf, {0, 0, 1}}};
    EXPECT_EQ(to_json(std::vector<ColormapJson>{discrete, continuous}),
              R"([{"id":7,"type":"Discrete","label":"Lith","nodataColor":{"r":0.1,"g":0.2,"b":0.3},)"
              R"("nodataTransparentForGrids":true,"regex":"^l$","accessLevelId":1,)"
              R"("values":[{"label":"sand","value":"1","color":{"r":1.0,"g":0.0,"b":0.0},"order":2}]},)"
              R"({"id":8,"type":"Continuous","label":"Depth","nodataColor":{"r":0.0,"g":0.0,"b":0.0},)"
              R"("nodataTransparentForGrids":false,"regex":"","accessLevelId":0,)"
              R"("values":[{"toValue":null,"color":{"r":0.0,"g":0.0,"b":1.0}}]}])");

    DynamicColorScaleJson scale{3, "T", DynamicColorScaleType::Discrete, "x", {0.8f, 0.8f, 0.8f, 0.5f}, true, "nd", 2, {}};
    scale.values = std::vector<DynamicColorQuantumJson>{{31, "q", {1, 1, 1, 1}, "v", -4}};
    EXPECT_EQ(to_json(scale),
              R"({"id":3,"label":"T","type":"Discrete","regex":"x","nodataColor":{"r":0.8,"g":0.8,"b":0.8,"a":0.5},)"
              R"("nodataDominates":true,"nodataLabel":"nd","accessLevelId":2,)"
              R"("values":[{"id":31,"label":"q","color":{"r":1.0,"g":1.0,"b":1.0,"a":1.0},"value":"v","order":-4}]})");
    scale.type = DynamicColorScaleType::Continuous;
    scale.values = std::vector<DynamicColorIntervalJson>{{30, "i", {0, 0, 0, 0}, 2.5}};
    EXPECT_EQ(to_json(scale.values), R"([{"id":30,"label":"i","color":{"r":0.0,"g":0.0,"b":0.0,"a":0.0},"toValue":2.5}])");
}

TEST(DakRecordsWrite, StringEscapes) {
    EXPECT_EQ(to_json(std::string("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9")),
              "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\"");
    // What we write, the JSON reader reads back unchanged.
    const std::string text("quote\" nul\0 tab\t \xe2\x82\xac", 20);
    EXPECT_EQ(Json::parse(to_json(text)).get<std::string>(), text);
}

// ---------------------------------------------------------------------------
// Text forms

TEST(DakRecordsTextForms, AttributeValueTexts) {
    using text_forms::AttributeValueData;
    using text_forms::attribute_value_text;
    struct Row {
        AttributeValueData value;
        std::optional<std::string> text;
    };
    const std::vector<Row> table{
        {std::int64_t{-3}, "-3"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::int64_t{0}, "0"},
        {2.0, "2"},
        {1.5, "1.5"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0000001, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {123.456, "123.456"},
        {-0.0, "-0"},
        {0.0, "0"},
        {kNan, "NaN"},
        {-kNan, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {true, "true"},
        {false, "false"},
        {std::string(), ""},
        {std::string("text \"as is\""), "text \"as is\""},
        {std::monostate{}, ""},
        {text_forms::ArgbColor{1, 0.5f, 0, 0}, std::nullopt},
        {text_forms::AttributeTimestamp{0, 0}, std::nullopt},
    };
    for (const auto& row : table) {
        EXPECT_EQ(attribute_value_text(row.value), row.text) << row.text.value_or("<none>");
    }
}

TEST(DakRecordsTextForms, OtherNames) {
    EXPECT_EQ(text_forms::resqml_property_kind_text(text_forms::ResqmlPropertyKindName::Discrete), "DiscreteProperty");
    EXPECT_EQ(text_forms::resqml_property_kind_text(text_forms::ResqmlPropertyKindName::Categorical),
              "CategoricalProperty");
    EXPECT_EQ(text_forms::coordinate_space_text(1), "RealWorld3d");
    EXPECT_EQ(text_forms::coordinate_space_text(0), "Paper2d");
}

TEST(DakRecordsTextForms, DiagnosticNotation) {
    EXPECT_EQ(tev_helper::number_text(0.00001f, tev_helper::kDiagnosticNumber), "1e-5");
    EXPECT_EQ(tev_helper::number_text(1.0f, tev_helper::kDiagnosticNumber), "1.0");
    EXPECT_EQ(tev_helper::number_text(0.5f, tev_helper::kDiagnosticNumber), "0.5");
    EXPECT_EQ(tev_helper::number_text(0.8f, tev_helper::kDiagnosticNumber), "0.8");
    EXPECT_EQ(tev_helper::number_text(0.0f, tev_helper::kDiagnosticNumber), "0.0");
    EXPECT_EQ(tev_helper::number_text(1e16, tev_helper::kDiagnosticNumber), "1e16");
    EXPECT_EQ(tev_helper::number_text(9999999999999998.0, tev_helper::kDiagnosticNumber), "9999999999999998.0");
    EXPECT_EQ(tev_helper::number_text(2.5e-5, tev_helper::kDiagnosticNumber), "2.5e-5");
    EXPECT_EQ(tev_helper::number_text(0.0001, tev_helper::kDiagnosticNumber), "0.0001");
    EXPECT_EQ(tev_helper::number_text(-kInf, tev_helper::kDiagnosticNumber), "-inf");
    EXPECT_EQ(tev_helper::number_text(kNan, tev_helper::kDiagnosticNumber), "NaN");
    EXPECT_EQ(tev_helper::quoted("say \"hi\"\\\t\r\n"), R"("say \"hi\"\\\t\r\n")");
    EXPECT_EQ(tev_helper::quoted(std::string("nul\0bell\x07", 9)), R"("nul\0bell\u{7}")");
    EXPECT_EQ(tev_helper::quoted("caf\xc3\xa9 \xc2\x85"), "\"caf\xc3\xa9 \\u{85}\"");
}

// The keys of every result record the front end reads, in their written
// order, and the names of their enumerations: one row per record.
template <typename R>
std::vector<std::string> record_keys_of() {
    std::vector<std::string> out;
    std::apply([&](const auto&... f) { (out.emplace_back(f.key), ...); }, RecordTraits<R>::fields);
    return out;
}
template <typename E>
std::vector<std::string> enum_names_of() {
    return {EnumTraits<E>::names.begin(), EnumTraits<E>::names.end()};
}

TEST(DakRecordsWrite, KeyOrdersAndEnumerationNames) {
    using Keys = std::vector<std::string>;
    struct Row {
        const char* record;
        Keys got;
        Keys want;
    };
    const std::vector<Row> rows{
        {"FeatureClassJson", record_keys_of<FeatureClassJson>(),
         {"id", "name", "owner", "srsId", "featureType", "zAxisDomain", "tags", "features", "objectProperties",
          "simplexProperties", "subFeatureKinds", "subFeatureObjectProperties", "subFeatureSimplexProperties"}},
        {"simplex property", record_keys_of<FeaturePropertyJson>(), {"id", "name", "type", "alias", "accessLevelId", "alignment"}},
        {"object property", record_keys_of<FeatureAttributeJson>(),
         {"id", "name", "type", "isConstrained", "alias", "accessLevelId", "ordering"}},
        {"sub-feature kind", record_keys_of<SubFeatureDefinition>(), {"name", "featureType", "isRequired", "allowImage"}},
        {"feature", record_keys_of<FeatureJson>(), {"id", "featureClassId", "name", "color", "modelFeature", "objectPropertyValues", "lockedByMe"}},
        {"feature attribute value", record_keys_of<AttributeValue>(), {"name", "value"}},
        {"ColorRgb", record_keys_of<ColorRgb>(), {"r", "g", "b"}},
        {"ColorRgba", record_keys_of<ColorRgba>(), {"r", "g", "b", "a"}},
        {"colour map", record_keys_of<ColormapJson>(),
         {"id", "type", "label", "nodataColor", "nodataTransparentForGrids", "regex", "accessLevelId", "values"}},
        {"continuous colour map value", record_keys_of<ContinuousColormapValue>(), {"toValue", "color"}},
        {"discrete colour map value", record_keys_of<DiscreteColormapValue>(), {"label", "value", "color", "order"}},
        {"dynamic colour scale", record_keys_of<DynamicColorScaleJson>(),
         {"id", "label", "type", "regex", "nodataColor", "nodataDominates", "nodataLabel", "accessLevelId", "values"}},
        {"discrete scale value", record_keys_of<DynamicColorQuantumJson>(), {"id", "label", "color", "value", "order"}},
        {"continuous scale value", record_keys_of<DynamicColorIntervalJson>(), {"id", "label", "color", "toValue"}},
        {"featureType", enum_names_of<FeatureType>(),
         {"Multipoint", "Multilinestring", "Tin", "Multipolygon", "RegularGrid", "StructuredGrid", "Profile", "Segy2D",
          "Segy3D", "ElevationGrid"}},
        {"zAxisDomain", enum_names_of<ZAxisDomain>(), {"Height", "Time"}},
        {"alignment", enum_names_of<FeaturePropertyAlignment>(), {"Vertex", "Cell"}},
        {"colour map type", enum_names_of<ColormapType>(), {"Continuous", "Discrete"}},
        {"colour scale type", enum_names_of<DynamicColorScaleType>(), {"Continuous", "Discrete"}},
        {"tags", enum_names_of<FeatureClassTag>(), {"Default", "TexturedGeometry", "SHPCollection"}},
        {"simplex property type", enum_names_of<PropertyType>(),
         {"Bool", "Long", "Float", "Double", "Text", "VecFloat", "Timestamp"}},
        {"object property type", enum_names_of<AttributeType>(), {"Bool", "Long", "Double", "Text", "Timestamp"}},
    };
    for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.record;
}

} // namespace
} // namespace records_writer_test

// The client's header declares protobuf's global enumerations, whose names
// the records above use unqualified: it comes last, with the one test that
// needs it.
#include "tev3_api/client_helper.hpp"
#include "tev_testing/enumerators.hpp"

namespace records_writer_test_formats {
namespace {

TEST(DakRecordsTextForms, FileFormatNames) {
    using dak::text_forms::file_format_text;
    using tev3_api::client_helper::FileFormat;
    // The page's name of each format is the client's, for every value of the
    // enumeration itself: a format added without its name here, or without
    // its case in name(FileFormat), fails.
    static_assert(sizeof(FileFormat) == 1, "the walk below covers the values of one byte");
    constexpr auto formats = tev_testing::enumerators<FileFormat>();
    std::set<int> named;
    for (const FileFormat format : formats) {
        const int value = static_cast<int>(format);
        named.insert(value);
        const std::string_view client = tev3_api::client_helper::name(format);
        EXPECT_NE(client, "?") << value << " has no case in name(FileFormat)";
        EXPECT_EQ(file_format_text(value), std::optional<std::string_view>(client)) << value;
    }
    // Every other number, unused ones between them included, has no name.
    for (int value = -1; value <= 256; ++value) {
        if (!named.contains(value)) {
            EXPECT_FALSE(file_format_text(value).has_value()) << value;
        }
    }
    EXPECT_EQ(file_format_text(17), "STL");
}

} // namespace
} // namespace records_writer_test_formats
