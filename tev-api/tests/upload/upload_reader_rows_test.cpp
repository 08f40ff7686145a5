// The reader factory's upload forms: the same rows as the in-memory form,
// built as the readers that stream into an upload.

#include <gtest/gtest.h>

#include "tev3_api/feature_api/upload_reader_rows.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_testing/run.hpp"

namespace {
using tev_testing::run;

using namespace tev3_api::feature_api::boxed_parser_helper;
using tev3_api::feature_class_api::types::PropertyDataType;
using tev3_api::parser_api::types::FileParsingOptions;
namespace sg = tev_network::sending_geometry;

// The reader an upload row built as a reader's upload form (its name), or
// what it is instead.
template <typename Family, typename Boxed>
std::string_view form_reader(const Boxed& built) {
    // The cast names the family, so a form built for the other family counts as a mismatch. A null
    // pointer also casts to null, so both cases return the fallback text, and the caller's name
    // comparison then prints it instead of crashing.
    const auto* form = dynamic_cast<const sg::FormUploadParser<Family>*>(built.get());
    return form != nullptr ? form->reader() : std::string_view("no reader's upload form");
}

// The ASSERT macros return from this helper only: a failed row skips the rest of its family, while
// the calling test goes on to the next one. Each error() streamed after an assertion is evaluated
// only when that assertion fails, so it is not read from a successful result.
template <typename Family>
void check_family() {
    using Sink = tev_writers::FeatureTransfer<sg::UploadClient<Family>, std::string, std::shared_ptr<void>>;
    FileParsingOptions options;
    // These options are shared by the rows below, so they have to stay valid until the last case,
    // which spoils them on purpose.
    options.crossparse_properties = {{PropertyDataType::Float32, "porosity"}};
    auto sfs = run(construct_parser_for<Sink>(FileFormat::SFS, options, true));
    ASSERT_TRUE(sfs.has_value()) << sfs.error().full();
    EXPECT_EQ(form_reader<Family>(*sfs), "SFS");
    auto plus = run(construct_parser_for<Sink>(FileFormat::SFSPLUS, options, std::nullopt));
    ASSERT_TRUE(plus.has_value()) << plus.error().full();
    EXPECT_EQ(form_reader<Family>(*plus), "SFSPLUS");
    auto isatis = run(construct_parser_for<Sink>(FileFormat::ISATIS, options, false));
    ASSERT_TRUE(isatis.has_value()) << isatis.error().full();
    EXPECT_EQ(form_reader<Family>(*isatis), "ISATIS");
    auto gocad = run(construct_parser_for<Sink>(FileFormat::GOCAD, options, false));
    ASSERT_TRUE(gocad.has_value()) << gocad.error().full();
    EXPECT_EQ(form_reader<Family>(*gocad), "GOCAD");
    // These three formats are checked against the registry's own name for them rather than a
    // literal, so the form and the registry must agree.
    for (auto format : {FileFormat::FDSN, FileFormat::SURPAC, FileFormat::SAXQUAKE}) {
        auto points = run(construct_parser_for<Sink>(format, options, false));
        ASSERT_TRUE(points.has_value()) << points.error().full();
        EXPECT_EQ(form_reader<Family>(*points), tev3_api::formats::name(format));
    }
    auto vtk = run(construct_parser_for<Sink>(FileFormat::VTK, options, false));
    ASSERT_TRUE(vtk.has_value()) << vtk.error().full();
    EXPECT_EQ(form_reader<Family>(*vtk), "VTK");
    auto ifc = run(construct_parser_for<Sink>(FileFormat::IFC, options, false));
    ASSERT_TRUE(ifc.has_value()) << ifc.error().full();
    EXPECT_EQ(form_reader<Family>(*ifc), "IFC");
    // For this format only a successful build is asserted; the form's name is not compared.
    auto segy = run(construct_parser_for<Sink>(FileFormat::PICKED_SEGY_HORIZONS, options, false));
    ASSERT_TRUE(segy.has_value()) << segy.error().full();
    // The shared options carry no model name, so this build has to be refused.
    auto profile = run(construct_parser_for<Sink>(FileFormat::COMPOSITE_PROFILE_PARSER, options, false));
    ASSERT_FALSE(profile.has_value());
    // Its option checks come before the row.
    EXPECT_EQ(profile.error().full(), "No model name set");
    // A copy keeps the profile settings out of the shared options used by the cases after it.
    auto with_profile = options;
    with_profile.model_name = "P";
    tev3_api::parser_api::types::ProfileParserSetting line;
    line.subfeature_kind = "Position Line";
    line.parser = FileFormat::GOCAD;
    with_profile.geological_profile_subparser_settings.push_back(line);
    auto built = run(construct_parser_for<Sink>(FileFormat::COMPOSITE_PROFILE_PARSER, with_profile, false));
    ASSERT_TRUE(built.has_value()) << built.error().full();
    EXPECT_EQ(form_reader<Family>(*built), "COMPOSITE_PROFILE_PARSER");
    auto tiles = run(construct_parser_for<Sink>(FileFormat::TILES3D, options, false));
    ASSERT_FALSE(tiles.has_value());
    EXPECT_EQ(tiles.error().full(), "Parsing of TILES3D files is not supported by this function.");
    // Has to come last, as it changes the shared options. The list now holds Float32 "porosity"
    // and Unknown "x"; SFS was built above with the first alone, so the one unknown entry is what
    // turns success into an error.
    options.crossparse_properties.push_back({PropertyDataType::Unknown, "x"});
    auto unknown = run(construct_parser_for<Sink>(FileFormat::SFS, options, false));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().full(), "Cannot convert a unknown property data type to a parser property type");
}

// Every reader of the registry has its upload form: built, or refused by
// its own option checks, never as a reader this build lacks.
template <typename Family>
void check_every_reader() {
    using Sink = tev_writers::FeatureTransfer<sg::UploadClient<Family>, std::string, std::shared_ptr<void>>;
    for (const tev3_api::formats::ReaderDescriptor* reader : tev3_api::formats::readers()) {
        const auto format = reader->format;
        SCOPED_TRACE(std::string(tev3_api::formats::name(format)));
        // Default options are enough, because a refusal over a missing option is an accepted
        // outcome: COMPOSITE_PROFILE_PARSER, for example, stops at "No model name set" and still
        // passes.
        auto built = run(construct_parser_for<Sink>(format, FileParsingOptions{}, false));
        if (built.has_value()) {
            EXPECT_NE(*built, nullptr);
            continue;
        }
        // The full texts are compared, so a refusal passes only if it differs from both the
        // not-built and the not-supported message for this same format.
        EXPECT_NE(built.error().full(), reader_not_built(format).full());
        EXPECT_NE(built.error().full(), parsing_not_supported(format).full());
    }
}

TEST(UploadReaderRows, EveryRegisteredReaderHasItsUploadForm) {
    check_every_reader<sg::CreateFamily>();
    check_every_reader<sg::UpdateFamily>();
}

TEST(UploadReaderRows, NewFeatureAndUpdateForms) {
    check_family<sg::CreateFamily>();
    check_family<sg::UpdateFamily>();
}

} // namespace
