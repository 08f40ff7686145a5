// Wire form of the streamed geometry and texture messages: field layout,
// exact bytes of the cases that servers depend on, decoding of foreign
// forms (unpacked lists, skipped tags, repeated oneof variants), and a
// reflection-driven round trip of every message.
#include "geometry_buffers.pb.h"
#include "geometry_stream.pb.h"
#include "texture.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

// Produces the form in which the expected byte strings below are written: lower-case digit pairs
// with one space between bytes and none at the ends, so the bytes 8 and 5 become "08 05". Empty
// input gives an empty string.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte such as 0xff would shift to a
  // negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverse of to_hex. Spaces may stand anywhere, but the digits must be lower case and even in
// number: a letter is decoded relative to 'a', and a byte is appended only once its second digit
// arrives.
std::string from_hex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair until the second is read. Zero is a valid digit, so -1 marks
  // that nothing is pending.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the or: "ac" gives 10 << 4 | 12 = 172, the byte 0xac.
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// Decodes a message written as hex. A malformed input is recorded as a test failure together with
// its hex text, but the function still returns whatever was read. EXPECT is needed here because
// the ASSERT macros return without a value and so cannot be used in a function that returns M.
template <class M>
M parse(std::string_view hex) {
  M m;
  EXPECT_TRUE(m.ParseFromString(from_hex(hex))) << hex;
  return m;
}

