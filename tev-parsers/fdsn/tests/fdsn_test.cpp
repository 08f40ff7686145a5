// The FDSN event reader into memory and its header: separators, times,
// numbers, missing values and the fixed error texts, on files written here
// in the service's own layout.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tev_helper/log.hpp"
#include "tev_helper/time.hpp"
#include "tev_parsers/fdsn/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::fdsn {
namespace {

using tev_geometry::PropertyValue;
using tev_testing::run;

// The line opens with '#', so the reader takes it as a comment, and the tests that leave it out
// still read their events. It names 13 fields, which makes 12 separators. The trailing newline
// lets event lines be appended directly.
constexpr const char* kHeader =
    "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
    "MagAuthor|EventLocationName\n";

// An event line with the given time, coordinates and magnitude fields.
std::string event(const std::string& id, const std::string& time, const std::string& lat, const std::string& lon,
                  const std::string& depth, const std::string& mag = "3.1", const char* type = nullptr) {
    // These 13 fields give 12 separators, the form without an event type. The location holds a
    // comma to show that only the bar splits fields.
    std::string s = id + "|" + time + "|" + lat + "|" + lon + "|" + depth + "|AUTH|CAT|CONTRIB|CID|ML|" + mag +
                    "|MAUTH|Somewhere, far";
    // A null type adds nothing, while an empty one still adds the 13th separator. Tests rely on
    // this to tell a field that is absent from one that is empty.
    if (type != nullptr) s += std::string("|") + type;
    return s + "\n";
}

// Writes the content to a fresh directory and runs the parser's coroutine to its end, so tests can
// use the result as a plain value. The directory goes away on return, so the geometry must not
// depend on the file any more.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const std::string& content,
                                                                   const std::string& name = "events.txt") {
    tev_testing::TempDir dir;
    dir.write_file(name, content);
    FdsnParser parser;
    return run(parser.parse(dir.path(), name, MemorySink{}));
}

// Check that the result holds a value before calling this. The reference points into the geometry
// passed in and is valid only as long as that lives. A geometry without parts throws here.
const tev_geometry::BufferedPointSet& points_of(const tev_geometry::ReadableSubdividedGeometry& g) {
    return *g.parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>();
}

// Property 1 is the Time column. A missing time becomes the word "missing", so a failed comparison
// shows it as text. A column of another type makes std::get throw.
std::string time_text(const tev_geometry::BufferedPointSet& p, std::size_t i) {
    const auto v = tev_geometry::value_at(p.metadata.properties.at(1), i);
    const auto& t = std::get<std::optional<tev_geometry::Timestamp>>(v.value);
    return t ? tev_helper::format_iso_utc(*t) : "missing";
}

TEST(FdsnReader, ReadsEventsAsPointsWithTheirColumns) {
    // The second event has an empty ID and magnitude, the third a magnitude that is no number. All
    // three must still become points, since those fields are not needed to place an event.
    const std::string content = std::string(kHeader) + event("ev1", "2021-05-01T12:30:45.5Z", "50", "10", "10") +
                                event("", "2021-05-01T12:30:45.500", "-1", "2", "-1.5", "") +
                                event("ev3", "2021-05-01T12:30:45+02:00", "0", "0", "0", "x");
    auto g = read(content);
    // The check comes before any use of the result, and on failure it prints the error with its
    // file and line.
    ASSERT_TRUE(g) << g.error().full();
    EXPECT_EQ(g->metadata.name, "events.txt");
    ASSERT_EQ(g->parts.size(), 1U);
    const auto& p = points_of(*g);
    // Longitude first: 50° N, 10° E lies at x 10, y 50.
    ASSERT_EQ(p.points.size(), 3U);
    // Depth in kilometres, positive downwards, becomes a height in metres: 10 gives -10000.
    EXPECT_EQ(p.points[0], (tev_geometry::Point{10.0, 50.0, -10000.0}));
    // A negative depth lies above the zero level, so -1.5 km gives +1500 m.
    EXPECT_EQ(p.points[1], (tev_geometry::Point{2.0, -1.0, 1500.0}));
    // Of the 13 fields, latitude, longitude and depth go into the point, which leaves 10 as
    // properties. The indexes used further down follow the order of the names listed next.
    ASSERT_EQ(p.metadata.properties.size(), 10U);
    const char* names[] = {"EventID",       "Time",    "Author",    "Catalog",          "Contributor",
                           "ContributorID", "MagType", "Magnitude", "MagAuthor",        "EventLocationName"};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(p.metadata.properties[i].name(), names[i]);
    // The fraction prints as three digits, so .5 and .500 give the same text, and a time with no
    // zone equals one marked Z. A whole second prints without a fraction, as the third event
    // shows.
    EXPECT_EQ(time_text(p, 0), "2021-05-01T12:30:45.500");
    EXPECT_EQ(time_text(p, 1), "2021-05-01T12:30:45.500");
    // The offset is taken off to reach UTC: 12:30:45 at +02:00 is 10:30:45.
    EXPECT_EQ(time_text(p, 2), "2021-05-01T10:30:45");
    using T = tev_geometry::PropertyType;
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[0], 1), PropertyValue::missing(T::String));
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[7], 0), PropertyValue::of<T::Float64>(3.1));
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[7], 1), PropertyValue::missing(T::Float64));
    // A magnitude that does not read is stored just like an empty one, as missing and not as an
    // error.
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[7], 2), PropertyValue::missing(T::Float64));
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[9], 0),
              PropertyValue::of<T::String>(std::string("Somewhere, far")));
}

