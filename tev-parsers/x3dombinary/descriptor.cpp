// The X3DOM binary reader's formats as the registry sees them (compiled into
// the client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"
#include "tev_parsers/x3dombinary/upload.hpp"

namespace tev3_api::formats::x3dombinary_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// Geometry file, index file and optional colour file of one model, named
// from the geometry file's name; the colour file starts with four
// little-endian 32-bit floats r, g, b, a.
tev_helper::Result<std::vector<tev_parsers::ModelHeader>> x3dom_headers(ReaderGeometryKind requested,
                                                                        const fs::path& directory,
                                                                        const std::string& file_name) {
    if (!tin_or_any(requested)) return std::vector<tev_parsers::ModelHeader>{};
    auto geometry = tev_parsers::open_local_file(directory, file_name);
    if (!geometry) return std::unexpected(std::move(geometry).error());
    auto indexes = tev_parsers::open_local_file(directory, replace_all(file_name, "coord", "indexes"));
    if (!indexes) return std::unexpected(std::move(indexes).error());
    tev_parsers::ModelHeader header;
    const std::string color_name = replace_all(file_name, "coord", "color_intern");
    if (auto color = tev_parsers::open_local_file(directory, color_name)) {
        auto c = tev_parsers::x3dombinary::read_color(*color, color_name);
        if (!c) return std::unexpected(std::move(c).error());
        header.color = *c;
    }
    header.name = replace_all(file_name, ".coord", "");
    header.geometry_kind = ReaderGeometryKind::Tin;
    return std::vector<tev_parsers::ModelHeader>{std::move(header)};
}

constexpr std::string_view kExtensions[] = {"bin"};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::X3DOMBIN,
     .extensions = kExtensions,
     .headers = &x3dom_headers,
     .memory = [](ReaderInputs) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::x3dombinary::X3domBinaryParser>(); },
     // The form takes its settings by reference: the bound copy lives as
     // long as the parser.
     .upload = [](ReaderInputs) -> tev_parsers::UploadForm {
         return std::bind_front(tev_parsers::x3dombinary::upload, tev_parsers::x3dombinary::X3domBinaryParser{});
     },
     .may_hold_polygons = true},
};

} // namespace

} // namespace tev3_api::formats::x3dombinary_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> x3dombinary_readers() { return x3dombinary_format::kReaders; }

} // namespace tev3_api::formats
