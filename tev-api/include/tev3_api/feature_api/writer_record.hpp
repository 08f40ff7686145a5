#pragma once

// What a writer folder declares its writer with. Each folder's face
// (`client/tev3_api/writers/<format>.hpp`) defines its options types and one
// `writer_descriptor<Options>` per type; its source beside it
// (`client/<format>.cpp`) defines the functions the descriptor names. The
// build collects the folders' registrations (`ferrox_writer_face`,
// cmake/Formats.cmake) into the `WriterOptions` variant, so that every
// factory, road and table finds a writer through its descriptor alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_api/writer_variant.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/multigeometry_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_network::receiving_geometry {
class FeatureDownload;
}  // namespace tev_network::receiving_geometry

namespace tev3_api::client_helper::sub_writer {
// The narrow sub-writer factory's question and answer (sub_writer.hpp).
struct SubWriterRequest;
}  // namespace tev3_api::client_helper::sub_writer

namespace tev3_api::feature_api::boxed_writer_helper {

// How a format's writer treats the feature's SRS.
enum class SrsPolicy : std::uint8_t {
    NotUsed,
    Required,  // resolution error or no SRS fails (the latter with the row's message)
    Optional,  // resolution error fails; no SRS is handed on as absent
    Tolerant,  // anything but a definition becomes the empty definition
    Own,       // the writer's face resolves the system by a rule of its own (SEG-Y, I3S)
};

using Writer = tev_writers::BoxedWriter<tev_geometry::BufferedGeometry>;
using MultiGeometryWriter = tev_writers::MultigeometryWriter;

// The plain way's writer: takes the download while its parts arrive.
using DownloadWriter = std::function<asio::awaitable<tev_helper::Result<tev_writers::FileWriter>>(
    tev_writers::FileWriter, tev_network::receiving_geometry::FeatureDownload&)>;

struct WriterConstructionArgs;
// What a construction is handed: the factory's arguments and the SRS its
// descriptor's rule resolved (writer_build.hpp).
struct WriterBuild;
// What an archive form is handed: the options, the feature's kind, the
// archive's system and the request's transform (writer_build.hpp).
struct ArchiveBuild;
// The closed surfaces of a segmented structured grid and what their write
// needs of the download (writer_build.hpp).
struct SegmentedGrid;

using ConstructWriter = tev_helper::Result<Writer> (*)(const WriterBuild& build);
using ConstructDownloadWriter = tev_helper::Result<DownloadWriter> (*)(const WriterConstructionArgs& args);
using ConstructArchiveWriter = tev_helper::Result<std::unique_ptr<MultiGeometryWriter>> (*)(const ArchiveBuild& build);
using WriteSegments = asio::awaitable<tev_helper::Result<tev_writers::FileWriter>> (*)(tev_writers::FileWriter files,
                                                                                        SegmentedGrid& grid);

}  // namespace tev3_api::feature_api::boxed_writer_helper

namespace tev3_api::feature_api::writer_options {

using boxed_writer_helper::SrsPolicy;

struct SrsRule {
    SrsPolicy policy = SrsPolicy::NotUsed;
    std::string_view missing_message;  // Required: the refusal without SRS, naming the writer
};

// What the download fetches of the feature's texture for the writer.
enum class TextureUse : std::uint8_t {
    None,
    Referenced,  // the writer refers to the texture file, which stays beside its output
    Packed,      // the writer packs the texture into its own files; the download removes it after
};

struct WriterDescriptor {
    std::string_view name;   // the variant's name ("Stl")
    std::string_view title;  // the ledger's name of the writer ("STL")
    SrsRule srs;
    // Whether it writes the positions as the feature's SRS record places
    // them, without a transformation of its own: a record whose text and
    // code disagree is then named by the factory's wrapper (the writers
    // that transform name it from their transformation).
    bool writes_by_record = false;
    // Whether it turns the positions into a system of its own (a globe's,
    // a viewer's) after the one it is built for: the parts are then moved
    // into that one from their own.
    bool transforms_positions = false;
    // The system the writer turns the positions into after the one it is
    // built for, where that is another (a transforming writer); none: it
    // writes in the system it is built for.
    std::optional<tev_geometry::transformator::srs::SrsDescription> (*final_system)(const WriterOptions&) = nullptr;
    // Whether it places a collection's parts by rules of its own (the
    // composite profile): the download then checks no part's system.
    bool places_parts_itself = false;
    TextureUse texture = TextureUse::None;
    // Which of the written files a caller opens first; without one the
    // first file written.
    bool (*main_file)(std::string_view file_name) = nullptr;
    // How the factory builds it, once the SRS rule has run.
    boxed_writer_helper::ConstructWriter construct = nullptr;
    // How the plain way's download builds it when the writer takes the
    // download while it arrives; without one the writer gets the feature
    // once it is complete.
    boxed_writer_helper::ConstructDownloadWriter download = nullptr;
    // How it writes several geometries into one archive
    // (`construct_multigeometry_writer`); without one the archive roads
    // refuse it.
    boxed_writer_helper::ConstructArchiveWriter archive = nullptr;
    // The archive a download of several features appends to, named by the
    // options; without one that download refuses the writer.
    std::optional<std::string> (*preexisting_archive)(const WriterOptions&) = nullptr;
    // Its plan as the writer of a profile's sub-feature kind
    // (`plan_sub_writer`); without one the narrow factory refuses it.
    tev_helper::Result<void> (*sub_writer)(client_helper::sub_writer::SubWriterRequest& request) = nullptr;
    // How it writes the closed surfaces of a segmented structured grid;
    // without one the grid is handed to its writer whole.
    boxed_writer_helper::WriteSegments segments = nullptr;
    // The options' fields in the download's debug line, after the name;
    // without one the line shows the name alone ("Name" for a record
    // without fields, "Name(..)" for one with).
    std::string (*describe)(const WriterOptions&) = nullptr;
};

template <class Options>
inline constexpr bool has_no_writer_descriptor_v = false;

template <class Options>
consteval WriterDescriptor no_writer_descriptor() {
    static_assert(has_no_writer_descriptor_v<Options>, "every writer options type has its descriptor in its folder");
    return {};
}

// The descriptor of the writer of `Options`: one specialisation per type,
// in the writer's folder.
template <class Options>
inline constexpr WriterDescriptor writer_descriptor = no_writer_descriptor<Options>();

// The variant's name ("Gocad", "Stl", "Tiles3D", ...).
std::string_view variant_name(const WriterOptions& options);

}  // namespace tev3_api::feature_api::writer_options

// The names a writer folder's face and source write with.
namespace tev3_api::writers {
using feature_api::boxed_writer_helper::ArchiveBuild;
using feature_api::boxed_writer_helper::DownloadWriter;
using feature_api::boxed_writer_helper::MultiGeometryWriter;
using feature_api::boxed_writer_helper::SegmentedGrid;
using feature_api::boxed_writer_helper::SrsPolicy;
using feature_api::boxed_writer_helper::Writer;
using feature_api::boxed_writer_helper::WriterBuild;
using feature_api::boxed_writer_helper::WriterConstructionArgs;
using feature_api::writer_options::WriterOptions;
using tev_helper::Result;
using SrsDescription = tev_geometry::transformator::srs::SrsDescription;
using ArchiveResult = tev_helper::Result<std::unique_ptr<MultiGeometryWriter>>;
using FilesResult = asio::awaitable<tev_helper::Result<tev_writers::FileWriter>>;
}  // namespace tev3_api::writers
