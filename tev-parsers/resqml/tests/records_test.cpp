/*
 * Feeds short hand-written XML parts to read_object and compares what comes back with expected
 * field values or the exact error text. Small helpers build the documents from string fragments,
 * so a case spells out just the element it is about, and a table of cases is then run through one
 * loop. The error texts are part of what is pinned here: rewording a message in the reader breaks
 * these tests. The tests share no mutable state and can run in any order.
 */
#include "tev_parsers/resqml/records.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace resqml_records_test {

using namespace tev_parsers::resqml;

// Spliced into a root start tag so that the prefixes used further down resolve. The URIs bound to
// r and eml are short made-up ones, and documents using them still read as "ok", so the reader
// does not insist on particular URIs for them. The xsi prefix is needed for the xsi:type and
// xsi:nil attributes.
constexpr const char* kNs = R"(xmlns:r="urn:r" xmlns:eml="urn:e" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")";
// The plain 36-character form. The UUID cases derive their variants from it, for example by
// dropping the first character or putting a blank or a URN prefix in front.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Needed by the representation and property documents below. The CRS documents leave it out and
// are still read.
std::string citation() {
    return "<eml:Citation><eml:Title>t</eml:Title><eml:Originator>o</eml:Originator>"
           "<eml:Creation>2021-01-01T00:00:00Z</eml:Creation></eml:Citation>";
}

// Gives the children of a reference without an element around them. The caller supplies the
// wrapper, such as eml:HdfProxy, r:LocalCrs or r:SupportingRepresentation.
std::string reference(const std::string& uuid = kId) {
    return fmt::format("<eml:ContentType>c</eml:ContentType><eml:Title>x</eml:Title><eml:UUID>{}</eml:UUID>", uuid);
}

// A depth CRS with one element replaced (or added, when `name` is absent
// from the defaults).
std::string depth_crs(const std::string& name, const std::string& element, const std::string& uuid = kId) {
    // Together these entries make a document that reads without error, so a failure in a case
    // comes from the one element or UUID it changes.
    const std::pair<const char*, const char*> defaults[] = {
        {"XOffset", "<r:XOffset>1</r:XOffset>"},
        {"YOffset", "<r:YOffset>2</r:YOffset>"},
        {"ZOffset", "<r:ZOffset>3</r:ZOffset>"},
        {"ArealRotation", "<r:ArealRotation uom=\"dega\">30</r:ArealRotation>"},
        {"ProjectedAxisOrder", "<r:ProjectedAxisOrder>easting northing</r:ProjectedAxisOrder>"},
        {"ProjectedUom", "<r:ProjectedUom>m</r:ProjectedUom>"},
        {"VerticalUom", "<r:VerticalUom>m</r:VerticalUom>"},
        {"ZIncreasingDownward", "<r:ZIncreasingDownward>true</r:ZIncreasingDownward>"},
        {"ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode>23031</eml:EpsgCode></r:ProjectedCrs>"},
    };
    std::string body;
    bool replaced = false;
    for (const auto& [n, e] : defaults) {
        // One side is a std::string, so this compares the text and not two pointers.
        if (n == name) {
            body += element;
            replaced = true;
        } else {
            body += e;
        }
    }
    // An empty name matches no default, so the element lands after the complete set. With "" and
    // "" the document stays at its defaults, which suits the UUID cases. With "" and a second
    // ArealRotation the document holds that element twice, which gives the duplicate field error.
    if (!replaced) body += element;
    // The root's name does not decide how the part is read, since the kind is passed separately.
    // Later tests use roots such as r:P and r:G and are accepted.
    return fmt::format(R"(<r:LocalDepth3dCrs {} uuid="{}">{}</r:LocalDepth3dCrs>)", kNs, uuid, body);
}

// The outcome of one read: the error text, or "ok".
std::string outcome(ResqmlKind kind, const std::string& xml) {
    // The part name shows up in errors about the XML itself, as in "XML part part.xml: ...", but
    // not in those about a field's value.
    auto got = read_object(kind, xml, "part.xml");
    return got ? "ok" : got.error().full();
}

