// The writer factory, the writers' SRS forms, the web-viewer tables and the
// first id of a download request.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <typeindex>
#include <map>
#include <set>
#include <fstream>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev3_api/client_helper/sub_writer.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/writers/i3s_srs.hpp"
#include "tev3_api/writers/segy_srs.hpp"
#include "tev3_api/feature_api/writer_descriptor.hpp"
#include "writer_rows.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_writers/profile/profile_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace writer_factory_test {

using tev_testing::run;

using namespace tev3_api::feature_api::boxed_writer_helper;
namespace wo = tev3_api::feature_api::writer_options;
using tev3_api::srs_api::DbId;
using tev3_api::srs_api::RequestSrsParam;
using tev3_api::srs_api::SrsParamType;

// Sets one reference field and nothing else. Calling mutable_srs() is what makes the submessage
// present, so a plain StreamHeader{} in the tests below stands for a feature with no reference at
// all, which is a different case from a reference that cannot be read.
StreamHeader with_epsg(std::uint32_t code) {
    StreamHeader h;
    h.mutable_srs()->set_epsg(code);
    return h;
}
// The text goes in unchecked, so callers can pass garbage such as "not a wkt" and reach the path
// where resolving fails.
StreamHeader with_wkt(const std::string& text) {
    StreamHeader h;
    h.mutable_srs()->set_wkt(text);
    return h;
}
// As with the WKT helper, the text is stored as given: "+proj=nonsense +what" gets through here
// and is judged by the code under test.
StreamHeader with_proj4(const std::string& text) {
    StreamHeader h;
    h.mutable_srs()->set_proj4(text);
    return h;
}
// Builds the structured form of a reference, fixed to EPSG 25832, with the two things that change
// its resolution left to the caller: the flag that prefers the authority's definition, and the
// PROJ.4 text.
StreamHeader with_srs_def(bool prefer_authority, const std::string& proj4) {
    StreamHeader h;
    auto* d = h.mutable_srs()->mutable_srs_def();
    // Zero is set explicitly so that the tests can tell a present id of 0 from an absent one;
    // leaving the call out would blur the two.
    d->set_id(0);
    d->set_name("ETRS89 / UTM zone 32N");
    d->set_code_type("EPSG");
    d->set_code_name("25832");
    // Called for an empty text as well, which makes the field present but empty. The "kept" case
    // below depends on that difference.
    d->set_proj_4_param(proj4);
    d->set_prefer_authority_definition(prefer_authority);
    return h;
}

// The result has two layers: the outer one says whether resolving failed, the inner optional
// whether there was a reference at all. Each case therefore checks both before it dereferences
// twice. A missing reference is a success with an empty inner value, not an error.
TEST(WriterSrs, ResolveFeatureSrs) {
    auto none = resolve_feature_srs(StreamHeader{});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    const std::string utm = "+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs";
    // With the authority preferred, the code type and code name define the system, so the PROJ.4
    // text handed in must come back as nullopt although it was well formed.
    auto preferred = resolve_feature_srs(with_srs_def(true, utm));
    ASSERT_TRUE(preferred && *preferred);
    EXPECT_EQ(**preferred, (WriterSrsDefinition{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, 0u}))
        << "id 0 is present; the text is dropped";
    // Without the preference the text is carried along even when it is empty. Collapsing "" to
    // nullopt would lose the fact that the sender had set it.
    auto kept = resolve_feature_srs(with_srs_def(false, ""));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->proj_4_param, std::optional<std::string>("")) << "an empty text stays present";

    // A bare code carries no database id and no PROJ.4 text, so both optionals must stay empty,
    // while the code itself comes back as the decimal string "4326".
    auto epsg = resolve_feature_srs(with_epsg(4326));
    ASSERT_TRUE(epsg && *epsg) << (epsg ? "" : epsg.error().full());
    EXPECT_EQ((*epsg)->code_type, "EPSG");
    EXPECT_EQ((*epsg)->code_name, "4326");
    EXPECT_FALSE((*epsg)->proj_4_param.has_value());
    EXPECT_FALSE((*epsg)->id.has_value());

    // PROJ.4 is the lenient form: a text that cannot be interpreted is passed on with empty name,
    // code type and code name, leaving the decision to whoever uses the definition. WKT, ESRI WKT
    // and unknown EPSG codes are strict and fail, as the last three checks show.
    auto bad_proj = resolve_feature_srs(with_proj4("+proj=nonsense +what"));
    ASSERT_TRUE(bad_proj && *bad_proj) << "an unreadable PROJ.4 text is no error";
    EXPECT_EQ(**bad_proj, (WriterSrsDefinition{"", "", "", std::string("+proj=nonsense +what"), std::nullopt}));

    EXPECT_FALSE(resolve_feature_srs(with_wkt("not a wkt at all")).has_value());
    EXPECT_FALSE(resolve_feature_srs(with_epsg(999999)).has_value());
    StreamHeader esri;
    esri.mutable_srs()->set_esri_wkt("GEOGCS garbage");
    EXPECT_FALSE(resolve_feature_srs(esri).has_value());
}

// Each row gives a header, a request target and the text expected from the pair. The header is
// looked at first and the target serves as fallback; with neither there is an error.
TEST(WriterSrs, SegyText) {
    struct Case {
        std::string label;
        StreamHeader header;
        std::optional<TargetSrs> target;
        // One column serves both outcomes, and ok tells which side of the result it is compared
        // with.
        std::string want;  // text, or the error
        bool ok;
    };
    StreamHeader esri;
    esri.mutable_srs()->set_esri_wkt("PROJCS[x]");
    // The first row sets both sources, 25832 in the header and 4326 in the target, and expects
    // "epsg:25832", which proves the precedence. Texts are copied, not parsed: "GEOGCS[y]" is no
    // valid WKT and still passes. The two sources also differ in spelling, "wkt:GEOGCS[y]" from a
    // header against "Wkt: GEOGCS[z]" from a target. A database id has no textual form, so as a
    // target it is an error.
    const Case cases[] = {
        {"header epsg wins", with_epsg(25832), TargetSrs(RequestSrsParam{SrsParamType::Epsg, "4326"}), "epsg:25832", true},
        {"header proj4", with_proj4("+proj=longlat"), std::nullopt, "proj4:+proj=longlat", true},
        {"header srs def", with_srs_def(true, ""), std::nullopt, "EPSG:25832", true},
        {"header wkt", with_wkt("GEOGCS[y]"), std::nullopt, "wkt:GEOGCS[y]", true},
        {"header esri", esri, std::nullopt, "esri:PROJCS[x]", true},
        {"target wkt", StreamHeader{}, TargetSrs(RequestSrsParam{SrsParamType::Wkt, "GEOGCS[z]"}), "Wkt: GEOGCS[z]", true},
        {"target epsg", StreamHeader{}, TargetSrs(RequestSrsParam{SrsParamType::Epsg, "4326"}), "Epsg: 4326", true},
        {"target id", StreamHeader{}, TargetSrs(DbId{7}), "Malconfigured SRS request: DbId(7)", false},
        {"nothing", StreamHeader{}, std::nullopt, "Impossible to determine SRS.", false},
    };
    for (const auto& c : cases) {
        auto got = segy_srs_text(c.target, c.header);
        // This has to be an ASSERT: the next line picks the value or the error by c.ok, and
        // reading the side that a std::expected does not hold is undefined behaviour.
        ASSERT_EQ(got.has_value(), c.ok) << c.label;
        EXPECT_EQ(c.ok ? *got : got.error().full(), c.want) << c.label;
    }
}

// Checks the feature id and the order in which problems are reported: the reference is worked out
// before the id is looked at, so when both are missing the reference's error is the one returned.
TEST(WriterSrs, I3sSettings) {
    // The id is 4294967296 + 5 = 4294967301, too large for 32 bits. Keeping the low 32 bits leaves
    // 5, so a wide id is reduced and not refused.
    auto low = i3s_writer_settings((1ULL << 32) + 5, with_epsg(4326));
    ASSERT_TRUE(low.has_value()) << low.error().full();
    EXPECT_EQ(low->feature_id, std::optional<std::uint32_t>(5));
    EXPECT_NE(low->wkt.find("WGS 84"), std::string::npos) << low->wkt;
    // The reference is good here, so the missing id is the one thing left to complain about.
    auto no_id = i3s_writer_settings(std::nullopt, with_epsg(4326));
    ASSERT_FALSE(no_id.has_value());
    EXPECT_EQ(no_id.error().full(), "Expected a feature id");
    // A header SRS that fails to resolve is replaced by the empty
    // definition, whose spatial reference then fails; that error comes
    // before the missing id.
    const std::string empty_srs =
        "Any custom SRS authority needs to use `proj4_param` to define how the SRS actually looks like";
    auto replaced = i3s_writer_settings(9, with_wkt("not a wkt"));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().full(), empty_srs);
    // Nothing is given at all. A header without a reference ends in the same empty definition as
    // one that fails to resolve, and its error again comes ahead of the missing id.
    auto first = i3s_writer_settings(std::nullopt, StreamHeader{});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().full(), empty_srs);
}

// ---------------------------------------------------------------- factory

tev_helper::Result<Writer> build(const WriterOptions& options, const StreamHeader& header,
                                 std::optional<std::uint64_t> first_id = std::nullopt,
                                 std::optional<TargetSrs> target = std::nullopt) {
    // The aggregate is filled by position: the first id comes first, then options and header in
    // third and fourth place, and the request's target fifth. The four remaining optionals stay
    // empty. A new field in the middle of the struct would shift these arguments, so check this
    // call when the struct changes.
    return construct_writer(WriterConstructionArgs{first_id, std::nullopt, options, header, std::move(target),
                                                   std::nullopt, std::nullopt, std::nullopt});
}

// The refusal of a format that was left out of the build. It is used below as a text that must not
// appear, to show that a refusal has some other cause.
std::string not_built(std::string_view v) {
    return "The writer for " + std::string(v) + " files is not part of this build.";
}

