// The byte form of the parts of one package, with identities and the clock
// fixed: the point set, its property, its local CRS and HDF proxy, their
// relationships and the content types.

#include "tev_writers/resqml/resqml.hpp"
#include "tev_writers/resqml/xml_writer.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_writers::resqml::ResqmlWriter;

// Reads each entry whole into a map keyed by entry name, so iteration follows the sorted names and
// not the order in the archive. The open is checked with EXPECT and a return, since gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::map<std::string, std::string> unzip(const std::filesystem::path& path) {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    if (za == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        std::string text(static_cast<std::size_t>(st.size), '\0');
        zip_fread(f, text.data(), st.size);
        zip_fclose(f);
        out[st.name] = std::move(text);
    }
    zip_close(za);
    return out;
}

// Pads n to twelve digits, so id(2) is 00000000-0000-4000-8000-000000000002; the 4 and the 8 sit
// where a version 4 UUID keeps its version and variant.
std::string id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

class ResqmlParts : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is shared, so copies of the lambda go on counting together. It is raised
        // before use, which makes the first identity id(1). The clock gives one day plus 3723 s,
        // that is 1 h 2 min 3 s, and so the 1970-01-02T01:02:03Z expected in each citation.
        auto counter = std::make_shared<int>(0);
        tev_writers::resqml::set_identity_source(
            {[counter]() { return tev_helper::parse_uuid(id(++*counter)); }, []() { return std::int64_t{86400 + 3723}; }});
    }
    // The source is set outside the writer and outlives the test, so it is cleared here, also
    // after a failed ASSERT; otherwise later tests in the process would draw the counted
    // identities.
    void TearDown() override { tev_writers::resqml::set_identity_source({}); }
};

