// The reader factory: every format's row, the request conversion, and the
// built SFS readers reading real files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_testing/enumerators.hpp"
#include "tev_testing/run.hpp"

namespace parser_factory_test {

namespace fs = std::filesystem;
using tev_testing::run;
using namespace tev3_api::feature_api::boxed_parser_helper;
using tev3_api::feature_class_api::types::FeatureType;
using tev3_api::feature_class_api::types::PropertyDataType;
using tev3_api::parser_api::types::FileParsingOptions;
using Reader = tev_parsers::BoxedParser<tev_parsers::MemorySink>;

// Keeps the events of the test's run.
class LogCapture {
public:
    // set_sink hands back the sink that was active, and the destructor puts it back. Declare the
    // capture before the calls whose events it should hold.
    LogCapture() : sink_(std::make_shared<tev_helper::log::CaptureSink>()) { previous_ = tev_helper::log::set_sink(sink_); }
    ~LogCapture() { tev_helper::log::set_sink(previous_); }
    [[nodiscard]] std::vector<tev_helper::log::OwnedEvent> with_message(std::string_view message) const {
        std::vector<tev_helper::log::OwnedEvent> out;
        for (auto& e : sink_->events()) {
            // Compares the whole message, so events from other parts of the run are left out.
            if (e.message == message) out.push_back(e);
        }
        return out;
    }

private:
    std::shared_ptr<tev_helper::log::CaptureSink> sink_;
    std::shared_ptr<tev_helper::log::Sink> previous_;
};

tev_helper::Result<Reader> build(FileFormat format, FileParsingOptions options = {},
                                 std::optional<bool> temporal = std::nullopt) {
    // Runs the factory's coroutine to its end and gives back its result, error included. Only
    // construction happens here; a file is read when a test calls parse() on the reader.
    return run(construct_parser(format, std::move(options), temporal));
}

// A directory of its own, removed afterwards.
struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "ferrox-factory-XXXXXX").string();
        // mkdtemp overwrites the six X in the buffer itself, hence the writable local string. The
        // returned pointer refers to that buffer, so it is copied into path before the string goes
        // out of scope.
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        // The overload with an error code does not throw when removal fails, which matters inside
        // a destructor.
        fs::remove_all(path, ec);
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read by the next one. Binary mode keeps the size on disk equal to the string's size,
    // on which the byte ranges of the GOCAD test rely. Directories in the name must exist already.
    void write(const fs::path& name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
    fs::path path;
};

TEST(ParserFactory, EveryFormatHasItsRow) {
    // The readers whose own option checks refuse the default options (see
    // ReaderOptionChecks); every other read format builds its reader, and a
    // format only ever written is refused.
    const std::map<FileFormat, const char*> refused_by_its_checks{
        {FileFormat::RESQML, "Uuid is obligatory for RESQML parser."},
        {FileFormat::GEOH5, "No object selected for parsing of Geoh5 archive."},
        {FileFormat::COMPOSITE_PROFILE_PARSER, "No model name set"},
    };
    // The formats are those of the enumeration, which the registry makes.
    static_assert(sizeof(FileFormat) == 1, "the walk below covers the values of one byte");
    // The list is computed at compile time from the enumeration, so a new format joins the walk
    // without a change here. It then needs a registry entry, and either a reader that builds with
    // default options or a row in the map above.
    constexpr auto formats = tev_testing::enumerators<FileFormat>();
    // Counts the map's rows that the walk really reached. Without the count, a row for a format
    // that is not read would go unnoticed.
    std::size_t refused = 0;
    for (const FileFormat format : formats) {
        const std::string label(tev3_api::client_helper::name(format));
        const auto* registered = tev3_api::formats::file_format(format);
        ASSERT_NE(registered, nullptr) << label;
        auto got = build(format);
        const auto checks = refused_by_its_checks.find(format);
        // This branch comes first: a format that is not read must give the general refusal, even
        // if it also had a row in the map. Such a row would not be counted, and the final
        // comparison would fail.
        if (!registered->read) {
            ASSERT_FALSE(got.has_value()) << label;
            EXPECT_EQ(got.error().full(), fmt::format("Parsing of {} files is not supported by this function.", label));
        } else if (checks != refused_by_its_checks.end()) {
            ++refused;
            ASSERT_FALSE(got.has_value()) << label;
            EXPECT_EQ(got.error().full(), checks->second);
        } else {
            ASSERT_TRUE(got.has_value()) << label << ": " << got.error().full();
            // A result that holds a value could still hold a null reader, so the pointer is
            // checked as well.
            EXPECT_NE(*got, nullptr) << label;
        }
    }
    EXPECT_EQ(refused, refused_by_its_checks.size()) << "a format refused by its checks that is not read";
    // A number outside the enumeration reads nothing.
    auto stray = build(static_cast<FileFormat>(3));
    ASSERT_FALSE(stray.has_value());
}

