// The record grammar and its drivers: one table of lines and what they
// become, the points where more text is needed, and the failure texts.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_helper/log.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace {

using namespace tev_parsers::gocad;

// Serves VRTX and PVRTX lines alike, as both become the Vertex kind; a VRTX simply has no values.
GocadRecord vertex(std::int64_t id, GocadPoint p, std::vector<GocadValue> values = {}) {
    GocadRecord r;
    r.kind = RecordKind::Vertex;
    r.id = id;
    r.position = p;
    for (const auto& v : values) r.values.push_back(v);
    return r;
}
// The record for a keyword line kept as plain words. It is also what a geometry line becomes when
// its operands do not fit the geometry rule.
GocadRecord entry(std::string_view kw, std::vector<std::string_view> words) {
    GocadRecord r;
    r.kind = RecordKind::PropertyEntry;
    r.text = kw;
    for (auto w : words) r.words.push_back(w);
    return r;
}
// Fills as many id slots as are given, at most four for a tetrahedron. The others keep their
// defaults, so a segment and a triangle differ in kind as well as in slots.
GocadRecord elements(RecordKind kind, std::vector<std::int64_t> ids) {
    GocadRecord r;
    r.kind = kind;
    for (std::size_t i = 0; i < ids.size(); ++i) r.ids[i] = ids[i];
    return r;
}
GocadRecord simple(RecordKind kind, std::string_view text = {}) {
    GocadRecord r;
    r.kind = kind;
    r.text = text;
    return r;
}
GocadRecord part(GeometryPartKind k) {
    GocadRecord r;
    r.kind = RecordKind::GeometryPart;
    r.part = k;
    return r;
}

// One line of the grammar table. `rest` is the text left behind the record, where the next parse
// would go on, so a rule that takes too much or too little shows even if its record is right.
struct RecordCase {
    const char* name;
    std::string text;
    GocadRecord expected;
    std::string rest;
};