// Fixes the differences between the forms: a double quote is escaped in an attribute but not in
// text, an apostrophe in neither, and a text element with empty content keeps its start and end
// tags while empty() closes itself.
TEST(ResqmlXml, DocumentFormAndEscaping) {
    tev_writers::resqml::XmlWriter xml;
    xml.open("a", {{"x", "q\"<&>'\r"}});
    xml.text("b", {}, "<&>\"'\r");
    xml.text("c", {{"k", "v"}}, "");
    xml.empty("d", {{"e", "f"}});
    xml.close();
    EXPECT_EQ(std::move(xml).finish(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<a x=\"q&quot;&lt;&amp;&gt;'&#13;\">\n"
                                       "  <b>&lt;&amp;&gt;\"'&#13;</b>\n"
                                       "  <c k=\"v\"></c>\n"
                                       "  <d e=\"f\" />\n"
                                       "</a>\n");
}

TEST_F(ResqmlParts, APointSetPackageIsWrittenByteForByte) {
    tev_testing::TempDir dir("resqml-parts");
    ResqmlWriter writer;
    // The name holds characters that XML must escape, so the titles below show the escaping, and
    // the single value is null, so the property must state a null value.
    auto g = tg::point_set("P&<", {{1, 2, 3}}, {tg::column<tev_geometry::PropertyType::Integer>("n", {std::nullopt})});
    auto files = tev_testing::run(writer.write(tev_writers::file_writer::FileWriter(dir.path()), std::move(g)));
    ASSERT_TRUE(files) << files.error().root();
    std::string epc;
    // The package is found by its extension because its file name is not assumed; the array file's
    // name is then derived from it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".epc") epc = e.path().filename().string();
    }
    ASSERT_FALSE(epc.empty());
    // The HDF proxy names the array file by its final name, escaped.
    std::string h5_target;
    // Dropping four characters removes ".epc", so a package a.epc gives a.h5. The name is escaped
    // as an attribute because it is compared inside Target="...".
    tev_writers::resqml::append_escaped_attribute(h5_target, epc.substr(0, epc.size() - 4) + ".h5");
    auto parts = unzip(dir.path() / epc);
    // Identities in the order drawn: the temporary file, the point set, its
    // property, the local CRS, the HDF proxy.
    const std::string rep = id(2), prop = id(3), crs = id(4), proxy = id(5);
    // Shared by the three object documents compared below. It starts after the title, the one
    // citation line that differs between them, and includes the closing Citation tag.
    const std::string citation_tail =
        "    <eml:Originator xsi:type=\"eml:NameString\">TEV User</eml:Originator>\n"
        "    <eml:Creation xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:dateTime\">1970-01-02T01:02:03Z</eml:Creation>\n"
        "    <eml:Format xsi:type=\"eml:DescriptionString\">Brellworks:TEV RESQML Writer:3.18.1</eml:Format>\n"
        "  </eml:Citation>\n";
    // Carries the indentation it has inside the point set. The property nests its proxy reference
    // two spaces less deep, so its text is spelled out there and cannot use this string.
    const std::string proxy_ref = fmt::format(
        "          <eml:HdfProxy xsi:type=\"eml:DataObjectReference\">\n"
        "            <eml:ContentType xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">application/x-eml+xml;version=2.0;type=obj_EpcExternalPartReference</eml:ContentType>\n"
        "            <eml:Title xsi:type=\"eml:DescriptionString\">Hdf Proxy</eml:Title>\n"
        "            <eml:UUID xsi:type=\"eml:UuidString\">{}</eml:UUID>\n"
        "          </eml:HdfProxy>\n",
        proxy);
    // Namespace declarations are part of the fixed bytes: xsi stands on the root, eml on the
    // outermost element of each subtree that uses it, and xsd on the single elements typed with
    // it. Moving one to the root would mean the same to a parser and still fail here. The array
    // path is built from the point set's own identity, so it ends in id(2)/points_patch0.
    EXPECT_EQ(parts["obj_PointSetRepresentation_" + rep + ".xml"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<resqml2:PointSetRepresentation xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"2.0\" uuid=\"" + rep +
              "\" xsi:type=\"resqml2:obj_PointSetRepresentation\">\n"
              "  <eml:Citation xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:Citation\">\n"
              "    <eml:Title xsi:type=\"eml:DescriptionString\">P&amp;&lt;</eml:Title>\n" + citation_tail +
              "  <resqml2:NodePatch xsi:type=\"resqml2:NodePatch\">\n"
              "    <resqml2:PatchIndex xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:nonNegativeInteger\">0</resqml2:PatchIndex>\n"
              "    <resqml2:Count xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:positiveInteger\">1</resqml2:Count>\n"
              "    <resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">\n"
              "      <resqml2:LocalCrs xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:DataObjectReference\">\n"
              "        <eml:ContentType xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">application/x-resqml+xml;version=2.0;type=obj_LocalDepth3dCrs</eml:ContentType>\n"
              "        <eml:Title xsi:type=\"eml:DescriptionString\">Unnamed local CRS</eml:Title>\n"
              "        <eml:UUID xsi:type=\"eml:UuidString\">" + crs + "</eml:UUID>\n"
              "      </resqml2:LocalCrs>\n"
              "      <resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">\n"
              "        <resqml2:Coordinates xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:Hdf5Dataset\">\n"
              "          <eml:PathInHdfFile xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">/RESQML/" + rep + "/points_patch0</eml:PathInHdfFile>\n" +
              proxy_ref +
              "        </resqml2:Coordinates>\n"
              "      </resqml2:Points>\n"
              "    </resqml2:Geometry>\n"
              "  </resqml2:NodePatch>\n"
              "</resqml2:PointSetRepresentation>\n");
    // The null in the integer column is declared as -9223372036854775808, the smallest 64-bit
    // integer. The values lie under the property's own identity, id(3), not under the point set's,
    // and the link back to the point set repeats its title in escaped form along with its UUID.
    EXPECT_EQ(parts["obj_DiscreteProperty_" + prop + ".xml"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<resqml2:DiscreteProperty xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"2.0\" uuid=\"" + prop +
              "\" xsi:type=\"resqml2:obj_DiscreteProperty\">\n"
              "  <eml:Citation xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:Citation\">\n"
              "    <eml:Title xsi:type=\"eml:DescriptionString\">n</eml:Title>\n" + citation_tail +
              "  <resqml2:Count xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:positiveInteger\">1</resqml2:Count>\n"
              "  <resqml2:IndexableElement xsi:type=\"resqml2:IndexableElements\">nodes</resqml2:IndexableElement>\n"
              "  <resqml2:SupportingRepresentation xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:DataObjectReference\">\n"
              "    <eml:ContentType xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">application/x-resqml+xml;version=2.0;type=obj_PointSetRepresentation</eml:ContentType>\n"
              "    <eml:Title xsi:type=\"eml:DescriptionString\">P&amp;&lt;</eml:Title>\n"
              "    <eml:UUID xsi:type=\"eml:UuidString\">" + rep + "</eml:UUID>\n"
              "  </resqml2:SupportingRepresentation>\n"
              "  <resqml2:PropertyKind xsi:type=\"resqml2:StandardPropertyKind\">\n"
              "    <resqml2:Kind xsi:type=\"resqml2:ResqmlPropertyKind\">dimensionless</resqml2:Kind>\n"
              "  </resqml2:PropertyKind>\n"
              "  <resqml2:PatchOfValues xsi:type=\"resqml2:PatchOfValues\">\n"
              "    <resqml2:Values xsi:type=\"resqml2:IntegerHdf5Array\">\n"
              "      <resqml2:NullValue xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:integer\">-9223372036854775808</resqml2:NullValue>\n"
              "      <resqml2:Values xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:Hdf5Dataset\">\n"
              "        <eml:PathInHdfFile xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">/RESQML/" + prop + "/values_patch0</eml:PathInHdfFile>\n"
              "        <eml:HdfProxy xsi:type=\"eml:DataObjectReference\">\n"
              "          <eml:ContentType xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">application/x-eml+xml;version=2.0;type=obj_EpcExternalPartReference</eml:ContentType>\n"
              "          <eml:Title xsi:type=\"eml:DescriptionString\">Hdf Proxy</eml:Title>\n"
              "          <eml:UUID xsi:type=\"eml:UuidString\">" + proxy + "</eml:UUID>\n"
              "        </eml:HdfProxy>\n"
              "      </resqml2:Values>\n"
              "    </resqml2:Values>\n"
              "  </resqml2:PatchOfValues>\n"
              "</resqml2:DiscreteProperty>\n");
    // The geometry is given no coordinate system, so both the projected and the vertical one are
    // written as unknown. The number formats count as well: offsets have three decimals, the
    // rotation six.
    EXPECT_EQ(parts["obj_LocalDepth3dCrs_" + crs + ".xml"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<resqml2:LocalDepth3dCrs xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"2.0\" uuid=\"" + crs +
              "\" xsi:type=\"resqml2:obj_LocalDepth3dCrs\">\n"
              "  <eml:Citation xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:Citation\">\n"
              "    <eml:Title xsi:type=\"eml:DescriptionString\">Unnamed local CRS</eml:Title>\n" + citation_tail +
              "  <resqml2:XOffset xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:double\">0.000</resqml2:XOffset>\n"
              "  <resqml2:YOffset xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:double\">0.000</resqml2:YOffset>\n"
              "  <resqml2:ZOffset xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:double\">0.000</resqml2:ZOffset>\n"
              "  <resqml2:ArealRotation xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" uom=\"rad\" xsi:type=\"eml:PlaneAngleMeasure\">0.000000</resqml2:ArealRotation>\n"
              "  <resqml2:ProjectedAxisOrder xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:AxisOrder2d\">easting northing</resqml2:ProjectedAxisOrder>\n"
              "  <resqml2:ProjectedUom xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:LengthUom\">m</resqml2:ProjectedUom>\n"
              "  <resqml2:VerticalUom xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:LengthUom\">m</resqml2:VerticalUom>\n"
              "  <resqml2:ZIncreasingDownward xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:boolean\">false</resqml2:ZIncreasingDownward>\n"
              "  <resqml2:ProjectedCrs xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:ProjectedUnknownCrs\">\n"
              "    <eml:Unknown xsi:type=\"eml:DescriptionString\">Unknown</eml:Unknown>\n"
              "  </resqml2:ProjectedCrs>\n"
              "  <resqml2:VerticalCrs xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" xsi:type=\"eml:VerticalUnknownCrs\">\n"
              "    <eml:Unknown xsi:type=\"eml:DescriptionString\">Unknown</eml:Unknown>\n"
              "  </resqml2:VerticalCrs>\n"
              "</resqml2:LocalDepth3dCrs>\n");
    const std::string rel = "http://schemas.energistics.org/package/2012/relationships/";
    // Ends without a line break because each relationship brings its own in front. A list with no
    // entries is then just this head followed by a line break and the end tag, as the package's
    // root relationships show below.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // The array file comes first, as an external target, followed by the two objects that keep
    // arrays in it. The underscore before each UUID makes the Id a valid XML ID, which may not
    // begin with a digit. These lines are indented by four spaces and closed without a space
    // before the slash, unlike what XmlWriter::empty gives.
    EXPECT_EQ(parts["_rels/obj_EpcExternalPartReference_" + proxy + ".xml.rels"],
              head + "\n    <Relationship Id=\"Hdf5File\" Type=\"" + rel +
                  "externalResource\" Target=\"" + h5_target + "\" TargetMode=\"External\"/>"
                  "\n    <Relationship Id=\"_" + rep + "\" Type=\"" + rel + "externalPartProxyToMl\" Target=\"obj_PointSetRepresentation_" +
                  rep + ".xml\"/>"
                  "\n    <Relationship Id=\"_" + prop + "\" Type=\"" + rel + "externalPartProxyToMl\" Target=\"obj_DiscreteProperty_" +
                  prop + ".xml\"/>\n</Relationships>");
    // Links are recorded from both ends. The point set lists the proxy and the CRS that it refers
    // to, and also the property that refers to it, the latter as sourceObject; the proxy's list
    // above holds the opposite end of the first link.
    EXPECT_EQ(parts["_rels/obj_PointSetRepresentation_" + rep + ".xml.rels"],
              head + "\n    <Relationship Id=\"_" + proxy + "\" Type=\"" + rel + "mlToExternalPartProxy\" Target=\"obj_EpcExternalPartReference_" +
                  proxy + ".xml\"/>"
                  "\n    <Relationship Id=\"_" + crs + "\" Type=\"" + rel + "destinationObject\" Target=\"obj_LocalDepth3dCrs_" + crs + ".xml\"/>"
                  "\n    <Relationship Id=\"_" + prop + "\" Type=\"" + rel + "sourceObject\" Target=\"obj_DiscreteProperty_" + prop + ".xml\"/>"
                  "\n</Relationships>");
    EXPECT_EQ(parts["_rels/.rels"], head + "\n</Relationships>");
    // The order here is CRS, proxy, point set, property, which is not the order in which their
    // identities were drawn. Relationship parts have no entry of their own, as the default for the
    // rels extension covers them.
    EXPECT_EQ(parts["[Content_Types].xml"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
              "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />\n"
              "  <Override PartName=\"/obj_LocalDepth3dCrs_" + crs + ".xml\" ContentType=\"application/x-resqml+xml;version=2.0;type=obj_LocalDepth3dCrs\" />\n"
              "  <Override PartName=\"/obj_EpcExternalPartReference_" + proxy + ".xml\" ContentType=\"application/x-eml+xml;version=2.0;type=obj_EpcExternalPartReference\" />\n"
              "  <Override PartName=\"/obj_PointSetRepresentation_" + rep + ".xml\" ContentType=\"application/x-resqml+xml;version=2.0;type=obj_PointSetRepresentation\" />\n"
              "  <Override PartName=\"/obj_DiscreteProperty_" + prop + ".xml\" ContentType=\"application/x-resqml+xml;version=2.0;type=obj_DiscreteProperty\" />\n"
              "</Types>\n");
    // Seven of the ten parts are compared above; the count notices one added or dropped among the
    // rest. Looking up a missing name in the map inserts it with empty text, so a compared part
    // that is absent shows in its own comparison and not in this count.
    EXPECT_EQ(parts.size(), 10U);
}

// One small geometry of every other kind the writer takes.
std::vector<std::pair<std::string, BufferedGeometry>> every_kind() {
    // Each label is also the stem of a stored file: "tin" is compared with tin.xml in the expected
    // directory. Renaming a label or adding a kind therefore needs a matching file.
    std::vector<std::pair<std::string, BufferedGeometry>> out;
    // Two values for the two triangles, hence the Primitive alignment set next, with the second
    // one null. The column n beside it has four values, one for each vertex.
    auto tri = tg::column<PropertyType::Integer>("t", {7, std::nullopt});
    tri.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    out.emplace_back("tin", tg::tin("T", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {{{0, 1, 2}}, {{1, 3, 2}}},
                                    {tg::column<PropertyType::Float64>("n", {1, 2, 3, 4}), tri}));
    auto lines = tg::lines("L", {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}}, {{{0, 1}}, {{1, 2}}});
    // One value for each of the three vertices. A real null stands next to the string "NULL", so
    // the stored output shows how the writer treats the two.
    lines.get_if<GeometryKind::MultiLine>()->metadata.properties.push_back(
        tg::column<PropertyType::String>("s", {std::string("a"), std::nullopt, std::string("NULL")}));
    out.emplace_back("multiline", std::move(lines));
    {
        // The elevations are created on the first pass and then filled one by one, giving 1.5,
        // absent, -2 and 4 for the 2 × 2 lattice. The second is absent, so the gap falls inside
        // the data.
        std::optional<tev_geometry::ElevationValues> z;
        for (std::optional<double> v : {std::optional(1.5), std::optional<double>(), std::optional(-2.0), std::optional(4.0)}) {
            if (!z) z.emplace();
            tev_geometry::push_elevation(z, v);
        }
        // Bounds of 0 to 2, 0 to 2 and 0 to 1 make 2 · 2 · 1 = 4 samples, matching the four
        // booleans and the four elevations. The steps of 10 and 20 differ so that swapped axes
        // would change the output.
        auto grid = tev_geometry::BufferedVoxet::create(
            "H", Point{100, 200, 0}, tev_geometry::GridBound{{0, 0, 0}, {2, 2, 1}},
            tev_geometry::GridOrientation{{10, 0, 0}, {0, 20, 0}, {0, 0, 1}},
            {tg::column<PropertyType::Bool>("b", {true, false, std::nullopt, true})}, {}, true, std::nullopt, std::move(z));
        out.emplace_back("horizon", BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(grid)));
    }
    {
        // The first axis runs from 1 to 3, not from 0, so an index start that is ignored would
        // change the output. The samples number 2 · 1 · 2 = 4, as the column has, and the third
        // axis steps downwards by 5.
        auto grid = tev_geometry::BufferedVoxet::create(
            "V", Point{1000, 2000, 0}, tev_geometry::GridBound{{1, 0, 0}, {3, 1, 2}},
            tev_geometry::GridOrientation{{10, 0, 0}, {0, 10, 0}, {0, 0, -5}},
            {tg::column<PropertyType::Float32>("f", {1, 2, std::nullopt, 4})}, {}, false, std::nullopt, std::nullopt);
        out.emplace_back("voxet", BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid)));
    }
    {
        // 3 × 2 × 2 nodes, node (1, 0, 1) split on column (0, 0), cell
        // (1, 0, 0) dead, a fault trace along J then I (the +u face of cell
        // 0, the +v face of cell 1).
        std::vector<Point> points;
        // i runs fastest, then j, then k, so node (i, j, k) has index i + 3j + 6k. The split node
        // (1, 0, 1) is therefore 1 + 0 + 6 = 7, the number used below. Changing the loop order
        // would detach the flags and the split from their nodes.
        for (int k = 0; k < 2; ++k) {
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 3; ++i) points.push_back({double(i), double(j), double(-k)});
            }
        }
        // Four bytes for each of the 12 nodes. Byte 4 + 1 = 5 is the second byte of node 1, which
        // is (1, 0, 0), the corner with the lowest indices of the cell meant to be dead; the other
        // words stay zero.
        std::vector<std::uint8_t> flags(12 * 4, 0);
        flags[4 + 1] = 0x80;
        auto node_flags = tev_geometry::BufferedNodeFlags::from_outside(4, flags, 12);
        EXPECT_TRUE(node_flags);
        tev_geometry::BufferedSplitNodes split;
        // Node 7 lies at (1, 0, -1) in the list above, and its split copy at z = -1.5, so the two
        // differ by position. Of the eight flags, numbers 0 and 4 are set.
        split.push(tev_geometry::FullSplitNode{7, {1, 0, -1.5}, {true, false, false, false, true, false, false, false}});
        std::vector<tev_geometry::BufferedSplitFace> faces;
        // Cell indices and orientations are parallel lists: the first index belongs to the first
        // direction, and so on. They must be pushed in pairs.
        auto f = tev_geometry::BufferedSplitFace::with_capacity(true, "fault a", 2);
        f.cell_indices.push(0);
        f.cell_orientations.push(tev_geometry::SplitFaceDirection::UPlus);
        f.cell_indices.push(1);
        f.cell_orientations.push(tev_geometry::SplitFaceDirection::VPlus);
        faces.push_back(std::move(f));
        // 3 × 2 × 2 nodes enclose 2 · 1 · 1 = 2 cells, so a column on cells has two values. The
        // null one falls on cell 1, the dead cell.
        auto porosity = tg::column<PropertyType::Float64>("porosity", {0.1, std::nullopt});
        porosity.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        auto grid = tev_geometry::BufferedSGrid::from_outside(
            tg::meta("S", {porosity}), tev_geometry::GridBound{{0, 0, 0}, {3, 2, 2}}, points, std::nullopt,
            std::move(*node_flags), std::move(split), std::move(faces), tev_geometry::GridPropertyAlignment::Cell);
        EXPECT_TRUE(grid) << grid.error().root();
        out.emplace_back("sgrid", BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid)));
    }
    // Holds a point set and a TIN, so one write has to put several representations of different
    // kinds into the same package.
    out.emplace_back("profile", tg::collection(GeometryKind::Profile, "Pr",
                                               {tg::point_set("A", {{0, 0, 0}}),
                                                tg::tin("B", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}})}));
    return out;
}