// Makes one entry of a composite profile. The file name is derived from the kind, so "Horizon"
// gives "Horizon.file". No such file is created, and profiles with these entries still build, so
// construction does not need the files to exist.
tev3_api::parser_api::types::ProfileParserSetting sub(const char* kind, FileFormat format, FileParsingOptions o = {}) {
    return {kind, std::string(kind) + ".file", format, std::move(o), {}};
}

TEST(ParserFactory, ReaderOptionChecks) {
    // One row of the table: a reader to build and the full error text expected from it.
    struct Case {
        const char* name;
        FileFormat format;
        FileParsingOptions options;
        std::string error;
    };
    // The same option names the object to read for different formats; in these rows it is the UUID
    // that RESQML requires.
    auto with_id = [](const char* id) {
        FileParsingOptions o;
        o.subfeature_id = id;
        return o;
    };
    // Sets a model name, so that a profile row gets past that check and fails, or builds, because
    // of its entries. Without a line kind the factory looks for an entry called "Position Line".
    auto profile = [](std::optional<std::string> line_kind,
                      std::vector<tev3_api::parser_api::types::ProfileParserSetting> subs) {
        FileParsingOptions o;
        o.model_name = "model";
        o.geological_profile_position_line_subfeature_kind = std::move(line_kind);
        o.geological_profile_subparser_settings = std::move(subs);
        return o;
    };
    FileParsingOptions bad_segy;
    bad_segy.segy_settings.emplace();
    // The two settings differ in this index alone: 237 is refused when the settings are converted,
    // while 188 passes.
    bad_segy.segy_settings->inline_no_bidx = 237;
    FileParsingOptions good_segy;
    good_segy.segy_settings.emplace();
    good_segy.segy_settings->inline_no_bidx = 188;
    // Starts from the settings that convert, so the unreadable navigation file is the only reason
    // left for this row to fail.
    FileParsingOptions navigation = good_segy;
    navigation.segy_settings->navigation_file = "/nonexistent/navigation.shp";
    FileParsingOptions unknown_request;
    // Unknown has no counterpart among the parser's types. In the profile row that uses these
    // options, the error must come up from the sub-reader to the caller.
    unknown_request.crossparse_properties = {{PropertyDataType::Unknown, "x"}};
    // Positions in the UUID errors count from 1. In "horizon-1" the first character is already
    // wrong, giving `h` at 1. The other bad text has the hyphenated form of 8+1+4+1+4+1+4+1+12 =
    // 36 characters with the `g` at its end, giving position 36.
    const std::vector<Case> cases{
        // An empty error: the reader is built.
        {"RESQML with a hyphenated UUID", FileFormat::RESQML, with_id("67e55044-10b1-426f-9247-bb680e5fe0c8"), ""},
        {"RESQML with a braced upper-case UUID", FileFormat::RESQML, with_id("{67E55044-10B1-426F-9247-BB680E5FE0C8}"),
         ""},
        {"RESQML with a simple UUID", FileFormat::RESQML, with_id("67e5504410b1426f9247bb680e5fe0c8"), ""},
        {"RESQML with no UUID", FileFormat::RESQML, with_id("horizon-1"),
         "invalid character: found `h` at 1"},
        {"RESQML with a letter beyond f", FileFormat::RESQML, with_id("67e55044-10b1-426f-9247-bb680e5fe0cg"),
         "invalid character: found `g` at 36"},
        {"SEG-Y settings that do not convert", FileFormat::SEGYLINE, bad_segy, "Maximum permitted index value for trace header"},
        {"SEG-Y settings that convert", FileFormat::SEGYPOINT, good_segy, ""},
        {"SEG-Y navigation file that cannot be read", FileFormat::SEGY, navigation,
         "Failed to canonicalize `/nonexistent/navigation.shp`: No such file or directory"},
        {"profile without a position-line entry", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Horizon", FileFormat::SFS)}),
         "No parser setup for the position line kind `Position Line` found"},
        {"profile whose own kind name has no entry", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile("Trace", {sub("Position Line", FileFormat::SFS)}), "No parser setup for the position line kind `Trace` found"},
        {"profile: the position line is built first", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Horizon", FileFormat::KML), sub("Position Line", FileFormat::TILES3D)}),
         "Parsing of TILES3D files is not supported by this function."},
        {"profile: then the others in list order", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Horizon", FileFormat::KML), sub("Position Line", FileFormat::SFS),
                                sub("Fault", FileFormat::STL)}),
         "Parsing of KML files is not supported by this function."},
        {"profile: every entry of the position-line kind is skipped", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Position Line", FileFormat::SFS), sub("Position Line", FileFormat::KML),
                                sub("Horizon", FileFormat::GOCAD)}),
         ""},
        {"profile: a sub-reader's own options", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Position Line", FileFormat::SFS), sub("Horizon", FileFormat::SFS, unknown_request)}),
         "Cannot convert a unknown property data type to a parser property type"},
        {"profile in a profile", FileFormat::COMPOSITE_PROFILE_PARSER,
         profile(std::nullopt, {sub("Position Line", FileFormat::COMPOSITE_PROFILE_PARSER)}), "No model name set"},
    };
    // The profile rows show the build order through the error that comes out. With Horizon as KML
    // listed before Position Line as TILES3D, the TILES3D error appears, so the position line is
    // built first. With a position line that builds, the KML entry fails before STL is reached. A
    // second Position Line entry as KML does no harm, because it is passed over. The nested
    // profile fails since sub() gives it default options, which have no model name.
    for (const auto& c : cases) {
        auto got = build(c.format, c.options);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
            EXPECT_NE(*got, nullptr) << c.name;
            // A row that should build ends here; reading error() of a successful result would be
            // wrong.
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().full(), c.error) << c.name;
    }
}