TEST(GocadRecords, LinesBecomeRecords) {
    GocadRecord header;
    header.kind = RecordKind::PropertyMap;
    header.text = "HEADER";
    header.entries.insert("name", "Top");
    header.entries.insert("*solid*color", "1 0 0 1");
    // The key runs up to the colon and keeps its trailing blank, while the blank after the colon
    // is dropped: "name : x" gives the key "name " and the value "x". A lookup of "name" would not
    // match that key.
    GocadRecord spaced_key;
    spaced_key.kind = RecordKind::PropertyMap;
    spaced_key.text = "HEADER";
    spaced_key.entries.insert("name ", "x");
    // From "REC 3 9 1.5-2" the id is 3 and the 9 leaves no trace in the expected record. The sign
    // is enough to part "1.5-2" into 1.5 and -2.
    GocadRecord rec = simple(RecordKind::PropertyRecord);
    rec.id = 3;
    rec.values.push_back(GocadValue::of_float(1.5));
    rec.values.push_back(GocadValue::of_float(-2));
    // "ATOM 5 1 4" defines id 5 from the earlier id 1, which goes to the first id slot, and the 4
    // is a value.
    GocadRecord atom = simple(RecordKind::Atom);
    atom.id = 5;
    atom.ids[0] = 1;
    atom.values.push_back(GocadValue::of_float(4));

    // A line whose operands do not fit its keyword is no error but falls back to an entry: "TRGL 1
    // 2" becomes the keyword with the words "1" and "2". Surplus text behind a complete triangle
    // is dropped, so "TRGL 1 2 3.5" reads as 1, 2, 3.
    const std::vector<RecordCase> cases{
        {"vertex", "VRTX 1 0 0 0\nX", vertex(1, {0, 0, 0}), "X"},
        {"pvrtx with values", "PVRTX 7 1 2 3 0.5 abc\n", vertex(7, {1, 2, 3}, {GocadValue::of_float(0.5), GocadValue::of_text("abc")}), ""},
        {"blank runs separate values", "PVRTX 7 1 2 3 1.5  2.5\t 3 \n", vertex(7, {1, 2, 3}, {GocadValue::of_float(1.5), GocadValue::of_float(2.5), GocadValue::of_float(3)}), ""},
        {"a brace ends the values", "PVRTX 7 1 2 3 1 {2}\n", vertex(7, {1, 2, 3}, {GocadValue::of_float(1)}), ""},
        {"x1 is text", "PVRTX 1 0 0 0 x1 2\n", vertex(1, {0, 0, 0}, {GocadValue::of_text("x1"), GocadValue::of_float(2)}), ""},
        {"crlf", "VRTX 2 1e3 -2.5 +.5\r\nEND", vertex(2, {1000, -2.5, 0.5}), "END"},
        {"utm", "VRTX 9 512345.125 5765432.5 -1234.75\n", vertex(9, {512345.125, 5765432.5, -1234.75}), ""},
        {"triangle ignores a fourth", "TRGL 1 2 3 4\n", elements(RecordKind::Triangle, {1, 2, 3}), ""},
        {"triangle of two", "TRGL 1 2\n", entry("TRGL", {"1", "2"}), ""},
        {"integer stops at the fraction", "TRGL 1 2 3.5\n", elements(RecordKind::Triangle, {1, 2, 3}), ""},
        {"tetra", "TETRA 4 3 2 1\n", elements(RecordKind::Tetrahedron, {4, 3, 2, 1}), ""},
        {"segment", "SEG 10 11\n", elements(RecordKind::LineSegment, {10, 11}), ""},
        {"atom", "ATOM 5 1 4\n", atom, ""},
        {"rec numbers need no blank", "REC 3 9 1.5-2\n", rec, ""},
        {"part marker", "TFACE\n", part(GeometryPartKind::TFace), ""},
        {"part marker with blanks", "TVOLUME  \n", part(GeometryPartKind::TVolume), ""},
        {"header map", "HEADER {\nname:Top\n*solid*color: 1 0 0 1\n}\nX", header, "X"},
        {"key keeps its blank", "HEADER {\nname : x\n}\n", spaced_key, ""},
        {"axis_n", "AXIS_N 10 20 5\n", entry("AXIS_N", {"10", "20", "5"}), ""},
        {"quoted words", "PROPERTIES \"a b\"  c\n", entry("PROPERTIES", {"a b", "c"}), ""},
        {"keyword alone", "ILINES\n", entry("ILINES", {}), ""},
        {"blank line", "   \n", entry("", {}), ""},
        {"END_ words are entries", "END_ORIGINAL_COORDINATE_SYSTEM\n", entry("END_ORIGINAL_COORDINATE_SYSTEM", {}), ""},
        {"end", "END\n\n\nGOCAD", simple(RecordKind::End), "GOCAD"},
        {"brace line is unknown", "}\n", simple(RecordKind::Unknown, "}"), ""},
        {"comment", "#{x}\n", simple(RecordKind::Comment, "{x}"), ""},
        {"split nodes dropped", "SPLIT 1 2 3\n", simple(RecordKind::IgnoredSplitNodes), ""},
        {"face sets form one record", "FACE_SET a 2\n1 0+\nSIDED_FACE_SET b 1\n2 1-\nEND\n",
         simple(RecordKind::IgnoredSplitFaces), "END\n"},
        {"letters for coordinates", "VRTX 1 a b c\n", entry("VRTX", {"1", "a", "b", "c"}), ""},
    };
    for (const auto& c : cases) {
        const auto p = parse_record(c.text);
        ASSERT_EQ(p.status, ParseStatus::Matched) << c.name;
        EXPECT_EQ(p.value, c.expected) << c.name << ": " << render_record(p.value);
        EXPECT_EQ(p.rest, c.rest) << c.name;
    }
}