// Builds writers from a header without a reference. The first half lists formats that refuse and
// the exact words they use, the second half formats that must build all the same.
TEST(WriterFactory, RowsWithoutSrs) {
    const StreamHeader bare;
    struct Case {
        WriterOptions options;
        std::string want;
    };
    // Composite options hold the options of their inner writers through shared pointers to const.
    // With GeoTIFF as the position line's writer, the composite is expected to fail with GeoTIFF's
    // own message, not one of its own.
    auto position_geotiff = std::make_shared<const WriterOptions>(wo::GeoTiffOptions{});
    // The messages are compared in full, since each format words its refusal differently and a
    // user sees this text.
    const Case cases[] = {
        // Formats that need an SRS refuse with their own message.
        {wo::GeoTiffOptions{}, "SRS must be present for GeoTIFF writer."},
        {wo::KmlOptions{}, "KML writer requires a SRS but none was supplied."},
        {wo::Tiles3dOptions{}, "SRS must be present for 3D Tiles writer."},
        {wo::CompositeProfileWriterOptions{position_geotiff, std::nullopt, {}}, "SRS must be present for GeoTIFF writer."},
        // SEG-Y and I3S run their own rules.
        {wo::SegyOptions{}, "Impossible to determine SRS."},
    };
    for (const auto& c : cases) {
        auto got = build(c.options, bare);
        ASSERT_FALSE(got.has_value()) << wo::variant_name(c.options);
        EXPECT_EQ(got.error().full(), c.want) << wo::variant_name(c.options);
    }
    // The optional and tolerant ones pass the SRS step.
    EXPECT_TRUE(build(wo::TevWebOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::StlOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::ObjOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::UsdOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::VtkAsciiOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::VtkBinOptions{true}, bare).has_value());
    EXPECT_TRUE(build(wo::ResqmlOptions{}, bare).has_value());
    // RESQML is built both ways, so neither the absence nor the presence of a reference may stop
    // it.
    EXPECT_TRUE(build(wo::ResqmlOptions{}, with_epsg(32631)).has_value());
    // The GIS writers take an SRS when there is one and go without.
    for (const WriterOptions& o : {WriterOptions(wo::GpkgOptions{}), WriterOptions(wo::ShpOptions{}),
                                   WriterOptions(wo::ShpCollectionOptions{}), WriterOptions(wo::GpkgCloudOptions{}),
                                   WriterOptions(wo::ShpCloudOptions{})}) {
        // Both builds matter: the first shows that the reference may be missing, the second that a
        // valid one does not upset a writer that can do without.
        EXPECT_TRUE(build(o, bare).has_value()) << wo::variant_name(o);
        EXPECT_TRUE(build(o, with_epsg(25832)).has_value()) << wo::variant_name(o);
    }
    EXPECT_TRUE(build(wo::IfcOptions{}, bare).has_value());
    // The section drawings take no SRS.
    EXPECT_TRUE(build(wo::SvgIntersectionOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::SvgProfileOptions{}, bare).has_value());
    EXPECT_TRUE(build(wo::SvgProjectionOptions{}, bare).has_value());
    // A reference in the header must not trouble a writer that has no use for one.
    EXPECT_TRUE(build(wo::SvgProjectionOptions{}, with_epsg(25832)).has_value());
}

// Every alternative of the options variant, enumerated from the type, has
// its row (writer_rows.hpp): its SRS rule, its own refusal without an SRS
// where it needs one, whether it writes several geometries into one
// archive, takes the download while it arrives and writes a profile's
// kinds. A writer added to the variant without a row fails, naming the
// row its descriptor gives.
template <std::size_t... I>
std::vector<WriterOptions> every_alternative(std::index_sequence<I...>) {
    // The fold default-constructs one value per alternative, from left to right, so the vector
    // follows the order of the variant. Because the indices come from variant_size_v, a new
    // alternative appears here without an edit, provided it can be default-constructed.
    std::vector<WriterOptions> out;
    (out.emplace_back(std::variant_alternative_t<I, WriterOptions>{}), ...);
    return out;
}

// Yields the spelling used in the rows' source, because the text is pasted into the row suggested
// on failure. Comparing policies through it also makes a mismatch readable. There is no default
// branch, so a compiler that warns about unhandled enumerators can point here when one is added.
std::string_view policy_text(SrsPolicy policy) {
    switch (policy) {
    case SrsPolicy::NotUsed: return "P::NotUsed";
    case SrsPolicy::Required: return "P::Required";
    case SrsPolicy::Optional: return "P::Optional";
    case SrsPolicy::Tolerant: return "P::Tolerant";
    case SrsPolicy::Own: return "P::Own";
    }
    // Reached just for a value outside the enumerators listed above.
    return "?";
}

// Compares what each writer really does with the table of expectations, in both directions: each
// alternative needs a row, and each row must belong to an alternative. The behaviour is measured
// first and the row looked up afterwards, so that a missing row can be reported together with the
// measured values.
TEST(WriterFactory, EveryWriterHasItsRow) {
    using P = SrsPolicy;
    namespace sw = tev3_api::client_helper::sub_writer;
    const auto& rows = tev3_api::testing::writer_rows();
    using tev3_api::feature_class_api::types::FeatureType;
    // The archive factory gets a complete reference, so that a refusal there means "no archive
    // form" and not merely "no reference given".
    const SrsInfo utm{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    // The views are read again after the loop, when the options they were asked from are gone.
    // variant_name must therefore return text that does not live inside the options.
    std::set<std::string_view> names;
    // A set on purpose: if two writers that require a reference shared one message, the set would
    // be smaller than the count in required, and the final comparison would fail.
    std::set<std::string> refusals;
    std::size_t required = 0;
    for (const auto& options : every_alternative(std::make_index_sequence<std::variant_size_v<WriterOptions>>{})) {
        const std::string_view name = wo::variant_name(options);
        SCOPED_TRACE(std::string(name));
        // Rows are found by name, so two alternatives with one name would silently share a row;
        // insert() returning false exposes that.
        EXPECT_TRUE(names.insert(name).second) << "a second alternative of this name";
        // What the writer's roads do: the row it must have.
        const P policy = srs_policy(options);
        // Stays empty unless the policy is Required, and is printed as nullptr in a suggested row.
        std::optional<std::string> refusal;
        if (policy == P::Required) {
            ++required;
            // Builds with an empty header to obtain the writer's own words. The ASSERT guards the
            // read of error() that follows and ends the whole test, not just this round of the
            // loop.
            auto got = build(options, StreamHeader{});
            ASSERT_FALSE(got.has_value()) << "a writer that requires an SRS builds without one";
            refusal = got.error().full();
            refusals.insert(*refusal);
        }
        auto archive = construct_multigeometry_writer(options, FeatureType::Tin, "feature", utm, std::nullopt, {});
        // For downloads it is enough that the descriptor has the form; nothing is downloaded here.
        // The archive and the plan around this line are really constructed, and only their success
        // or failure is kept.
        const bool download = wo::descriptor_of(options).download != nullptr;
        auto plan = sw::plan_sub_writer(options, FeatureType::Tin, std::nullopt, std::nullopt);
        const auto row = rows.find(name);
        // Without a row the failure message hands over a line ready to paste. In the format string
        // doubled braces print as single ones, so the result looks like {"Name", {P::Required,
        // "its message", true, false, true, and so on. The last column cannot be measured here and
        // is left for a person to fill in.
        if (row == rows.end()) {
            ADD_FAILURE() << name << " has no row: add "
                          << fmt::format("{{\"{}\", {{{}, {}, {}, {}, {}, <several_kinds>}}}}", name,
                                         policy_text(policy), refusal ? fmt::format("\"{}\"", *refusal) : "nullptr",
                                         archive.has_value(), download, plan.has_value())
                          << " to writer_rows() in tev-api/tests/writer_rows.hpp, the values what its descriptor "
                             "builds now (check each is what the writer must do), <several_kinds> whether it writes "
                             "a collection of parts of several kinds whole";
            // There is no row to compare with, and row->second on the end iterator would be
            // invalid.
            continue;
        }
        const auto& want = row->second;
        EXPECT_EQ(policy_text(policy), policy_text(want.policy)) << "the SRS rule of its row";
        // The texts are compared when row and writer both say Required. If they disagree on the
        // policy, the check above has already reported it and a second failure would add nothing.
        if (want.policy == P::Required && refusal) {
            EXPECT_EQ(*refusal, want.refusal_without_srs) << "its refusal without an SRS";
        }
        EXPECT_EQ(archive.has_value(), want.archive)
            << "its row's archive column (the archive factory builds it: its descriptor's archive form); "
            << (archive ? "" : archive.error().full());
        // Looks at the wording when the refusal was expected. An unexpected one has been reported
        // just before, with its text, and may have any cause.
        if (!archive && !want.archive) {
            EXPECT_EQ(archive.error().full(), fmt::format("Writing of {} files is not supported by this function.", name));
        }
        EXPECT_EQ(download, want.download) << "its row's download column (its descriptor's download form)";
        EXPECT_EQ(plan.has_value(), want.profile_kinds)
            << "its row's profile_kinds column (the sub-writer plan of its descriptor); "
            << (plan ? "" : plan.error().full());
    }
    // The reverse direction: a row left behind after a writer was removed or renamed would
    // otherwise never be noticed.
    for (const auto& [name, row] : rows) {
        EXPECT_TRUE(names.contains(name)) << "the row of " << name << " names no writer of the variant";
    }
    // Each writer that needs an SRS says so in its own words.
    EXPECT_EQ(refusals.size(), required);
}

// Covers formats whose handling of the reference does not follow the simple required or optional
// pattern, then the cases of a header that holds a reference which cannot be read.
TEST(WriterFactory, SrsRulesOfTheirOwn) {
    // I3S: the SRS builds, then the id is missing.
    auto i3s = build(wo::I3sOptions{}, with_epsg(4326));
    ASSERT_FALSE(i3s.has_value());
    EXPECT_EQ(i3s.error().full(), "Expected a feature id");
    // The same options and header as before with just the first id added, so the id is shown to be
    // the single thing that was missing.
    auto i3s_ok = build(wo::I3sOptions{}, with_epsg(4326), 12);
    EXPECT_TRUE(i3s_ok.has_value()) << i3s_ok.error().full();
    // SEG-Y without header SRS takes the request's definition: it heads
    // the textual header, after the source's header copied beside.
    auto segy = build(wo::SegyOptions{true}, StreamHeader{}, std::nullopt,
                      TargetSrs(RequestSrsParam{SrsParamType::Wkt, "GEOGCS[z]"}));
    ASSERT_TRUE(segy.has_value()) << segy.error().full();
    {
        tev_testing::TempDir dir;
        // One Float32 sample. The extent (1, 1, 1) set below gives 1 * 1 * 1 = 1 position, so one
        // pushed value fills the column.
        tev_geometry::RawProperty amp = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float32, "amp");
        ASSERT_TRUE(amp.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float32>(1.5f)));
        // The third axis is (0, 0, -1), so the samples of the trace run downwards.
        auto cube = tev_geometry::BufferedVoxet::create("cube", {0, 0, 0}, {{0, 0, 0}, {1, 1, 1}},
                                                        {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                                                        {tev_geometry::Property::vertex(std::move(amp))}, {}, false,
                                                        std::nullopt, std::nullopt);
        auto written = run(segy->write_boxed(tev_writers::file_writer::FileWriter(dir.path()),
                                             tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Segy3D>(
                                                 std::move(cube))));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        // Order counts in this comparison: the copied source header is listed before the SEG-Y
        // file.
        EXPECT_EQ(written->written_files(),
                  (std::vector<std::filesystem::path>{"cube_original_text_header.txt", "cube.sgy"}));
        std::ifstream in(dir.path() / "cube.sgy", std::ios::binary);
        // The expected start is 24 characters long: "C 1 " takes 4, "Wkt: " 5, "GEOGCS[z]" 9, and
        // 6 blanks of line padding follow. The bytes are compared as they stand in the file, which
        // also shows that the header text is plain ASCII and not EBCDIC.
        std::string head(24, '\0');
        in.read(head.data(), 24);
        EXPECT_EQ(head, "C 1 Wkt: GEOGCS[z]      ");
    }
    // A header SRS GDAL rejects: tolerated by IFC, refused where optional
    // or required.
    EXPECT_TRUE(build(wo::IfcOptions{}, with_wkt("not a wkt")).has_value());
    // The message is required to differ from the not-part-of-this-build text, so the refusal has
    // to come from the unreadable reference. The exact words are left open.
    EXPECT_NE(build(wo::GpkgOptions{}, with_wkt("not a wkt")).error().full(), not_built("Gpkg"));
    EXPECT_NE(build(wo::GeoTiffOptions{}, with_wkt("not a wkt")).error().full(), not_built("GeoTiff"));
    // With an SRS the required rows pass on.
    EXPECT_TRUE(build(wo::GeoTiffOptions{}, with_epsg(25832)).has_value());
    EXPECT_TRUE(build(wo::Tiles3dOptions{}, with_epsg(25832)).has_value());
    EXPECT_TRUE(build(wo::KmlOptions{}, with_epsg(25832)));
}

