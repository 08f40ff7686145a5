// The format registry: every value of the enumeration is registered once
// with its name, every read format has exactly one reader descriptor, and
// what the factory, the listing and the area limiter find is the
// descriptors'.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/part_srs.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/write_ledger.hpp"
#include "tev3_api/feature_api/writer_descriptor.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_testing/enumerators.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/run.hpp"

namespace formats_registry_test {

using tev3_api::client_helper::FileFormat;
namespace formats = tev3_api::formats;

TEST(FormatRegistry, EveryFormatIsRegisteredOnceWithItsName) {
    static_assert(sizeof(FileFormat) == 1, "the walk below covers the values of one byte");
    constexpr auto values = tev_testing::enumerators<FileFormat>();
    ASSERT_EQ(values.size(), formats::file_formats().size());
    std::set<std::string_view> names;
    for (const FileFormat format : values) {
        const int number = static_cast<int>(format);
        const auto* registered = formats::file_format(format);
        ASSERT_NE(registered, nullptr) << number;
        EXPECT_EQ(registered->format, format);
        EXPECT_FALSE(registered->name.empty()) << number;
        EXPECT_TRUE(names.insert(registered->name).second) << registered->name << " is registered twice";
        EXPECT_EQ(tev3_api::client_helper::name(format), registered->name);
    }
    // In the order of their numbers.
    for (std::size_t i = 1; i < formats::file_formats().size(); ++i) {
        EXPECT_LT(formats::file_formats()[i - 1].format, formats::file_formats()[i].format);
    }
    // A number no format has is nameless.
    EXPECT_EQ(formats::file_format(static_cast<FileFormat>(3)), nullptr);
    EXPECT_EQ(tev3_api::client_helper::name(static_cast<FileFormat>(3)), "?");
    EXPECT_EQ(tev3_api::client_helper::name(FileFormat::STL), "STL");
}

// A folder that registers a read format and forgets its descriptor, or
// describes it twice, or describes a number nobody registered, fails here.
TEST(FormatRegistry, EveryReadFormatHasExactlyOneReaderDescriptor) {
    std::map<FileFormat, int> described;
    for (const formats::ReaderDescriptor* reader : formats::readers()) ++described[reader->format];
    for (const auto& [format, count] : described) {
        const auto* registered = formats::file_format(format);
        ASSERT_NE(registered, nullptr) << static_cast<int>(format)
                                       << " is described but not registered: its folder's CMakeLists.txt registers "
                                          "its number and name";
        EXPECT_TRUE(registered->read) << registered->name << " is registered as written only but has a reader";
        EXPECT_EQ(count, 1) << registered->name << " has " << count << " reader descriptors";
    }
    for (const auto& registered : formats::file_formats()) {
        const auto* reader = formats::reader(registered.format);
        if (registered.read) {
            ASSERT_NE(reader, nullptr) << registered.name
                                       << " is registered as read but has no reader descriptor: add its folder's "
                                          "descriptor.cpp";
            EXPECT_EQ(reader->format, registered.format);
            EXPECT_NE(reader->memory, nullptr) << registered.name
                                               << " has no reader into memory: its folder's descriptor.cpp names it";
            EXPECT_NE(reader->upload, nullptr) << registered.name
                                               << " has no upload form: its folder's include/tev_parsers/<format>/"
                                                  "upload.hpp, named by its descriptor.cpp";
            EXPECT_TRUE(reader->headers != nullptr || !reader->no_headers.empty()) << registered.name;
        } else {
            EXPECT_EQ(reader, nullptr) << registered.name;
        }
    }
}

// The factory builds what the descriptors say: each descriptor's readers
// are its own (one that names another's function, `segy_memory<Grid>` for
// the trace points say, builds the other's reader), a format only ever
// written and a number no format has are refused each with its text, and
// the listing's refusal is the descriptors'.
TEST(FormatRegistry, TheFactoryAndTheListingFollowTheDescriptors) {
    namespace bph = tev3_api::feature_api::boxed_parser_helper;
    std::set<formats::MemoryReader> memories;
    std::set<formats::UploadReader> uploads;
    for (const formats::ReaderDescriptor* reader : formats::readers()) {
        EXPECT_TRUE(memories.insert(reader->memory).second) << formats::name(reader->format) << " shares its reader";
        EXPECT_TRUE(uploads.insert(reader->upload).second) << formats::name(reader->format) << " shares its upload form";
    }
    for (unsigned number = 0; number < 256; ++number) {
        const auto format = static_cast<FileFormat>(number);
        const auto* registered = formats::file_format(format);
        if (registered != nullptr && registered->read) continue;
        auto built = tev_testing::run(bph::construct_parser(format, {}, std::nullopt));
        ASSERT_FALSE(built.has_value()) << number;
        EXPECT_EQ(built.error().full(), registered != nullptr ? bph::parsing_not_supported(format).full()
                                                              : bph::reader_not_built(format).full())
            << number;
    }
    // A format only ever written lists nothing, with the one refusal.
    auto listed = tev3_api::client_helper::read_feature_headers(
        FileFormat::CSV, tev3_api::client_helper::ApiFeatureType::Unknown, "/nonexistent", "a.csv");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().full(), formats::kNoHeaderReader);
}