TEST(GocadRecords, NanAndInfinityAreNumbers) {
    // These values cannot go into the table above, because a record holding a NaN compares unequal
    // even to a copy of itself. They are therefore checked one by one, along with their mixed
    // spellings.
    const auto p = parse_record("PVRTX 1 0 0 0 NaN -Inf infinity\n");
    ASSERT_EQ(p.status, ParseStatus::Matched);
    ASSERT_EQ(p.value.values.size(), 3U);
    EXPECT_TRUE(std::isnan(p.value.values[0].number));
    EXPECT_EQ(p.value.values[1].number, -INFINITY);
    EXPECT_EQ(p.value.values[2].number, INFINITY);
    // A NaN equals nothing, itself included.
    EXPECT_FALSE(p.value == p.value);
}

TEST(GocadRecords, TextCutShortNeedsMore) {
    // `needed` is the least number of further bytes that is known to be missing, and is empty
    // where the parser cannot tell.
    struct Case {
        const char* text;
        std::optional<std::size_t> needed;
    };
    // A record is complete only with its line end, so even "END" waits for one more byte. "VR"
    // lacks two bytes of "VRTX". A CR at the end of the text also waits, since an LF may still
    // follow.
    const std::vector<Case> cases{
        {"VRTX 1 0 0 0", 1},
        {"VR", 2},
        {"PVRTX 1 0 0 0 1.5", std::nullopt},
        {"END", 1},
        {"HEADER {\nname:a\n", 1},
        {"TRGL 1 2", 1},
        {"PROPERTIES \"a", 1},
        {"\"a", std::nullopt},
        {"FACE_SET a 2\n1 0", 1},
        {"AXIS_N 1 2 3", 1},
        {"VRTX 1 0 0 1e", 1},
        {"x\r", 1},
    };
    for (const auto& c : cases) {
        const auto p = parse_record(c.text);
        ASSERT_EQ(p.status, ParseStatus::Incomplete) << c.text;
        EXPECT_EQ(p.failure.needed, c.needed) << c.text;
    }
}

TEST(GocadRecords, FailuresOfTheRuleSet) {
    // The blank after "1e" proves that the exponent has no digits, which is a hard Failure and not
    // a fall back to an entry. With the text ending right after "1e", as in the table above,
    // digits may still come and the result is Incomplete.
    const auto bad_exponent = parse_record("VRTX 1 1e 0 0\n");
    EXPECT_EQ(bad_exponent.status, ParseStatus::Failure);
    EXPECT_EQ(bad_exponent.failure.kind, FailureKind::Float);
    // A CR followed by anything but an LF fits no rule, so the line gives NoMatch and cannot even
    // become an entry.
    const auto stray_cr = parse_record("a\rb\n");
    EXPECT_EQ(stray_cr.status, ParseStatus::NoMatch);
    EXPECT_EQ(stray_cr.failure.kind, FailureKind::Tag);
}

TEST(GocadRecords, BlocksThatAreNoMaps) {
    // An indented "}" or an empty block: no map; the lines become records of their own.
    for (std::string text : {"HEADER {\nname:a\n  }\n", "HEADER {\n}\n"}) {
        // Only the first record is looked at; it is enough that the parser did not take the lines
        // together as a map.
        const auto p = parse_record(text);
        ASSERT_EQ(p.status, ParseStatus::Matched) << text;
        EXPECT_NE(p.value.kind, RecordKind::PropertyMap) << text;
    }
}

