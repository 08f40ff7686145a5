#pragma once

// The IFC reader: an IFC 4 file (the clear-text exchange structure) becomes
// one collection of TIN parts (triangulated face sets, closed shells) or of
// multi-line parts (geometric curve sets, alignments), named after the
// project; and the model information of such a file without its geometry.
//
//   IfcParser reader(IfcReadOptions{RequestedKind::Undefined, {}});
//   auto collection = co_await run_parser(dir, reader, "site.ifc", MemorySink{});
//   auto headers = read_model_info(dir, "site.ifc", ReaderGeometryKind::Undefined);
//
// The read itself (`parse_into`, reader.hpp) is a template over the sink;
// it is instantiated here for memory and in upload.cpp for the upload
// (upload.hpp).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/ifc/reader.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::ifc {

// The in-memory sink: a collector whose last part takes the pushes.
class MemoryIfcSink {
public:
    using Output = tev_geometry::ReadableSubdividedGeometry;

    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta);
    asio::awaitable<tev_helper::Result<void>> push_tin();
    asio::awaitable<tev_helper::Result<void>> push_multi_line();
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const Point> points);
    asio::awaitable<tev_helper::Result<void>> push_triangles(std::span<const tev_geometry::Triangle> triangles);
    asio::awaitable<tev_helper::Result<void>> push_segments(std::span<const tev_geometry::LineSegment> segments);
    // Room for this many more points and triangles in the current TIN part.
    void reserve_part(std::size_t points, std::size_t triangles);
    Output finish();

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    tev_geometry::TinMesh* tin_ = nullptr;
    tev_geometry::LineMesh* lines_ = nullptr;
};
static_assert(IfcSink<MemoryIfcSink>);

extern template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryIfcSink>(std::filesystem::path, std::string, IfcReadOptions, MemoryIfcSink);

// The read into memory.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name,
                                                                                         IfcReadOptions options);

class IfcParser final : public Parser<MemorySink> {
public:
    explicit IfcParser(IfcReadOptions options) : options_(options) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    IfcReadOptions options_;
};

// ---- Model information ----

// The colour of a representation: the first styled item on one of its
// items, through its styles (or their presentation style assignments), to
// a surface shading's or a curve style's RGB colour (alpha 1).
std::optional<tev_geometry::Color> representation_colour(const ShapeRepresentation& rep, const IfcIndex& index);

// The properties of the product that owns a representation: the single
// values of every property set related to it, in file order, values that
// are not set left out.
tev_geometry::AttributeList owner_properties(std::uint64_t representation, const IfcIndex& index);

// The one header of an IFC file (none when it holds nothing of the kind
// asked for): the project's long name (else the file name), MultiLine for
// alignments, else the kind of the first "Tessellation" or
// "GeometricCurveSet" representation with its colour and its owner's
// properties as attributes, and the EPSG code of the projected CRS.
tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& directory,
                                                             const std::string& file_name, ReaderGeometryKind requested);

} // namespace tev_parsers::ifc