// Checks which error surfaces when one of several inner writers cannot be built. SFS serves as the
// inner writer that builds without a reference, GeoTIFF and 3D Tiles as the ones that do not.
TEST(WriterFactory, CompositeProfileBuildsItsInnerWritersFirst) {
    auto sfs = std::make_shared<const WriterOptions>(wo::SfsOptions{});
    auto geotiff = std::make_shared<const WriterOptions>(wo::GeoTiffOptions{});
    auto tiles = std::make_shared<const WriterOptions>(wo::Tiles3dOptions{});
    // A sub-feature writer that fails ends the construction with its error.
    wo::CompositeProfileWriterOptions profile{sfs, std::nullopt, {{"Horizon", sfs, {}}, {"Fault", geotiff, {}}}};
    // The position line and "Horizon" use SFS and would build; "Fault" uses GeoTIFF and there is
    // no reference. The GeoTIFF text therefore proves that the second entry was tried and that its
    // error came through unchanged.
    EXPECT_EQ(build(profile, StreamHeader{}).error().full(), "SRS must be present for GeoTIFF writer.");
    // The multi-geometry writer's refusal is not reported; the plain writer
    // of the same options decides.
    wo::CompositeProfileWriterOptions tiled{sfs, std::nullopt, {{"Horizon", tiles, {}}}};
    EXPECT_EQ(build(tiled, StreamHeader{}).error().full(), "SRS must be present for 3D Tiles writer.");
    // The control case: the same structure with inner writers that need no reference builds, so
    // the failures above are due to the inner formats.
    wo::CompositeProfileWriterOptions fine{sfs, std::nullopt, {{"Horizon", sfs, {}}}};
    EXPECT_TRUE(build(fine, StreamHeader{}).has_value());
}

// A profile: position line (0,0)-(10,0)-(10,10) and one fault.
tev_geometry::BufferedGeometry profile_geometry(std::string name) {
    using tev_geometry::BufferedGeometry;
    using tev_geometry::GeometryKind;
    using Key = tev_geometry::ObjectAttributeKey::Kind;
    // The parts carry no marker of their role except the SubfeatureKind attribute. Its text,
    // "Position Line" or "Fault", is what the composite writer matches against the kinds in its
    // options, so the spelling here must agree with the options in the tests.
    tev_geometry::ReadableSubdividedGeometry profile;
    profile.metadata.name = std::move(name);
    auto line = tev_geometry::LineMesh::from_parts({}, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, {{{0, 1}}, {{1, 2}}});
    line.metadata.name = "line";
    line.metadata.attributes.emplace_back(Key::SubfeatureKind, std::string("Position Line"));
    profile.parts.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(std::move(line)));
    tev_geometry::BufferedPointSet fault;
    fault.metadata.name = "fault";
    fault.metadata.attributes.emplace_back(Key::SubfeatureKind, std::string("Fault"));
    // Both points lie above or below the line in plan. The first is 2 along the first leg; the
    // second is 3 up the second leg, so 10 + 3 = 13 along the line, at height 4.
    fault.points = {{2, 0, -5}, {10, 3, 4}};
    profile.parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(std::move(fault)));
    return BufferedGeometry::make<GeometryKind::Profile>(std::move(profile));
}

// The files the factory's profile writer leaves, or its error.
tev_helper::Result<std::vector<std::string>> write_profile(const WriterOptions& options,
                                                           const std::filesystem::path& dir, std::string name) {
    // Built without a reference, so the options used with this helper must be for formats that
    // accept that.
    auto writer = build(options, StreamHeader{});
    if (!writer) return std::unexpected(writer.error());
    tev_writers::file_writer::FileWriter files(dir);
    tev_geometry::BufferedGeometry whole = profile_geometry(std::move(name));
    // The file set is moved into the write and comes back as its result. From here on done holds
    // the files, and the local variable must not be used again.
    auto done = run(writer->write_boxed(std::move(files), std::move(whole)));
    if (!done) return std::unexpected(done.error());
    // Closing comes before the names are returned, because callers open the files at once with
    // other tools and need them complete on disk.
    if (auto closed = done->close_files(); !closed) return std::unexpected(closed.error());
    std::vector<std::string> out;
    for (const auto& f : done->written_files()) out.push_back(f.string());
    return out;
}

// The layers GDAL's own Python binding finds in a GeoPackage, with their
// feature counts.
std::string gdal_layers(const std::filesystem::path& dataset) {
    // The output lands beside the dataset and is removed after reading, so the directory
    // afterwards holds just what the writer left there.
    const auto out = dataset.parent_path() / "layers.txt";
    // The list is sorted, so the order in which layers were created does not matter. print() gives
    // Python's notation for a list of tuples and adds a newline, which is why the expected text
    // ends in one.
    const std::string script =
        "import sys; from osgeo import ogr; d = ogr.Open(sys.argv[1]); "
        "print(sorted((d.GetLayer(i).GetName(), d.GetLayer(i).GetFeatureCount()) for i in range(d.GetLayerCount())))";
    // The script sits inside double quotes and the paths inside single quotes, so the script may
    // not contain a bare double quote, nor a path a single one. Python's error output goes to the
    // same file.
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + dataset.string() + "' > '" + out.string() + "' 2>&1";
    // A nonzero status, for example when the osgeo module is missing, gives a fixed text that
    // matches no expectation, so the caller fails visibly.
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    return text;
}

// Each layer's identifier and description in the GeoPackage's table of
// contents, and whether it has a spatial index, read with SQLite.
std::string gpkg_contents(const std::filesystem::path& dataset) {
    // Works like gdal_layers, but through SQLite alone, so it sees the tables as stored and not as
    // GDAL presents them.
    const auto out = dataset.parent_path() / "contents.txt";
    // The inner SELECT needs single quotes for its SQL literal, so its Python string must use
    // double quotes. These are escaped twice: C++ turns the sequence into a backslash and a quote,
    // and the shell inside its own double quotes turns that into a plain quote. The set r holds
    // the tables that have a spatial index, and the last member of each tuple is membership in it.
    const std::string script =
        "import sys, sqlite3; c = sqlite3.connect(sys.argv[1]); "
        "r = set(t for (t,) in c.execute(\\\"select table_name from gpkg_extensions where extension_name = "
        "'gpkg_rtree_index'\\\")); "
        "print(sorted((t, i, d, t in r) for (t, i, d) in c.execute('select table_name, identifier, description from "
        "gpkg_contents')))";
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + dataset.string() + "' > '" + out.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    return text;
}

