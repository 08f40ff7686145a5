// Reading the command records: tables of documents that must read to given
// values, and of documents that must fail with given reason texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dak/records/colormap.hpp"
#include "dak/records/colorscale.hpp"
#include "dak/records/feature_class.hpp"
#include "dak/records/feature_copy.hpp"
#include "dak/records/login.hpp"
#include "dak/records/srs_moma.hpp"

namespace records_reader_test {
namespace {

using namespace dak;
using namespace dak::records;

// One row for record type T: a JSON text and the value it must read to. The text must be
// well-formed JSON, because it is parsed before the read under test begins.
template <typename T>
struct Valid {
    const char* doc;
    T expected;
};

// A document that cannot be read ends this helper through ASSERT, which returns from the helper
// and not from the calling test, so the tables after it still run. A wrong value is recorded and
// the loop goes on.
template <typename T>
void expect_all_read(const std::vector<Valid<T>>& table) {
    for (const auto& row : table) {
        // Names the document in a failure message. The comparison below is a plain EXPECT_TRUE and
        // prints neither of the two values.
        SCOPED_TRACE(row.doc);
        auto read = read_value<T>(Json::parse(row.doc));
        // Has to come before *read, which needs a value.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(*read == row.expected);
    }
}

// ---------------------------------------------------------------------------
// Valid documents

TEST(DakRecordsRead, SrsAndMoma) {
    // A record can be written as an object, matched by key, or as an array, matched by position in
    // field order: label, codeType, codeValue, param. An empty string counts as a value, as the
    // last element of the array document shows.
    expect_all_read<AddSrsPayload>({
        {R"({"label":"WGS 84","codeType":"EPSG","codeValue":"4326","param":"+proj=longlat"})",
         {"WGS 84", "EPSG", "4326", "+proj=longlat"}},
        {R"(["L","EPSG","31467",""])", {"L", "EPSG", "31467", ""}},
        // Unknown keys are skipped whatever they hold; a repeated key keeps its last value.
        {R"({"label":"a","label":"b","codeType":"c","codeValue":"d","param":"e","x":{"y":[1]}})",
         {"b", "c", "d", "e"}},
    });
    // Both ends of the i32 range read. One step beyond either end, 2147483648 or -2147483649, is a
    // row of the invalid table.
    expect_all_read<AddMomaElementPayload>({
        {R"({"label":"Element","ownerId":-2147483648})", {"Element", std::numeric_limits<std::int32_t>::min()}},
        {R"(["E",2147483647])", {"E", 2147483647}},
    });
    // Three ways leave newLabel unset: no key, a null, or a null in the array. In the array form
    // the place itself must be there, so [7] fails for its length.
    expect_all_read<EditMomaElementPayload>({
        {R"({"id":7})", {7, std::nullopt}},
        {R"({"id":7,"newLabel":null})", {7, std::nullopt}},
        {R"([7,null])", {7, std::nullopt}},
        {R"({"id":-9223372036854775808,"newLabel":"x"})", {std::numeric_limits<std::int64_t>::min(), "x"}},
    });
    // An enumeration value can be a bare string or an object with one key that holds null:
    // "Feature" and {"Element":null} both read. Any other content under the key fails, as
    // {"Vertex":0} does in the invalid table.
    expect_all_read<AddMomaLinkPayload>({
        {R"({"targetId":5,"targetType":"Feature","parentId":0,"ownerId":3})",
         {5, LinkAdjacencyTargetType::Feature, 0, 3}},
        {R"([5,"Feature",0,3])", {5, LinkAdjacencyTargetType::Feature, 0, 3}},
        {R"([5,{"Element":null},9223372036854775807,3])",
         {5, LinkAdjacencyTargetType::Element, std::numeric_limits<std::int64_t>::max(), 3}},
    });
}

TEST(DakRecordsRead, FeatureClassPayloads) {
    // Expected value of the first document below. The tags keep the document's order, and a
    // negative srsId is read as it stands.
    const AddFeatureClassPayload full{
        "Faults",
        "alice",
        -1,
        FeatureType::Tin,
        ZAxisDomain::Time,
        {FeatureClassTag::TexturedGeometry, FeatureClassTag::Default},
        {NewFeatureAttribute{"depth", AttributeType::Double, "Tiefe", 1, std::nullopt, 4},
         NewFeatureAttribute{"kind", AttributeType::Text, std::nullopt, std::nullopt, "part", std::nullopt}},
        {NewFeatureProperty{"porosity", PropertyType::VecFloat, std::nullopt, std::nullopt,
                            FeaturePropertyAlignment::Cell, "part"}},
        {SubFeatureDefinition{"part", FeatureType::Multipoint, true, false}},
    };
    // Object and array forms can be mixed within one document, even within one list. The "kind"
    // attribute has five elements for six fields: the last, ordering, may be left off and is then
    // unset. Four elements are too few, and a NewFeatureProperty needs all six. The keys "id" and
    // "isConstrained" of the "depth" attribute are no fields of the record and are skipped.
    expect_all_read<AddFeatureClassPayload>({
        {R"({"name":"Faults","owner":"alice","srsId":-1,"featureType":{"Tin":null},"zAxisDomain":"Time",
             "tags":["TexturedGeometry","Default"],
             "objectProperties":[
               {"id":11,"isConstrained":false,"name":"depth","type":"Double","alias":"Tiefe","accessLevelId":1,"ordering":4},
               ["kind","Text",null,null,"part"]],
             "simplexProperties":[["porosity","VecFloat",null,null,"Cell","part"]],
             "subFeatureKinds":[{"name":"part","featureType":"Multipoint","isRequired":true,"allowImage":false}]})",
         full},
        {R"(["n","o",0,"ElevationGrid","Height",[],[],[],[]])",
         {"n", "o", 0, FeatureType::ElevationGrid, ZAxisDomain::Height, {}, {}, {}, {}}},
    });
    EditFeatureClassPayload only_id;
    only_id.id = 42;
    // Starts from only_id, so the fields not set below stay unset and the comparison also catches
    // a field that was filled by mistake.
    EditFeatureClassPayload lists = only_id;
    lists.new_name = "renamed";
    lists.ren_object_properties = std::vector<RenamePropOrAtt>{{1, "a", "b"}};
    lists.del_object_properties = std::vector<DeleteAtt>{{2, "Color"}};
    lists.del_simplex_properties = std::vector<std::int64_t>{3, -4};
    // As an array an alias is alias, accessLevelId, id, so ["x",3,6] means level 3 for id 6. The
    // object form in the document also carries a "name", which is skipped.
    lists.add_upd_simplex_property_aliases = std::vector<AddUpdAlias>{{"alias", 2, 5}, {"x", 3, 6}};
    // An empty list that is set, which differs from no list: [] must read to an optional that
    // holds an empty vector, while null or a missing key leaves the optional empty.
    lists.del_object_property_aliases = std::vector<std::int64_t>{};
    // The array form needs all twelve places, the id and eleven more, even if they are null. With
    // one null fewer it fails for its length.
    expect_all_read<EditFeatureClassPayload>({
        {R"({"id":42})", only_id},
        // The front end's newSrsId is no field of the record.
        {R"({"id":42,"newSrsId":9,"newName":null})", only_id},
        {R"([42,null,null,null,null,null,null,null,null,null,null,null])", only_id},
        {R"({"id":42,"newName":"renamed","renObjectProperties":[[1,"a","b"]],
             "delObjectProperties":[{"id":2,"name":"Color"}],"delSimplexProperties":[3,-4],
             "addUpdSimplexPropertyAliases":[{"name":"skipped","alias":"alias","accessLevelId":2,"id":5},["x",3,6]],
             "delObjectPropertyAliases":[]})",
         lists},
    });
}