TEST(FdsnReader, ReadsNumbersOfEveryFormToTheNearestDouble) {
    // Short decimals take the inline path, the rest the general one; both
    // give the double nearest the text.
    const char* texts[] = {"0",   "-0.0", "7",      "-12.5",  "007.50",           "1.",  ".5",       "+1.25",
                           "1e3", "-2E-2", "0.1",   "179.9999", "0.3", "-0.0009", "1.2", "123456789.012345", "1234567890.123456",
                           "12345678901234567890", "0.30000000000000004"};
    std::string content = kHeader;
    // Each text goes into the longitude field and so comes back as the x of its point, while the
    // other fields stay fixed.
    for (const char* t : texts) content += event("e", "2021-05-01T00:00:00Z", "1", t, "3");
    // Infinity is kept out of the list and added last, so it is checked by itself at the end.
    content += event("e", "2021-05-01T00:00:00Z", "1", "-inf", "3");
    auto g = read(content);
    ASSERT_TRUE(g) << g.error().full();
    const auto& p = points_of(*g);
    ASSERT_EQ(p.points.size(), std::size(texts) + 1);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        // strtod serves as the reference. The comparison below is exact, with no tolerance, so an
        // error in the last bit fails the test.
        const double want = std::strtod(texts[i], nullptr);
        EXPECT_EQ(p.points[i].x, want);
        // -0.0 compares equal to 0.0, so the sign needs its own check.
        EXPECT_EQ(std::signbit(p.points[i].x), std::signbit(want));
    }
    EXPECT_EQ(p.points.back().x, -std::numeric_limits<double>::infinity());
}