TEST(GocadRecords, FirstLine) {
    auto p = parse_gocad_line("GOCAD TSurf 1\nHEADER");
    ASSERT_TRUE(p.matched());
    EXPECT_EQ(p.value.kind, GocadKind::TSurf);
    EXPECT_EQ(p.value.version, 1.0);
    EXPECT_EQ(p.rest, "HEADER");
    // The light variant maps to the same kind as a plain TSolid, and the line may end in CR LF.
    p = parse_gocad_line("GOCAD LightTSolid 0.01\r\n");
    ASSERT_TRUE(p.matched());
    EXPECT_EQ(p.value.kind, GocadKind::TSolid);

    struct Case {
        const char* text;
        FailureKind kind;
    };
    // The kind tells how far the line got: wrong case fails at the keyword, "GOCADTSurf" at the
    // blank after it, "Mesh" at the lookup of the object kind, and "extra" where the line end was
    // due.
    for (const auto& c : std::vector<Case>{{"GOCAD TSurf 1 extra\n", FailureKind::CrLf},
                                           {"GOCAD Mesh 1\n", FailureKind::MapRes},
                                           {"GOCADTSurf 1\n", FailureKind::Space},
                                           {"gocad TSurf 1\n", FailureKind::Tag}}) {
        const auto f = parse_gocad_line(c.text);
        EXPECT_EQ(f.status, ParseStatus::NoMatch) << c.text;
        EXPECT_EQ(f.failure.kind, c.kind) << c.text;
        EXPECT_EQ(from_parse_failure(f.failure).message(),
                  "invalid syntax: 'Parser with message " + std::string(failure_kind_name(c.kind)) + "' ");
    }
    // Text cut inside the line, or no text at all, asks for more instead of failing, so a reader
    // can fill its buffer and try again.
    EXPECT_EQ(parse_gocad_line("GOCAD TSu").status, ParseStatus::Incomplete);
    EXPECT_EQ(parse_gocad_line("").status, ParseStatus::Incomplete);
}

// END_ORIGINAL_COORDINATE_SYSTEM stands ahead of PROPERTIES on purpose of the checks below: were
// it taken for END, the header would stop there and the last record would not be PROPERTIES.
constexpr std::string_view kTSurfHeader =
    "HEADER {\n"
    "name:\"Top  surface\"\n"
    "*solid*color:1 0 0 1\n"
    "}\n"
    "\n"
    "# a comment\n"
    "GOCAD_ORIGINAL_COORDINATE_SYSTEM\n"
    "NAME Default\n"
    "AXIS_NAME \"X\" \"Y\" \"Z\"\n"
    "AXIS_UNIT \"m\" \"m\" \"m\"\n"
    "ZPOSITIVE Elevation\n"
    "END_ORIGINAL_COORDINATE_SYSTEM\n"
    "PROPERTIES a b\n"
    "TFACE\n"
    "VRTX 1 0 0 0\n";

TEST(GocadDrivers, LeadingRecordsStopAtGeometry) {
    RecordBatch batch;
    const auto r = parse_leading_records(kTSurfHeader, batch);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.finished);
    // The TFACE line is used up but not handed out: the rest starts at the vertex, while the last
    // record in the batch is still PROPERTIES.
    EXPECT_EQ(r.rest, "VRTX 1 0 0 0\n");
    ASSERT_EQ(batch.size(), 9U);
    EXPECT_EQ(batch[0].kind, RecordKind::PropertyMap);
    // A map value keeps its quotes and its double blank as written, unlike the quoted words of an
    // entry, which lose their quotes.
    EXPECT_EQ(*batch[0].entries.find("name"), "\"Top  surface\"");
    EXPECT_EQ(batch.back(), entry("PROPERTIES", {"a", "b"}));
}

TEST(GocadDrivers, LeadingRecordsCutAnywhereReadAsUncut) {
    RecordBatch whole;
    const auto full = parse_leading_records(kTSurfHeader, whole);
    // Records are compared as rendered text, collected from the batch before it is used again for
    // the second piece.
    std::vector<std::string> expected;
    for (const auto& r : whole) expected.push_back(render_record(r));
    for (std::size_t cut = 0; cut <= kTSurfHeader.size(); ++cut) {
        // Read the text in two pieces, as a reader whose first read stopped at `cut`.
        std::string buffer(kTSurfHeader.substr(0, cut));
        RecordBatch batch;
        std::vector<std::string> got;
        auto first = parse_leading_records(buffer, batch);
        ASSERT_TRUE(first.ok) << cut;
        for (const auto& r : batch) got.push_back(render_record(r));
        // With a cut late enough the first piece already reaches the geometry, and a second parse
        // would run into the body.
        if (!first.finished) {
            // What the first call left over has to go in front of the new text, since it may hold
            // the start of a cut record, or a whole open HEADER block.
            std::string next(first.rest);
            next += kTSurfHeader.substr(cut);
            auto second = parse_leading_records(next, batch);
            ASSERT_TRUE(second.ok) << cut;
            EXPECT_TRUE(second.finished) << cut;
            // Adding the batch again is right because the driver starts it afresh on each call; if
            // it appended, the records of the first piece would be listed twice.
            for (const auto& r : batch) got.push_back(render_record(r));
            EXPECT_EQ(second.rest, full.rest) << cut;
        }
        EXPECT_EQ(got, expected) << cut;
    }
}