// The raw bytes of both output files, kept in memory because the directory they were written to is
// gone by the time they are compared.
struct Written {
    std::string epc;
    std::string h5;
};

// Stream buffer iterators copy the bytes as they are, whitespace included. A file that cannot be
// opened gives an empty string, so a missing expected file shows up as a mismatch.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The package of `g` with identities counted from 1 and the clock fixed.
Written write_fixed(const std::filesystem::path& dir, const BufferedGeometry& g) {
    // A new counter for each call, so that writing the same geometry again draws the same
    // identities in the same order; without that the two passes could not match.
    auto counter = std::make_shared<int>(0);
    tev_writers::resqml::set_identity_source(
        {[counter]() { return tev_helper::parse_uuid(id(++*counter)); }, []() { return std::int64_t{86400 + 3723}; }});
    ResqmlWriter writer;
    auto files = tev_testing::run(writer.write(tev_writers::file_writer::FileWriter(dir), g));
    // No fixture clears the source for the test that calls this, so it is done here, before the
    // result is looked at.
    tev_writers::resqml::set_identity_source({});
    EXPECT_TRUE(files) << files.error().root();
    Written out;
    // A file that was not written leaves its member empty, which the caller checks for.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".epc") out.epc = file_bytes(e.path());
        if (e.path().extension() == ".h5") out.h5 = file_bytes(e.path());
    }
    return out;
}