// A path picks at most one reader by its ending.
TEST(FormatRegistry, AnEndingPicksOneReader) {
    std::map<std::string_view, std::string_view> owner;
    for (const formats::ReaderDescriptor* reader : formats::readers()) {
        for (const std::string_view ending : reader->extensions) {
            EXPECT_FALSE(ending.empty() || ending.front() == '.') << formats::name(reader->format);
            const auto [at, fresh] = owner.emplace(ending, formats::name(reader->format));
            EXPECT_TRUE(fresh) << ending << " picks both " << at->second << " and " << formats::name(reader->format);
        }
    }
}

// The folders of real files and the readers that claim them are one set:
// a folder no reader claims is read by no test, a claimed one that is
// missing skips (or fails under CI) the reader's real-file tests.
TEST(FormatRegistry, EveryRealDataFolderHasItsReader) {
    FERROX_REAL_DATA_OR_SKIP(any, "stl");
    const std::filesystem::path root = any.parent_path();
    std::set<std::string> claimed;
    for (const formats::ReaderDescriptor* reader : formats::readers()) {
        if (reader->real_data_folder.empty()) continue;
        claimed.insert(std::string(reader->real_data_folder));
        EXPECT_TRUE(std::filesystem::is_directory(root / reader->real_data_folder))
            << formats::name(reader->format) << ": " << (root / reader->real_data_folder).string();
    }
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        EXPECT_TRUE(claimed.contains(entry.path().filename().string()))
            << entry.path().string() << " holds real files no reader claims";
    }
}

// Every alternative of the writer options has exactly one descriptor: its
// name, its ledger title and its SRS rule are what the factory, the logs
// and the ledger use.
TEST(FormatRegistry, EveryWriterHasOneDescriptor) {
    namespace wo = tev3_api::feature_api::writer_options;
    namespace bwh = tev3_api::feature_api::boxed_writer_helper;
    static_assert(wo::kWriterDescriptors.size() == std::variant_size_v<wo::WriterOptions>);
    std::set<std::string_view> names;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using Options = std::variant_alternative_t<I, wo::WriterOptions>;
                const wo::WriterDescriptor& d = wo::writer_descriptor<Options>;
                SCOPED_TRACE(std::string(d.name));
                EXPECT_TRUE(names.insert(d.name).second)
                    << "a second writer of this name: the descriptor in its folder's "
                       "client/tev3_api/writers/<format>.hpp takes a name of its own";
                EXPECT_FALSE(d.title.empty()) << "the descriptor in its folder's client/tev3_api/writers/<format>.hpp "
                                                 "has no title";
                const wo::WriterOptions options{std::in_place_index<I>};
                EXPECT_EQ(&wo::descriptor_of(options), &wo::kWriterDescriptors[I]);
                EXPECT_EQ(wo::variant_name(options), d.name);
                EXPECT_EQ(tev3_api::feature_api::write_ledger::writer_title(d.name), d.title);
                EXPECT_EQ(bwh::srs_policy(options), d.srs.policy);
                if (d.srs.policy == bwh::SrsPolicy::Required) {
                    EXPECT_FALSE(d.srs.missing_message.empty())
                        << "a Required SRS rule without its refusal text in its folder's "
                           "client/tev3_api/writers/<format>.hpp";
                }
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<wo::WriterOptions>>{});
    EXPECT_EQ(tev3_api::feature_api::write_ledger::writer_title("NoSuchWriter"), "NoSuchWriter");
}

