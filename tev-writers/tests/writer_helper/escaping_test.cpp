// How free text (feature, layer and attribute names) is written by the text
// formats, side by side: a JSON string (GeoJSON), a DXF layer name, XML
// content and attributes (KML) and an XML id (COLLADA). Every row must give
// a text its format reads back without breaking the file.

#include <gtest/gtest.h>

#include <string>

#include "tev_helper/file.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/writer_helper/xml_text.hpp"

namespace {

namespace xml = tev_writers::writer_helper::xml_text;

std::string json_string(std::string_view text) {
    std::string out;
    tev_helper::append_json_string(out, text);
    return out;
}

TEST(FreeTextEscaping, OneTableForTheTextFormats) {
    struct Case {
        std::string in;
        const char* json;
        const char* dxf_layer;
        const char* xml_content;
        const char* xml_attribute;
        const char* xml_id;
    };
    const Case cases[] = {
        {"Well A", "\"Well A\"", "Well_A", "Well A", "Well A", "Well_A"},
        {"A & B <c>", "\"A & B <c>\"", "A___B__c_", "A &amp; B &lt;c&gt;", "A &amp; B &lt;c&gt;", "A___B__c_"},
        {"say \"hi\" 'x'", "\"say \\\"hi\\\" 'x'\"", "say__hi___x_", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'",
         "say__hi___x_"},
        {"a;b{c}", "\"a;b{c}\"", "a_b_c_", "a;b{c}", "a;b{c}", "a_b_c_"},
        {"H\xC3\xB6he", "\"H\xC3\xB6he\"", "H_he", "H\xC3\xB6he", "H\xC3\xB6he", "H__he"},
        {"tab\tline\n", "\"tab\\tline\\n\"", "tab_line_", "tab\tline\n", "tab&#9;line&#10;", "tab_line_"},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\"", "nul_bell_", "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD",
         "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD", "nul_bell_"},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\"", "bad___byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte",
         "bad___byte"},
        {"", "\"\"", "_", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(json_string(c.in), c.json);
        EXPECT_EQ(tev_helper::file::sanitize_file_name(c.in), c.dxf_layer);
        EXPECT_EQ(xml::content(c.in), c.xml_content);
        EXPECT_EQ(xml::attribute(c.in), c.xml_attribute);
        EXPECT_EQ(xml::id_part(c.in), c.xml_id);
    }
    // U+FFFE and U+FFFF are no XML characters.
    EXPECT_EQ(xml::content("\xEF\xBF\xBF|\xEF\xBF\xBE"), "\xEF\xBF\xBD|\xEF\xBF\xBD");
    EXPECT_EQ(xml::url_of_file_name("a b#1%?.dae"), "a%20b%231%25%3F.dae");
}

} // namespace