// The XML parts of a package but the CRS and the HDF proxy (whose form
// the point-set test fixes), each under a line naming it.
std::string object_parts(const std::filesystem::path& epc) {
    std::string out;
    // The map yields the parts sorted by name, and the names contain the fixed identities, so the
    // joined text has a stable order. The content types and the relationship parts drop out
    // because their names do not begin with "obj_".
    for (const auto& [name, text] : unzip(epc)) {
        if (!name.starts_with("obj_") || name.starts_with("obj_LocalDepth3dCrs_") ||
            name.starts_with("obj_EpcExternalPartReference_")) {
            continue;
        }
        out += "==== " + name + "\n" + text;
    }
    return out;
}

// Checks in two passes. The first compares the XML of each kind with a stored file and keeps the
// raw bytes; the second writes everything again later and compares whole files, which also covers
// the arrays and the archive's own headers.
TEST(ResqmlPackages, EveryKindIsWrittenTheSameEachTimeAndAsExpected) {
    const std::filesystem::path expected_dir = RESQML_EXPECTED_PARTS;
    // Only the presence of the variable counts: setting it to 0 or to nothing also rewrites the
    // stored files.
    const bool update = std::getenv("RESQML_UPDATE_EXPECTED") != nullptr;
    auto kinds = every_kind();
    std::vector<Written> first;
    for (const auto& [what, g] : kinds) {
        SCOPED_TRACE(what);
        tev_testing::TempDir dir("resqml-bytes");
        first.push_back(write_fixed(dir.path(), g));
        // These stop the test at once: two empty results would compare equal in the second pass
        // and hide a write that produced nothing.
        ASSERT_FALSE(first.back().epc.empty());
        ASSERT_FALSE(first.back().h5.empty());
        std::filesystem::path epc;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.path().extension() == ".epc") epc = e.path();
        }
        const auto parts = object_parts(epc);
        const auto expected = expected_dir / (what + ".xml");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next line reads it back. In update mode the comparison thus checks
        // what was just stored.
        if (update) std::ofstream(expected, std::ios::binary) << parts;
        EXPECT_EQ(parts, file_bytes(expected)) << "RESQML_UPDATE_EXPECTED=1 rewrites " << expected;
    }
    // Past the clock's resolution of the zip entries and of HDF5 object
    // headers: the bytes must not depend on when the write ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The identities and the writer's clock are the same as in the first pass, but real time has
    // moved on by more than two seconds, the step of a zip entry's DOS time. A timestamp taken
    // from the system would now differ.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].first);
        tev_testing::TempDir dir("resqml-bytes");
        const auto again = write_fixed(dir.path(), kinds[k].second);
        // Compared with == inside EXPECT_TRUE, not with EXPECT_EQ, so that a failure does not
        // print two binary files.
        EXPECT_TRUE(again.epc == first[k].epc) << "the packages differ";
        EXPECT_TRUE(again.h5 == first[k].h5) << "the array files differ";
    }
}

} // namespace