// Writes a whole profile and reads the result back with independent tools. Afterwards it checks
// two ways in which the position line's format and the kinds' formats do not fit together.
TEST(WriterFactory, CompositeProfileWritesItsKindsIntoTheLineGeoPackage) {
    namespace pw = tev_writers::profile;
    tev_testing::TempDir dir;
    // One options object is shared by the position line and both kinds. Since the format is the
    // same throughout, the kinds can become layers of the position line's file.
    auto gpkg = std::make_shared<const WriterOptions>(wo::GpkgOptions{});
    // The fault's layer is made with its own identifier and description and
    // without a spatial index; the additional lines' with GDAL's defaults.
    wo::CompositeProfileWriterOptions options{
        gpkg, std::nullopt,
        {{"Fault", gpkg, tev3_api::parser_api::types::CoordinateSpace::Paper2d,
          tev_writers::GdalLayerOptions{"Faults of P", "Fault traces along P, in paper coordinates", false}},
         {pw::SubfeatureKindName::additional_lines(), gpkg, tev3_api::parser_api::types::CoordinateSpace::Paper2d}}};
    const auto files = write_profile(options, dir.path(), "P");
    ASSERT_TRUE(files.has_value()) << files.error().full();
    // A single file is expected although three writers took part, named after the part "line" and
    // not after the profile "P". The profile's name shows up in the layer names instead.
    EXPECT_EQ(*files, (std::vector<std::string>{"line.gpkg"}));
    // Three posts and the position line at its stations; the line stays at
    // height 0, so there is no zero line.
    EXPECT_EQ(gdal_layers(dir / "line.gpkg"),
              "[('P_Fault_2d', 1), ('P_additional_lines_2d', 4), ('line', 1)]\n");
    // The fault shows the three values from its layer options, with False for the index it
    // declined. The other two layers were given none, so the identifier falls back to the table
    // name, the description is empty and the index is there.
    EXPECT_EQ(gpkg_contents(dir / "line.gpkg"),
              "[('P_Fault_2d', 'Faults of P', 'Fault traces along P, in paper coordinates', False), "
              "('P_additional_lines_2d', 'P_additional_lines_2d', '', True), ('line', 'line', '', True)]\n");

    // A Shapefile position line is named after the profile and its kind;
    // a GeoPackage kind then has nowhere to write. A failed write leaves
    // nothing: the position line it had written goes with it.
    tev_testing::TempDir shp_dir;
    auto shp = std::make_shared<const WriterOptions>(wo::ShpOptions{});
    wo::CompositeProfileWriterOptions plain{shp, std::nullopt, {}};
    // The profile contains a fault, but these options list no kind at all. The position line
    // itself can be written, so the error comes up in the middle of the job and the cleanup can be
    // observed.
    const auto shp_files = write_profile(plain, shp_dir.path(), "P1");
    ASSERT_FALSE(shp_files.has_value());  // the fault has no writer
    EXPECT_EQ(shp_files.error().full(), "Did not find a subfeature writer for Fault");
    // Collects what is left in the directory. A Shapefile consists of several files with one stem,
    // so comparing stems covers its side files as well.
    std::set<std::string> stems;
    for (const auto& f : std::filesystem::directory_iterator(shp_dir.path())) stems.insert(f.path().stem().string());
    EXPECT_EQ(stems, std::set<std::string>{});
    // The kind now has a writer, but a GeoPackage layer needs an open archive to go into, and a
    // Shapefile position line does not provide one.
    wo::CompositeProfileWriterOptions nowhere{shp, std::nullopt, {{"Fault", gpkg, {}}}};
    tev_testing::TempDir other;
    const auto refused = write_profile(nowhere, other.path(), "P1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full(), "Archive name not set when writing multigeometry *.gpkg file.");
}

// Goes beyond construction: each writer built here writes a small geometry, and the file is looked
// for on disk or read back. They share one directory, so the geometries carry names that keep the
// files apart.
TEST(WriterFactory, BuiltWritersWrite) {
    auto sfs = build(wo::SfsOptions{}, StreamHeader{});
    auto plus = build(wo::SfsPlusOptions{}, StreamHeader{});
    ASSERT_TRUE(sfs.has_value()) << sfs.error().full();
    ASSERT_TRUE(plus.has_value()) << plus.error().full();
    // Different type ids show that the two variants lead to different writer classes and that
    // neither is an alias of the other.
    EXPECT_NE(sfs->type_id(), plus->type_id());

    // The process id in the name keeps two test processes running at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("ferrox-writer-factory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    tev_geometry::BufferedPointSet points;
    points.metadata.name = "wells";
    points.points = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    auto written = run(sfs->write_boxed(
        tev_writers::file_writer::FileWriter(dir),
        tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(points))));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_TRUE(written->close_files().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "wells.SFS"));

    auto gocad = build(wo::GocadOptions{}, StreamHeader{});
    ASSERT_TRUE(gocad.has_value()) << gocad.error().full();
    tev_geometry::BufferedPointSet more;
    // The name "wells" is reused on purpose: the extension differs from the SFS file's, so both
    // can exist side by side.
    more.metadata.name = "wells";
    more.points = {{1.0, 2.0, 3.0}};
    auto vset = run(gocad->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                       tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(more))));
    ASSERT_TRUE(vset.has_value()) << vset.error().full();
    ASSERT_TRUE(vset->close_files().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "wells.vs"));

    // GeoJSON takes the feature's reference when it has one (coordinates in
    // WGS 84) and writes without one.
    for (const bool utm : {false, true}) {
        // The same point is written twice, with and without EPSG 32632, so the two files differ
        // just by the conversion to WGS 84.
        auto geojson = build(wo::GeoJsonOptions{}, utm ? with_epsg(32632) : StreamHeader{});
        ASSERT_TRUE(geojson.has_value()) << geojson.error().full();
        tev_geometry::BufferedPointSet at;
        at.metadata.name = utm ? "utm" : "plain";
        at.points = {{500000.0, 5000000.0, 7.0}};
        auto json = run(geojson->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                             tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(at))));
        ASSERT_TRUE(json.has_value()) << json.error().full();
        ASSERT_TRUE(json->close_files().has_value());
        std::ifstream in(dir / (utm ? "utm.json" : "plain.json"));
        const auto doc = nlohmann::json::parse(in);
        // The point set has one point, yet its coordinates are a list of positions, hence the
        // index 0 before x, y and z are read.
        const auto& p = doc["geometry"]["coordinates"][0];
        // In UTM zone 32 the easting 500000 lies on the central meridian, so the longitude must be
        // 9 degrees. Without a reference the number has to arrive unchanged.
        EXPECT_NEAR(p[0].get<double>(), utm ? 9.0 : 500000.0, 1e-6);
        // The tolerance changes with the case: 1e-9 degrees for the converted latitude, and 0.0
        // for the unconverted northing, which demands the exact value.
        EXPECT_NEAR(p[1].get<double>(), utm ? 45.153477183356 : 5000000.0, utm ? 1e-9 : 0.0);
        EXPECT_EQ(p[2].get<double>(), 7.0);
    }

    // DXF: the drawing of a point set; a voxet is refused before any file.
    auto dxf = build(wo::DxfOptions{}, StreamHeader{});
    ASSERT_TRUE(dxf.has_value()) << dxf.error().full();
    tev_geometry::BufferedPointSet drawn;
    drawn.metadata.name = "drawn";
    drawn.points = {{1.0, 2.0, 3.0}};
    auto dxf_file = run(dxf->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                         tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(drawn))));
    ASSERT_TRUE(dxf_file.has_value()) << dxf_file.error().full();
    ASSERT_TRUE(dxf_file->close_files().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "drawn.dxf"));

    // The Isatis writer takes grids with a column; a grid without any, or
    // a point set, is refused before any file exists.
    auto isatis = build(wo::IsatisOptions{}, StreamHeader{});
    ASSERT_TRUE(isatis.has_value()) << isatis.error().full();
    EXPECT_NE(isatis->type_id(), gocad->type_id());
    // Makes a grid with the extent (2, 1, 1), so 2 * 1 * 1 = 2 positions. A column passed in needs
    // two values; an empty list gives a grid without properties.
    const auto cube = [](std::string name, tev_geometry::PropertyList columns) {
        return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
            name, {0, 0, 0}, {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(columns), {}, false,
            std::nullopt, std::nullopt));
    };
    auto hd = run(isatis->write_boxed(
        tev_writers::file_writer::FileWriter(dir),
        cube("cube", {tev_testing::geometry::column<tev_geometry::PropertyType::Float64>("a", {1.5, 2.5})})));
    ASSERT_TRUE(hd.has_value()) << hd.error().full();
    ASSERT_TRUE(hd->close_files().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "cube.hd"));
    // The same grid without a column. The error starts with the geometry's name, and the check
    // after it makes sure that no empty file is left behind by the refusal.
    auto bare = run(isatis->write_boxed(tev_writers::file_writer::FileWriter(dir), cube("bare", {})));
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().full(), "bare has no property to write");
    EXPECT_FALSE(std::filesystem::exists(dir / "bare.hd"));
    tev_geometry::BufferedPointSet lone;
    lone.metadata.name = "lone";
    auto refused = run(isatis->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                           tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(lone))));
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "lone.hd"));

    // The netCDF writer too: a voxet becomes "<name>.nc", a point set is
    // refused before any file exists.
    auto netcdf = build(wo::NetcdfOptions{}, StreamHeader{});
    ASSERT_TRUE(netcdf.has_value()) << netcdf.error().full();
    // No column is given here either. The netCDF writer accepts such a grid, whereas the Isatis
    // writer above refuses one.
    auto grid = tev_geometry::BufferedVoxet::create("grid", {0, 0, 0}, {{0, 0, 0}, {2, 1, 1}},
                                                    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt,
                                                    std::nullopt);
    auto nc = run(netcdf->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                      tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(std::move(grid))));
    ASSERT_TRUE(nc.has_value()) << nc.error().full();
    // The file takes the next free name of the process's series ("grid.nc"
    // the first time, "grid_1.nc" when the test runs again).
    ASSERT_EQ(nc->written_files().size(), 1U);
    const auto nc_file = nc->written_files().front().filename().string();
    EXPECT_TRUE(nc_file.starts_with("grid") && nc_file.ends_with(".nc")) << nc_file;
    EXPECT_TRUE(std::filesystem::exists(dir / nc_file));
    tev_geometry::BufferedPointSet alone;
    alone.metadata.name = "alone";
    auto not_grid = run(netcdf->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                            tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(alone))));
    ASSERT_FALSE(not_grid.has_value());
    EXPECT_EQ(not_grid.error().full(), "non-voxet type PointSet does not support NetCDF");
    EXPECT_FALSE(std::filesystem::exists(dir / "alone.nc"));

    // The glTF writer writes one GLB per call, y and z exchanged unless z is
    // up, and closes it.
    auto gltf = build(wo::GltfOptions{}, StreamHeader{});
    ASSERT_TRUE(gltf.has_value()) << gltf.error().full();
    EXPECT_NE(gltf->type_id(), isatis->type_id());
    // Two rounds with the same writer and the same name: the second must produce a new file,
    // "cloud_1.glb", and not overwrite the first.
    for (int round = 0; round < 2; ++round) {
        tev_geometry::BufferedPointSet cloud;
        cloud.metadata.name = "cloud";
        cloud.points = {{1, 2, 3}};
        auto glb = run(gltf->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                         tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(cloud))));
        ASSERT_TRUE(glb.has_value()) << glb.error().full();
        // No close_files() is needed after this writer. The file set comes back with nothing open,
        // because each GLB is complete when the write ends.
        EXPECT_EQ(glb->open_count(), 0U);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "cloud.glb"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cloud_1.glb"));

    // The CSV writer writes one table per call and closes it.
    auto csv = build(wo::CsvOptions{}, StreamHeader{});
    ASSERT_TRUE(csv.has_value()) << csv.error().full();
    EXPECT_NE(csv->type_id(), isatis->type_id());
    tev_geometry::BufferedPointSet table;
    table.metadata.name = "table";
    // The column has a name but no values, and the point set has no points, so the table comes
    // down to its heading.
    table.metadata.properties.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("v")));
    auto table_written = run(csv->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                        tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(table))));
    ASSERT_TRUE(table_written.has_value()) << table_written.error().full();
    EXPECT_EQ(table_written->open_count(), 0U);
    // The whole content is compared: the three coordinates come first, then the property, and no
    // line break follows a heading without rows.
    EXPECT_EQ(tev_testing::read_file(dir / "table.csv"), "x,y,z,v");
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- tables