// Both factories reach every writer through its descriptor alone: no
// alternative falls through to "not part of this build", and a writer that
// takes the download while it arrives builds its download form from its
// descriptor with the factory's own refusals first, the same text on both
// roads (the SRS rules, the profile's kinds).
TEST(FormatRegistry, EveryWriterIsBuiltThroughItsDescriptor) {
    namespace wo = tev3_api::feature_api::writer_options;
    namespace bwh = tev3_api::feature_api::boxed_writer_helper;
    bwh::StreamHeader placed_srs;
    placed_srs.mutable_srs()->set_epsg(25832);
    const bwh::StreamHeader& placed = placed_srs;
    const bwh::StreamHeader bare;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using Options = std::variant_alternative_t<I, wo::WriterOptions>;
                const wo::WriterDescriptor& d = wo::writer_descriptor<Options>;
                SCOPED_TRACE(std::string(d.name));
                for (const bwh::StreamHeader* header : {&placed, &bare}) {
                    const bwh::WriterConstructionArgs args{1,           std::nullopt, Options{},    *header,
                                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                    auto built = bwh::construct_writer(args);
                    if (!built) {
                        EXPECT_EQ(built.error().full().find("is not part of this build"), std::string::npos)
                            << built.error().full() << ": its descriptor names no construction (its folder's "
                            << "client/<format>.cpp builds the writer)";
                    }
                    if (d.download == nullptr) continue;
                    auto form = d.download(args);
                    ASSERT_EQ(form.has_value(), built.has_value())
                        << (built ? form.error().full() : built.error().full())
                        << ": the download form in its folder's client/<format>.cpp checks bw::factory_refusals first";
                    if (!built) {
                        EXPECT_EQ(form.error().full(), built.error().full());
                    }
                }
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<wo::WriterOptions>>{});
    // Which writers take the download while it arrives is each writer's
    // row (writer_rows.hpp, WriterFactory.EveryWriterHasItsRow).
}

// Every road that treats writers apart takes its answer from the
// writer's descriptor: the archive factory and the narrow sub-writer
// factory refuse exactly the writers without an archive form or a
// sub-writer plan, in their one text; the download's debug line and the
// part ledger's transforming writers read the descriptor's fields; a writer
// named for appending to an archive has an archive form to append with.
TEST(FormatRegistry, EveryWriterRoadReadsItsDescriptor) {
    namespace wo = tev3_api::feature_api::writer_options;
    namespace bwh = tev3_api::feature_api::boxed_writer_helper;
    namespace sw = tev3_api::client_helper::sub_writer;
    using tev3_api::feature_class_api::types::FeatureType;
    const bwh::SrsInfo utm{"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using Options = std::variant_alternative_t<I, wo::WriterOptions>;
                const wo::WriterDescriptor& d = wo::writer_descriptor<Options>;
                SCOPED_TRACE(std::string(d.name));
                const wo::WriterOptions options{std::in_place_index<I>};
                const std::string unsupported = fmt::format("Writing of {} files is not supported by this function.", d.name);

                auto archive = bwh::construct_multigeometry_writer(options, FeatureType::Tin, "feature", utm, std::nullopt, {});
                EXPECT_EQ(!archive && archive.error().full() == unsupported, d.archive == nullptr)
                    << (archive ? std::string("built") : archive.error().full());
                if (d.preexisting_archive != nullptr) {
                    EXPECT_NE(d.archive, nullptr) << "appends to an archive it cannot write: its descriptor (its "
                                                     "folder's client/tev3_api/writers/<format>.hpp) names no archive "
                                                     "form";
                }

                auto plan = sw::plan_sub_writer(options, FeatureType::Tin, std::nullopt, std::nullopt);
                EXPECT_EQ(!plan && plan.error().full() == unsupported, d.sub_writer == nullptr)
                    << (plan ? std::string("planned") : plan.error().full());

                const std::string debug = tev3_api::feature_api::intern::writer_options_debug(options);
                EXPECT_TRUE(debug.starts_with(d.name)) << debug;
                if (d.describe != nullptr) {
                    EXPECT_EQ(debug, fmt::format("{}({})", d.name, d.describe(options)));
                }

                EXPECT_EQ(tev3_api::feature_api::part_srs::transforms_positions(options), d.transforms_positions);
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<wo::WriterOptions>>{});
    // Which writers write archives and a profile's kinds is each writer's
    // row (writer_rows.hpp, WriterFactory.EveryWriterHasItsRow).
}

} // namespace formats_registry_test