// Covers how single values are parsed, then document-level refusals. Blanks around numbers,
// booleans and EPSG codes are accepted, while a blank in front of a UUID is refused.
TEST(ResqmlRecords, ValueKindsReadAsWrittenOrFailNamingTheirType) {
    struct Case {
        const char* what;
        std::string xml;
        // The complete text returned by outcome, so "ok" stands for success and anything else must
        // match the error to the letter.
        const char* result;
    };
    // The EPSG cases sit around integer limits: 70000 is above 65535 and must pass, while
    // 4294967296 is 2^32, one more than a u32 holds. The nil CRS contains the code "x", which
    // could not be parsed, so "ok" shows that nil content is not read. Likewise r:Other hides an
    // XOffset of "x": if it were not skipped whole, it would clash with the real XOffset. Cutting
    // one character off kId leaves 7 digits in the first group, hence "expected 8, found 7".
    const Case cases[] = {
        {"EPSG code with a plus", depth_crs("ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode>+23031</eml:EpsgCode></r:ProjectedCrs>"), "ok"},
        {"EPSG code with blanks", depth_crs("ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode> 23031 </eml:EpsgCode></r:ProjectedCrs>"), "ok"},
        {"EPSG code beyond 16 bits", depth_crs("ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode>70000</eml:EpsgCode></r:ProjectedCrs>"), "ok"},
        {"EPSG code negative", depth_crs("ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode>-1</eml:EpsgCode></r:ProjectedCrs>"),
         "invalid type: string \"-1\", expected u32"},
        {"EPSG code beyond 32 bits", depth_crs("ProjectedCrs", "<r:ProjectedCrs><eml:EpsgCode>4294967296</eml:EpsgCode></r:ProjectedCrs>"),
         "invalid type: string \"4294967296\", expected u32"},
        {"nil projected CRS", depth_crs("ProjectedCrs", "<r:ProjectedCrs xsi:nil=\"true\"><eml:EpsgCode>x</eml:EpsgCode></r:ProjectedCrs>"), "ok"},
        {"boolean 1 with blanks", depth_crs("ZIncreasingDownward", "<r:ZIncreasingDownward> 1 </r:ZIncreasingDownward>"), "ok"},
        {"boolean TRUE", depth_crs("ZIncreasingDownward", "<r:ZIncreasingDownward>TRUE</r:ZIncreasingDownward>"),
         "invalid type: string \"TRUE\", expected a boolean"},
        {"number with exponent and blanks", depth_crs("XOffset", "<r:XOffset> 1.5e3 </r:XOffset>"), "ok"},
        {"number with a sign and infinity", depth_crs("XOffset", "<r:XOffset>-Infinity</r:XOffset>"), "ok"},
        {"number with a comma", depth_crs("XOffset", "<r:XOffset>1,5</r:XOffset>"), "invalid type: string \"1,5\", expected f64"},
        {"number nan(...)", depth_crs("XOffset", "<r:XOffset>nan(1)</r:XOffset>"), "invalid type: string \"nan(1)\", expected f64"},
        {"UUID with a blank", depth_crs("", "", std::string(" ") + kId),
         "UUID parsing failed: invalid character: found ` ` at 1"},
        {"UUID in braces, upper case", depth_crs("", "", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"), "ok"},
        {"UUID in URN form", depth_crs("", "", std::string("urn:uuid:") + kId), "ok"},
        {"UUID of 35 characters", depth_crs("", "", std::string(kId).substr(1)),
         "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
        {"missing fields in declaration order", fmt::format(R"(<r:X {} uuid="{}"><r:VerticalUom>m</r:VerticalUom></r:X>)", kNs, kId),
         "missing field `XOffset`"},
        {"duplicate field", depth_crs("", "<r:ArealRotation>1</r:ArealRotation>"), "duplicate field `ArealRotation`"},
        {"unknown elements skipped with their content", depth_crs("", "<r:Other><r:XOffset>x</r:XOffset></r:Other>"), "ok"},
        {"malformed XML", "<r:X uuid='1'><r:Y></r:X>", "XML part part.xml: Start-end tags mismatch"},
        {"DOCTYPE", "<!DOCTYPE x [<!ENTITY a \"b\">]><x/>", "XML part part.xml declares a DOCTYPE"},
        {"millions of tiny elements", [] {
             // The root counts too: 1 + 2,000,000 children is 2,000,001, the smallest number above
             // the limit. One child fewer would sit exactly on the limit and no longer test it.
             // The lambda is called on the spot, so the table holds the finished string of about 8
             // MB.
             std::string xml = "<x>";
             for (int i = 0; i < 2'000'000; ++i) xml += "<a/>";
             return xml + "</x>";
         }(),
         "XML part part.xml has more than 2000000 elements and attributes"},
    };
    // EXPECT lets the loop go on after a mismatch, and the case's label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(ResqmlKind::LocalDepth3dCRS, c.xml), c.result) << c.what;

    // "ok" says nothing about the value stored, so a few fields are read back here: 1.5e3 with
    // blanks around it must become 1500.
    auto crs = read_object(ResqmlKind::LocalDepth3dCRS, depth_crs("XOffset", "<r:XOffset> 1.5e3 </r:XOffset>"), "p");
    ASSERT_TRUE(crs);
    EXPECT_EQ(*crs->record->get<double>("XOffset"), 1500.0);
    const auto* rotation = crs->record->get<Measure>("ArealRotation");
    // get returns a pointer that is null when there is no value, so this must stop the test before
    // the lines below dereference it.
    ASSERT_NE(rotation, nullptr);
    EXPECT_EQ(rotation->value, 30.0);
    EXPECT_EQ(rotation->uom, "dega");
    // The code is fetched as a 64-bit integer even though the reader limits it to 32 bits, as the
    // u32 errors above show.
    EXPECT_EQ(*crs->record->record("ProjectedCrs")->get<std::uint64_t>("EpsgCode"), 23031U);
}

TEST(ResqmlRecords, TimeCrsKeepsItsOffsetsAndText) {
    // YOffset and ZOffset are left out on purpose, and ProjectedCrs holds an element other than
    // EpsgCode, so that the checks below can tell absent values from present ones.
    const auto xml = fmt::format(
        R"(<r:LocalTime3dCrs {} uuid="{}"><r:ArealRotation uom="rad">0.5</r:ArealRotation><r:XOffset>7</r:XOffset>)"
        "<r:ProjectedAxisOrder>easting northing</r:ProjectedAxisOrder><r:ProjectedUom>  m </r:ProjectedUom>"
        "<r:VerticalUom>m</r:VerticalUom><r:ZIncreasingDownward>0</r:ZIncreasingDownward><r:TimeUom>ms</r:TimeUom>"
        "<r:ProjectedCrs><eml:Other/></r:ProjectedCrs></r:LocalTime3dCrs>",
        kNs, kId);
    auto crs = read_object(ResqmlKind::LocalTime3dCRS, xml, "p");
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(crs) << crs.error().full();
    EXPECT_EQ(*crs->record->get<double>("XOffset"), 7.0);
    // An offset that is not in the document reads as null and does not make the part fail.
    EXPECT_EQ(crs->record->get<double>("YOffset"), nullptr);
    // Text keeps its blanks, unlike numbers and booleans, where surrounding blanks are tolerated
    // and dropped.
    EXPECT_EQ(*crs->record->get<std::string>("ProjectedUom"), "  m ");
    EXPECT_EQ(crs->record->get<Measure>("ArealRotation")->uom, "rad");
    // The nested record exists although its element had no code, so only the inner lookup gives
    // null.
    EXPECT_EQ(crs->record->record("ProjectedCrs")->get<std::uint64_t>("EpsgCode"), nullptr);
    // With nothing but TimeUom given, the first field reported is ArealRotation, where the depth
    // CRS reports XOffset.
    EXPECT_EQ(outcome(ResqmlKind::LocalTime3dCRS,
                      fmt::format(R"(<r:LocalTime3dCrs {} uuid="{}"><r:TimeUom>ms</r:TimeUom></r:LocalTime3dCrs>)",
                                  kNs, kId)),
              "missing field `ArealRotation`");
}

// A continuous property whose one patch holds `values` as its Values.
std::string property_with_values(const std::string& values) {
    // The argument is pasted in unchecked just before the patch's end tag. A caller can therefore
    // close the patch and open another inside its argument, which is how a property with two
    // patches is made further down.
    return fmt::format(R"(<r:ContinuousProperty {} uuid="{}">{}<r:Count>1</r:Count>)"
                       "<r:IndexableElement>cells</r:IndexableElement><r:SupportingRepresentation>{}"
                       "</r:SupportingRepresentation><r:PropertyKind/><r:PatchOfValues>{}</r:PatchOfValues>"
                       "</r:ContinuousProperty>",
                       kNs, kId, citation(), reference(), values);
}

// The form of a dataset is chosen by which child elements are there, not by its xsi:type: the same
// DoubleHdf5Array type is used for HDF5 and constant results.
TEST(ResqmlRecords, DatasetFormsFollowThePresentElements) {
    const std::string path = "<eml:PathInHdfFile>/a</eml:PathInHdfFile>";
    const std::string proxy = "<eml:HdfProxy>" + reference() + "</eml:HdfProxy>";
    const std::string constant = "<r:Value>2.5</r:Value><r:Count>4</r:Count>";
    struct Case {
        const char* what;
        std::string inner;
        const char* result;  // "hdf5", "constant" or the error
    };
    // The rows fix the order of choice. A nested Values wins even when a constant follows it. A
    // path commits to HDF5, so without a proxy it fails although a usable Value and Count are
    // present. A proxy with no path is ignored and the constant is used. A constant needs both
    // Value and Count; a count of 0 is accepted, but -1 fails because the count is unsigned.
    const Case cases[] = {
        {"Values beats everything", "<r:Values>" + path + proxy + "</r:Values>" + constant, "hdf5"},
        {"path and proxy", path + proxy, "hdf5"},
        {"path without proxy", path + constant, "Unknown dataset structure"},
        {"proxy without path is dropped", proxy + constant, "constant"},
        {"value alone", "<r:Value>1</r:Value>", "Unknown dataset structure"},
        {"count alone", "<r:Count>1</r:Count>", "Unknown dataset structure"},
        {"count of zero", "<r:Value>1</r:Value><r:Count>0</r:Count>", "constant"},
        {"a negative count", "<r:Value>1</r:Value><r:Count>-1</r:Count>", "invalid type: string \"-1\", expected u64"},
    };
    for (const auto& c : cases) {
        // NullValue and Description are added to each case, so they must not disturb the choice of
        // form.
        const auto xml = property_with_values(R"(<r:Values xsi:type="r:DoubleHdf5Array">)" + c.inner +
                                              "<r:NullValue>-999</r:NullValue><r:Description>x</r:Description></r:Values>");
        auto got = read_object(ResqmlKind::ContinuousProperty, xml, "p");
        if (!got) {
            // If a row expects a form but the read fails, the error text is compared with "hdf5"
            // or "constant" and the mismatch is reported, so the early continue hides nothing.
            EXPECT_EQ(got.error().full(), c.result) << c.what;
            continue;
        }
        const auto& dataset = *got->record->list("PatchOfValues")[0]->get<Dataset>("Values");
        // Any content other than Hdf5Dataset is labelled "constant" here. Making one side a
        // std::string turns this into a comparison of text.
        EXPECT_EQ(std::holds_alternative<Hdf5Dataset>(dataset.content) ? "hdf5" : "constant", std::string(c.result))
            << c.what;
        // The type is kept as written, prefix included.
        EXPECT_EQ(dataset.type_name, "r:DoubleHdf5Array");
        EXPECT_EQ(dataset.null_value, Scalar{-999.0}) << c.what;
    }
    // The same path and proxy would read as HDF5, but without xsi:type the element is refused, and
    // the attribute is named `@type` in the message.
    EXPECT_EQ(outcome(ResqmlKind::ContinuousProperty, property_with_values("<r:Values>" + path + proxy + "</r:Values>")),
              "missing field `@type`");
}

// A point set whose patch geometry has `points` as its Points element.
std::string point_set_with(const std::string& points) {
    // The points argument becomes the content of r:Points, so an empty string gives an element
    // that is present but has no children.
    return fmt::format(R"(<r:PointSetRepresentation {} uuid="{}">{}<r:NodePatch><r:PatchIndex>0</r:PatchIndex>)"
                       "<r:Count>1</r:Count><r:Geometry><r:LocalCrs>{}</r:LocalCrs><r:Points>{}</r:Points>"
                       "</r:Geometry></r:NodePatch></r:PointSetRepresentation>",
                       kNs, kId, citation(), reference(), points);
}

TEST(ResqmlRecords, PointFormsAndTheirSevenRefusals) {
    const std::string origin = "<r:Origin><r:Coordinate1>0</r:Coordinate1><r:Coordinate2>0</r:Coordinate2>"
                               "<r:Coordinate3>0</r:Coordinate3></r:Origin>";
    // The two levels share a name: the outer r:Offset is one lattice step, and the inner one is
    // its direction, next to the Spacing.
    const std::string offset = "<r:Offset><r:Offset><r:Coordinate1>1</r:Coordinate1><r:Coordinate2>0</r:Coordinate2>"
                               "<r:Coordinate3>0</r:Coordinate3></r:Offset><r:Spacing xsi:type=\"c\"><r:Value>1"
                               "</r:Value><r:Count>2</r:Count></r:Spacing></r:Offset>";
    const std::string z = R"(<r:ZValues xsi:type="c"><r:Value>1</r:Value><r:Count>2</r:Count></r:ZValues>)";
    const std::string coordinates = R"(<r:Coordinates xsi:type="c"><r:Value>1</r:Value><r:Count>2</r:Count></r:Coordinates>)";
    const std::string parameters = R"(<r:Parameters><r:Values xsi:type="c"><r:Value>1</r:Value><r:Count>2</r:Count></r:Values></r:Parameters>)";
    // A start value and two steps, the smallest number of steps accepted; the cases below take
    // away the start or one step.
    const std::string indices = "<r:NodeIndicesOnSupportingRepresentation><r:StartValue>0</r:StartValue>"
                                "<r:Offset><r:Value>1</r:Value><r:Count>2</r:Count></r:Offset>"
                                "<r:Offset><r:Value>3</r:Value><r:Count>4</r:Count></r:Offset>"
                                "</r:NodeIndicesOnSupportingRepresentation>";
    const std::string support = "<r:SupportingRepresentation>" + reference() + "</r:SupportingRepresentation>";
    // Wraps its argument as the supporting geometry, so the same origin and offset can serve as a
    // direct lattice or as a supporting one.
    auto sg = [](const std::string& inner) { return "<r:SupportingGeometry>" + inner + "</r:SupportingGeometry>"; };
    struct Case {
        const char* what;
        std::string points;
        // The index is the position in the variant held by form, so reordering its alternatives
        // changes the expected "0", "1" and "3".
        const char* result;  // the form's index, or the error
    };
    // In the first row the two offsets stand on either side of ZValues, so repeated elements need
    // not be adjacent. Parameters are looked at before the supporting geometry: that row has a
    // valid lattice and z, yet it fails for lack of lines. An origin with no offsets counts as no
    // lattice and gives the same error as an empty element. Node indices without a start also have
    // just one step, and it is the start that is reported. Both kinds of supporting geometry give
    // form 3 once z is there.
    const Case cases[] = {
        {"lattice beats coordinates", origin + offset + z + offset + coordinates, "0"},
        {"coordinates", coordinates, "1"},
        {"parameters without lines", parameters + sg(origin + offset) + z,
         "Expect parametric_lines to be set when parameters are provided for a point geometry"},
        {"nothing", "", "Expect supporting_geometry to be set if no coordinates are provided for a point geometry"},
        {"origin alone", origin, "Expect supporting_geometry to be set if no coordinates are provided for a point geometry"},
        {"lattice with node indices", sg(origin + offset + indices + support) + z,
         "Invalid supporting geometries in Grid2DRepresentation"},
        {"node indices without their representation", sg(indices) + z, "Expect `SupportingRepresentation` field to exist"},
        {"node indices without a start", sg(support + "<r:NodeIndicesOnSupportingRepresentation><r:Offset><r:Value>1"
                                            "</r:Value><r:Count>2</r:Count></r:Offset>"
                                            "</r:NodeIndicesOnSupportingRepresentation>") + z,
         "No offset found"},
        {"node indices with one step", sg(support + "<r:NodeIndicesOnSupportingRepresentation><r:StartValue>0"
                                            "</r:StartValue><r:Offset><r:Value>1</r:Value><r:Count>2</r:Count>"
                                            "</r:Offset></r:NodeIndicesOnSupportingRepresentation>") + z,
         "Must have at least 2 offsets to make an array."},
        {"supporting lattice without z", sg(origin + offset),
         "Expect z_values to be set if no coordinates are provided for a point geometry"},
        {"node indices of an unknown item", sg(support + "<r:NodeIndicesOnSupportingRepresentation><r:Step/>"
                                            "</r:NodeIndicesOnSupportingRepresentation>") + z,
         "unknown variant `Step`, expected `Offset` or `StartValue`"},
        {"z over a lattice", sg(origin + offset) + z, "3"},
        {"z over node indices", sg(indices + support) + z, "3"},
    };
    for (const auto& c : cases) {
        auto got = read_object(ResqmlKind::PointSetRepresentation, point_set_with(c.points), "p");
        if (!got) {
            EXPECT_EQ(got.error().full(), c.result) << c.what;
            continue;
        }
        // A borrowed pointer into the record held by got, valid only within this pass of the loop.
        const auto* patch = got->record->list("NodePatch")[0].get();
        const auto& points = *patch->record("Geometry")->get<PointDataset>("Points");
        EXPECT_EQ(std::to_string(points.form.index()), c.result) << c.what;
    }
}

TEST(ResqmlRecords, RealWritersExtrasAndRepeatedPatchesAreKept) {
    const std::string geometry = "<r:Geometry><r:LocalCrs>" + reference() +
                                 R"(</r:LocalCrs><r:Points><r:Coordinates xsi:type="c"><r:Value>1</r:Value>)"
                                 "<r:Count>3</r:Count></r:Coordinates></r:Points></r:Geometry>";
    // Placed ahead of the Citation in the documents below, to show that these elements are passed
    // over wherever they stand.
    const std::string metadata = "<r:ExtraMetadata><r:Name>a</r:Name><r:Value>b</r:Value></r:ExtraMetadata>"
                                 "<eml:Aliases><eml:Identifier>x</eml:Identifier></eml:Aliases>";
    auto patches = read_object(ResqmlKind::PointSetRepresentation,
                               fmt::format(R"(<r:P {} uuid="{}">{}{}<r:NodePatch><r:PatchIndex>0</r:PatchIndex>)"
                                           "<r:Count>3</r:Count>{}</r:NodePatch><r:NodePatch><r:PatchIndex>1"
                                           "</r:PatchIndex><r:Count>3</r:Count>{}</r:NodePatch></r:P>",
                                           kNs, kId, metadata, citation(), geometry, geometry),
                               "p");
    ASSERT_TRUE(patches) << patches.error().full();
    // Has to hold before element [1] is touched, since indexing past the end would be undefined.
    ASSERT_EQ(patches->record->list("NodePatch").size(), 2U);
    // Patches keep document order: the second one in the text has index 1.
    EXPECT_EQ(*patches->record->list("NodePatch")[1]->get<std::uint64_t>("PatchIndex"), 1U);

    // The Citation is given twice, before and after SurfaceRole, and is accepted, while a second
    // ArealRotation in a CRS is an error. The two copies are identical, so this does not tell
    // which one is kept.
    auto surface = read_object(
        ResqmlKind::TriangulatedSetRepresentation,
        fmt::format(R"(<r:T {} uuid="{}">{}{}<r:SurfaceRole>map</r:SurfaceRole>{}<r:TrianglePatch>)"
                    "<r:PatchIndex>0</r:PatchIndex><r:Count>1</r:Count><r:NodeCount>3</r:NodeCount>"
                    R"(<r:Triangles xsi:type="c"><r:Value>0</r:Value><r:Count>3</r:Count></r:Triangles>{})"
                    "</r:TrianglePatch></r:T>",
                    kNs, kId, metadata, citation(), citation(), geometry),
        "p");
    ASSERT_TRUE(surface) << surface.error().full();
    EXPECT_EQ(surface->citation()->title, "t");

    // ClosedPolylines uses the HDF5 form and NodeCountPerPolyline a constant, so both forms occur
    // in one patch.
    auto closed = read_object(
        ResqmlKind::PolylineSetRepresentation,
        fmt::format(R"(<r:L {} uuid="{}">{}<r:LinePatch><r:PatchIndex>0</r:PatchIndex>)"
                    R"(<r:ClosedPolylines xsi:type="r:BooleanHdf5Array"><r:Values><eml:PathInHdfFile>/c</eml:PathInHdfFile>)"
                    "<eml:HdfProxy>{}</eml:HdfProxy></r:Values></r:ClosedPolylines>"
                    R"(<r:NodeCountPerPolyline xsi:type="c"><r:Value>3</r:Value><r:Count>1</r:Count>)"
                    "</r:NodeCountPerPolyline>{}</r:LinePatch></r:L>",
                    kNs, kId, citation(), reference(), geometry),
        "p");
    ASSERT_TRUE(closed) << closed.error().full();

    // Used as a format string with a single placeholder for the patch index. The geometry joined
    // to it must contain no braces, or they would be taken as placeholders too.
    const std::string grid_patch = "<r:Grid2dPatch><r:PatchIndex>{}</r:PatchIndex><r:FastestAxisCount>2"
                                   "</r:FastestAxisCount><r:SlowestAxisCount>2</r:SlowestAxisCount>" + geometry +
                                   "</r:Grid2dPatch>";
    // The template is built at run time, so fmt::runtime is needed to get past the compile-time
    // check of format strings.
    auto grid = read_object(ResqmlKind::Grid2dRepresentation,
                            fmt::format(R"(<r:G {} uuid="{}">{}{}{}</r:G>)", kNs, kId, citation(),
                                        fmt::format(fmt::runtime(grid_patch), 7), fmt::format(fmt::runtime(grid_patch), 8)),
                            "p");
    ASSERT_TRUE(grid) << grid.error().full();
    // Grid2dPatch is a single record, not a list. Of the patches numbered 7 and 8 the first is
    // kept, and the second causes no error.
    EXPECT_EQ(*grid->record->record("Grid2dPatch")->get<std::uint64_t>("PatchIndex"), 7U);

    // The argument closes the first patch and opens a second, and the helper's own end tag closes
    // that one. Only the second carries a RepresentationPatchIndex, so reading 1 from [1] also
    // confirms the order.
    auto property = read_object(
        ResqmlKind::ContinuousProperty,
        property_with_values(R"(<r:Values xsi:type="c"><r:Value>1</r:Value><r:Count>1</r:Count></r:Values>)"
                             "</r:PatchOfValues><r:PatchOfValues><r:RepresentationPatchIndex>1</r:RepresentationPatchIndex>"
                             R"(<r:Values xsi:type="c"><r:Value>2</r:Value><r:Count>1</r:Count></r:Values>)"),
        "p");
    ASSERT_TRUE(property) << property.error().full();
    ASSERT_EQ(property->record->list("PatchOfValues").size(), 2U);
    EXPECT_EQ(*property->record->list("PatchOfValues")[1]->get<std::uint64_t>("RepresentationPatchIndex"), 1U);
}

TEST(ResqmlRecords, IndexableElementsMatchExactly) {
    // Case, leading blanks and singular forms matter: "Cells", " cells" and "node" are close to
    // known names but must end up as Other.
    const std::pair<const char*, IndexableKind> cases[] = {
        {"nodes", IndexableKind::Nodes},     {"interval edges", IndexableKind::IntervalEdge},
        {"cells", IndexableKind::Cells},     {"triangles", IndexableKind::Triangles},
        {"pillars", IndexableKind::Pillars}, {"Cells", IndexableKind::Other},
        {" cells", IndexableKind::Other},    {"node", IndexableKind::Other},
    };
    for (const auto& [text, kind] : cases) {
        const auto e = indexable_element_from_text(text);
        EXPECT_EQ(e.kind, kind) << text;
        if (kind == IndexableKind::Other) {
            // Unknown text is kept unchanged and shown in quotes, so " cells" displays as Other("
            // cells") with its blank.
            EXPECT_EQ(display(e), fmt::format("Other(\"{}\")", text));
        }
    }
    EXPECT_EQ(display(indexable_element_from_content("interval edges")), "IntervalEdge");
}

TEST(ResqmlRecords, EveryKindRefusesAnEmptyRootNamingItsFirstField) {
    // The cast relies on the enumerators running from 0 to kResqmlKindCount - 1 without gaps. A
    // newly added kind is covered once the count includes it.
    for (std::size_t k = 0; k < kResqmlKindCount; ++k) {
        const auto kind = static_cast<ResqmlKind>(k);
        // Name and kind must convert back and forth without loss, so two kinds cannot share a type
        // name.
        EXPECT_EQ(kind_from_object_type(object_type_name(kind)), kind);
        auto got = read_object(kind, "<x/>", "p");
        ASSERT_FALSE(got) << object_type_name(kind);
        // The first field differs between kinds, so only the start of the message is compared.
        EXPECT_TRUE(got.error().full().starts_with("missing field `")) << got.error().full();
    }
    // The lookup wants the bare type name; with "obj_" in front it finds nothing and returns an
    // empty optional.
    EXPECT_EQ(kind_from_object_type("obj_LocalDepth3dCRS"), std::nullopt);
}

} // namespace resqml_records_test