// A colour number in a document must land on the same float as the C++ literal. 16777217 lies
// midway between two floats and goes to the even one, 16777216. 1e40 is beyond the float range and
// becomes infinity instead of an error.
TEST(DakRecordsRead, FeatureCopyPayloads) {
    // Expected from add and edit documents alike, since both payloads nest the same record.
    const FeatureDownloadInfo info{-1, "Horizon", {1, 0, 0, 1}, "", {{"depth", "2"}, {"note", ""}}};
    // The featureClassId of 77 inside featureInfo is an unknown key at that level and is skipped;
    // the 9 beside featureInfo is the one that counts. In the array form the nested record, its
    // colour and its property values can all be arrays too.
    expect_all_read<AddFeaturePayload>({
        {R"({"featureInfo":{"id":-1,"name":"Horizon","color":{"r":1,"g":0,"b":0,"a":1},"modelFeature":"",
              "objectPropertyValues":[{"name":"depth","value":"2"},["note",""]],"featureClassId":77},
             "featureClassId":9})",
         {info, 9}},
        {R"([[-1,"Horizon",[1,0.0,0,1.0],"",[["depth","2"],["note",""]]],9])", {info, 9}},
    });
    // Two ids meet here: the inner -1 stays in the feature info and the outer 5 belongs to the
    // payload. featureToEditId is skipped, although it holds the same 5.
    expect_all_read<EditFeaturePayload>({
        {R"({"id":5,"featureInfo":{"featureToEditId":5,"id":-1,"name":"Horizon","color":[1,0,0,1],
             "modelFeature":"","objectPropertyValues":[["depth","2"],{"value":"","name":"note"}]}})",
         {info, 5}},
    });
    // Colour components are rounded to the nearest f32.
    expect_all_read<ColorRgba>({
        {R"({"r":0.8,"g":0.1,"b":1e40,"a":-0.5})", {0.8f, 0.1f, std::numeric_limits<float>::infinity(), -0.5f}},
        {R"([16777217,0,0,0])", {16777216.0f, 0, 0, 0}},
    });
}