// Catalogue lines in the forms exporters write them: a time without a
// fraction or zone is UTC, blanks around the bars are no part of a field;
// a line that still gives no event is counted in the read's one WARN
// (blank lines and comments are no data and are not).
TEST(FdsnReader, ReadsExporterFormsAndCountsTheLinesItLeavesOut) {
    const std::string warn = "tev_parsers::fdsn: FDSN file events.txt: 1 lines give no event (their time, latitude, "
                             "longitude or depth do not read) and are left out, the first line 3";
    struct Case {
        std::string line;
        // Includes the good event placed before the tested line: 2 means the line was read, 1 that
        // it gave no event.
        std::size_t events;
        std::string time;  // of the second event, where it reads
        // Compared as a whole list, so an empty one demands that nothing is logged at WARN level.
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {event("a", "2021-05-01T12:30:45", "1", "2", "3"), 2, "2021-05-01T12:30:45", {}},
        {event("a", "2021-05-01T12:30:45.25", "1", "2", "3"), 2, "2021-05-01T12:30:45.250", {}},
        {event("a", "2021-05-01T12:30:45Z", " 1", "2", "3"), 2, "2021-05-01T12:30:45", {}},
        {"a | 2021-05-01T12:30:45Z | 1 | 2 | 3 | AUTH | CAT | C | CID | ML | 3.1 | MA | Far away \n", 2,
         "2021-05-01T12:30:45", {}},
        {event("a", "01.05.2021T12:30:45Z", "1", "2", "3"), 1, "", {warn}},
        {event("a", "2021-05-01T12:30:45Z", "1", "x", "3"), 1, "", {warn}},
        {event("a", "2021-05-01T12:30:45Z", "1", "2", ""), 1, "", {warn}},
        {"\n", 1, "", {}},
        {"# a comment\n", 1, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        // The sink is shared by the whole program, so the old one is kept and put back right after
        // the read. The assertions come later because a failing ASSERT leaves the test at once and
        // would otherwise leave the capture in place.
        auto old = tev_helper::log::set_sink(capture);
        auto g = read(std::string(kHeader) + event("ok", "2021-05-01T00:00:00Z", "1", "2", "3") + c.line);
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(g) << g.error().full();
        const auto& p = points_of(*g);
        ASSERT_EQ(p.points.size(), c.events);
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), c.warnings);
        // Where the line gave no event there is no second point to look at.
        if (c.events < 2) continue;
        EXPECT_EQ(time_text(p, 1), c.time);
        // Every line that reads carries latitude 1, longitude 2 and depth 3, in plain, blank-led
        // or padded form, so one expected point serves them all.
        EXPECT_EQ(p.points[1], (tev_geometry::Point{2.0, 1.0, -3000.0}));
        // In the padded case the ID field is "a " in the file, so this also shows that the blank
        // is trimmed.
        EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[0], 1),
                  PropertyValue::of<tev_geometry::PropertyType::String>(std::string("a")));
    }
    // A UTF-8 byte-order mark before the header line: the header is no
    // dropped event, in the read and in the listing.
    {
        // The mark puts three bytes before the '#'. If they were kept, the line would no longer
        // look like a comment, would count as data with 12 separators and would raise the warning.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        auto marked = read("\xEF\xBB\xBF" + std::string(kHeader) + event("ok", "2021-05-01T00:00:00Z", "1", "2", "3"));
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(marked) << marked.error().full();
        EXPECT_EQ(points_of(*marked).points.size(), 1U);
        EXPECT_EQ(capture->lines(tev_helper::log::Level::Warn), std::vector<std::string>{});
        tev_testing::TempDir dir;
        dir.write_file("e.txt", "\xEF\xBB\xBF" + std::string(kHeader) + event("ok", "2021-05-01T00:00:00Z", "1", "2", "3"));
        // The listing goes through its own entry point, so the mark is tested there separately.
        auto listed = parse_header(dir.path(), "e.txt");
        ASSERT_TRUE(listed) << listed.error().full();
        EXPECT_EQ(listed->size(), 1U);
    }
    // 2,000 events of a zoneless time read as 2,000 points.
    std::string many = kHeader;
    for (int i = 0; i < 2000; ++i) many += event("e" + std::to_string(i), "2020-01-01T00:00:00", "1", "2", "3");
    auto g = read(many);
    ASSERT_TRUE(g) << g.error().full();
    EXPECT_EQ(points_of(*g).points.size(), 2000U);
}

TEST(FdsnReader, EventTypeColumnFollowsTheFirstDataLine) {
    // 13 separators first: the column exists; a later 12-separator line is
    // missing, an empty 14th field an empty text.
    auto g = read(event("a", "2021-05-01T00:00:00Z", "1", "2", "3", "1", "earthquake") +
                  event("b", "2021-05-01T00:00:00Z", "1", "2", "3") +
                  event("c", "2021-05-01T00:00:00Z", "1", "2", "3", "1", ""));
    ASSERT_TRUE(g) << g.error().full();
    const auto& p = points_of(*g);
    // The 10 usual properties and the event type, which is appended last at index 10 so the others
    // keep their places.
    ASSERT_EQ(p.metadata.properties.size(), 11U);
    EXPECT_EQ(p.metadata.properties[10].name(), "EventType");
    using T = tev_geometry::PropertyType;
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[10], 0),
              PropertyValue::of<T::String>(std::string("earthquake")));
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[10], 1), PropertyValue::missing(T::String));
    // A field that is there but empty is kept as an empty text, unlike the ID, where empty means
    // missing.
    EXPECT_EQ(tev_geometry::value_at(p.metadata.properties[10], 2), PropertyValue::of<T::String>(std::string()));

    // 12 first: no column, a later event type is dropped.
    auto h = read(event("a", "2021-05-01T00:00:00Z", "1", "2", "3") +
                  event("b", "2021-05-01T00:00:00Z", "1", "2", "3", "1", "quarry"));
    ASSERT_TRUE(h) << h.error().full();
    // The column set is fixed by the first data line, so the second line's "quarry" adds no
    // property, yet its point is kept.
    EXPECT_EQ(points_of(*h).metadata.properties.size(), 10U);
    EXPECT_EQ(points_of(*h).points.size(), 2U);
}