TEST(GocadDrivers, EndConsumesBlankLines) {
    RecordBatch batch;
    // END finishes the header as geometry does and is not in the batch. The blank lines behind it
    // go with it, so the rest starts exactly at the next object's first line.
    const auto r = parse_leading_records("NAME x\nEND\n\n\n\nGOCAD VSet 1\n", batch);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.rest, "GOCAD VSet 1\n");
    ASSERT_EQ(batch.size(), 1U);
}

TEST(GocadDrivers, BufferEndingInsideTheHeaderBlock) {
    RecordBatch batch;
    const auto r = parse_leading_records("NAME x\nHEADER {\nname:a\n", batch);
    EXPECT_FALSE(r.finished);
    // The open block is left over from its keyword on, not from the last line read, so that it can
    // be parsed again once more text is there. The complete record ahead of it is handed out
    // already.
    EXPECT_EQ(r.rest, "HEADER {\nname:a\n");
    EXPECT_EQ(batch.size(), 1U);
}

TEST(GocadDrivers, FailureTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string long_line(150, 'x');
    const std::vector<Case> cases{
        {"stray CR in a mesh header", "NAME a\nbad\rline\nnext\n",
         "invalid syntax: 'Parser failed at/after line/Position `unknown line`' "},
        {"long line cut to 100 bytes", "NAME a\n" + long_line + "\r\x01\n",
         "invalid syntax: 'Parser failed at/after line/Position `unknown line`' "},
    };
    for (const auto& c : cases) {
        RecordBatch batch;
        const auto r = parse_leading_records(c.text, batch);
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_EQ(from_parse_failure(r.failure).message(), c.message) << c.name;
    }
    // Quoting: the failing line and the next, at most 100 bytes.
    ParseFailure f{ParseStatus::NoMatch, std::nullopt, "", FailureKind::Fail};
    // The limit of 100 bytes holds for the whole quote: the first line of 150 bytes uses it up,
    // and "short" does not show.
    std::string text = long_line + "\nshort\n";
    f.at = text;
    EXPECT_EQ(from_parse_failure(f).message(),
              "invalid syntax: 'Parser failed at/after line/Position `" + std::string(100, 'x') + "`' ");
    // Both lines fit, so both are quoted, with the line break between them but not the one at the
    // end.
    text = "bad line\nnext\n";
    f.at = text;
    EXPECT_EQ(from_parse_failure(f).message(), "invalid syntax: 'Parser failed at/after line/Position `bad line\nnext`' ");
    // With no line after the failing one, the message falls back to `unknown line`.
    text = "last line\n";
    f.at = text;
    EXPECT_EQ(from_parse_failure(f).message(), "invalid syntax: 'Parser failed at/after line/Position `unknown line`' ");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Just the failing line is replaced by a fixed
    // text; the next line is still quoted.
    text = "\xff\xfe\nnext\n";
    f.at = text;
    EXPECT_EQ(from_parse_failure(f).message(),
              "invalid syntax: 'Parser failed at/after line/Position `non-utf8 string\nnext`' ");
    // In an SGrid header the rule set's own kind shows.
    RecordBatch batch;
    // The same stray CR as in the first case above, but this driver passes on the kind Tag, where
    // parse_leading_records gives the message that quotes a position.
    const auto sg = parse_object_body("NAME a\nbad\rline\nnext\n", batch);
    ASSERT_FALSE(sg.ok);
    EXPECT_EQ(from_parse_failure(sg.failure).message(), "invalid syntax: 'Parser with message Tag' ");
    // Being incomplete outweighs the kind: neither Tag nor the count of 3 reaches the message, yet
    // the parser cause can still be found in the error.
    ParseFailure incomplete{ParseStatus::Incomplete, 3, "", FailureKind::Tag};
    const auto e = from_parse_failure(incomplete);
    EXPECT_EQ(e.message(), "The file is incomplete");
    ASSERT_NE(tev_parsers::parser_cause(e), nullptr);
}