// The form of the values is found from the entries, not from "type", which is an unknown key here:
// the first document says "Discrete" and reads as continuous because its entries have a toValue
// and a color. The surplus label, value and order are skipped, as is the "a" of the nodata colour,
// which has three components.
TEST(DakRecordsRead, ColormapPayloads) {
    const ColorRgb red{1, 0, 0};
    AddColormapPayload continuous{"Depth", {0.5f, 0.5f, 0.5f}, true, ".*depth", 2, {}};
    // 1e300 checks that the bound is kept as a double; as a float it would turn into infinity.
    continuous.values.entries = std::vector<ContinuousColormapValue>{{5.0, red}, {1e300, red}};
    AddColormapPayload discrete = continuous;
    // As an array a discrete entry is label, value, color, order. A negative order is read as it
    // stands.
    discrete.values.entries = std::vector<DiscreteColormapValue>{{"sand", "1", red, -3}};
    AddColormapPayload empty = continuous;
    empty.values.entries = std::vector<ContinuousColormapValue>{};
    expect_all_read<AddColormapPayload>({
        {R"({"label":"Depth","type":"Discrete","nodataColor":{"r":0.5,"g":0.5,"b":0.5,"a":0.1},
             "nodataTransparentForGrids":true,"regex":".*depth","accessLevelId":2,
             "values":[{"toValue":5,"color":[1,0,0],"label":"x","value":"y","order":1},[1e300,{"r":1,"g":0,"b":0}]]})",
         continuous},
        {R"(["Depth",[0.5,0.5,0.5],true,".*depth",2,[{"label":"sand","value":"1","color":[1,0,0],"order":-3}]])",
         discrete},
        // An empty list is the continuous form.
        {R"(["Depth",[0.5,0.5,0.5],true,".*depth",2,[]])", empty},
    });
    EditColormapPayload only_id;
    only_id.id = 3;
    // Each optional field is set here, two of them to values that are easily taken for unset:
    // false and "". They must come back as set, since nullopt is what a missing key gives.
    EditColormapPayload all = only_id;
    all.new_label = "n";
    all.new_nodata_color = red;
    all.new_nodata_transparent_for_grids = false;
    all.new_regex = "";
    all.new_access_level_id = -1;
    all.new_values = ColormapValues{std::vector<DiscreteColormapValue>{{"a", "b", red, 9}}};
    // A null for newValues means unset. The required values of an add payload differ: there null
    // matches no variant and the read fails.
    expect_all_read<EditColormapPayload>({
        {R"({"id":3})", only_id},
        {R"({"id":3,"type":"Continuous","newValues":null,"newLabel":null})", only_id},
        {R"([3,null,null,null,null,null,null])", only_id},
        {R"([3,"n",[1,0,0],false,"",-1,[["a","b",[1,0,0],9]]])", all},
    });
}