TEST(ParserFactory, RequestsAreConvertedBeforeAnyFormatIsLookedAt) {
    FileParsingOptions options;
    // The first request is fine and the second is not, so a single bad entry refuses the whole
    // list.
    options.crossparse_properties = {{PropertyDataType::Int, "a"}, {PropertyDataType::Unknown, "b"}};
    // KML is refused by this function anyway, as the table above shows. Getting the conversion
    // error for it proves that the requests are handled before the format is considered.
    for (FileFormat f : {FileFormat::SFS, FileFormat::STL, FileFormat::KML}) {
        auto got = build(f, options);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().full(), "Cannot convert a unknown property data type to a parser property type");
    }

    // The ten types that convert. The position in this list ties each entry to the same position
    // in the list of expected types below, so the two must be changed together.
    const std::vector<PropertyCrossParseRequest> all = {
        {PropertyDataType::Int, "i"},          {PropertyDataType::Float64, "f64"},   {PropertyDataType::Bool, "b"},
        {PropertyDataType::String, "s"},       {PropertyDataType::Float32, "f32"},   {PropertyDataType::VecInt, "vi"},
        {PropertyDataType::VecBool, "vb"},     {PropertyDataType::VecFloat64, "vd"}, {PropertyDataType::VecFloat32, "vf"},
        {PropertyDataType::Timestamp, "t"},
    };
    // Integers widen on the way: Int becomes Int64 and VecInt becomes VecInt64. The other types
    // keep their names.
    const ParserPropertyType want[] = {
        ParserPropertyType::Int64,     ParserPropertyType::Float64,    ParserPropertyType::Bool,
        ParserPropertyType::String,    ParserPropertyType::Float32,    ParserPropertyType::VecInt64,
        ParserPropertyType::VecBool,   ParserPropertyType::VecFloat64, ParserPropertyType::VecFloat32,
        ParserPropertyType::Timestamp,
    };
    auto requests = parser_property_requests(all);
    ASSERT_TRUE(requests.has_value());
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(requests->size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ((*requests)[i].name_in_file, all[i].prop_name_in_file);
        EXPECT_EQ((*requests)[i].property_type, want[i]) << all[i].prop_name_in_file;
        // The default timestamp format is set on every request, not just on the one of type
        // Timestamp.
        EXPECT_EQ((*requests)[i].timestamp_format, "%d.%m.%Y %H:%M:%S");
    }

    // The SFS reader holds the converted list, in order.
    options.crossparse_properties = {all[1], all[0]};
    // The two requests were put in reversed, the Float64 one before the Int one, so a reader that
    // sorted them or kept an earlier list would show it.
    auto sfs = build(FileFormat::SFS, options);
    ASSERT_TRUE(sfs.has_value());
    // The factory returns the general reader type; the cast confirms the concrete class and gives
    // access to its requests. The pointer does not own the reader, so sfs has to stay alive while
    // it is used.
    const auto* reader = dynamic_cast<const tev_parsers::sfs::SfsParser*>(sfs->get());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->requests().size(), 2u);
    EXPECT_EQ(reader->requests()[0].name_in_file, "f64");
    EXPECT_EQ(reader->requests()[1].property_type, ParserPropertyType::Int64);
}