::AttributeValue int_value(std::int64_t v) {
    ::AttributeValue a;
    a.set_int_value(v);
    return a;
}

::FeatureAttributeValue constrained(const std::string& name, std::vector<std::int64_t> constraints,
                                    std::optional<std::int64_t> value, bool description = true) {
    ::FeatureAttributeValue m;
    // Without the flag the description is not touched and stays absent, and the name argument is
    // then ignored. That is how the tests build an entry whose constraints belong to no named
    // attribute.
    if (description) m.mutable_description()->set_name(name);
    for (auto c : constraints) *m.add_constraint_values() = int_value(c);
    // Left unset for nullopt, so a missing value can be told apart from the value 0.
    if (value) *m.mutable_value() = int_value(*value);
    return m;
}

// A column is known by its name and its alignment: the real ParaView file
// para_test_ascii.vtk holds a cell array and a point array both named
// "Zeros" (and a cell array "Ones"). GOCAD and CSV write the point arrays
// and name both cell arrays in the write's one WARN, the cell "Zeros" with
// its alignment; the legacy VTK writer writes all five and says nothing.
TEST(WriterFactory, LedgerKnowsACellAndAVertexColumnOfOneName) {
    FERROX_REAL_DATA_OR_SKIP(real, "vtk");
    tev_parsers::vtk::VtkParser reader;
    // The file is read once and the result is used for the three writers below.
    auto read = run(reader.parse(real, "para_test_ascii.vtk", tev_parsers::MemorySink{}));
    ASSERT_TRUE(read.has_value()) << read.error().full();
    ASSERT_EQ(read->parts.size(), 1U);
    std::vector<std::pair<std::string, tev_geometry::MeshPropertyAlignment>> columns;
    for (const auto& p : read->parts[0].metadata().properties) columns.emplace_back(p.name(), p.alignment);
    using A = tev_geometry::MeshPropertyAlignment;
    // These two checks guard the premise. If the file did not hold "Zeros" both at vertices and at
    // cells, the messages expected below would say nothing about telling the two apart.
    ASSERT_NE(std::find(columns.begin(), columns.end(), std::pair{std::string("Zeros"), A::Vertex}), columns.end());
    ASSERT_NE(std::find(columns.begin(), columns.end(), std::pair{std::string("Zeros"), A::Primitive}), columns.end());

    struct Case {
        const char* name;
        WriterOptions options;
        // An empty text means that the writer must stay silent, so the table needs no separate
        // flag.
        std::string columns;  // the WARN's columns, or empty: no WARN
    };
    const Case cases[] = {
        {"GOCAD", wo::GocadOptions{}, "Ones, Zeros (cell)"},
        {"CSV", wo::CsvOptions{}, "Ones, Zeros (cell)"},
        {"legacy VTK", wo::VtkAsciiOptions{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("ledger-alignment");
        auto writer = build(c.options, StreamHeader{});
        ASSERT_TRUE(writer.has_value()) << writer.error().full();
        // The sink is process-wide, so the previous one is kept and put back right after the
        // write, before the next ASSERT. An ASSERT that fails returns from the test and would
        // otherwise leave the capture installed for later tests.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto old = tev_helper::log::set_sink(capture);
        // Copies the parsed geometry, because write_boxed takes ownership and the next writer
        // needs it again.
        auto geometry = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SubdividedGeometry>(*read);
        auto written = run(writer->write_boxed(tev_writers::file_writer::FileWriter(dir.path()), std::move(geometry)));
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(written.has_value()) << written.error().full();
        ASSERT_TRUE(written->close_files().has_value());
        std::vector<tev_helper::log::OwnedEvent> ledger;
        // Other parts of a write may log warnings of their own, so just the events from the ledger
        // are counted.
        for (const auto& e : capture->events()) {
            if (e.target == "tev_writers::ledger") ledger.push_back(e);
        }
        if (c.columns.empty()) {
            // gtest evaluates the streamed message when the check fails, which means the list is
            // not empty and front() is valid.
            EXPECT_TRUE(ledger.empty()) << ledger.front().message;
            // Nothing more to check for a silent writer, and ledger[0] does not exist.
            continue;
        }
        ASSERT_EQ(ledger.size(), 1U);
        EXPECT_EQ(ledger[0].message, "Columns are left out of the file");
        ASSERT_NE(ledger[0].field("columns"), nullptr);
        // "Ones" stands alone, but "Zeros" carries "(cell)": the vertex column of that name is in
        // the file, so the bare name would mislead the reader of the log.
        EXPECT_EQ(*ledger[0].field("columns"), c.columns);
    }
}

// A Shapefile point cloud of 2,000 points whose text column holds texts
// longer than a dBASE field: each is cut at 254 bytes, and the write says
// so once, in its one WARN (the column, how many were cut, the longest),
// not once a text; a column of short texts is not named.
TEST(WriterFactory, AShapefileCloudNamesItsCutTextsOnceInItsWarn) {
    namespace tg = tev_testing::geometry;
    using tev_geometry::PropertyType;
    // Three parallel lists with one entry per point; the rows are matched by position, so each
    // pass of the loop must add to each of them.
    std::vector<tev_geometry::Point> points;
    std::vector<std::optional<std::string>> remarks;
    std::vector<std::optional<std::string>> tags;
    for (int i = 0; i < 2000; ++i) {
        points.push_back({500000.0 + i, 5000000.0, 0});
        // Row 7 gets 400 letters and the others 300. Each is longer than 254 bytes, so 2000 texts
        // are cut, and the single long one makes the expected maximum of 400 differ from the usual
        // length.
        remarks.emplace_back(std::string(i == 7 ? 400 : 300, static_cast<char>('a' + i % 26)));
        // At most five characters, as in "t1999", so this column fits and must not be mentioned in
        // the warning.
        tags.emplace_back("t" + std::to_string(i));
    }
    tev_geometry::PropertyList columns;
    columns.push_back(tg::column<PropertyType::String>("remark", std::move(remarks)));
    columns.push_back(tg::column<PropertyType::String>("tag", std::move(tags)));
    StreamHeader header;
    header.mutable_srs()->set_epsg(25832);
    auto writer = build(wo::ShpCloudOptions{}, header);
    ASSERT_TRUE(writer.has_value()) << writer.error().full();
    tev_testing::TempDir dir("ledger-cut");
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    auto written = run(writer->write_boxed(tev_writers::file_writer::FileWriter(dir.path()),
                                           tg::point_set("events", std::move(points), std::move(columns))));
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_TRUE(written->close_files().has_value());
    // The events are not filtered by target here: the one from the ledger must be the only warning
    // of the whole write, so a message per text would fail the count.
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1U) << events.front().message << " and " << events.size() - 1 << " more";
    EXPECT_EQ(events[0].target, "tev_writers::ledger");
    EXPECT_EQ(events[0].message, "Texts are longer than the file's fields hold and were cut");
    ASSERT_NE(events[0].field("cut"), nullptr);
    // Column, count and maximum follow from the loop above: 2000 rows, each too long, and 400 from
    // row 7.
    EXPECT_EQ(*events[0].field("cut"), "remark (2000 texts, the longest 400 bytes)");
}

// The same on the road of whole features: a Shapefile collection of 50
// point-set parts whose text attribute is longer than a dBASE field gives
// one WARN naming the column, how many texts were cut and the longest.
TEST(WriterFactory, AShapefileCollectionNamesItsCutTextsOnceInItsWarn) {
    namespace g = tev_geometry;
    // Here the long texts are attributes of the parts and not values of a column, so each part
    // becomes one record with its own "remark". The count must be gathered over the 50 parts
    // before the warning is written.
    g::ReadableSubdividedGeometry collection;
    collection.metadata.name = "wells";
    for (int i = 0; i < 50; ++i) {
        g::BufferedPointSet part;
        part.metadata.name = "well " + std::to_string(i);
        // The same pattern as in the cloud: 300 letters, but 400 in part 7. An attribute value is
        // a single text per part, so 50 texts are cut.
        part.metadata.attributes.emplace_back(g::ObjectAttributeKey::custom("remark"),
                                              std::string(i == 7 ? 400 : 300, static_cast<char>('a' + i % 26)));
        part.metadata.attributes.emplace_back(g::ObjectAttributeKey::custom("tag"), "t" + std::to_string(i));
        part.points = {{500000.0 + i, 5000000.0, 0}};
        collection.parts.push_back(g::BufferedGeometry::make<g::GeometryKind::PointSet>(std::move(part)));
    }
    StreamHeader header;
    header.mutable_srs()->set_epsg(25832);
    auto writer = build(wo::ShpCollectionOptions{}, header);
    ASSERT_TRUE(writer.has_value()) << writer.error().full();
    tev_testing::TempDir dir("ledger-cut-features");
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(capture);
    auto written = run(writer->write_boxed(
        tev_writers::file_writer::FileWriter(dir.path()),
        g::BufferedGeometry::make<g::GeometryKind::SubdividedGeometry>(std::move(collection))));
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_TRUE(written->close_files().has_value());
    std::vector<tev_helper::log::OwnedEvent> cut;
    for (const auto& e : capture->events()) {
        // Keeps an event from whatever target if its message speaks of a cut or if it has that
        // field. A stray warning per part would be caught too, while unrelated warnings do not
        // disturb the count.
        if (e.message.find("cut") != std::string::npos || e.field("cut") != nullptr) cut.push_back(e);
    }
    ASSERT_EQ(cut.size(), 1U) << cut.front().message << " and " << cut.size() - 1 << " more";
    EXPECT_EQ(cut[0].target, "tev_writers::ledger");
    ASSERT_NE(cut[0].field("cut"), nullptr);
    EXPECT_EQ(*cut[0].field("cut"), "remark (50 texts, the longest 400 bytes)");
}

// Runs the conversion on a list that grows: three entries that must work, then a fourth that makes
// the whole conversion fail.
TEST(WebViewerTables, ConstrainedItems) {
    google::protobuf::RepeatedPtrField<::FeatureAttributeValue> list;
    *list.Add() = constrained("", {}, 3, false);  // no constraints: skipped even without description
    *list.Add() = constrained("rock", {1, 2}, 2);
    *list.Add() = constrained("zone", {5}, std::nullopt);
    auto items = constrained_attribute_items(list);
    ASSERT_TRUE(items.has_value()) << items.error().full();
    // Two items from three entries, as the one without constraints is left out. It has no
    // description either, so the skip must happen before the description is asked for.
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], (ConstrainedAttributeItem{"rock", {std::int64_t{1}, std::int64_t{2}}, std::int64_t{2}}));
    // The entry "zone" was added without a value, and it must come out as the default value
    // object, not as a number such as 0.
    EXPECT_EQ((*items)[1].value, tev_network::ClientAttributeValue{}) << "no value: not set";
    *list.Add() = constrained("", {1}, 1, false);
    // Now constraints are there but no attribute to apply them to. One such entry is an error for
    // the whole list, although the earlier entries are still fine.
    EXPECT_FALSE(constrained_attribute_items(list).has_value()) << "constraints without description";
}