TEST(DakRecordsRead, ColorScalePayloads) {
    // Colours are compared exactly, so 0.8 in the documents has to round to the same float as
    // 0.8f.
    const ColorRgba grey{0.8f, 0.8f, 0.8f, 1};
    AddDynamicColorScalePayload add{"Theme", DynamicColorScaleType::Discrete, "^a$", grey, true, "none", 1, {}};
    // As an array a quantum is label, color, value, order. The discrete colormap entry has value
    // before color, so the two array forms cannot be swapped.
    add.values.entries = std::vector<NewDynamicColorValueQuantum>{{"q", grey, "v", 2}};
    AddDynamicColorScalePayload intervals = add;
    // The type changes together with the list because it is a field of this record, unlike the
    // skipped "type" of a colormap payload.
    intervals.type = DynamicColorScaleType::Continuous;
    intervals.values.entries = std::vector<NewDynamicColorValueInterval>{{"i", grey, 100.0}};
    expect_all_read<AddDynamicColorScalePayload>({
        {R"({"label":"Theme","type":"Discrete","regex":"^a$","nodataColor":[0.8,0.8,0.8,1],"nodataDominates":true,
             "nodataLabel":"none","accessLevelId":1,"values":[{"label":"q","color":[0.8,0.8,0.8,1],"value":"v","order":2}]})",
         add},
        // toValue given as an integer; an interval wins over a quantum when both fit.
        {R"(["Theme","Continuous","^a$",[0.8,0.8,0.8,1],true,"none",1,
             [{"label":"i","color":[0.8,0.8,0.8,1],"toValue":100,"value":"v","order":2}]])",
         intervals},
    });
    EditDynamicColorScalePayload edit;
    edit.id = 4;
    // Set on both expected values, since the documents below all give the type; with the id it is
    // all that the shortest of them holds.
    edit.type = DynamicColorScaleType::Continuous;
    EditDynamicColorScalePayload full = edit;
    full.new_label = "l";
    full.new_regex = "r";
    full.new_nodata_color = grey;
    full.new_nodata_dominates = false;
    full.new_nodata_label = "nl";
    full.new_access_level_id = 0;
    // An empty list reads in the interval form, which agrees with the Continuous type of this
    // payload.
    full.new_values = NewDynamicColorScaleValues{std::vector<NewDynamicColorValueInterval>{}};
    // The array form has nine places: id, type and seven optional fields. The payload check of
    // type against values is a separate step, tested further down.
    expect_all_read<EditDynamicColorScalePayload>({
        {R"({"id":4,"type":"Continuous"})", edit},
        {R"({"id":4,"type":"Continuous","newValues":null})", edit},
        {R"([4,"Continuous",null,null,null,null,null,null,null])", edit},
        {R"([4,"Continuous","l","r",[0.8,0.8,0.8,1],false,"nl",0,[]])", full},
    });
}

// The port covers both ends of u16, 0 and 65535. Keys match by case: "Host" is an unknown key, so
// its 5 neither replaces the host nor fails as a wrong type. A proxyUrl that is missing or null is
// unset.
TEST(DakRecordsRead, Login) {
    expect_all_read<Login>({
        {R"({"host":"h","port":0,"user":"u","password":"p","certPath":"","useProxy":false})",
         {"h", 0, "u", "p", "", false, std::nullopt}},
        {R"({"host":"h","port":65535,"user":"u","password":"p","certPath":"c.pem","useProxy":true,"proxyUrl":null,"Host":5})",
         {"h", 65535, "u", "p", "c.pem", true, std::nullopt}},
        // With useProxy false the URL is read but unused, whatever it holds.
        {R"({"host":"h","port":1,"user":"u","password":"p","certPath":"","useProxy":false,"proxyUrl":"::bad::"})",
         {"h", 1, "u", "p", "", false, "::bad::"}},
    });
}

// ---------------------------------------------------------------------------
// Invalid documents and their reasons

template <typename T>
std::string reason_of(const Json& value) {
    auto read = read_value<T>(value);
    // A document that reads against expectation gives "<read>", which equals none of the expected
    // reasons, so its row fails and the message shows what happened.
    return read ? std::string("<read>") : read.error();
}

