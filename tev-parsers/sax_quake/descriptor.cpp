// The SaxonQuake catalogue reader's formats as the registry sees them (compiled
// into the client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_parsers/sax_quake/upload.hpp"

namespace tev3_api::formats::sax_quake_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The catalogue's columns are fixed, so the content is not read.
tev_helper::Result<std::vector<tev_parsers::ModelHeader>> earthquake_headers(ReaderGeometryKind /*requested*/,
                                                                             const fs::path& directory,
                                                                             const std::string& file_name) {
    // The handle is used only for its error: a file that cannot be opened fails here, while an
    // empty or malformed one still gets the full header and fails only when it is read.
    auto file = tev_parsers::open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    tev_parsers::ModelHeader header;
    header.name = file_name;
    header.geometry_kind = ReaderGeometryKind::PointSet;
    // Longitude comes first, matching the points push_event appends: koordy as x, koordx as y.
    header.srs = tev_parsers::HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326};
    using T = tev_parsers::ReaderPropertyType;
    // Same order as the indices push_event appends under: ERG_ID is 0, MAG_ML 3, NAME 8, MELDETYP
    // 10. The rechts4, hoch4 and utm fields are decoded but never appended, so they have no column
    // here.
    header.properties = {
        {"ERG_ID", 0, T::Int64},      {"ERGTIME_UTC", 0, T::Timestamp},     {"ERGTIME_MEZ", 0, T::Timestamp},
        {"MAG_ML", 0, T::Float64},    {"FEHLER_MAG", 0, T::Float64},        {"FEHLER_HW", 0, T::Float64},
        {"FEHLER_RW", 0, T::Float64}, {"FEHLER_TIEFE_IN_M", 0, T::Float64}, {"NAME", 0, T::String},
        {"URSACHE", 0, T::String},    {"MELDETYP", 0, T::String},
    };
    // One header, since parse_file opens a single point set, under this same file name.
    return std::vector<tev_parsers::ModelHeader>{std::move(header)};
}

// Neither factory uses its inputs; each memory call makes a new parser that the caller owns.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SAXQUAKE,
     .headers = &earthquake_headers,
     .memory = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::sax_quake::SaxonQuakeParser>(); },
     .upload = []([[maybe_unused]] ReaderInputs in) -> tev_parsers::UploadForm { return tev_parsers::sax_quake::upload; }},
};

} // namespace

} // namespace tev3_api::formats::sax_quake_format

namespace tev3_api::formats {

// The span views a constexpr array of static storage, so it stays valid after the return.
std::span<const ReaderDescriptor> sax_quake_readers() { return sax_quake_format::kReaders; }

} // namespace tev3_api::formats