TEST(FdsnReader, RefusesWithItsTexts) {
    struct Case {
        std::string content;
        const char* parse_error;
        // Null where the header query is not checked, as the first data line is good and the fault
        // comes after it.
        const char* header_error;
    };
    // Twelve letters with 11 separators between them. The "columns" in the error text count
    // separators, not fields, so this line is reported as 11.
    const std::string eleven = "a|b|c|d|e|f|g|h|i|j|k|l\n";
    // Only a '#' in the first position makes a comment; with blanks before it the line is data
    // with no separators. A blank line ahead of the first event also counts as the first data line
    // and gives 0, though blank lines after an event are skipped.
    const Case cases[] = {
        {"", "Empty fdsn file", "Invalid or empty FDSN file"},
        {"#only\n#comments\n", "Empty fdsn file", "Invalid or empty FDSN file"},
        {"#c\n\n" + event("a", "2021-05-01T00:00:00Z", "1", "2", "3"),
         "Invalid FDSN file, expected 12 or 13 columns but got 0",
         "Invalid FDSN file, expected 12 or 13 columns but got 0"},
        {eleven, "Invalid FDSN file, expected 12 or 13 columns but got 11",
         "Invalid FDSN file, expected 12 or 13 columns but got 11"},
        {"  # remark\n", "Invalid FDSN file, expected 12 or 13 columns but got 0",
         "Invalid FDSN file, expected 12 or 13 columns but got 0"},
        {event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + "a|b|c|d|e|f|g|h|i|j|k\n",
         "Aborting due to malformed line: \"a|b|c|d|e|f|g|h|i|j|k\"", nullptr},
        {event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + "  # remark\n", "Aborting due to malformed line: \"  # remark\"",
         nullptr},
        // Fourteen separators, spread over more than one 16-byte block.
        {event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + "a|2021-05-01T00:00:00Z|1|2|3|b|c|d|e|f|1|g|h|i|\n",
         "Aborting due to malformed line: \"a|2021-05-01T00:00:00Z|1|2|3|b|c|d|e|f|1|g|h|i|\"", nullptr},
        {event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + "caf\xE9|\n", "stream did not contain valid UTF-8", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto g = read(c.content);
        ASSERT_FALSE(g);
        // root() is the bare message without the file and line around it, so the expected texts
        // need no position.
        EXPECT_EQ(g.error().root(), c.parse_error);
        if (c.header_error != nullptr) {
            tev_testing::TempDir dir;
            dir.write_file("e.txt", c.content);
            auto h = parse_header(dir.path(), "e.txt");
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().root(), c.header_error);
        }
    }
}

// The last fields of a line, of every length up to past one 16-byte block,
// split where the separators are; a 14th separator among them refuses the
// line.
TEST(FdsnReader, SplitsTheLastFieldsWhereverTheyEnd) {
    // Running both lengths from 0 to 17 puts the last separators before, on and after a 16-byte
    // boundary in 324 combinations.
    for (std::size_t place = 0; place <= 17; ++place) {
        for (std::size_t type = 0; type <= 17; ++type) {
            const std::string location(place, 'p');
            const std::string kind(type, 'k');
            const std::string line = "a|2021-05-01T00:00:00Z|1|2|3|b|c|d|e|f|1|g|" + location + "|" + kind;
            SCOPED_TRACE(line);
            auto e = parse_line(line);
            ASSERT_TRUE(e) << e.error().full();
            // The result holds an optional: an error means the line is refused, an empty optional
            // that it gives no event. Both have to be ruled out before the fields are read.
            ASSERT_TRUE(*e);
            EXPECT_EQ((*e)->mag_author, "g");
            EXPECT_EQ((*e)->event_location_name, location);
            EXPECT_EQ((*e)->event_type, std::optional<std::string>(kind));
            // One more bar makes 14 separators, which is refused even though the field after it is
            // empty.
            auto more = parse_line(line + "|");
            ASSERT_FALSE(more);
            EXPECT_TRUE(more.error().root().starts_with("Aborting due to malformed line")) << more.error().root();
            // Leaving out the "g" gives 12 separators. The same two texts now land one field
            // earlier, as magnitude author and location, and no event type is set.
            auto twelve = parse_line("a|2021-05-01T00:00:00Z|1|2|3|b|c|d|e|f|1|" + location + "|" + kind);
            ASSERT_TRUE(twelve && *twelve);
            EXPECT_EQ((*twelve)->mag_author, location);
            EXPECT_EQ((*twelve)->event_location_name, kind);
            EXPECT_EQ((*twelve)->event_type, std::nullopt);
        }
    }
}