// The plain function pointer lets rows for different record types share one table, since
// reason_of<T> has the same signature whatever T is.
struct Invalid {
    const char* doc;
    std::string (*reason)(const Json&);
    const char* expected;
};

// Which defect is reported depends on the order of the checks. An array's elements are read before
// a surplus is noticed: ["a",5,"c","d","e"] is one too long, yet the 5 is reported. In an object
// the values come before missing fields: {"codeType":1} reports the 1 and not the missing label.
// {"host":1,"certPath":2} reports the 2 although host is written first, as certPath sorts before
// host.
TEST(DakRecordsRead, InvalidDocumentsGiveTheirReasons) {
    // "invalid type" stands for the wrong kind and "invalid value" for an integer out of range:
    // 4.0 for an i32 is the first, 2147483648 the second. A whole floating point number is still
    // no integer, and 1e3 is shown as 1000.0. Untagged values lose the inner reason: an order of
    // 2.0 within a colormap list gives just "did not match any variant", while a single entry with
    // 2.5 names the number. A list that mixes both entry forms fits neither and fails as well.
    const std::vector<Invalid> table{
        // Record forms and lengths.
        {"null", reason_of<AddSrsPayload>, "invalid type: null, expected struct AddSrsPayload"},
        {R"("x")", reason_of<AddSrsPayload>, R"(invalid type: string "x", expected struct AddSrsPayload)"},
        {R"(["a","b","c","d","e"])", reason_of<AddSrsPayload>, "invalid length 5, expected fewer elements in array"},
        {R"(["a","b","c"])", reason_of<AddSrsPayload>, "invalid length 3, expected struct AddSrsPayload with 4 elements"},
        {R"({"label":"a","codeType":"b","codeValue":"c"})", reason_of<AddSrsPayload>, "missing field `param`"},
        {R"({"label":"a","codeType":"b","codeValue":"c","param":null})", reason_of<AddSrsPayload>,
         "invalid type: null, expected a string"},
        // Two missing fields: the earlier in field order; a wrong type beats a missing field.
        {R"({"codeType":"b","codeValue":"c"})", reason_of<AddSrsPayload>, "missing field `label`"},
        {R"({"codeType":1})", reason_of<AddSrsPayload>, "invalid type: integer `1`, expected a string"},
        {R"(["a",5,"c","d","e"])", reason_of<AddSrsPayload>, "invalid type: integer `5`, expected a string"},
        // Strings shown with escapes.
        {R"({"host":"h","port":"443\"\n"})", reason_of<Login>, R"(invalid type: string "443\"\n", expected u16)"},

        // Integers.
        {R"({"label":"a","ownerId":2147483648})", reason_of<AddMomaElementPayload>,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"label":"a","ownerId":-2147483649})", reason_of<AddMomaElementPayload>,
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"label":"a","ownerId":4.0})", reason_of<AddMomaElementPayload>,
         "invalid type: floating point `4.0`, expected i32"},
        {R"({"id":1.5,"name":"","color":[0,0,0,0],"modelFeature":"","objectPropertyValues":[]})",
         reason_of<FeatureDownloadInfo>, "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":1e3})", reason_of<EditMomaElementPayload>, "invalid type: floating point `1000.0`, expected i64"},
        {R"({"id":9223372036854775808})", reason_of<EditMomaElementPayload>,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"targetId":1.0,"targetType":"Feature","parentId":0,"ownerId":1})", reason_of<AddMomaLinkPayload>,
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"host":"h","port":-1})", reason_of<Login>, "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":65536})", reason_of<Login>, "invalid value: integer `65536`, expected u16"},
        {R"([1,"o",0,"Tin","Height",[],[],[],[]])", reason_of<AddFeatureClassPayload>,
         "invalid type: integer `1`, expected a string"},
        {R"(["n","o",2147483648,"Tin","Height",[],[],[],[]])", reason_of<AddFeatureClassPayload>,
         "invalid value: integer `2147483648`, expected i32"},
        {R"(["n","o",4.0,"Tin","Height",[],[],[],[]])", reason_of<AddFeatureClassPayload>,
         "invalid type: floating point `4.0`, expected i32"},
        {R"(["l",[0,0,0],true,"r",0,[["a","b",[0,0,0],2.0]]])", reason_of<AddColormapPayload>,
         "data did not match any variant of untagged enum ColormapValues"},
        {R"(["a","b",[0,0,0],2.5])", reason_of<DiscreteColormapValue>, "invalid type: floating point `2.5`, expected i64"},

        // Floats take only numbers.
        {R"({"r":"1","g":0,"b":0})", reason_of<ColorRgb>, R"(invalid type: string "1", expected f32)"},
        {R"({"r":true,"g":0,"b":0})", reason_of<ColorRgb>, "invalid type: boolean `true`, expected f32"},
        {R"({"toValue":null,"color":[0,0,0]})", reason_of<ContinuousColormapValue>, "invalid type: null, expected f64"},
        {R"([1,0,0,1])", reason_of<ColorRgb>, "invalid length 4, expected fewer elements in array"},
        {R"([1,0])", reason_of<ColorRgb>, "invalid length 2, expected struct ColorRgb with 3 elements"},
        {R"({"r":1,"g":0,"b":0})", reason_of<ColorRgba>, "missing field `a`"},

        // Enumerations.
        {R"(["n","o",0,"multipoint","Height",[],[],[],[]])", reason_of<AddFeatureClassPayload>,
         "unknown variant `multipoint`, expected one of `Multipoint`, `Multilinestring`, `Tin`, `Multipolygon`, "
         "`RegularGrid`, `StructuredGrid`, `Profile`, `Segy2D`, `Segy3D`, `ElevationGrid`"},
        {R"(["p","Long",null,null,"vertex",null])", reason_of<NewFeatureProperty>,
         "unknown variant `vertex`, expected `Vertex` or `Cell`"},
        {R"(["p","Long",null,null,{"Vertex":0},null])", reason_of<NewFeatureProperty>,
         "invalid type: integer `0`, expected unit"},
        {R"(["p","Long",null,null,{},null])", reason_of<NewFeatureProperty>,
         "invalid value: map, expected map with a single key"},
        {R"(["p","Long",null,null,{"Vertex":null,"Cell":null},null])", reason_of<NewFeatureProperty>,
         "invalid value: map, expected map with a single key"},
        {R"(["p","Long",null,null,1,null])", reason_of<NewFeatureProperty>,
         "invalid type: integer `1`, expected string or map"},
        // An unknown name is reported before a bad value.
        {R"(["p","Long",null,null,{"vertex":0},null])", reason_of<NewFeatureProperty>,
         "unknown variant `vertex`, expected `Vertex` or `Cell`"},
        {R"(["a","Float",null,null,null])", reason_of<NewFeatureAttribute>,
         "unknown variant `Float`, expected one of `Bool`, `Long`, `Double`, `Text`, `Timestamp`"},
        {R"({"targetId":1,"targetType":"feature","parentId":0,"ownerId":1})", reason_of<AddMomaLinkPayload>,
         "unknown variant `feature`, expected `Element` or `Feature`"},

        // Field kinds in the array form.
        {R"(["a","Long",null,null])", reason_of<NewFeatureAttribute>,
         "invalid length 4, expected struct NewFeatureAttribute with 6 elements"},
        {R"(["a","Long",null,null,null,null,null])", reason_of<NewFeatureAttribute>,
         "invalid length 7, expected fewer elements in array"},
        {R"(["p","Long",null,null,"Vertex"])", reason_of<NewFeatureProperty>,
         "invalid length 5, expected struct NewFeatureProperty with 6 elements"},
        {R"({"name":"p","type":"Long"})", reason_of<NewFeatureProperty>, "missing field `alignment`"},
        {R"([42,null,null,null,null,null,null,null,null,null,null])", reason_of<EditFeatureClassPayload>,
         "invalid length 11, expected struct EditFeatureClassPayload with 12 elements"},
        {R"([7])", reason_of<EditMomaElementPayload>, "invalid length 1, expected struct EditMomaElementPayload with 2 elements"},
        {R"({"newLabel":"x"})", reason_of<EditMomaElementPayload>, "missing field `id`"},
        {R"([3,null,null,null,null,null])", reason_of<EditColormapPayload>,
         "invalid length 6, expected struct EditColormapPayload with 7 elements"},
        {R"({"id":null})", reason_of<EditColormapPayload>, "invalid type: null, expected i64"},
        {R"([4,"Continuous",null,null,null,null,null,null])", reason_of<EditDynamicColorScalePayload>,
         "invalid length 8, expected struct EditDynamicColorScalePayload with 9 elements"},
        {R"({"alias":"a","accessLevelId":null,"id":1})", reason_of<AddUpdAlias>, "invalid type: null, expected i32"},
        {R"([1,"a",2])", reason_of<AddUpdAlias>, "invalid type: integer `1`, expected a string"},

        // Lists.
        {R"({"name":"n","owner":"o","srsId":0,"featureType":"Tin","zAxisDomain":"Height","tags":null,
             "objectProperties":[],"simplexProperties":[],"subFeatureKinds":[]})",
         reason_of<AddFeatureClassPayload>, "invalid type: null, expected a sequence"},
        {R"({"name":"n","owner":"o","srsId":0,"featureType":"Tin","zAxisDomain":"Height","tags":[],
             "objectProperties":[],"simplexProperties":[]})",
         reason_of<AddFeatureClassPayload>, "missing field `subFeatureKinds`"},
        {R"({"name":"n","owner":"o","srsId":0,"featureType":"Tin","zAxisDomain":"Height","tags":["Default","Other"],
             "objectProperties":[],"simplexProperties":[],"subFeatureKinds":[]})",
         reason_of<AddFeatureClassPayload>,
         "unknown variant `Other`, expected one of `Default`, `TexturedGeometry`, `SHPCollection`"},
        {R"([1,"n",[0,0,0,0],"",{}])", reason_of<FeatureDownloadInfo>, "invalid type: map, expected a sequence"},
        {R"([1,"n",[0,0,0,0],"",[{"name":"a","value":null}]])", reason_of<FeatureDownloadInfo>,
         "invalid type: null, expected a string"},
        {R"([1,"n",[0,0,0,0],""])", reason_of<FeatureDownloadInfo>,
         "invalid length 4, expected struct FeatureDownloadInfo with 5 elements"},
        {R"([1,"n",[0,0,0,0],"",[],6])", reason_of<FeatureDownloadInfo>,
         "invalid length 6, expected fewer elements in array"},
        {R"({"featureInfo":"x","featureClassId":1})", reason_of<AddFeaturePayload>,
         R"(invalid type: string "x", expected struct FeatureDownloadInfo)"},
        {R"([1,"n",5,"",[]])", reason_of<FeatureDownloadInfo>, "invalid type: integer `5`, expected struct ColorRgba"},

        // Untagged values.
        {R"(["l",[0,0,0],true,"r",0,null])", reason_of<AddColormapPayload>,
         "data did not match any variant of untagged enum ColormapValues"},
        {R"(["l",[0,0,0],true,"r",0,[{"toValue":1,"color":[0,0,0]},{"label":"a","value":"b","color":[0,0,0],"order":1}]])",
         reason_of<AddColormapPayload>, "data did not match any variant of untagged enum ColormapValues"},
        {R"(["l","Discrete","r",[0,0,0,0],true,"n",0,null])", reason_of<AddDynamicColorScalePayload>,
         "data did not match any variant of untagged enum NewDynamicColorScaleValues"},
        {R"(["l","Discrete","r",[0,0,0,0],true,"n",0,[{"label":"q","color":[0,0,0,0],"value":"v","order":2.0}]])",
         reason_of<AddDynamicColorScalePayload>, "data did not match any variant of untagged enum NewDynamicColorScaleValues"},
        {R"(["l","Discrete","r",[0,0,0,0],true,"n",0,[["i",[0,0,0,0],1],["q",[0,0,0,0],"v",1]]])",
         reason_of<AddDynamicColorScalePayload>, "data did not match any variant of untagged enum NewDynamicColorScaleValues"},

        // Login: object form only; key order decides which bad value is reported.
        {"null", reason_of<Login>, "invalid type: null, expected struct Login"},
        {"true", reason_of<Login>, "invalid type: boolean `true`, expected struct Login"},
        {R"(["h",1,"u","p","",false,null])", reason_of<Login>, "invalid type: sequence, expected struct Login"},
        {R"({"host":1,"certPath":2})", reason_of<Login>, "invalid type: integer `2`, expected a string"},
        {R"({"port":1,"user":"u","password":"p","certPath":"","useProxy":false})", reason_of<Login>,
         "missing field `host`"},
        {R"({"host":"h","port":1,"user":"u","password":"p","useProxy":false})", reason_of<Login>,
         "missing field `certPath`"},
        {R"({"host":"h","port":1,"user":"u","password":"p","certPath":"","UseProxy":false})", reason_of<Login>,
         "missing field `useProxy`"},
        {R"({"host":"h","port":1,"user":"u","password":"p","certPath":"","useProxy":"yes"})", reason_of<Login>,
         R"(invalid type: string "yes", expected a boolean)"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.doc);
        // The whole text is compared, so field names, element counts and the order of listed
        // variants all matter: adding a field to a record changes its "with N elements" rows. A
        // mismatch does not end the loop.
        EXPECT_EQ(row.reason(Json::parse(row.doc)), row.expected);
    }
}