// The caller's 64-bit texture id travels as 8 little-endian bytes.
std::string le64(std::uint64_t v) {
  // The full length is set up front, so an id of 0 still yields eight zero bytes rather than an
  // empty string, which a bytes field without presence would not write at all.
  std::string out(8, '\0');
  // Shifting instead of copying memory makes the result independent of the host's byte order: 300
  // is 0x12c and becomes 2c 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Sixteen bytes that begin with 0x00. Going through from_hex keeps the length explicit, whereas a
// plain string literal would end at that first zero byte.
const std::string kUuid = from_hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");

// ---------------------------------------------------------------------------
// Field layout. One line per message, fields in tag order, written down from
// the protocol's tables independently of the .proto files:
//   name=tag:type   plain field        ?name=...  explicit presence
//   *name=...       repeated           name=...|oneof   member of a oneof

std::string layout_of(const Descriptor& d) {
  // Descriptors list fields in declaration order, which may differ from tag order. Sorting by
  // number lets a field move within its .proto file without changing the layout line, since the
  // wire form depends on the number alone.
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string out;
  for (const FieldDescriptor* f : fields) {
    if (!out.empty()) out += ' ';
    if (f->is_repeated()) out += '*';
    // Only the written keyword counts. A singular message field also has presence, yet it appears
    // without the mark, as in origin=2:Point.
    if (f->has_optional_keyword()) out += '?';
    out += f->name() + '=' + std::to_string(f->number()) + ':';
    // Messages and enumerations appear under their short name, so a nested type prints as Header
    // without its parent.
    if (f->message_type()) {
      out += f->message_type()->name();
    } else if (f->enum_type()) {
      out += f->enum_type()->name();
    } else {
      // The declared protobuf type is used, not the C++ type, because int64, sint64 and sfixed64
      // share a C++ type but are encoded differently.
      out += f->type_name();
    }
    // An optional proto3 scalar is placed by protobuf in a synthetic oneof of its own. The "real"
    // accessor leaves that out; otherwise ?msg=1:string in Footer would gain a oneof suffix.
    if (const auto* o = f->real_containing_oneof()) out += '|' + o->name();
  }
  return out;
}

// Keys are full message names, so a nested message carries its parent's name and a dot. Any added,
// renamed, renumbered or retyped field in the three files needs its change here as well. Gaps in
// the numbers are part of the layout: LoadFeatureStream has no 6, and the same buffer can have
// different tags in the download, create and update items. A message without fields has an empty
// line.
const std::map<std::string, std::string> kLayouts = {
    {"LoadFeatureStream",
     "header=1:Header|msg point_buffer=2:PointBuffer|msg primitive_buffer=3:PrimitiveBuffer|msg "
     "property_buffer=4:PropertyBuffer|msg footer=5:Footer|msg flags_buffer=7:FlagsBuffer|msg "
     "elevation_buffer=8:ElevationBuffer|msg split_node_buffer=9:SplitNodeBuffer|msg "
     "cell_face_buffer=10:CellFaceBuffer|msg"},
    {"LoadFeatureStream.Header",
     "name=1:string origin=2:Point feature_type=3:FeatureType "
     "*feature_attribute_values=4:FeatureAttribute srs=6:ResponseSrs coordinatesystem=7:int32 "
     "*properties=8:PropertyHeader grid_extras=9:GridExtras id=10:bytes ?belongs_to=11:bytes "
     "temporal_z_axis=12:bool fc_tags=13:FeatureClassTags geom_is_profile=14:bool "
     "*simple_attribute_mapping=15:AttributeAliasMap "
     "*per_geometry_attribute_mappings=16:PerGeometryAttributeExtras "
     "?subgeometry_count=17:uint64"},
    {"Footer", "?msg=1:string id=2:bytes"},
    {"CreateFeature2Request",
     "header=1:Header|msg point_buffer=2:PointBuffer|msg primitive_buffer=3:PrimitiveBuffer|msg "
     "property_buffer=4:PropertyBuffer|msg footer=5:UploadFooter|msg flags_buffer=6:FlagsBuffer|msg "
     "elevation_buffer=7:ElevationBuffer|msg split_node_buffer=8:SplitNodeBuffer|msg "
     "cell_face_buffer=9:CellFaceBuffer|msg"},
    {"CreateFeature2Request.Header",
     "name=2:string origin=3:Point feature_type=4:FeatureType "
     "*feature_attribute_values=5:FeatureAttribute feature_class_id=7:int64 srs=8:RequestSrs "
     "coordinatesystem=9:int32 *properties=10:PropertyHeader grid_extras=11:GridExtras "
     "id=12:bytes ?belongs_to=13:bytes commit_id=14:int64 temporal_z_axis=15:bool"},
    {"UpdateFeature2Request",
     "header=1:UpdateHeader|msg point_buffer=2:PointBuffer|msg primitive_buffer=3:PrimitiveBuffer|msg "
     "property_buffer=4:PropertyBuffer|msg footer=5:UploadFooter|msg flags_buffer=6:FlagsBuffer|msg "
     "elevation_buffer=7:ElevationBuffer|msg split_node_buffer=8:SplitNodeBuffer|msg "
     "cell_face_buffer=9:CellFaceBuffer|msg"},
    {"UpdateHeader",
     "name=2:string origin=3:Point feature_type=4:FeatureType "
     "*feature_attribute_values=5:FeatureAttribute *properties=8:PropertyHeader "
     "grid_extras=9:GridExtras lock=10:string extra_text=11:string srs=12:RequestSrs "
     "id=13:bytes ?belongs_to=14:bytes commit_id=15:int64 temporal_z_axis=16:bool "
     "extra_flag=17:bool"},
    {"UploadFooter", "id=1:bytes"},
    {"CreateFeatureResponse", "description=1:FeatureDescription *created_children=2:int64"},
    {"GridExtras",
     "bounds=1:GridBound orientation=2:GridOrientation region_flags_header=3:RegionFlagsHeader "
     "has_elevation=4:bool node_flags_esize=5:uint64 *split_faces_metadata=6:SplitFaceHeader "
     "sgrid_prop_alignment=7:PropertyAlignment"},
    {"GridBound", "lower=1:GridPoint upper=2:GridPoint"},
    {"GridPoint", "u=1:int64 v=2:int64 w=3:int64"},
    {"GridOrientation", "du=1:Point dv=2:Point dw=3:Point"},
    {"RegionFlagsHeader",
     "flag_esize=1:uint64 *regions=3:Region flag_offset=4:uint64 flag_bit_length=5:uint64"},
    {"Region", "region_name=1:string position=2:uint64"},
    {"SplitFaceHeader", "len=1:uint64 face_name=2:string sided=3:bool"},
    {"PointBuffer", "*points=1:Point id=2:bytes"},
    {"PrimitiveBuffer", "*primitives=1:Primitive id=2:bytes"},
    {"Primitive", "*indices=1:uint64"},
    {"PropertyBuffer",
     "property_number=1:uint32 bool_buffer=4:BoolBuffer|buffer string_buffer=5:StringBuffer|buffer "
     "id=6:bytes vec_int_buffer=8:VecIntBuffer|buffer vec_float64_buffer=9:VecFloat64Buffer|buffer "
     "vec_float32_buffer=10:VecFloat32Buffer|buffer vec_bool_buffer=11:VecBoolBuffer|buffer "
     "binary_encoded_property_buffer=12:BinaryEncodedPropertyBuffer|buffer"},
    {"BoolBuffer", "*bools=2:bool missing_length=3:uint64 missing=4:bytes"},
    {"StringBuffer", "*strings=2:string missing_length=3:uint64 missing=4:bytes"},
    {"VecIntBuffer", "*ints=2:VecIntValue missing_length=3:uint64 missing=4:bytes"},
    {"VecFloat64Buffer", "*floats=2:VecFloat64Value missing_length=3:uint64 missing=4:bytes"},
    {"VecFloat32Buffer", "*floats=2:VecFloat32Value missing_length=3:uint64 missing=4:bytes"},
    {"VecBoolBuffer", "*bools=2:VecBoolValue missing_length=3:uint64 missing=4:bytes"},
    {"VecIntValue", "*vec=1:int64"},
    {"VecFloat64Value", "*vec=1:double"},
    {"VecFloat32Value", "*vec=1:float"},
    {"VecBoolValue", "*vec=1:bool"},
    {"BinaryEncodedPropertyBuffer",
     "missing_length=1:uint64 missing=2:bytes data_length=3:int64 data=4:bytes "
     "tpe=5:PropertyDataTypeProto"},
    {"FlagsBuffer", "flag_data=1:bytes id=2:bytes flag_kind=3:int32"},
    {"ElevationBuffer", "id=1:bytes data=2:BinaryEncodedPropertyBuffer"},
    {"SplitNodeBuffer", "*split_nodes=1:FullSplitNode id=2:bytes"},
    {"FullSplitNode", "vertex_index=1:uint64 destination=2:Point *shifted_cells=3:bool"},
    {"CellFaceBuffer", "*cell_faces=1:CellFace id=2:bytes face_number=3:uint64"},
    {"CellFace", "face_orientation=1:int32 cell_index=2:uint64"},
    {"DownloadTextureForTinResponse",
     "header=7:Header|payload file_chunk=9:FileChunk|payload "
     "end_file_stream=10:EndFileStream|payload empty_payload=11:EmptyPayload|payload"},
    {"DownloadTextureForTinResponse.Header", "file_name=1:string size=2:uint64 no_textures=5:bool"},
    {"StreamTextureRequest",
     "header=7:TextureUploadHeader|payload file_chunk=9:FileChunk|payload "
     "end_file_stream=10:EndFileStream|payload empty_payload=11:EmptyPayload|payload"},
    {"TextureUploadHeader", "geom_id=2:int64 tex_file_path=3:string file_size=4:uint64 id=6:bytes"},
    {"FileChunk", "id=1:int64 data=2:bytes file_name=3:string"},
    {"EndFileStream", "name=1:string"},
    {"EmptyPayload", ""},
};

// Puts a message before its nested ones and recurses to any nesting depth. The pointers refer to
// descriptors owned by protobuf's pool, so nobody frees them.
void collect(const Descriptor& d, std::vector<const Descriptor*>& out) {
  out.push_back(&d);
  for (int i = 0; i < d.nested_type_count(); ++i) collect(*d.nested_type(i), out);
}

// Every message of the three files, nested ones included.
std::vector<const Descriptor*> all_messages() {
  // Each file is reached through one message known to be declared in it. The three files must be
  // different ones, or their messages would be listed twice and the count in the layout test would
  // be too high.
  std::vector<const Descriptor*> out;
  for (const FileDescriptor* file :
       {LoadFeatureStream::descriptor()->file(), PointBuffer::descriptor()->file(),
        StreamTextureRequest::descriptor()->file()}) {
    // A package would become a prefix of each full name, and the lookups in kLayouts would then
    // miss.
    EXPECT_TRUE(file->package().empty()) << file->name();
    for (int i = 0; i < file->message_type_count(); ++i) collect(*file->message_type(i), out);
  }
  return out;
}

// The comparison runs in both directions. The lookup catches a message that has no line, and the
// final count catches a line that has no message: full names are unique, so equal counts with
// every lookup successful mean the two sets are the same.
TEST(MessagesGeometry, FieldLayoutMatchesTheProtocolTables) {
  std::size_t seen = 0;
  for (const Descriptor* d : all_messages()) {
    SCOPED_TRACE(d->full_name());
    const auto it = kLayouts.find(d->full_name());
    // This has to stop the test, since the next check dereferences the iterator.
    ASSERT_NE(it, kLayouts.end()) << "message without a layout line";
    EXPECT_EQ(layout_of(*d), it->second);
    ++seen;
  }
  EXPECT_EQ(seen, kLayouts.size()) << "a layout line names a message that does not exist";
}

// The three `Header` messages keep their protocol name (diagnostics name the
// message by it) while their C++ types stay apart.
TEST(MessagesGeometry, HeadersAreDistinctMessagesNamedHeader) {
  const Descriptor* headers[] = {LoadFeatureStream::Header::descriptor(),
                                 CreateFeature2Request::Header::descriptor(),
                                 DownloadTextureForTinResponse::Header::descriptor()};
  for (const Descriptor* d : headers) EXPECT_EQ(d->name(), "Header");
  // The pool holds one descriptor object per message type, so different addresses prove different
  // types even though the short names are equal.
  EXPECT_NE(headers[0], headers[1]);
  EXPECT_NE(headers[0], headers[2]);
  EXPECT_NE(headers[1], headers[2]);
}

// ---------------------------------------------------------------------------
// Exact bytes of encodings the protocol fixes.

struct Golden {
  // Used as the trace label, so a failing row can be found in the table.
  const char* name;
  // Runs when the test calls it, not when the table is initialised, and builds a new message on
  // each call.
  std::function<std::string()> encode;
  // Must match the output format of to_hex character for character. An empty string states that
  // nothing at all is written.
  const char* bytes;
};

// Hides the message type behind a function that returns bytes, so rows for different messages fit
// in one array. M has to be named at the call, because it cannot be deduced from a lambda.
template <class M>
std::function<std::string()> enc(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

// Each field starts with a key, its number << 3 | wire type, itself a varint. A flags buffer under
// tag 6 is length-delimited (wire type 2), so its key is 6 << 3 | 2 = 0x32, and an empty message
// adds length 00. Under tag 7 the key is 0x3a. From 16 on the key needs two bytes: tag 17 as a
// varint is 136, written 88 01.
const Golden kGolden[] = {
    {"property_number 4294967295 is a 5-byte varint",
     enc<PropertyBuffer>([](auto& m) { m.set_property_number(4294967295u); }), "08 ff ff ff ff 0f"},
    {"cell face UPlus writes nothing", enc<CellFace>([](auto& m) { m.set_face_orientation(0); }),
     ""},
    {"cell face WMinus", enc<CellFace>([](auto& m) { m.set_face_orientation(5); }), "08 05"},
    {"flags buffer, region flags", enc<FlagsBuffer>([](auto& m) { m.set_flag_kind(1); }), "18 01"},
    {"flags buffer, node flags", enc<FlagsBuffer>([](auto& m) { m.set_flag_kind(2); }), "18 02"},
    {"flags buffer without kind", enc<FlagsBuffer>([](auto&) {}), ""},
    {"flags buffer in a create item is tag 6",
     enc<CreateFeature2Request>([](auto& m) { m.mutable_flags_buffer(); }), "32 00"},
    {"flags buffer in an update item is tag 6",
     enc<UpdateFeature2Request>([](auto& m) { m.mutable_flags_buffer(); }), "32 00"},
    {"flags buffer in a download item is tag 7",
     enc<LoadFeatureStream>([](auto& m) { m.mutable_flags_buffer(); }), "3a 00"},
    {"cell faces in a create item are tag 9",
     enc<CreateFeature2Request>([](auto& m) { m.mutable_cell_face_buffer(); }), "4a 00"},
    {"cell faces in a download item are tag 10",
     enc<LoadFeatureStream>([](auto& m) { m.mutable_cell_face_buffer(); }), "52 00"},
    {"create item without a variant", enc<CreateFeature2Request>([](auto&) {}), ""},
    {"created_children empty", enc<CreateFeatureResponse>([](auto&) {}), ""},
    {"created_children packed",
     enc<CreateFeatureResponse>([](auto& m) {
       // Packed form: key 12 for tag 2, then the byte length 03, then the values without keys. 300
       // is 2 * 128 + 44, low seven bits first, hence ac 02.
       m.add_created_children(1);
       m.add_created_children(300);
     }),
     "12 03 01 ac 02"},
    {"grid extras PointAligned writes no tag 7",
     enc<GridExtras>([](auto& m) { m.set_sgrid_prop_alignment(PropertyAlignment_PointAligned); }),
     ""},
    {"grid extras CellAligned",
     enc<GridExtras>([](auto& m) { m.set_sgrid_prop_alignment(PropertyAlignment_CellAligned); }),
     "38 01"},
    {"create header with commit_id 0 and coordinatesystem 0",
     enc<CreateFeature2Request::Header>([](auto& m) {
       // A scalar without explicit presence is left out when it holds its default, even after an
       // explicit set. A receiver therefore cannot tell commit_id 0 from a commit_id that was
       // never given.
       m.set_commit_id(0);
       m.set_coordinatesystem(0);
     }),
     ""},
    {"create header feature_class_id 7",
     enc<CreateFeature2Request::Header>([](auto& m) { m.set_feature_class_id(7); }), "38 07"},
    // belongs_to is declared last but written in tag order, before commit_id.
    {"create header is written in tag order",
     enc<CreateFeature2Request::Header>([](auto& m) {
       // The setters are called out of tag order on purpose. The output runs 12 (tag 2), 6a (tag
       // 13), 70 (tag 14), 78 (tag 15) regardless.
       m.set_temporal_z_axis(true);
       m.set_belongs_to("b");
       m.set_commit_id(1);
       m.set_name("n");
     }),
     "12 01 6e 6a 01 62 70 01 78 01"},
    {"create header as a set but empty variant",
     enc<CreateFeature2Request>([](auto& m) { m.mutable_header(); }), "0a 00"},
    {"update header without lock", enc<UpdateHeader>([](auto& m) { m.set_lock(""); }),
     ""},
    {"update header lock, commit and time axis",
     enc<UpdateHeader>([](auto& m) {
       // Shows the step from one-byte to two-byte keys: commit_id at tag 15 still fits in 78,
       // while temporal_z_axis at tag 16 needs 80 01 before its value 01.
       m.set_lock("f");
       m.set_commit_id(7);
       m.set_temporal_z_axis(true);
     }),
     "52 01 66 78 07 80 01 01"},
    {"download header without subgeometry_count", enc<LoadFeatureStream::Header>([](auto&) {}), ""},
    {"download header with subgeometry_count 0",
     enc<LoadFeatureStream::Header>([](auto& m) { m.set_subgeometry_count(0); }), "88 01 00"},
    {"download header with empty belongs_to",
     enc<LoadFeatureStream::Header>([](auto& m) { m.set_belongs_to(""); }), "5a 00"},
    {"footer with empty msg", enc<Footer>([](auto& m) { m.set_msg(""); }), "0a 00"},
    {"upload footer with its id",
     enc<UploadFooter>([](auto& m) { m.set_id(kUuid); }),
     "0a 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
    {"bools are packed",
     enc<BoolBuffer>([](auto& m) {
       // Inside a packed list a false is written like any other element. Leaving it out would
       // shift the values after it.
       m.add_bools(true);
       m.add_bools(false);
       m.add_bools(true);
     }),
     "12 03 01 00 01"},
    // 5 entries, entries 1 and 3 missing: mask 0x0a, three values.
    {"missing mask of a slice",
     enc<BinaryEncodedPropertyBuffer>([](auto& m) {
       // missing_length counts all entries, present or not, while data_length counts only the
       // present ones: 5 - 2 = 3.
       m.set_missing_length(5);
       // Bit i, counted from the lowest, stands for entry i: 0x0a is binary 01010, so bits 1 and 3
       // are set.
       m.set_missing("\x0a");
       m.set_data_length(3);
       m.set_data(std::string(3, '\x01'));
       m.set_tpe(PropertyDataTypeProto_Float64);
     }),
     "08 05 12 01 0a 18 03 22 03 01 01 01 28 01"},
    {"negative data_length stays visible",
     enc<BinaryEncodedPropertyBuffer>([](auto& m) { m.set_data_length(-1); }),
     "18 ff ff ff ff ff ff ff ff ff 01"},
    {"primitive indices are packed",
     enc<Primitive>([](auto& m) {
       // The leading index 0 has to appear in the bytes. Dropping defaults applies to single
       // scalars, not to list elements.
       m.add_indices(0);
       m.add_indices(1);
       m.add_indices(2);
     }),
     "0a 03 00 01 02"},
    {"split node with shifted cells",
     enc<FullSplitNode>([](auto& m) {
       m.set_vertex_index(4);
       // Calling the mutable accessor is enough to mark the field as present, so 12 00 is written
       // although no coordinate is set.
       m.mutable_destination();
       m.add_shifted_cells(true);
       m.add_shifted_cells(false);
     }),
     "08 04 12 00 1a 02 01 00"},
    {"elevation buffer keeps an empty data message",
     enc<ElevationBuffer>([](auto& m) { m.mutable_data(); }), "12 00"},
    {"empty end-of-file marker as a download variant",
     enc<DownloadTextureForTinResponse>([](auto& m) { m.mutable_end_file_stream(); }), "52 00"},
    {"empty payload as an upload variant",
     enc<StreamTextureRequest>([](auto& m) { m.mutable_empty_payload(); }), "5a 00"},
    {"texture upload header id 1",
     enc<TextureUploadHeader>([](auto& m) { m.set_id(le64(1)); }),
     "32 08 01 00 00 00 00 00 00 00"},
    {"texture upload header id 0 keeps its eight bytes",
     enc<TextureUploadHeader>([](auto& m) { m.set_id(le64(0)); }),
     "32 08 00 00 00 00 00 00 00 00"},
    {"texture upload header in tag order",
     enc<StreamTextureRequest>([](auto& m) {
       // The outer length 12 is hexadecimal for 18 bytes: 2 for geom_id, 3 for the path, 3 for the
       // size and 10 for the id with its key and length.
       auto* h = m.mutable_header();
       h->set_geom_id(9);
       h->set_tex_file_path("t");
       h->set_file_size(300);
       h->set_id(le64(2));
     }),
     "3a 12 10 09 1a 01 74 20 ac 02 32 08 02 00 00 00 00 00 00 00"},
};

TEST(MessagesGeometry, GoldenBytes) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    // Comparing hex text rather than raw bytes keeps a failure readable, and gtest compares a
    // std::string with a C string by content.
    EXPECT_EQ(to_hex(g.encode()), g.bytes);
  }
}

// ---------------------------------------------------------------------------
// Decoding of forms this program never writes but must accept.

TEST(MessagesGeometry, UnusedTagsAreSkipped) {
  // Field 6 of a download item is no member of `msg`.
  const auto item = parse<LoadFeatureStream>("32 02 08 01");
  // Parsing succeeds and no variant is selected, so code that switches on msg_case has to expect
  // MSG_NOT_SET from input that is well formed.
  EXPECT_EQ(item.msg_case(), LoadFeatureStream::MSG_NOT_SET);

  // Fields 2, 3 and 7 of a property buffer.
  const auto prop = parse<PropertyBuffer>("08 02 10 05 1a 01 78 38 09 32 01 aa");
  // The skipped fields sit between the two known ones, as a varint (10 05), a one-byte string (1a
  // 01 78) and another varint (38 09). Reading the id correctly afterwards shows that each skip
  // ended at the right byte.
  EXPECT_EQ(prop.property_number(), 2u);
  EXPECT_EQ(prop.id(), "\xaa");
  EXPECT_EQ(prop.buffer_case(), PropertyBuffer::BUFFER_NOT_SET);

  // Field 8 of a texture download item.
  const auto tex = parse<DownloadTextureForTinResponse>("42 00");
  EXPECT_EQ(tex.payload_case(), DownloadTextureForTinResponse::PAYLOAD_NOT_SET);

  // The update header's unused tag 7 does not land in commit_id.
  const auto upd = parse<UpdateHeader>("38 05");
  // Tag 7 carries feature_class_id in the create header but nothing in the update header, whose
  // tags are numbered separately.
  EXPECT_EQ(upd.commit_id(), 0);
}

// A protobuf reader must take a repeated scalar in either form: one key with a length and all
// values, or one key per value. Each case holds the same list both ways.
TEST(MessagesGeometry, UnpackedListsReadLikePacked) {
  struct Case {
    const char* packed;
    const char* unpacked;
    // Turns the decoded list into text, so lists of different element types can be compared by one
    // loop.
    std::function<std::string(std::string_view)> read;
  };
  const auto bools = [](std::string_view hex) {
    std::string out;
    // The message needs a name here. In a range-for over a list taken from a temporary, the
    // message would be destroyed before the first iteration in standards before C++23.
    const auto m = parse<BoolBuffer>(hex);
    for (bool b : m.bools()) out += b ? '1' : '0';
    return out;
  };
  const auto children = [](std::string_view hex) {
    std::string out;
    const auto m = parse<CreateFeatureResponse>(hex);
    // The separator keeps lists apart that would otherwise join to the same digits, such as 1,23
    // and 12,3.
    for (auto v : m.created_children()) out += std::to_string(v) + ',';
    return out;
  };
  const auto floats = [](std::string_view hex) {
    std::string out;
    const auto m = parse<VecFloat32Value>(hex);
    // The sample bytes are little-endian IEEE floats: 00 00 c0 3f is 1.5 and 00 00 20 c1 is -10.
    // Unpacked, each value has the key 0d, tag 1 with the 32-bit wire type 5.
    for (float v : m.vec()) out += std::to_string(v) + ',';
    return out;
  };
  const auto indices = [](std::string_view hex) {
    std::string out;
    const auto m = parse<Primitive>(hex);
    for (auto v : m.indices()) out += std::to_string(v) + ',';
    return out;
  };
  const Case cases[] = {
      {"12 03 01 00 01", "10 01 10 00 10 01", bools},
      {"12 03 01 ac 02", "10 01 10 ac 02", children},
      {"0a 08 00 00 c0 3f 00 00 20 c1", "0d 00 00 c0 3f 0d 00 00 20 c1", floats},
      {"0a 03 05 06 07", "08 05 08 06 08 07", indices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpacked);
    // Without this check, two reads that both found nothing would compare equal and the case would
    // pass.
    EXPECT_FALSE(c.read(c.packed).empty());
    EXPECT_EQ(c.read(c.unpacked), c.read(c.packed));
  }
}

TEST(MessagesGeometry, OneofKeepsTheVariantThatCameLast) {
  // A texture header followed by a file chunk in one item: the chunk wins.
  const auto tex = parse<DownloadTextureForTinResponse>("3a 03 0a 01 61 4a 03 1a 01 62");
  // The case is asserted before the member is read, because the accessor of an unselected variant
  // returns a default instance instead of failing.
  ASSERT_EQ(tex.payload_case(), DownloadTextureForTinResponse::kFileChunk);
  EXPECT_EQ(tex.file_chunk().file_name(), "b");

  // A bool buffer followed by an int-list buffer: only the list remains.
  const auto prop = parse<PropertyBuffer>("22 02 12 00 42 04 12 02 0a 00");
  ASSERT_EQ(prop.buffer_case(), PropertyBuffer::kVecIntBuffer);
  // The single entry is 12 02 0a 00, an int list whose packed payload is empty. It still counts as
  // one value.
  EXPECT_EQ(prop.vec_int_buffer().ints_size(), 1);

  // The same member twice merges: lists grow, scalars and bytes are replaced.
  const auto merged =
      parse<PropertyBuffer>("42 09 12 02 0a 00 18 01 22 01 01 42 09 12 02 0a 00 18 02 22 01 03");
  ASSERT_EQ(merged.buffer_case(), PropertyBuffer::kVecIntBuffer);
  // Different variants replace each other, but a repeated variant is merged field by field. The
  // two occurrences bring one list each, so the result has two, while missing_length goes from 1
  // to 2 and the mask from 01 to 03.
  EXPECT_EQ(merged.vec_int_buffer().ints_size(), 2);
  EXPECT_EQ(merged.vec_int_buffer().missing_length(), 2u);
  EXPECT_EQ(merged.vec_int_buffer().missing(), "\x03");
}

TEST(MessagesGeometry, EmptyListValuesStayInPlace) {
  // Three int lists, the second one empty: three values, not two.
  const auto buf = parse<VecIntBuffer>("12 02 08 01 12 00 12 04 0a 02 02 03");
  // The first list uses the unpacked form (08 01) and the third the packed one (0a 02 02 03), so
  // both may occur within one buffer.
  ASSERT_EQ(buf.ints_size(), 3);
  EXPECT_EQ(buf.ints(0).vec_size(), 1);
  // Position is what ties a value to its entry. Dropping the empty list would move the third one
  // to index 1.
  EXPECT_EQ(buf.ints(1).vec_size(), 0);
  EXPECT_EQ(buf.ints(2).vec_size(), 2);
  // The mask is taken as raw bytes, whatever missing_length says.
  const auto bools = parse<BoolBuffer>("22 03 ff ff ff");
  // Decoding does not check the two fields against each other: three mask bytes arrive with a
  // length of 0. Code that uses the mask has to relate them itself.
  EXPECT_EQ(bools.missing_length(), 0u);
  EXPECT_EQ(bools.missing(), "\xff\xff\xff");
}

TEST(MessagesGeometry, PresenceSurvivesDecoding) {
  const auto with_count = parse<LoadFeatureStream::Header>("88 01 00");
  // The bytes hold an explicit zero. For this field a count of 0 and no count are different
  // statements, and only the has accessor separates them, since the getter returns 0 in both
  // cases.
  EXPECT_TRUE(with_count.has_subgeometry_count());
  EXPECT_FALSE(parse<LoadFeatureStream::Header>("").has_subgeometry_count());
  EXPECT_TRUE(parse<LoadFeatureStream::Header>("5a 00").has_belongs_to());
  EXPECT_TRUE(parse<Footer>("0a 00").has_msg());
  // An empty message-typed variant is still a variant.
  EXPECT_EQ(parse<StreamTextureRequest>("52 00").payload_case(), StreamTextureRequest::kEndFileStream);
  EXPECT_TRUE(parse<ElevationBuffer>("12 00").has_data());
}

// Enumeration fields hold any int32: a number without a name decodes, keeps
// its value and is written back unchanged.
TEST(MessagesGeometry, UnknownEnumNumbersSurvive) {
  struct Case {
    const char* bytes;
    // Returns the decoded number and hands back the message's new encoding through the second
    // parameter, so one parse serves both checks.
    std::function<int(std::string_view, std::string&)> read;  // value, re-encoded
    int value;
  };
  const auto alignment = [](std::string_view hex, std::string& again) {
    auto m = parse<GridExtras>(hex);
    again = m.SerializeAsString();
    return static_cast<int>(m.sgrid_prop_alignment());
  };
  const auto kind = [](std::string_view hex, std::string& again) {
    auto m = parse<LoadFeatureStream::Header>(hex);
    again = m.SerializeAsString();
    // The -1 case arrives as ten bytes, because a negative enum value is sign-extended to 64 bits
    // before it is written as a varint.
    return static_cast<int>(m.feature_type());
  };
  const auto create_kind = [](std::string_view hex, std::string& again) {
    auto m = parse<CreateFeature2Request::Header>(hex);
    again = m.SerializeAsString();
    return static_cast<int>(m.feature_type());
  };
  const auto tpe = [](std::string_view hex, std::string& again) {
    auto m = parse<BinaryEncodedPropertyBuffer>(hex);
    again = m.SerializeAsString();
    return static_cast<int>(m.tpe());
  };
  const Case cases[] = {
      {"38 07", alignment, 7},
      {"18 0b", kind, 11},
      {"18 ff ff ff ff ff ff ff ff ff 01", kind, -1},
      {"20 0b", create_kind, 11},
      {"28 2a", tpe, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string again;
    EXPECT_EQ(c.read(c.bytes, again), c.value);
    // Text equality works only because the inputs are already in the form the serializer writes,
    // with shortest varints and no repeated fields.
    EXPECT_EQ(to_hex(again), c.bytes);
  }
}

// ---------------------------------------------------------------------------
// Round trip of every message, once per oneof variant, with every field set
// to a value that is not its default. Enumeration fields get numbers without
// a name, so the round trip also shows they are kept.

void fill(Message& m, int depth, const FieldDescriptor* variant);

// Sets one field through reflection. Values are derived from the field number and the element
// index, so values landing in the wrong field or in the wrong order tend to show up as a
// difference.
void fill_field(Message& m, const FieldDescriptor* f, int depth) {
  const Reflection* r = m.GetReflection();
  const int n = f->number();
  // Three elements let a round trip reveal lost or reordered entries.
  const int count = f->is_repeated() ? 3 : 1;
  for (int i = 0; i < count; ++i) {
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        // Negative numbers exercise the sign-extended ten-byte varint. Tag 7 in a singular field
        // gets -107.
        const std::int32_t v = -100 - n - i;
        rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        // The magnitude lies above 2^40, so a path that cut the value to 32 bits would change it.
        const std::int64_t v = -(std::int64_t{1} << 40) - n - i;
        rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        // Lies above the signed 32-bit range and stays within 32 bits as long as n + i is at most
        // 255.
        const std::uint32_t v = 0xffffff00u + static_cast<std::uint32_t>(n + i);
        rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        // Sets the top bit, which would make the value negative if it passed through a signed
        // type.
        const std::uint64_t v = (std::uint64_t{1} << 63) + static_cast<std::uint64_t>(n + i);
        rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        // Quarters and halves are exact in binary at this size, so decoded values can be compared
        // for equality without a tolerance.
        const double v = n + i + 0.25;
        rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = -(static_cast<float>(n + i) + 0.5f);
        rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        // A singular field has i == 0 and gets true, the non-default value. A list becomes true,
        // false, true and so includes an element equal to the default.
        const bool v = i != 1;
        rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        // The integer setter takes numbers that have no named constant, which proto3 enumerations
        // keep as they are.
        const int v = 1000 + n + i;
        rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // A bytes value starts with 00 ff to test an embedded zero and a byte that is invalid in
        // UTF-8. The explicit length 2 is needed, as the constructor would otherwise stop at the
        // zero. String fields must be valid UTF-8, so they get the two-byte character c3 bc
        // instead.
        std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                            ? std::string("\x00\xff", 2) + f->name() + std::to_string(i)
                            : f->name() + "-\xc3\xbc" + std::to_string(i);
        rep ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // Ends the descent, also for types that contain themselves. The field then stays unset
        // rather than present and empty.
        if (depth == 0) return;
        Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        // The new message belongs to its parent. Passing no variant makes oneofs below the top
        // level take their first member, so variants are exercised only at the level under test.
        fill(*sub, depth - 1, nullptr);
        break;
      }
    }
  }
}