// Ten feature types pass through unchanged. SubdividedGeometry and Unknown give no type at all,
// the same result as when none was given, so a reader cannot tell these three cases apart.
TEST(ParserFactory, FeatureTypeForTheReaders) {
    const std::pair<std::optional<FeatureType>, std::optional<FeatureType>> cases[] = {
        {FeatureType::PointSet, FeatureType::PointSet},
        {FeatureType::Tin, FeatureType::Tin},
        {FeatureType::MultiLine, FeatureType::MultiLine},
        {FeatureType::Tetrahedral, FeatureType::Tetrahedral},
        {FeatureType::Voxet, FeatureType::Voxet},
        {FeatureType::SGrid, FeatureType::SGrid},
        {FeatureType::Profile, FeatureType::Profile},
        {FeatureType::ElevationGrid, FeatureType::ElevationGrid},
        {FeatureType::Segy2D, FeatureType::Segy2D},
        {FeatureType::Segy3D, FeatureType::Segy3D},
        {FeatureType::SubdividedGeometry, std::nullopt},
        {FeatureType::Unknown, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(reader_feature_type(in), want);
}

TEST(ParserFactory, ConstructionEventNamesFormatAndOptions) {
    // Installed before the first build, since the event is emitted while the reader is being
    // constructed.
    LogCapture log;
    FileParsingOptions options;
    options.model_name = "m";
    options.crossparse_properties = {{PropertyDataType::Bool, "flag"}};
    ASSERT_TRUE(build(FileFormat::SFSPLUS, options).has_value());
    // Emitted also when the format then fails.
    ASSERT_FALSE(build(FileFormat::TILES3D).has_value());
    auto events = log.with_message("Construct parser");
    // Two builds, two events, in call order: the one that succeeded and the one that failed. The
    // count guards the indexing below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, tev_helper::log::Level::Debug);
    EXPECT_EQ(events[0].target, "tev3_api::feature_api::boxed_parser_helper");
    // field() gives a pointer, which is null-checked before it is read.
    ASSERT_NE(events[0].field("file_format"), nullptr);
    EXPECT_EQ(*events[0].field("file_format"), "SFSPLUS");
    ASSERT_NE(events[0].field("options"), nullptr);
    // Only fragments of the options text are checked, so other options may be added to it without
    // breaking this test.
    EXPECT_NE(events[0].field("options")->find("model_name"), std::string::npos);
    EXPECT_NE(events[0].field("options")->find("crossparse_properties[1]"), std::string::npos);
    EXPECT_EQ(*events[1].field("file_format"), "TILES3D");
}

// The built readers read: SFS refuses nets that SFSPLUS admits, both find
// the property file, and neither leaves the directory.
TEST(ParserFactory, BuiltSfsReadersRead) {
    Scratch dir;
    dir.write("net.SFSP", "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)");
    dir.write("pts.SFS", "multipoint z ((1 2 3), (4 5 6))");
    dir.write("pts_property.SFS", "depth\nint\n(7;8)");
    // Stays empty. It serves as the base directory for the attempt to read a file one level above
    // it.
    fs::create_directories(dir.path / "in");
    FileParsingOptions options;
    // The property file declares the column as int; asking for Float64 makes it visible which of
    // the two decides the type.
    options.crossparse_properties = {{PropertyDataType::Float64, "depth"}};

    // Both readers get the same options, so the difference in how they treat the net comes from
    // the format alone.
    auto sfs = build(FileFormat::SFS, options);
    auto plus = build(FileFormat::SFSPLUS, options);
    ASSERT_TRUE(sfs && plus);
    // The net has four vertices and two triangles and is well formed, as the SFSPLUS reader shows
    // by reading the same file right after. The refusal therefore concerns the kind of geometry.
    auto refused = run((*sfs)->parse(dir.path, "net.SFSP", {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().full().find("Trianglenet/Tetrahedronnet only supported in SFSP"), std::string::npos)
        << refused.error().full();
    auto net = run((*plus)->parse(dir.path, "net.SFSP", {}));
    ASSERT_TRUE(net.has_value()) << net.error().full();
    ASSERT_EQ(net->parts.size(), 1u);

    // The request names only the column. The reader finds pts_property.SFS next to pts.SFS by
    // itself, and its two values belong to the two points.
    auto points = run((*sfs)->parse(dir.path, "pts.SFS", {}));
    ASSERT_TRUE(points.has_value()) << points.error().full();
    ASSERT_EQ(points->parts.size(), 1u);
    ASSERT_EQ(points->parts[0].properties().size(), 1u);
    EXPECT_EQ(points->parts[0].properties()[0].name(), "depth");
    EXPECT_EQ(points->parts[0].properties()[0].type(), tev_geometry::PropertyType::Float64)
        << "the requested type, not the file's";

    // This is the file that was just read successfully from dir.path, so the refusal can only come
    // from the name leaving the base directory.
    auto out = run((*sfs)->parse(dir.path / "in", "../pts.SFS", {}));
    ASSERT_FALSE(out.has_value());
    // parser_cause gives null when the error holds no parser error, hence the check before its
    // kind is asked for.
    ASSERT_NE(tev_parsers::parser_cause(out.error()), nullptr);
    EXPECT_TRUE(tev_parsers::parser_cause(out.error())->is<tev_parsers::parser_error::NonLocalPath>());
}

// Every reader of this build opens files only inside the base directory: a
// name that leads out of it is refused before anything is read, also when
// the file it names exists.
TEST(ParserFactory, NoReaderLeavesItsDirectory) {
    Scratch dir;
    // The inner directory has to exist for the second name to lead to a real file:
    // in/sub/../../outside.txt goes up from sub to in, then from in to the scratch directory.
    fs::create_directories(dir.path / "in" / "sub");
    // The file exists and has content, so a reader that followed the name would not fail merely
    // because nothing was there.
    dir.write("outside.txt", "GOCAD VSet 1\nHEADER {\nname:x\n}\nVRTX 1 1 2 3\nEND\n");
    for (FileFormat f : {FileFormat::SFS, FileFormat::SFSPLUS, FileFormat::GOCAD, FileFormat::ISATIS,
                         FileFormat::NETCDF}) {
        const std::string label(tev3_api::client_helper::name(f));
        auto reader = build(f);
        ASSERT_TRUE(reader.has_value()) << label;
        // The second name begins inside the base directory and leaves it later. A check that
        // looked only for a leading ".." would let it through.
        for (const char* name : {"../outside.txt", "sub/../../outside.txt"}) {
            auto out = run((*reader)->parse(dir.path / "in", name, {}));
            ASSERT_FALSE(out.has_value()) << label << " " << name;
            // A failure of another kind, such as a format error, would mean that the file had been
            // opened. The cause is therefore checked, not just the fact that parsing failed.
            ASSERT_NE(tev_parsers::parser_cause(out.error()), nullptr) << label << ": " << out.error().full();
            EXPECT_TRUE(tev_parsers::parser_cause(out.error())->is<tev_parsers::parser_error::NonLocalPath>())
                << label << ": " << out.error().full();
        }
    }
}

// The GEOH5 row hands the reader the selected object's path; the reader
// keeps to its directory like every other.
TEST(ParserFactory, BuiltGeoh5ReaderReadsTheSelectedObject) {
    Scratch dir;
    fs::create_directories(dir.path / "in");
    const std::string command = std::string(GEOH5_PYTHON) + " " + GEOH5_FIXTURE_SCRIPT + " " + dir.path.string();
    // The script writes main.geoh5 into the directory given as its argument. The test stops here
    // if it fails, since everything after needs that file.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The archive is copied, not moved: the copy is read from inside the base directory, and the
    // original stays above it as the target of the attempt to leave.
    fs::copy_file(dir.path / "main.geoh5", dir.path / "in" / "main.geoh5");
    FileParsingOptions options;
    // The path selects one object within the archive. Without a selection the factory refuses the
    // format, as the first test shows.
    options.subfeature_id = "/GEOSCIENCE/Groups/{g1}/Objects/{lines}";
    auto reader = build(FileFormat::GEOH5, options);
    ASSERT_TRUE(reader.has_value()) << reader.error().full();
    auto g = run((*reader)->parse(dir.path / "in", "main.geoh5", {}));
    ASSERT_TRUE(g.has_value()) << g.error().full();
    // The name is that of the selected object, not of the file.
    EXPECT_EQ(g->metadata.name, "lines");
    ASSERT_EQ(g->parts.size(), 1U);
    EXPECT_EQ(g->parts[0].kind(), tev_geometry::GeometryKind::MultiLine);
    // The same archive was read without error from inside, so only the location can cause this
    // failure.
    auto outside = run((*reader)->parse(dir.path / "in", "../main.geoh5", {}));
    ASSERT_FALSE(outside.has_value());
    ASSERT_NE(tev_parsers::parser_cause(outside.error()), nullptr) << outside.error().full();
    EXPECT_TRUE(tev_parsers::parser_cause(outside.error())->is<tev_parsers::parser_error::NonLocalPath>());
}

// The GOCAD row hands the reader the object's byte range, the requests and
// the z-axis flag: the second object of a file is read, its column as the
// requested type, whichever z-axis flag the class gives.
TEST(ParserFactory, BuiltGocadReaderTakesRangeRequestsAndZAxis) {
    Scratch dir;
    // The first object has another name and no properties. If the byte range were ignored and this
    // object read, the checks on the name and the property would fail.
    const std::string first = "GOCAD VSet 1\nHEADER {\nname:first\n}\nVRTX 1 9 9 9\nEND\n";
    const std::string second =
        "GOCAD VSet 1\nHEADER {\nname:second\n}\nPROPERTIES depth\nNO_DATA_VALUES -1\nESIZES 1\n"
        "PVRTX 1 1 2 3 7\nPVRTX 2 4 5 6 8\nEND\n";
    dir.write("two.vs", first + second);
    FileParsingOptions options;
    options.crossparse_properties = {{PropertyDataType::Float32, "depth"}};
    // The range is counted in bytes from the start of the file. It begins at the size of the first
    // text, which is the offset of the second object's first character, and ends at the size of
    // the whole file.
    options.read_offset_start = first.size();
    options.read_offset_end = first.size() + second.size();

    // Covers the three states of the flag: not given, false and true. The name, the part count and
    // the property must come out the same in each; the z values themselves are not compared here.
    for (std::optional<bool> temporal : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        auto reader = build(FileFormat::GOCAD, options, temporal);
        ASSERT_TRUE(reader.has_value()) << reader.error().full();
        auto got = run((*reader)->parse(dir.path, "two.vs", {}));
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(got->metadata.name, "second");
        ASSERT_EQ(got->parts.size(), 1u);
        ASSERT_EQ(got->metadata.properties.size(), 1u);
        EXPECT_EQ(got->metadata.properties[0].name(), "depth");
        // The column's values 7 and 8 are written as whole numbers in the file; the type comes
        // from the request.
        EXPECT_EQ(got->metadata.properties[0].type(), tev_geometry::PropertyType::Float32);
    }

    // The start is still the size of the first object, so an end of 1 lies before it. Construction
    // accepts the reversed range, and the error comes only when the file is parsed.
    options.read_offset_end = 1;
    auto reversed = build(FileFormat::GOCAD, options);
    ASSERT_TRUE(reversed.has_value());
    auto refused = run((*reversed)->parse(dir.path, "two.vs", {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().full().find("read_offset_end lies before read_offset_start"), std::string::npos)
        << refused.error().full();
}

// The VTK row reads a file into its one part, with the file's title.
TEST(ParserFactory, BuiltVtkReaderReads) {
    Scratch dir;
    // A small legacy ASCII file: the second line is the title, then three points and one cell. The
    // cell line "3 0 1 2" gives the number of corners and their indices, four integers in all, as
    // "CELLS 1 4" announces. Cell type 5 is a triangle, which is why a Tin is expected. The
    // scalars hold one value for each of the three points.
    dir.write("tin.vtk",
              "# vtk DataFile Version 4.2\nsurface\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
              "CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\nPOINT_DATA 3\nSCALARS depth double\nLOOKUP_TABLE default\n1 2 3\n");
    auto reader = build(FileFormat::VTK);
    ASSERT_TRUE(reader.has_value()) << reader.error().full();
    auto got = run((*reader)->parse(dir.path, "tin.vtk", {}));
    ASSERT_TRUE(got.has_value()) << got.error().full();
    // The name is taken from the title line, not from the file name "tin.vtk".
    EXPECT_EQ(got->metadata.name, "surface");
    ASSERT_EQ(got->parts.size(), 1u);
    EXPECT_EQ(got->parts[0].kind(), tev_geometry::GeometryKind::Tin);
    // No properties were requested, yet the column is there: this reader takes the scalars it
    // finds in the file.
    ASSERT_EQ(got->metadata.properties.size(), 1u);
    EXPECT_EQ(got->metadata.properties[0].name(), "depth");
}

} // namespace parser_factory_test