// After reading, the type and the form of the list are checked against each other. The table pairs
// both types with three lists, and the check passes exactly where the form held fits the type.
TEST(DakRecordsRead, ColourScalePayloadCheck) {
    using dynamic_colorscale::values_from_payload;
    // Holds the interval form, as the reader makes it from []. It therefore passes as Continuous
    // and is refused as Discrete, so a discrete scale cannot be given with an empty list in a
    // document.
    const NewDynamicColorScaleValues none{std::vector<NewDynamicColorValueInterval>{}};
    const NewDynamicColorScaleValues quanta{std::vector<NewDynamicColorValueQuantum>{{"q", {}, "v", 1}}};
    const NewDynamicColorScaleValues intervals{std::vector<NewDynamicColorValueInterval>{{"i", {}, 1.0}}};
    struct Row {
        DynamicColorScaleType type;
        // Points at the constants above, which outlive the rows.
        const NewDynamicColorScaleValues* values;
        bool ok;
    };
    for (const auto& row : std::vector<Row>{{DynamicColorScaleType::Continuous, &none, true},
                                            {DynamicColorScaleType::Discrete, &none, false},
                                            {DynamicColorScaleType::Discrete, &quanta, true},
                                            {DynamicColorScaleType::Continuous, &quanta, false},
                                            {DynamicColorScaleType::Discrete, &intervals, false},
                                            {DynamicColorScaleType::Continuous, &intervals, true}}) {
        auto result = values_from_payload(row.type, *row.values);
        // Has to be an ASSERT: the lines below take the value or the error, and each of these
        // needs the result to be in the matching state.
        ASSERT_EQ(result.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(result->type(), row.type);
            // The entries must pass through the check unchanged.
            EXPECT_TRUE(result->entries == row.values->entries);
        } else {
            // Both directions of mismatch, and the empty list under Discrete, give the same
            // message.
            EXPECT_EQ(result.error().message(), "Invalid colorscale payload. Type and values do not match.");
        }
    }
}