// Fills every field; of each oneof only `variant` when it belongs to it,
// otherwise the oneof's first member.
void fill(Message& m, int depth, const FieldDescriptor* variant) {
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Fields with the optional keyword yield null here and are therefore filled unconditionally.
    if (const auto* o = f->real_containing_oneof()) {
      // The condition covers both the null check and the comparison of oneofs. If the variant
      // belongs to this oneof, only that field matches; in any other case the first member does.
      // Setting more than one member would be pointless, as each set clears the one before.
      const bool chosen = variant && variant->real_containing_oneof() == o ? f == variant
                                                                          : f == o->field(0);
      if (!chosen) continue;
    }
    fill_field(m, f, depth);
  }
}

TEST(MessagesGeometry, EveryMessageRoundTrips) {
  for (const Descriptor* d : all_messages()) {
    std::vector<const FieldDescriptor*> variants;
    // Real oneofs come before synthetic ones in a descriptor, so indices below this count never
    // reach the oneof made for an optional field.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      for (int j = 0; j < d->oneof_decl(i)->field_count(); ++j) {
        variants.push_back(d->oneof_decl(i)->field(j));
      }
    }
    // Without real oneofs the list would be empty and the message would not be tested. One null
    // entry makes the loop below run once.
    if (variants.empty()) variants.push_back(nullptr);
    // The prototype remains the property of the factory and must not be deleted. The messages made
    // from it with New belong to the caller.
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    for (const FieldDescriptor* variant : variants) {
      // Names the variant too, since one message can run several times.
      SCOPED_TRACE(d->full_name() + (variant ? " / " + variant->name() : ""));
      std::unique_ptr<Message> original(prototype->New());
      // Four levels are just enough for the chain LoadFeatureStream, Header, GridExtras,
      // GridBound, GridPoint, whose last member is filled at depth 0. A deeper nesting of messages
      // needs a larger number, or its lower part goes untested.
      fill(*original, 4, variant);
      const std::string bytes = original->SerializeAsString();
      // EmptyPayload has no fields and correctly encodes to nothing, so it is exempt.
      if (d->field_count() > 0) {
        EXPECT_FALSE(bytes.empty());
      }

      std::unique_ptr<Message> decoded(prototype->New());
      ASSERT_TRUE(decoded->ParseFromString(bytes));
      std::string diff;
      MessageDifferencer differ;
      // Has to be set before Compare, which writes the differences into the string while it runs.
      differ.ReportDifferencesToString(&diff);
      EXPECT_TRUE(differ.Compare(*original, *decoded)) << diff;
      // Data kept as unknown fields would still be written back, so equal bytes alone would not
      // prove that each field was recognised.
      EXPECT_TRUE(decoded->GetReflection()->GetUnknownFields(*decoded).empty());
      EXPECT_EQ(decoded->SerializeAsString(), bytes);
    }
  }
}

}  // namespace