// Fills one header with mappings of both sorts and then reads it three times, as plain, as
// collection and as profile, changing just the tag and the flag in between.
TEST(WebViewerTables, KindEntriesAndConfig) {
    StreamHeader h;
    // The level is cast from an int without a check, so the test can also put in a number like 5
    // that the table has to deal with.
    auto alias = [&h](const char* a, const char* b, int k) {
        auto* e = h.add_simple_attribute_mapping();
        e->set_attribute_name(a);
        e->set_alias(b);
        e->set_web_access_level(static_cast<::WebAccessLevelProto>(k));
    };
    alias("a", "A", 2);
    alias("b", "B", 5);
    alias("c", "C", 1);
    alias("a", "A2", 0);  // later entry replaces
    // Four entries for two geometries. Geometry 11 goes from "rock" to "sand" and then meets
    // "clay", which has no constraints. Geometry 12 has nothing but an entry without constraints.
    auto* g1 = h.add_per_geometry_attribute_mappings();
    g1->set_geom_id(11);
    *g1->add_constrained_attribute_mapping() = constrained("rock", {1}, 1);
    auto* g2 = h.add_per_geometry_attribute_mappings();
    g2->set_geom_id(12);
    *g2->add_constrained_attribute_mapping() = constrained("zone", {}, 1);  // no items: not kept
    auto* g3 = h.add_per_geometry_attribute_mappings();
    g3->set_geom_id(11);
    *g3->add_constrained_attribute_mapping() = constrained("sand", {4}, 4);
    auto* g4 = h.add_per_geometry_attribute_mappings();
    g4->set_geom_id(11);
    *g4->add_constrained_attribute_mapping() = constrained("clay", {}, 4);  // empty: replaces nothing

    KindTable kinds;
    insert_kind_entries(h.simple_attribute_mapping(), kinds);
    // The attribute "a" was mapped twice. The second entry wins as a whole, so both the alias and
    // the level are the later ones, and the level 2 of the first is gone.
    EXPECT_EQ(kinds.at("a"), (KindEntry{"A2", 0}));
    EXPECT_EQ(kinds.at("b"), (KindEntry{"B", 0})) << "kind 5 becomes 0";
    EXPECT_EQ(kinds.at("c"), (KindEntry{"C", 1}));

    // The mappings alone do not change the mode: with neither the tag nor the profile flag set,
    // the configuration is the plain one.
    EXPECT_TRUE(std::holds_alternative<WebViewerPlain>(*web_viewer_config(h, "PL", std::nullopt)));
    h.mutable_fc_tags()->add_tags(::FeatureClassTag_ShpCollection);
    auto shp = web_viewer_config(h, "PL", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<WebViewerShpCollection>(*shp));
    const auto& table = std::get<WebViewerShpCollection>(*shp).constraints;
    // Geometry 12 has no usable item and must not appear, not even with an empty list, so 11 is
    // the one key.
    ASSERT_EQ(table.size(), 1u);
    // An entry with items replaces the earlier one and is not merged with it, while the empty
    // "clay" entry after it is ignored. That leaves "sand" in first place.
    EXPECT_EQ(table.at(11).at(0).name, "sand") << "a later entry of the same geometry replaces";
    // The tag from before is still set, so the next call sees both conditions at once and shows
    // which one is tested first.
    h.set_geom_is_profile(true);
    auto profile = web_viewer_config(h, "Position Line", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<WebViewerProfile>(*profile)) << "profile wins over the tag";
    EXPECT_EQ(std::get<WebViewerProfile>(*profile).position_line_kind_name, "Position Line");
    // Four mappings were added but "a" occurs twice, which leaves a, b and c.
    EXPECT_EQ(std::get<WebViewerProfile>(*profile).kinds.size(), 3u);
}