TEST(DakRecordsRead, ColormapRequestValuesKeepOrderAndDropLabels) {
    // One colour serves all entries, so the rows differ just in bound, label, value and order.
    const ColorRgb c{0.1f, 0.2f, 0.3f};
    // The bounds descend from 2.0 to 1.0 and must stay that way, which shows that nothing is
    // sorted. An interval of the payload has a bound and a colour but no label, so the request
    // gets "" for it.
    auto continuous = to_request_values(ColormapValues{std::vector<ContinuousColormapValue>{{2.0, c}, {1.0, c}}});
    EXPECT_TRUE(continuous == (ColormapRequestValues{std::vector<ColormapRequestInterval>{{"", 2.0, c}, {"", 1.0, c}}}));
    // Quanta do keep their labels "b" and "a". The last two fields change places: the payload has
    // color before order, the request has order before color. The orders 5 and -1 are copied and
    // not used to sort.
    auto discrete = to_request_values(ColormapValues{std::vector<DiscreteColormapValue>{{"b", "2", c, 5}, {"a", "1", c, -1}}});
    EXPECT_TRUE(discrete ==
                (ColormapRequestValues{std::vector<ColormapRequestQuantum>{{"b", "2", 5, c}, {"a", "1", -1, c}}}));
}

} // namespace
} // namespace records_reader_test