TEST(FdsnReader, ErrorsNameTheFileAndLine) {
    auto g = read(event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + "#c\nbad\n", "sub.txt");
    ASSERT_FALSE(g);
    // The comment line is counted though it holds no data, so the bad line is number 3.
    EXPECT_EQ(g.error().full(), "in sub.txt at line 3: Aborting due to malformed line: \"bad\"");
    // A long line: the text shows its first 200 characters.
    auto cut = read(event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + std::string(900 << 10, 'x') + "\n", "long.txt");
    ASSERT_FALSE(cut);
    // The ellipsis stands inside the closing quote and shows that the text was cut.
    EXPECT_EQ(cut.error().full(),
              "in long.txt at line 2: Aborting due to malformed line: \"" + std::string(200, 'x') + "\u2026\"");
}

TEST(FdsnReader, BoundsItsLines) {
    // One byte over the limit: 1,048,577 characters where 1,048,576 are allowed.
    auto g = read(event("a", "2021-05-01T00:00:00Z", "1", "2", "3") + std::string((1U << 20) + 1, 'x') + "\n");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().root(), "Line 2 is longer than 1 MiB");
}

TEST(FdsnReader, CrLfReadsLikeLf) {
    const std::string lf = std::string(kHeader) + event("a", "2021-05-01T00:00:00Z", "1", "2", "3", "1", "x");
    std::string crlf;
    for (char c : lf) {
        // Puts a carriage return before each newline, the header's included, and changes nothing
        // else.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto a = read(lf);
    auto b = read(crlf);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(points_of(*a).points, points_of(*b).points);
    // The event type ends the line, so a carriage return left over would show up here as part of
    // the text.
    EXPECT_EQ(tev_geometry::value_at(points_of(*b).metadata.properties[10], 0),
              PropertyValue::of<tev_geometry::PropertyType::String>(std::string("x")));
}

TEST(FdsnHeader, DescribesThePointSet) {
    tev_testing::TempDir dir;
    dir.write_file("sub/e.txt", std::string(kHeader) + event("a", "2021-05-01T00:00:00Z", "1", "2", "3", "1", "x"));
    auto h = parse_header(dir.path(), "sub/e.txt");
    ASSERT_TRUE(h) << h.error().full();
    ASSERT_EQ(h->size(), 1U);
    const auto& m = h->front();
    // The name is the relative path as it was passed in, folder included, not just the file name.
    EXPECT_EQ(m.name, "sub/e.txt");
    EXPECT_EQ(m.geometry_kind, ReaderGeometryKind::PointSet);
    ASSERT_TRUE(m.srs);
    // Longitude comes first in this system, matching the x and y order of the points the reader
    // gives.
    EXPECT_EQ(m.srs->proj, "+proj=longlat +datum=WGS84 +no_defs +type=crs");
    EXPECT_EQ(m.srs->epsg, 4326U);
    // The header text names no event type; the 11th property comes from the 13 separators of the
    // first data line.
    ASSERT_EQ(m.properties.size(), 11U);
    EXPECT_EQ(m.properties[1], (ReaderProperty{"Time", 0, ReaderPropertyType::Timestamp}));
    EXPECT_EQ(m.properties[7], (ReaderProperty{"Magnitude", 0, ReaderPropertyType::Float64}));
    EXPECT_EQ(m.properties[10], (ReaderProperty{"EventType", 0, ReaderPropertyType::String}));
}

} // namespace
} // namespace tev_parsers::fdsn