// The web-viewer writer takes its mode and reference system from the
// feature's header: what it writes shows which it got.
TEST(WebViewerTables, WriterFollowsTheHeader) {
    namespace g = tev_geometry;
    using Key = g::ObjectAttributeKey;
    // Each geometry gets a "rock" of 2 and its own id. The id is what the header's mappings and
    // the written file names refer to.
    auto attributes = [](std::int64_t id) {
        return g::AttributeList{{Key::custom("rock"), std::int64_t{2}}, {Key(Key::Kind::Id), id}};
    };
    auto tin = [&](std::int64_t id) {
        return g::BufferedGeometry::make<g::GeometryKind::Tin>(g::TinMesh::from_parts(
            g::CommonData{"t", {}, {}, attributes(id), false}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
    };
    // Returns an empty text on success and the error's text otherwise, so a caller can state
    // either outcome in one comparison. The files are closed here, before they are read back.
    auto write = [](const Writer& writer, const std::filesystem::path& dir, g::BufferedGeometry geometry) {
        auto written = run(writer.write_boxed(tev_writers::file_writer::FileWriter(dir), std::move(geometry)));
        if (written) {
            EXPECT_TRUE(written->close_files().has_value());
        }
        return written.has_value() ? std::string() : written.error().root();
    };
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return nlohmann::json::parse(in);
    };
    // Reference system or none: the meshes' tiles name it.
    for (const bool epsg : {false, true}) {
        tev_testing::TempDir dir;
        auto writer = build(wo::TevWebOptions{}, epsg ? with_epsg(25832) : StreamHeader{});
        ASSERT_TRUE(writer.has_value()) << writer.error().full();
        ASSERT_EQ(write(*writer, dir.path(), tin(4)), "");
        const auto tiles = read(dir / "inline.json");
        // Without a reference the field reads as JSON null and is not an empty string.
        EXPECT_EQ(tiles[0]["srsCode"], epsg ? nlohmann::json("EPSG:25832") : nlohmann::json()) << epsg;
    }
    // A profile's header: only a profile geometry is accepted.
    {
        // The header promises a profile while a TIN is written. The mismatch must be found before
        // anything is created, which the check for an empty directory confirms.
        StreamHeader h;
        h.set_geom_is_profile(true);
        tev_testing::TempDir dir;
        auto writer = build(wo::TevWebOptions{}, h);
        ASSERT_TRUE(writer.has_value()) << writer.error().full();
        EXPECT_EQ(write(*writer, dir.path(), tin(4)), "Webwriter got a Profile configuration, but no Profile geometry.");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // A collection class: every part under its id, with its attribute file
    // carrying the header's alias and the collection's style value.
    {
        StreamHeader h;
        h.mutable_fc_tags()->add_tags(::FeatureClassTag_ShpCollection);
        auto* alias = h.add_simple_attribute_mapping();
        alias->set_attribute_name("rock");
        alias->set_alias("Rock type");
        alias->set_web_access_level(static_cast<::WebAccessLevelProto>(2));
        // The style is attached to geometry 9, the id given to the collection itself below, and
        // not to the parts 4 and 5.
        auto* styles = h.add_per_geometry_attribute_mappings();
        styles->set_geom_id(9);
        *styles->add_constrained_attribute_mapping() = constrained("rock", {7}, 2);
        tev_testing::TempDir dir;
        auto writer = build(wo::TevWebOptions{}, h);
        ASSERT_TRUE(writer.has_value()) << writer.error().full();
        std::vector<g::BufferedGeometry> parts;
        // Two parts, so that the lookup under "5" cannot succeed merely because there is a single
        // part.
        parts.push_back(tin(4));
        parts.push_back(tin(5));
        auto collection = g::BufferedGeometry::make<g::GeometryKind::SubdividedGeometry>(
            g::ReadableSubdividedGeometry{g::CommonData{"c", {}, {}, attributes(9), false}, std::move(parts)});
        ASSERT_EQ(write(*writer, dir.path(), std::move(collection)), "");
        const auto header = read(dir / "inline.json");
        // Parts are filed under their id as text, and the attribute file's name contains the same
        // id.
        EXPECT_EQ(header["subgeometryRefs"]["5"]["records"][0]["attrJson"], "attrs_5.json");
        const auto attrs = read(dir / "attrs_5.json");
        // The data comes from three places. "Rock type" and the level 2, written as "Private", are
        // from the header's mapping; 7 occurs nowhere but in the constraint stored for the
        // collection, while the part's own "rock" is 2.
        EXPECT_EQ(attrs[0], nlohmann::json::parse(
                                R"({"accessLevel":"Private","alias":"Rock type","name":"rock","type":"INT","value":7})"));
        EXPECT_EQ(attrs[1]["value"], 2);
    }
}

TEST(DownloadRequestFirstId, FirstOrError) {
    // The result is compared with 7 directly: an error would compare as unequal, so no separate
    // check for success is needed.
    EXPECT_EQ((DownloadRequest{{7, 9}}.first_id()), 7);
    // An empty request is reported as an error, so a caller cannot mistake a missing id for the id
    // 0.
    auto none = DownloadRequest{}.first_id();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().full(), "Expected at least one id when downloading feature.");
}

// ---------------------------------------------------------------- multi-geometry writers

// What an independent reader finds in a dataset: a Shapefile's shape type
// and feature count (pyshp), or a GeoPackage's SQLite application id and
// the size of its contents table.
std::string dataset_facts(const std::filesystem::path& dataset, bool sqlite) {
    // The flag chooses the reader, and both scripts print two fields and a newline: shape type and
    // count for a Shapefile, or application id and number of contents rows for a GeoPackage. The
    // table of cases below compares this text as it is.
    const auto out = dataset.parent_path() / "facts.txt";
    const std::string script =
        sqlite ? "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                 "print(c.execute('pragma application_id').fetchone()[0], "
                 "c.execute('select count(*) from gpkg_contents').fetchone()[0])"
               : "import sys, shapefile; r = shapefile.Reader(sys.argv[1]); print(r.shapeTypeName, len(r))";
    const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + dataset.string() + "' > '" + out.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    return text;
}

// Checks first a chosen list of formats by their exact outcome, then each format whose descriptor
// claims an archive form, and finally that the two views agree.
TEST(MultiGeometryFactory, WhichOutputsItBuilds) {
    using tev3_api::feature_class_api::types::FeatureType;
    struct Case {
        WriterOptions options;
        std::string error;  // empty: built
    };
    const std::string unsupported = "Writing of {} files is not supported by this function.";
    const std::vector<Case> cases{
        {wo::GpkgOptions{}, ""},
        {wo::ShpOptions{}, ""},
        {wo::IfcOptions{}, ""},
        {wo::GeoJsonOptions{}, ""},
        {wo::Tiles3dOptions{}, "SRS must be present for 3D Tiles writer."},
        {wo::ObjOptions{}, ""},
        {wo::DxfOptions{}, ""},
        {wo::SfsOptions{}, "Writing of Sfs files is not supported by this function."},
        {wo::GocadOptions{}, "Writing of Gocad files is not supported by this function."},
        {wo::ShpCollectionOptions{}, "Writing of ShpCollection files is not supported by this function."},
    };
    std::set<std::type_index> types;
    for (const auto& c : cases) {
        // Passes an empty reference, so the list also shows which format insists on one: 3D Tiles
        // is the one that refuses for that reason, while the last three have no archive form at
        // all.
        auto w = construct_multigeometry_writer(c.options, FeatureType::Tin, "feature", SrsInfo{}, std::nullopt, {});
        const std::string label(wo::variant_name(c.options));
        if (c.error.empty()) {
            ASSERT_TRUE(w) << label << ": " << w.error().full();
            types.insert((*w)->type_id());
        } else {
            ASSERT_FALSE(w) << label;
            EXPECT_EQ(w.error().full(), c.error) << label;
        }
    }
    // 3D Tiles places every tile on the globe: it is built only with a reference.
    const SrsInfo utm{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    auto tiles = construct_multigeometry_writer(wo::Tiles3dOptions{}, FeatureType::Tin, "feature", utm, std::nullopt, {});
    ASSERT_TRUE(tiles) << tiles.error().full();
    types.insert((*tiles)->type_id());
    // Each archive format has a writer type of its own: every writer whose
    // descriptor names an archive form, built with a reference.
    std::map<std::type_index, std::string_view> archive_of;
    for (const auto& options : every_alternative(std::make_index_sequence<std::variant_size_v<WriterOptions>>{})) {
        const std::string_view name = wo::variant_name(options);
        // Formats without an archive form are skipped. For the others a failure to build
        // contradicts the descriptor and ends the test.
        if (wo::descriptor_of(options).archive == nullptr) continue;
        auto w = construct_multigeometry_writer(options, FeatureType::Tin, "feature", utm, std::nullopt, {});
        ASSERT_TRUE(w) << name << ": " << w.error().full();
        // emplace() leaves an existing entry alone and returns it, so on a clash at->second still
        // names the format that came first and the message can mention both.
        const auto [at, fresh] = archive_of.emplace((*w)->type_id(), name);
        EXPECT_TRUE(fresh) << name << " builds the archive writer of " << at->second
                           << ": its folder's client face (client/<format>.cpp) builds one of its own";
    }
    // Closes the circle: each writer type built from the hand-written list and from 3D Tiles must
    // also have been reached through the descriptors.
    for (const auto& type : types) {
        EXPECT_TRUE(archive_of.contains(type)) << "an archive writer built above whose descriptor names no archive form";
    }
}

// Follows an archive through its life: set the kind, begin, optionally write, finish. The file set
// travels along, being moved into begin_archive and write_boxed and taken back from their results.
TEST(MultiGeometryFactory, ArchivesLiveFromBeginToFinish) {
    using tev3_api::feature_class_api::types::FeatureType;
    const auto root = std::filesystem::temp_directory_path() / ("ferrox-multi-factory-" + std::to_string(::getpid()));
    // Clears what an earlier run in the same process may have left, since the checks below also
    // look for files that must not exist.
    std::filesystem::remove_all(root);
    SrsInfo utm{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, 7};

    // Shapefile and GeoPackage: the first name names the archive; finish
    // closes it and records its files, readable without GDAL.
    struct Case {
        WriterOptions options;
        const char* dataset;
        const char* layer;
    };
    // 1196444487 is "GPKG" as the GeoPackage's SQLite application id.
    const std::vector<Case> cases{{wo::ShpOptions{}, "first.shp", "MULTIPOINTZ 0\n"}, {wo::GpkgOptions{}, "first.gpkg", "1196444487 0\n"}};
    for (const auto& c : cases) {
        const std::string label(wo::variant_name(c.options));
        const auto dir = root / label;
        std::filesystem::create_directories(dir);
        auto w = construct_multigeometry_writer(c.options, FeatureType::Tin, "feature", utm, std::nullopt, {});
        ASSERT_TRUE(w) << label;
        // The kind is settled before the archive is opened; it decides what sort of layer can be
        // created.
        ASSERT_TRUE((*w)->set_geometry_kind(tev_geometry::GeometryKind::Tin)) << label;
        auto files = (*w)->begin_archive(tev_writers::file_writer::FileWriter(dir), "first");
        ASSERT_TRUE(files) << label << ": " << files.error().full();
        // A second begin on an open archive must succeed and change nothing. The file set is
        // handed through, and the name "second" is dropped, as the two checks for its absence
        // show.
        auto again = (*w)->begin_archive(std::move(*files), "second");
        ASSERT_TRUE(again) << label;
        tev_writers::file_writer::FileWriter set = std::move(*again);
        // The writer is moved in and is finished for good, while the file set stays here. Its list
        // of written files is read after this call, once the archive has been closed and recorded.
        auto done = run(tev_writers::finish_writer(std::move(*w), set));
        ASSERT_TRUE(done) << label << ": " << done.error().full();
        ASSERT_FALSE(set.written_files().empty()) << label;
        // The archive takes the next free name of the process's series
        // ("first", then "first_1" when the test runs again).
        const std::string extension = std::filesystem::path(c.dataset).extension().string();
        std::filesystem::path dataset;
        // A Shapefile brings several files with one stem, so the one with the wanted extension is
        // picked out. Just the prefix "first" is required, which admits a numbered name.
        for (const auto& f : set.written_files()) {
            if (f.extension() == extension && f.filename().string().starts_with("first")) dataset = dir / f.filename();
        }
        ASSERT_FALSE(dataset.empty()) << label;
        EXPECT_TRUE(std::filesystem::exists(dataset)) << label;
        EXPECT_FALSE(std::filesystem::exists(dir / "second")) << label;
        EXPECT_FALSE(std::filesystem::exists(dir / "second.gpkg")) << label;
        // Nothing was written between begin and finish, so both counts are 0. The archive is still
        // a valid dataset of the right type, which is the point of reading it with other tools.
        EXPECT_EQ(dataset_facts(dataset, std::holds_alternative<wo::GpkgOptions>(c.options)), c.layer) << label;
    }

    // IFC takes its kind from the feature or from set_geometry_kind; only
    // TINs and multi-lines open an archive.
    const auto dir = root / "ifc";
    std::filesystem::create_directories(dir);
    // The kind is derived from the feature type, here a point set. Construction succeeds all the
    // same, and the refusal comes when the archive is opened.
    auto points = construct_multigeometry_writer(wo::IfcOptions{}, FeatureType::PointSet, "f", SrsInfo{}, std::nullopt, {});
    ASSERT_TRUE(points);
    auto refused = (*points)->begin_archive(tev_writers::file_writer::FileWriter(dir), "p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Only Tins and MultiLines can be written by IFC writer (a PointSet given)");
    // The refused begin must leave the writer usable: the same object gets a new kind and then
    // opens its archive.
    ASSERT_TRUE((*points)->set_geometry_kind(tev_geometry::GeometryKind::MultiLine));
    auto opened = (*points)->begin_archive(tev_writers::file_writer::FileWriter(dir), "lines");
    ASSERT_TRUE(opened) << opened.error().full();
    // A multi-line goes into the archive; a point set is refused; finish
    // closes the archive.
    auto line = tev_geometry::LineMesh::from_parts(tev_geometry::CommonData{"l", {}, {}, {}, false},
                                                   {{0, 0, 0}, {1, 1, 1}}, {{{0, 1}}});
    auto grown = run((*points)->write_boxed(std::move(*opened),
                                            tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::MultiLine>(
                                                std::move(line))));
    ASSERT_TRUE(grown) << grown.error().full();
    tev_geometry::BufferedPointSet lone;
    lone.metadata.name = "lone";
    // The write that is bound to fail gets a file set of its own. Passing the one in grown would
    // give away the set that the finish below still needs.
    auto write = run((*points)->write_boxed(tev_writers::file_writer::FileWriter(dir),
                                            tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(std::move(lone))));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().root(), "The IFC writer supports only Tins, Multilines.");
    ASSERT_TRUE(run(tev_writers::finish_writer(std::move(*points), *grown)));
    // One file, named by the begin that succeeded. Neither the refused "p" nor the point set
    // "lone" may leave a trace in the list.
    EXPECT_EQ(grown->written_files(), (std::vector<std::filesystem::path>{"lines.ifc"}));
    std::filesystem::remove_all(root);
}

} // namespace writer_factory_test

namespace writer_factory_test {

// Every writer of the factory by the default options of its variant (the
// composite profile needs writers of its own and is left out).
template <std::size_t... I>
std::vector<WriterOptions> every_writer(std::index_sequence<I...>) {
    // The lambda is expanded once per index, and inside it "if constexpr" can drop a single
    // alternative, which a plain fold expression could not do as easily. The order of the variant
    // is kept.
    std::vector<WriterOptions> out;
    (
        [&] {
            using O = std::variant_alternative_t<I, WriterOptions>;
            if constexpr (!std::is_same_v<O, wo::CompositeProfileWriterOptions>) out.emplace_back(O{});
        }(),
        ...);
    return out;
}

// One column "Time" of type `t` with one value a row.
tev_geometry::Property time_column(tev_geometry::PropertyType t, std::size_t rows) {
    using tev_geometry::PropertyType;
    using tev_geometry::PropertyValue;
    // The column is always called "Time", whatever its type. The test below searches for that word
    // in the refusals, so the name must be kept in step with it.
    tev_geometry::Property p = tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(t, "Time"));
    for (std::size_t i = 0; i < rows; ++i) {
        // Starts as a missing value of the right type and is replaced in the switch. A type
        // without a case would thus give a column of missing values, so a new property type needs
        // a case here.
        PropertyValue v = PropertyValue::missing(t);
        switch (t) {
        case PropertyType::Integer: v = PropertyValue::of<PropertyType::Integer>(std::int64_t(i)); break;
        case PropertyType::Float64: v = PropertyValue::of<PropertyType::Float64>(0.5 + i); break;
        case PropertyType::Float32: v = PropertyValue::of<PropertyType::Float32>(0.5F); break;
        case PropertyType::Bool: v = PropertyValue::of<PropertyType::Bool>(true); break;
        case PropertyType::String: v = PropertyValue::of<PropertyType::String>(std::string("t")); break;
        case PropertyType::VecInt: v = PropertyValue::of<PropertyType::VecInt>(std::vector<std::int64_t>{1}); break;
        case PropertyType::VecFloat64: v = PropertyValue::of<PropertyType::VecFloat64>(std::vector<double>{1}); break;
        case PropertyType::VecFloat32: v = PropertyValue::of<PropertyType::VecFloat32>(std::vector<float>{1}); break;
        case PropertyType::VecBool: v = PropertyValue::of<PropertyType::VecBool>(std::vector<bool>{true}); break;
        case PropertyType::Timestamp:
            v = PropertyValue::of<PropertyType::Timestamp>(tev_geometry::Timestamp{});
            break;
        }
        (void)p.raw.push_value(std::move(v));
    }
    return p;
}

// The shapes a writer may take, each with one column of the type given.
std::vector<tev_geometry::BufferedGeometry> shapes_with(tev_geometry::PropertyType t) {
    using namespace tev_geometry;
    // The position in this vector is the shape's identity: 0 is the point set, 1 the grid, 2 the
    // TIN. The test stores an index found with one column type and uses it for the other types, so
    // the order must not depend on the argument.
    std::vector<BufferedGeometry> out;
    BufferedPointSet points;
    points.metadata.name = "catalogue";
    // Coordinates of about 500000 and 5000000 are plausible for the UTM reference used by the
    // test, so a writer that converts them has no reason to fail on the position.
    points.points = {{500000.0, 5000000.0, -10.0}, {500010.0, 5000010.0, -12.0}};
    points.metadata.properties.push_back(time_column(t, 2));
    out.push_back(BufferedGeometry::make<GeometryKind::PointSet>(std::move(points)));
    // Two rows again, for the extent (2, 1, 1) with 2 * 1 * 1 = 2 positions. A column of another
    // length would not match the grid.
    PropertyList cells{time_column(t, 2)};
    out.push_back(BufferedGeometry::make<GeometryKind::Voxet>(
        BufferedVoxet::create("catalogue", {500000.0, 5000000.0, -10.0}, {{0, 0, 0}, {2, 1, 1}},
                              {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(cells), {}, false, std::nullopt,
                              std::nullopt)));
    TinMesh tin;
    tin.metadata.name = "catalogue";
    std::vector<tev_geometry::Point> corners{{500000.0, 5000000.0, 0.0}, {500010.0, 5000000.0, 0.0}, {500000.0, 5000010.0, 1.0}};
    tin = TinMesh::from_parts(tin.metadata, std::move(corners), std::vector<Triangle>{{{0, 1, 2}}});
    // Added to the finished mesh, with three rows for its three corners.
    tin.metadata.properties.push_back(time_column(t, 3));
    out.push_back(BufferedGeometry::make<GeometryKind::Tin>(std::move(tin)));
    return out;
}

// A column a writer cannot hold is refused with a text that names the
// column and its type, in every writer of the factory and for every type:
// the same shape with a Float64 column writes, so a refusal of another
// type is a refusal of that type.
TEST(WriterFactory, EveryRefusedColumnTypeIsNamedWithItsColumn) {
    using tev_geometry::PropertyType;
    // Lists the ten types that time_column has a case for; a type missing here would go untested
    // without any failure.
    const std::vector<PropertyType> types{PropertyType::Integer,    PropertyType::Float64,    PropertyType::Float32,
                                          PropertyType::Bool,       PropertyType::String,     PropertyType::VecInt,
                                          PropertyType::VecFloat64, PropertyType::VecFloat32, PropertyType::VecBool,
                                          PropertyType::Timestamp};
    std::size_t refusals = 0;
    for (const auto& options : every_writer(std::make_index_sequence<std::variant_size_v<WriterOptions>>{})) {
        const std::string_view variant = wo::variant_name(options);
        SCOPED_TRACE(std::string(variant));
        // Given both a reference and an id, so that formats which need one or the other get past
        // the factory and the test reaches their column handling.
        auto writer = build(options, with_epsg(32632), 7);
        if (!writer) continue;  // the factory's own refusals are tested above
        // The first shape the writer takes with a Float64 column.
        std::optional<std::size_t> shape;
        // Finds a shape that this writer accepts with a harmless Float64 column. The bound 3 is
        // the number of shapes from shapes_with and has to grow with it, otherwise a new shape
        // would never be tried.
        for (std::size_t k = 0; k < 3 && !shape; ++k) {
            tev_testing::TempDir dir("column-types");
            // The vector is a temporary, but the element is moved into a value of its own before
            // the vector is destroyed.
            auto geometry = std::move(shapes_with(PropertyType::Float64)[k]);
            auto written = run(writer->write_boxed(tev_writers::file_writer::FileWriter(dir.path()), std::move(geometry)));
            if (written) shape = k;
        }
        if (!shape) continue;  // a writer of sections or drawings
        for (const auto t : types) {
            SCOPED_TRACE(std::string(tev_geometry::display(t)));
            // A fresh directory per attempt, so files from the previous type cannot influence the
            // names or the outcome of this one.
            tev_testing::TempDir dir("column-types");
            auto geometry = std::move(shapes_with(t)[*shape]);
            auto written = run(writer->write_boxed(tev_writers::file_writer::FileWriter(dir.path()), std::move(geometry)));
            // Being able to write a type is fine; the rule concerns refusals alone.
            if (written) continue;
            ++refusals;
            const std::string text = written.error().full();
            EXPECT_NE(text.find("Time"), std::string::npos) << text;
            // The type must appear in the same spelling that display() gives, so a message with
            // some other word for it does not pass.
            EXPECT_NE(text.find(tev_geometry::display(t)), std::string::npos) << text;
        }
    }
    // Guards against an empty pass: if no writer refused any type, or none got as far as writing,
    // the checks in the loop would never have run.
    EXPECT_GT(refusals, 0U);
}

} // namespace writer_factory_test
