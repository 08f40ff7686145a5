// Exact bytes of the encodings whose shape the storage server relies on:
// which tags are written, which defaults are left out, where presence
// forces a zero onto the wire, and how signed and unsigned numbers widen.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tev_network/codec.hpp"

#include "colormap.pb.h"
#include "common.pb.h"
#include "feature.pb.h"
#include "feature_class.pb.h"
#include "geometry_stream.pb.h"
#include "moma.pb.h"
#include "network.pb.h"
#include "query_filter.pb.h"
#include "srs.pb.h"

namespace messages_golden_test {

namespace {

// Each byte becomes two digits, high half first, so 0xAC gives "AC". Empty input gives an empty
// string, which is how the table below expresses a message that encodes to nothing.
std::string hex(std::string_view bytes) {
    // Upper-case digits matter, since the result is compared as text with the expected strings;
    // lower case would make equal bytes look different.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable has to be unsigned. Where plain char is signed, a byte such as 0xFF would
    // be -1, and the shift would produce a negative index into digits.
    for (unsigned char c : bytes) {
        // The space goes in front of every byte but the first, so there is no leading or trailing
        // blank to spoil the text comparison.
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One row of the table. Both views only point at their text, so whatever they refer to must
// outlive the table: string literals do, and composed strings need a named variable.
struct Golden {
    std::string_view name;
    // Builds and encodes the message when called. The type-erased call lets rows for unrelated
    // message types share one array.
    std::function<std::string()> encode;
    std::string_view bytes;  // upper-case hex, one space between bytes
};

// Through the program's own encoder, which differs from the generated
// serializer only for -0.0.
template <typename M>
std::string enc(const M& m) {
    return tev_network::encode(m);
}

// The eight bytes of a double 0.0, shared by the rows where presence forces such a zero onto the
// wire.
const std::string zeros8 = "00 00 00 00 00 00 00 00";

// Each expected string starts with a tag, computed as field number * 8 + wire type. Wire type 0 is
// a varint, 1 eight fixed bytes, 2 a length followed by that many bytes, and 5 four fixed bytes.
// So 08 is field 1 as a varint, and 1A is field 3 with a length.
TEST(MessagesGolden, EncodingsMatchTheWire) {
    // Composed strings are kept in named locals because the table stores only views; a temporary
    // placed directly in a row would be gone before the loop reads it. Here 08 0C is field 1 with
    // 12, and 19 is field 3 as eight fixed bytes (3 * 8 + 1 = 25).
    const std::string lock_zero = "08 0C 19 " + zeros8;
    // 31 is field 6 as eight fixed bytes: 6 * 8 + 1 = 49 = 0x31.
    const std::string safe_zero = "31 " + zeros8;
    const Golden cases[] = {
        // Requests with one field.
        {"GetColormapRequest id 0", [] { return enc(GetColormapRequest{}); }, ""},
        {"GetColormapRequest id 5",
         [] {
             GetColormapRequest m;
             m.set_id(5);
             return enc(m);
         },
         "08 05"},
        {"ListElementsRequest filter unset", [] { return enc(ListElementsRequest{}); }, ""},
        {"ListElementsRequest filter 0",
         [] {
             ListElementsRequest m;
             // The field has explicit presence, so setting it to 0 differs from leaving it unset:
             // the row above yields no bytes, this one yields tag and zero.
             m.set_filter_id(0);
             return enc(m);
         },
         "08 00"},
        {"GetSrsByIdRequest negative id takes ten bytes",
         [] {
             GetSrsByIdRequest m;
             // A negative number is widened to 64 bits before it is cut into groups of seven. Nine
             // groups carry 63 bits as FF, and the last bit ends up alone in the tenth byte, 01.
             m.set_id(-1);
             return enc(m);
         },
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"RenameFeatureAttributeRequest name under tag 3",
         [] {
             RenameFeatureAttributeRequest m;
             m.set_feature_attribute_id(4);
             m.set_new_name("a");
             return enc(m);
         },
         "08 04 1A 01 61"},
        {"DownloadTextureRequest id under tag 2",
         [] {
             DownloadTextureRequest m;
             m.set_feature_id(5);
             return enc(m);
         },
         "10 05"},
        {"GetProj4ParamsRequest params under tag 2",
         [] {
             GetProj4ParamsRequest m;
             // 4326 is 33 * 128 + 102. The low group 102 (0x66) gets the continuation bit and
             // becomes E6, then 33 follows as 21. The inner message is thus 3 bytes long, and its
             // wrapper 5 with tag and length added.
             m.mutable_params()->mutable_epsg()->set_code(4326);
             return enc(m);
         },
         "12 05 42 03 08 E6 21"},
        {"CreateCommitRequest text",
         [] {
             CreateCommitRequest m;
             // 0x13 is the byte length of the text, 19.
             m.set_commit_message("auto-created commit");
             return enc(m);
         },
         "0A 13 61 75 74 6F 2D 63 72 65 61 74 65 64 20 63 6F 6D 6D 69 74"},
        // Moma.
        {"CreateLinkAdjacencyRequest parent first, no sibling rank",
         [] {
             CreateLinkAdjacencyRequest m;
             m.set_parent_id(7);
             m.set_ref_id(9);
             m.set_target_type(TargetType_Feature);
             m.set_owner_id(2);
             // This field has no presence of its own, so an explicit 0 is indistinguishable from
             // unset and nothing follows the owner's 20 02.
             m.set_sibling_rank(0);
             return enc(m);
         },
         "08 07 10 09 18 01 20 02"},
        {"NodeLink with target type 0 and rank 0 leaves both off",
         [] {
             // Tag 18 (field 3) is missing between 10 and 20 because the target type stays at 0. A
             // receiver has to read its absence as 0.
             NodeLink m;
             m.set_id(1);
             m.set_ref_id(2);
             m.set_parent_id(3);
             return enc(m);
         },
         "08 01 10 02 20 03"},
        {"GetAllChildElementInfosForNodeLinkResponse without children",
         [] { return enc(GetAllChildElementInfosForNodeLinkResponse{}); }, ""},
        // Locks.
        {"AcquireLockRequest feature alone",
         [] {
             AcquireLockRequest m;
             m.set_feature_id(12);
             return enc(m);
         },
         "08 0C"},
        {"AcquireLockRequest lock option 0.0 is written",
         [] {
             AcquireLockRequest m;
             m.set_feature_id(12);
             // Storing 0.0 marks the field as present, so all nine bytes of tag and value are
             // written, unlike in the row above where the setter is not called.
             m.set_lock_option(0.0);
             return enc(m);
         },
         lock_zero},
        // Feature transfer.
        {"DownloadFeatureAsSfsRequest of a copy",
         [] {
             DownloadFeatureAsSfsRequest m;
             m.set_feature_id(5);
             // Calling the mutable accessor is enough to select the variant. It holds an empty
             // message, so 0A 00 is the only trace of the choice, wrapped by 32 02.
             m.mutable_id_choice()->mutable_none();
             return enc(m);
         },
         "08 05 32 02 0A 00"},
        {"IdChoice present without variant",
         [] {
             DownloadFeatureAsSfsRequest m;
             m.set_feature_id(5);
             // The accessor marks the outer message present without choosing a variant, so it is
             // written with length 0. Dropping this call would remove 32 00 altogether.
             m.mutable_id_choice();
             return enc(m);
         },
         "08 05 32 00"},
        {"IdChoice value variant written also when 0",
         [] {
             IdChoice m;
             // Members of a oneof are written whenever they are selected, even at their default;
             // otherwise a receiver could not tell which variant was meant.
             m.set_second_id(0);
             return enc(m);
         },
         "18 00"},
        {"LoadFeature2Request of a grid copy",
         [] {
             LoadFeature2Request m;
             m.set_feature_id(5);
             m.mutable_id_choice()->mutable_none();
             // Field 16 is the first whose tag no longer fits one byte: 16 * 8 + 0 = 128, which as
             // a varint is 80 01. The final 01 is the value true.
             m.set_third_switch(true);
             return enc(m);
         },
         "10 05 5A 02 0A 00 80 01 01"},
        {"UploadNewFeatureFromSfsHeader always carries commit and z axis",
         [] {
             UploadNewFeatureFromSfsHeader m;
             // Both numbers have explicit presence, so the zeros reach the wire only because the
             // setters are called; without these calls the header would encode to nothing.
             m.set_commit_id(0);
             m.set_z_axis_type(0);
             return enc(m);
         },
         "18 00 40 00"},
        {"UploadNewFeatureFromSfsHeader property ids packed",
         [] {
             UploadNewFeatureFromSfsHeader m;
             m.set_feature_class_id(3);
             m.set_name("f");
             m.set_commit_id(9);
             m.add_property_ids(1);
             // The length in front of a packed run counts bytes, not elements: 1 takes one byte
             // and 300 takes two (AC 02, as 2 * 128 + 44), so two ids give length 3.
             m.add_property_ids(300);
             m.set_z_axis_type(2);
             return enc(m);
         },
         "08 03 12 01 66 18 09 2A 03 01 AC 02 40 02"},
        {"UpdateFeatureFromSfsHeader with update flag false writes no tag 3",
         [] {
             UpdateFeatureFromSfsHeader m;
             m.set_commit_id(3);
             m.set_lock("L");
             // A plain bool without presence: false is the default, so setting it adds no bytes
             // and the receiver sees the same as if it were never set.
             m.set_update_flag(false);
             return enc(m);
         },
         "08 03 12 01 4C"},
        {"UploadNewFeatureFromSfsRequest buffer piece",
         [] {
             UploadNewFeatureFromSfsRequest m;
             auto* b = m.mutable_buffer();
             b->set_buffer("xy");
             b->set_chunk_type(1);
             // Chunk id 0 is kept as 18 00, so the first piece of a stream still states its
             // number. The length 08 covers 4 bytes of data field, 2 of chunk type and 2 of chunk
             // id.
             b->set_chunk_id(0);
             return enc(m);
         },
         "12 08 0A 02 78 79 10 01 18 00"},
        {"UploadNewFeatureFromSfsRequest with neither variant",
         [] { return enc(UploadNewFeatureFromSfsRequest{}); }, ""},
        {"SubFeatureInfo without numbers and image",
         [] {
             SubFeatureInfo m;
             m.set_subfeature_kind("k");
             return enc(m);
         },
         "0A 01 6B"},
        {"SubFeatureInfo attribute entry written even when empty",
         [] {
             SubFeatureInfo m;
             // Elements of a repeated message field are written even when empty, since dropping
             // one would change the count. The entry appears as 12 00.
             m.add_feature_attribute_values();
             m.mutable_image_metadata();
             return enc(m);
         },
         "12 00 1A 00"},
        // Attribute and property definitions.
        {"FeaturePropertyDefinition Int Vertex named a",
         [] {
             FeaturePropertyDefinition m;
             // Type and alignment stay at their 0 values and are left out, so only the name is on
             // the wire.
             m.set_name("a");
             return enc(m);
         },
         "0A 01 61"},
        {"FeaturePropertyDefinition with empty sub-feature kind",
         [] {
             FeaturePropertyDefinition m;
             m.set_type(PropertyDataTypeProto_VecBool);
             m.set_alignment(FeaturePropertyKindProto_Primitive);
             // Setting an empty text on a field with presence still writes it, as tag 22 with
             // length 0. That keeps "present but empty" apart from "absent".
             m.set_sub_feature_kind("");
             return enc(m);
         },
         "10 07 18 01 22 00"},
        {"FeatureAttributeDefinition ordering 0 is written",
         [] {
             FeatureAttributeDefinition m;
             m.set_ordering(0);
             return enc(m);
         },
         "28 00"},
        {"FeatureAttributeDefinition without ordering",
         [] {
             FeatureAttributeDefinition m;
             // This enumeration value is 0, so the result is empty even though the setter was
             // called. Together with the row above it shows that ordering, unlike type, tracks
             // presence.
             m.set_type(AttributeDataTypeProto_Integer);
             return enc(m);
         },
         ""},
        {"FeatureAttributeDefinition empty constraint and empty kind",
         [] {
             FeatureAttributeDefinition m;
             m.mutable_constraint();
             m.set_sub_feature_kind("");
             return enc(m);
         },
         "1A 00 22 00"},
        {"FeatureAttributeDefinition negative ordering takes ten bytes",
         [] {
             FeatureAttributeDefinition m;
             m.set_ordering(-1);
             return enc(m);
         },
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"AddFeatureAttributeRequest with an all-default attribute",
         [] {
             AddFeatureAttributeRequest m;
             m.set_feature_class_id(1);
             m.mutable_attribute();
             return enc(m);
         },
         "08 01 12 00"},
        {"CreateUpdatePropertyAliasRequest without alias",
         [] { return enc(CreateUpdatePropertyAliasRequest{}); }, ""},
        {"CreateFeatureClassRequest owner under tag 8, tags packed",
         [] {
             CreateFeatureClassRequest m;
             m.set_name("c");
             m.set_type(FeatureType_Segy3d);
             m.set_srs_id(2);
             m.set_coordinatesystem(1);
             m.set_owner_id(4);
             // The tag value 0 is not dropped inside a packed run: 4A 02 00 03 holds both entries.
             // Default suppression applies to single fields, not to list elements.
             m.add_tags(FeatureClassTag_Default);
             m.add_tags(FeatureClassTag_TexturedGeometry);
             return enc(m);
         },
         "0A 01 63 10 0A 18 02 20 01 40 04 4A 02 00 03"},
        // Enumerations.
        {"FeatureClassTags packed run",
         [] {
             FeatureClassTags m;
             m.add_tags(FeatureClassTag_Default);
             m.add_tags(FeatureClassTag_TexturedGeometry);
             m.add_tags(FeatureClassTag_ShpCollection);
             return enc(m);
         },
         "0A 03 00 03 05"},
        {"User right -1 sign-extended",
         [] {
             User m;
             // Enumerations travel as signed 32-bit numbers widened to 64 bits, so -1 takes ten
             // bytes here just as it does for an integer field.
             m.set_right(static_cast<AccessLevelProto>(-1));
             return enc(m);
         },
         "18 FF FF FF FF FF FF FF FF FF 01"},
        // Common values.
        {"Empty", [] { return enc(Empty{}); }, ""},
        {"Color all zero inside a scale still takes two bytes",
         [] {
             DynamicColorScale m;
             m.mutable_ndv_color();
             return enc(m);
         },
         "1A 00"},
        {"Color component -0.0 is left out like 0.0",
         [] {
             Color m;
             // The red component vanishes although its sign bit is set, leaving only blue: 25 is
             // field 4 as four fixed bytes, and 0.5 is 00 00 00 3F with the low byte first.
             m.set_r(-0.0F);
             m.set_b(0.5F);
             return enc(m);
         },
         "25 00 00 00 3F"},
        {"ColormapSegment to_value -0.0 is left out",
         [] {
             ColormapSegment m;
             m.set_to_value(-0.0);
             return enc(m);
         },
         ""},
        {"Point coordinates keep -0.0 bit for bit",
         [] {
             Point m;
             // Unlike a colour component, a coordinate of -0.0 counts as different from the
             // default and is written. The only set bit is the sign, seen as 80 in the last byte.
             // A change to the encoder's zero handling must keep both behaviours.
             m.set_x(-0.0);
             m.set_z(-0.0);
             return enc(m);
         },
         "09 00 00 00 00 00 00 00 80 19 00 00 00 00 00 00 00 80"},
        {"Point +0.0 is still left out",
         [] {
             Point m;
             // Only the negative zero is special: a plain 0.0 is still omitted, so y is missing
             // and z alone remains under tag 19.
             m.set_y(0.0);
             m.set_z(-1.0);
             return enc(m);
         },
         "19 00 00 00 00 00 00 F0 BF"},
        {"Upload point buffer carries a z of -0.0",
         [] {
             CreateFeature2Request m;
             // The coordinate rule has to hold for points at any depth shown here. The point takes
             // 9 bytes (0A 09), and with that tag and length the buffer takes 11 (12 0B).
             m.mutable_point_buffer()->add_points()->set_z(-0.0);
             return enc(m);
         },
         "12 0B 0A 09 19 00 00 00 00 00 00 00 80"},
        {"BoundingBox axis with a z of -0.0",
         [] {
             BoundingBox m;
             m.mutable_w()->set_z(-0.0);
             return enc(m);
         },
         "22 09 19 00 00 00 00 00 00 00 80"},
        {"AreaLimiter safe area width -0.0 is still written (explicit presence)",
         [] {
             AreaLimiter m;
             m.set_safe_area_width(-0.0);
             return enc(m);
         },
         "31 00 00 00 00 00 00 00 80"},
        {"Color alpha is tag 1",
         [] {
             Color m;
             // Alpha comes first in this message and blue is field 4, whereas in ColorNoAlpha
             // below field 1 is red. The same bytes therefore mean different things in the two
             // types.
             m.set_a(1.0F);
             return enc(m);
         },
         "0D 00 00 80 3F"},
        {"ColorNoAlpha red is tag 1",
         [] {
             ColorNoAlpha m;
             m.set_r(1.0F);
             return enc(m);
         },
         "0D 00 00 80 3F"},
        {"Timestamp with nanos 0",
         [] {
             Timestamp m;
             m.set_seconds(1);
             return enc(m);
         },
         "08 01"},
        {"Timestamp at the epoch", [] { return enc(Timestamp{}); }, ""},
        {"Buffer chunk id 0 is written",
         [] {
             Buffer m;
             m.set_chunk_id(0);
             return enc(m);
         },
         "18 00"},
        // SRS.
        {"RequestSrs stored SRS 0",
         [] {
             RequestSrs m;
             m.set_srs_id(0);
             return enc(m);
         },
         "08 00"},
        {"RequestSrs TraditionalGis axis mapping is written",
         [] {
             RequestSrs m;
             // This mapping has the number 0, so it would be invisible without explicit presence.
             // The row after this one shows the unset case, which yields nothing.
             m.set_axis_mapping(AxisMapping_TraditionalGis);
             return enc(m);
         },
         "18 00"},
        {"RequestSrs without axis mapping", [] { return enc(RequestSrs{}); }, ""},
        {"SrsParams Epsg code 0",
         [] {
             SrsParams m;
             // The variant is present but its code 0 has no presence of its own, so the message is
             // an empty 42 00. The receiver still sees that an EPSG code was chosen and reads it
             // as 0.
             m.mutable_epsg()->set_code(0);
             return enc(m);
         },
         "42 00"},
        {"Epsg code 4294967295 in five bytes",
         [] {
             Epsg m;
             // The code is unsigned, so it is not sign-extended: four groups carry 28 bits as FF
             // and the remaining four bits give 0F. A signed field with the same bits would take
             // ten bytes.
             m.set_code(std::numeric_limits<std::uint32_t>::max());
             return enc(m);
         },
         "08 FF FF FF FF 0F"},
        {"Epsg code 2147483648 in five bytes",
         [] {
             Epsg m;
             // Only bit 31 is set. The first four groups cover bits 0 to 27 and are empty apart
             // from the continuation bit, and bit 31 is bit 3 of the fifth group, hence 08.
             m.set_code(2147483648U);
             return enc(m);
         },
         "08 80 80 80 80 08"},
        {"ResponseSrs epsg above 2^31 in five bytes",
         [] {
             ResponseSrs m;
             m.set_epsg(2147483648U);
             return enc(m);
         },
         "30 80 80 80 80 08"},
        {"GetProj4Response with empty text", [] { return enc(GetProj4Response{}); }, ""},
        // Query filters.
        {"QueryFilter with empty attribute filter",
         [] {
             QueryFilter m;
             m.set_attribute_filter("");
             return enc(m);
         },
         "32 00"},
        {"QueryFilter without attribute filter", [] { return enc(QueryFilter{}); }, ""},
        {"AreaLimiter safe area width 0.0 is written",
         [] {
             AreaLimiter m;
             m.set_safe_area_width(0.0);
             return enc(m);
         },
         safe_zero},
        {"ExtensiblePolygon with a zero vertical limitation",
         [] {
             ExtensiblePolygon m;
             m.mutable_limitation();
             return enc(m);
         },
         "0A 00"},
        // Attribute values.
        {"AttributeValue NotSet under tag 999",
         [] {
             AttributeValue m;
             // 999 * 8 + 2 = 7994 = 62 * 128 + 58, so the tag is BA 3E: 58 with the continuation
             // bit, then 62. The variant itself is an empty message.
             m.mutable_not_set();
             return enc(m);
         },
         "BA 3E 00"},
        {"AttributeValue int 0 is written",
         [] {
             AttributeValue m;
             m.set_int_value(0);
             return enc(m);
         },
         "08 00"},
        {"AttributeValue double is eight bytes",
         [] {
             AttributeValue m;
             // Despite the accessor's name the value is a double: 11 is field 2 as eight fixed
             // bytes, and 1.0 ends in F0 3F.
             m.set_float_value(1.0);
             return enc(m);
         },
         "11 00 00 00 00 00 00 F0 3F"},
        // Colours: the two quantum layouts differ.
        {"ColormapQuantum value before colour",
         [] {
             ColormapQuantum m;
             // Here the value is field 3 and the colour field 4; in DynamicColorValueQuantum below
             // the two are swapped. Code that converts between them must go by name, not by field
             // number.
             m.set_value("v");
             m.mutable_color();
             m.set_ordering(1);
             return enc(m);
         },
         "1A 01 76 22 00 28 01"},
        {"DynamicColorValueQuantum colour before value",
         [] {
             DynamicColorValueQuantum m;
             m.set_value("v");
             m.mutable_color();
             m.set_order(1);
             return enc(m);
         },
         "1A 00 22 01 76 28 01"},
        {"DynamicColorValueQuantum negative order takes ten bytes",
         [] {
             DynamicColorValueQuantum m;
             m.set_order(-1);
             return enc(m);
         },
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"CreateColormapRequest matcher set to empty text",
         [] {
             CreateColormapRequest m;
             m.set_matcher("");
             m.set_map_type(3);
             return enc(m);
         },
         "1A 00 30 03"},
        {"UpdateColorscaleRequest matcher under tag 5",
         [] {
             UpdateColorscaleRequest m;
             m.set_id(1);
             m.set_matcher("x");
             return enc(m);
         },
         "08 01 2A 01 78"},
        {"ColormapDesc matcher present and empty",
         [] {
             ColormapDesc m;
             m.set_regex("");
             return enc(m);
         },
         "22 00"},
        // One item of the SFS update stream: header or data chunk.
        {"UpdateFeatureFromSfsRequest unset", [] { return enc(UpdateFeatureFromSfsRequest{}); }, ""},
        {"UpdateFeatureFromSfsRequest empty chunk without id",
         [] {
             UpdateFeatureFromSfsRequest m;
             m.mutable_buffer();
             return enc(m);
         },
         "12 00"},
        {"UpdateFeatureFromSfsRequest chunk id 0 is written",
         [] {
             UpdateFeatureFromSfsRequest m;
             m.mutable_buffer()->set_chunk_id(0);
             return enc(m);
         },
         "12 02 18 00"},
        {"UpdateFeatureFromSfsRequest chunk in field order",
         [] {
             UpdateFeatureFromSfsRequest m;
             // The setters run in reverse, yet the output follows the field numbers: data, chunk
             // type, chunk id. The repeated accessor calls return the same message and do not
             // replace it.
             m.mutable_buffer()->set_chunk_id(3);
             m.mutable_buffer()->set_chunk_type(1);
             m.mutable_buffer()->set_buffer("ab");
             return enc(m);
         },
         "12 08 0A 02 61 62 10 01 18 03"},
        {"UpdateFeatureFromSfsRequest header with commit and lock",
         [] {
             UpdateFeatureFromSfsRequest m;
             m.mutable_header()->set_commit_id(5);
             m.mutable_header()->set_lock("L");
             return enc(m);
         },
         "0A 05 08 05 12 01 4C"},
        // Network.
        {"GetCompressionConfigResponse zstd", [] { return enc(GetCompressionConfigResponse{}); },
         ""},
        // Commits.
        {"CommitDesc with user 0 keeps the field",
         [] {
             CommitDesc m;
             m.set_id(1);
             m.set_user_id(0);
             return enc(m);
         },
         "08 01 20 00"},
    };
    // A mismatch is reported with the row's name and the loop goes on, so one run shows every row
    // that differs.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.encode()), c.bytes) << c.name;
    }
}

// Turns the spaced notation back into bytes. Characters other than 0-9 and A-F are skipped,
// lower-case letters included, and a lone digit at the end is dropped, so a typing slip in a test
// input goes unnoticed.
std::string unhex(std::string_view text) {
    std::string out;
    // Holds the high half of a byte while its low half is awaited; -1 means none is pending.
    int nibble = -1;
    for (char ch : text) {
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            // For "AC" this is 10 * 16 + 12 = 172.
            out += static_cast<char>(nibble * 16 + v);
            nibble = -1;
        }
    }
    return out;
}

// Through the program's own decoder; libprotobuf must accept the same bytes.
template <typename M>
M parse(std::string_view hex_bytes) {
    // Kept in a named string so that the view passed to the decoder stays valid for the whole
    // call.
    const std::string bytes = unhex(hex_bytes);
    M plain;
    // Only acceptance is compared with the generated parser, not content: plain is never checked
    // against the decoded message. The checks on values are left to the caller.
    EXPECT_TRUE(plain.ParseFromString(bytes)) << M::descriptor()->name() << " " << hex_bytes;
    auto decoded = tev_network::decode<M>(std::string_view(bytes));
    if (!decoded) {
        // A function that returns a value cannot use the fatal assertion macros, so the failure is
        // recorded and an empty message is handed back. The caller's own checks may then fail as
        // well; the entry made here names the cause.
        ADD_FAILURE() << M::descriptor()->name() << " " << hex_bytes << ": "
                      << decoded.error().full();
        return M{};
    }
    return *std::move(decoded);
}

// Decoding of inputs the server may send that an encoder of ours would not
// produce (unpacked runs, repeated oneof variants, unknown numbers, skipped
// tags).
TEST(MessagesGolden, DecodingFollowsTheWireRules) {
    {
        const auto packed = parse<FeatureClassDescription>("4A 03 00 03 05");
        // The packed form uses tag 4A (field 9 with a length), the unpacked one repeats tag 48
        // (field 9 as a varint) before each number. Both must give the same list.
        const auto unpacked = parse<FeatureClassDescription>("48 00 48 03 48 05");
        // The sizes are checked fatally, because the loop and the later access index up to 2 and
        // would read past the end of a shorter list.
        ASSERT_EQ(packed.tags_size(), 3);
        ASSERT_EQ(unpacked.tags_size(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(packed.tags(i), unpacked.tags(i));
        EXPECT_EQ(packed.tags(2), FeatureClassTag_ShpCollection);
    }
    {
        // One list arrives in both forms: 38 02 is a single element, and 3A 02 04 01 a packed run
        // of two. They are appended in the order of arrival, giving 2, 4, 1.
        const auto m = parse<SimpleFeatureClassDescription>("38 02 3A 02 04 01");
        ASSERT_EQ(m.tags_size(), 3);
        EXPECT_EQ(static_cast<int>(m.tags(0)), 2);
        EXPECT_EQ(static_cast<int>(m.tags(1)), 4);
        EXPECT_EQ(static_cast<int>(m.tags(2)), 1);
    }
    // Unnamed enumeration numbers are kept, also negative ones.
    EXPECT_EQ(static_cast<int>(parse<User>("18 03").right()), 3);
    EXPECT_EQ(static_cast<int>(parse<User>("18 FF FF FF FF FF FF FF FF FF 01").right()), -1);
    EXPECT_EQ(static_cast<int>(parse<FeatureDescription>("18 0B").type()), 11);
    EXPECT_EQ(parse<ColormapDesc>("38 07").map_type(), 7);
    EXPECT_EQ(static_cast<int>(parse<TableDescription>("28 07").key_datatype()), 7);
    EXPECT_EQ(static_cast<int>(parse<NodeLink>("18 02").target_type()), 2);
    EXPECT_EQ(static_cast<int>(parse<LockInfo>("20 03").lock_state()), 3);
    // A later variant replaces an earlier one.
    {
        // The text "a" arrives first under field 4, then the number 5 under field 6. Both belong
        // to the same oneof, so the text is discarded.
        const auto m = parse<ResponseSrs>("22 01 61 30 05");
        EXPECT_EQ(m.srs_case(), ResponseSrs::kEpsg);
        EXPECT_EQ(m.epsg(), 5U);
    }
    {
        const auto m = parse<AttributeValue>("08 05 22 01 61");
        EXPECT_EQ(m.value_case(), AttributeValue::kStringValue);
        EXPECT_EQ(m.string_value(), "a");
    }
    // kNotSet and VALUE_NOT_SET are easily confused: the first is the real variant with tag 999,
    // sent explicitly, the second is the generated marker for a message in which no variant
    // arrived.
    EXPECT_EQ(parse<AttributeValue>("BA 3E 00").value_case(), AttributeValue::kNotSet);
    EXPECT_EQ(parse<AttributeValue>("").value_case(), AttributeValue::VALUE_NOT_SET);
    // Tags the message does not define are skipped, whatever their wire type.
    EXPECT_EQ(parse<ResponseSrs>("0A 01 61").srs_case(), ResponseSrs::SRS_NOT_SET);
    EXPECT_EQ(parse<FeatureClassDescription>("70 01 08 02").id(), 2);
    // A2 01 is a two-byte tag: 1 * 128 + 34 = 162 = 20 * 8 + 2, field 20 with a length. The
    // decoder must honour that length to land on 08 02 again.
    EXPECT_EQ(parse<FeatureClassDescription>("A2 01 01 61 08 02").id(), 2);
    EXPECT_EQ(parse<PerGeometryAttributeExtras>("08 01 10 02").geom_id(), 1);
    EXPECT_EQ(parse<ConstraintColormapInfos>("38 01 42 00 4A 01 6C").label_column(), "l");
    // The result is ignored on purpose of the call: the checks inside parse already fail if either
    // decoder rejects the unknown fields.
    parse<Empty>("08 01 12 00");
    // Presence: absent and default differ.
    EXPECT_FALSE(parse<ColormapDesc>("").has_regex());
    EXPECT_TRUE(parse<ColormapDesc>("22 00").has_regex());
    EXPECT_FALSE(parse<FeatureAttributeDescription>("").has_ordering());
    EXPECT_TRUE(parse<FeatureAttributeDescription>("28 00").has_ordering());
    EXPECT_FALSE(parse<DownloadFeatureAsSfsResponse>("").has_lock());
    EXPECT_TRUE(parse<DownloadFeatureAsSfsResponse>("12 00").has_lock());
    EXPECT_FALSE(parse<QueryFilter>("").has_spatial_filter());
    EXPECT_FALSE(parse<CommitDesc>("08 01").has_user_id());
    EXPECT_TRUE(parse<CommitDesc>("20 00").has_user_id());
    EXPECT_TRUE(parse<DynamicColorScale>("1A 00").has_ndv_color());
    EXPECT_TRUE(parse<ExtensiblePolygon>("0A 00").has_limitation());
    EXPECT_EQ(parse<Polygon2>("").points_size(), 0);
    // EPSG codes are unsigned 32-bit.
    EXPECT_EQ(parse<Epsg>("08 FF FF FF FF 0F").code(), 4294967295U);
    EXPECT_EQ(parse<ResponseSrs>("30 80 80 80 80 08").epsg(), 2147483648U);
    // A second message occurrence merges into the first.
    {
        // Field 1 occurs twice, first with id 1, then with the name "n". Replacing instead of
        // merging would lose the id; the count 4 follows under field 4.
        const auto m = parse<FeatureClassData>("0A 02 08 01 0A 03 12 01 6E 20 04");
        EXPECT_EQ(m.feature_class_description().id(), 1);
        EXPECT_EQ(m.feature_class_description().name(), "n");
        EXPECT_EQ(m.feature_count(), 4);
    }
    EXPECT_FALSE(parse<FeatureClassData>("").has_feature_class_description());
    // Both lists of a colour map may arrive; neither is dropped.
    {
        // Each entry has length 0 but still counts as one element of its list.
        const auto m = parse<GetColormapResponse>("12 00 1A 00");
        EXPECT_EQ(m.segments_size(), 1);
        EXPECT_EQ(m.quanta_size(), 1);
    }
    // Text arriving under field 2 must not end up in version(), which keeps its default 0.
    EXPECT_EQ(parse<GetVersionResponse>("12 06 33 2E 31 38 2E 30").version(), 0);
    EXPECT_FALSE(parse<FeatureDescription>("08 01").has_additional_metadata());
    // The colour column that came last wins.
    {
        const auto m = parse<ConstraintColormapInfos>("2A 02 0A 00 32 01 68");
        EXPECT_EQ(m.color_column_case(), ConstraintColormapInfos::kHex);
        EXPECT_EQ(m.hex(), "h");
        // The same two fields in the opposite order, so that the result is shown to depend on
        // arrival and not on the field number.
        const auto back = parse<ConstraintColormapInfos>("32 01 68 2A 02 0A 00");
        EXPECT_EQ(back.color_column_case(), ConstraintColormapInfos::kRgb);
    }
}

// Inputs that no decoder may accept, whichever message they are read as.
// (The error texts are the codec's concern.)
TEST(MessagesGolden, MalformedInputIsRefused) {
    // These callables use the generated parser; the program's own decoder gets the same inputs
    // separately at the end. Row i belongs to entry i of inputs.
    const std::pair<std::string_view, std::function<bool(const std::string&)>> cases[] = {
        {"tag 0", [](const std::string& b) { return Empty{}.ParseFromString(b); }},
        {"wire type 7", [](const std::string& b) { return Empty{}.ParseFromString(b); }},
        {"name not UTF-8", [](const std::string& b) { return FeatureDescription{}.ParseFromString(b); }},
        {"truncated length", [](const std::string& b) { return FeatureClassDescription{}.ParseFromString(b); }},
    };
    // In order: field number 0, which is not allowed; 0F, which is field 1 with the undefined wire
    // type 7; a one-byte text holding FF, which cannot occur in UTF-8; and a length of 5 followed
    // by a single byte.
    const std::string_view inputs[] = {"00", "0F", "12 01 FF", "12 05 61"};
    // The bound comes from cases alone, so inputs needs an entry for each row in the same order; a
    // shorter array would be read past its end.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(cases[i].second(unhex(inputs[i]))) << cases[i].first;
    }
    // The temporary string lives until the end of the full expression, so the view is valid while
    // the decoder runs. Only success or failure is looked at, not the error text.
    EXPECT_FALSE(tev_network::decode<Empty>(std::string_view(unhex("00"))));
    EXPECT_FALSE(tev_network::decode<Empty>(std::string_view(unhex("0F"))));
    EXPECT_FALSE(tev_network::decode<FeatureDescription>(std::string_view(unhex("12 01 FF"))));
    EXPECT_FALSE(tev_network::decode<FeatureClassDescription>(std::string_view(unhex("12 05 61"))));
}

}  // namespace

} // namespace messages_golden_test