TEST(GocadDrivers, SGridBody) {
    const std::string text =
        "HEADER {\nname:g\n}\n"
        "OTHER {\nx:1\n}\n"
        "SIDED_FACE_SET F1 4\n1 0+ 2 1-\n3 2+\n4 0-\n"
        "SPLIT 1 2 3 1.5 2.5 -3 17 1 0 0 0 0 0 0 1\n"
        "VRTX 1 0 0 0\n"
        "PROP_ALIGNMENT CELLS\n"
        "END\n";
    RecordBatch batch;
    const auto r = parse_object_body(text, batch);
    ASSERT_TRUE(r.ok);
    // Seven blocks and lines give five records: the OTHER map and the END line are dropped, while
    // the map named HEADER is kept.
    ASSERT_EQ(batch.size(), 5U);
    EXPECT_EQ(batch[0].text, "HEADER");
    EXPECT_EQ(batch[1].kind, RecordKind::SidedSplitFace);
    EXPECT_EQ(batch[1].text, "F1");
    EXPECT_EQ(batch[1].id, 4);
    // The lines of the face set stay raw text, to be split up later. The 4 of its head line is
    // kept as the id and agrees with the four pairs below it.
    EXPECT_EQ(batch[1].data, "1 0+ 2 1-\n3 2+\n4 0-\n");
    EXPECT_EQ(batch[2].kind, RecordKind::SplitNodeData);
    // Here SPLIT keeps its data, whereas parse_record drops such a line. After the point 1.5 2.5
    // -3 comes the id 17, then eight flags, of which the first and the last are set.
    EXPECT_EQ(batch[2].id, 17);
    EXPECT_EQ(batch[2].position, (GocadPoint{1.5, 2.5, -3}));
    EXPECT_TRUE(batch[2].cells[0]);
    EXPECT_FALSE(batch[2].cells[1]);
    EXPECT_TRUE(batch[2].cells[7]);
    // In an SGrid body a VRTX line is a plain entry with its numbers as words, not a Vertex
    // record.
    EXPECT_EQ(batch[3], entry("VRTX", {"1", "0", "0", "0"}));
    EXPECT_EQ(batch[4], entry("PROP_ALIGNMENT", {"CELLS"}));
}

TEST(GocadDrivers, BatchesEndAtPartMarkers) {
    const std::string body = "TFACE\nVRTX 1 0 0 0\nTRGL 1 1 1\nTFACE\nVRTX 2 0 0 0\nEND\n";
    RecordBatch batch;
    // A batch ends with the part marker itself, so a marker is the last record of the batch before
    // its part: TFACE alone first, then vertex, triangle and the second TFACE, then the last
    // vertex.
    auto r = parse_record_batch(body, false, batch);
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch[0], part(GeometryPartKind::TFace));
    r = parse_record_batch(r.rest, false, batch);
    ASSERT_EQ(batch.size(), 3U);
    EXPECT_EQ(batch.back(), part(GeometryPartKind::TFace));
    r = parse_record_batch(r.rest, false, batch);
    ASSERT_EQ(batch.size(), 1U);
    // END sets `ended` and is not stored, so the last batch holds just the vertex.
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.rest.empty());
    // Header mode leaves the first vertex to the body.
    r = parse_record_batch("NAME a\nATOM 1 2\nVRTX 1 0 0 0\n", true, batch);
    EXPECT_EQ(batch.size(), 2U);
    EXPECT_EQ(r.rest, "VRTX 1 0 0 0\n");
}

} // namespace
