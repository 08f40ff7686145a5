/*
 * Builds a textured ribbon from a line of seismic traces and writes textured surfaces as tiles.
 * segy2d_ribbon reduces the section to one polyline, takes the sample count and depth from
 * trace_sampling, colours the chosen trace property into an image and gives each kept point a top
 * and a bottom vertex. write_textured_surface cuts a surface into tiles and hands them with their
 * images to the shared mesh writer. Texture coordinates run parallel to the surface points, so
 * both lists must grow together.
 */
#include <tev_writers/gltf/gltf_segy2d.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <tev_geometry/buffered_geometry.hpp>
#include <tev_geometry/error.hpp>
#include <tev_geometry/color/shared_color_funcs.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/writer_helper/mesh_operations.hpp>
#include <tev_writers/writer_helper/segy_helper.hpp>

namespace tev_writers::gltf {

namespace tiling = writer_helper::tiling_helper;
using tev_geometry::Point;
using tev_helper::Result;

namespace gltf_segy2d {

namespace {

constexpr double kDefaultSampleInterval = 1000.0;

// The attribute may hold a double or a 64-bit integer; anything else falls back to
// kDefaultSampleInterval without an error.
double sample_interval(const tev_geometry::CommonData& metadata) {
    const auto& v = metadata.attribute(tev_geometry::ObjectAttributeKey::segy(
        tev_geometry::SegyAttributeKey{tev_geometry::SegyAttributeKind::SampleInterval, 0}));
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return kDefaultSampleInterval;
}

// The result points into metadata.properties and dangles once that vector changes. A property of
// the right name but another type counts as not found.
const tev_geometry::Property* trace_property(const tev_geometry::CommonData& metadata, std::string_view name) {
    for (const auto& p : metadata.properties) {
        if (p.name() == name && p.type() == tev_geometry::PropertyType::VecFloat32) return &p;
    }
    return nullptr;
}

} // namespace

// The longest trace sets both numbers: traces of 800 and 1500 samples at interval 1000 give 1500
// samples and a depth of 1500000. Entries without a trace are skipped; if none has one, both
// numbers are 0.
Result<TraceSampling> trace_sampling(const tev_geometry::CommonData& metadata, std::string_view property) {
    const auto* p = trace_property(metadata, property);
    if (p == nullptr) return tev_helper::failf("Feature property not found {}", property);
    const auto& column = std::get<tev_geometry::CachedPropertyContainer<std::vector<float>>>(p->data()).get();
    std::uint64_t longest = 0;
    for (std::size_t i = 0; i < column.len(); ++i) {
        if (const auto trace = column.get_owned(i)) longest = std::max<std::uint64_t>(longest, trace->size());
    }
    return TraceSampling{longest, static_cast<double>(longest) * sample_interval(metadata)};
}

Result<TexturedRibbon> segy2d_ribbon(tev_geometry::LineMesh section, const tev_geometry::Colormap& map,
                                     std::optional<std::string> property_name) {
    // Name and attributes are copied before the section is moved away; the attributes go back onto
    // the line below, where trace_sampling looks for the sample interval.
    const std::string name = section.metadata.name;
    auto attributes = section.metadata.attributes;
    auto lines = tev_geometry::buffered_geometry::mesh::multiline_to_polylines(std::move(section));
    if (!lines) return tev_helper::fail(std::move(lines).error());
    if (lines->empty()) return tev_helper::failf("The SEG-Y section {} has no line", name);
    tev_geometry::BufferedPointSet line = std::move(lines->back());
    line.metadata.attributes = std::move(attributes);
    std::optional<std::string_view> wanted;
    if (property_name) wanted = *property_name;
    auto chosen = writer_helper::select_property(map, line.metadata.properties, wanted);
    if (!chosen) return tev_helper::fail(std::move(chosen).error());
    const std::string property(*chosen);
    auto sampling = trace_sampling(line.metadata, property);
    if (!sampling) return tev_helper::fail(std::move(sampling).error());
    const auto* column = trace_property(line.metadata, property);
    // One trace per point is required, since the image gets one row for each point of the line.
    if (column->alignment != tev_geometry::MeshPropertyAlignment::Vertex) {
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::PropertyTypeMismatch{});
    }
    auto stream = tev_geometry::color::segy_colors_for_property(map, column->data(), sampling->samples, true);
    if (!stream) return tev_helper::fail(std::move(stream).error());
    const auto colours = tev_geometry::color::colors_to_rgba8(**stream);
    const std::uint64_t traces = line.points.size();
    std::vector<std::uint8_t> rgba;
    rgba.reserve(colours.size() * 4);
    for (const auto& c : colours) rgba.insert(rgba.end(), c.begin(), c.end());
    TexturedRibbon out{tev_geometry::TinMesh::new_empty(name, line.metadata.origin, {}, line.metadata.attributes,
                                                        line.metadata.temporal_z_axis),
                       {},
                       {}};
    if (auto r = out.image.push_rgba_image(rgba, sampling->samples, traces); !r) return tev_helper::fail(std::move(r).error());
    rgba = {};

    auto walk = writer_helper::segy_helper::line_positions(line.points, false);
    if (!walk) return tev_helper::fail(std::move(walk).error());
    std::uint64_t kept = 0;
    while (auto item = walk->next()) {
        // The half step aims at the middle of the trace's row: with 4 traces, index 0 gives 0.125
        // and index 3 gives 0.875. The index is the point's place in the line, not the running
        // count, so points the walk leaves out do not shift the rows.
        const float v = static_cast<float>((static_cast<double>(item->index) + 0.5) / static_cast<double>(traces));
        const Point top = line.points[item->index];
        out.surface.push_point(top);
        out.surface.push_point({top.x, top.y, top.z - sampling->depth});
        out.texture_coordinates.push_back({1.0F, v, 0.0F});
        out.texture_coordinates.push_back({0.0F, v, 0.0F});
        ++kept;
    }
    // Kept point k owns vertices 2k (top) and 2k + 1 (bottom); k = 0 gives the triangles (0, 1, 2)
    // and (1, 3, 2), wound alike. Comparing k + 1 with kept avoids wrapping below zero when
    // nothing was kept.
    for (std::uint64_t k = 0; k + 1 < kept; ++k) {
        out.surface.push_element({{2 * k, 2 * k + 1, 2 * k + 2}});
        out.surface.push_element({{2 * k + 1, 2 * k + 3, 2 * k + 2}});
    }
    return out;
}

} // namespace gltf_segy2d

namespace gltf_helper {

asio::awaitable<Result<TexturedSurfaceWritten>> write_textured_surface(tev_geometry::TinMesh surface,
                                                                       std::vector<tiling::Float3> texture_coordinates,
                                                                       gltf_bin::BinBuffer images,
                                                                       file_writer::FileWriter files) {
    if (auto r = gltf_point_and_mesh::check_finite(surface.metadata.name, surface.points.get()); !r) {
        co_return tev_helper::fail(std::move(r).error());
    }
    TexturedSurfaceWritten out{std::move(files), {}};
    const auto& points = surface.points.get();
    if (!points.empty()) {
        Point lo = points.front();
        Point hi = points.front();
        for (const auto& p : points) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        // Lower corner, then the full edge vectors along x, y and z: corners (0, 0, -100) and (50,
        // 20, 0) give 0, 0, -100, 50, 0, 0, 0, 20, 0, 0, 0, 100. Without points the box keeps its
        // initial value.
        out.box = {lo.x, lo.y, lo.z, hi.x - lo.x, 0, 0, 0, hi.y - lo.y, 0, 0, 0, hi.z - lo.z};
    }
    // Taken before the surface is moved into the tiler; after that move neither its metadata nor
    // the reference points may be read.
    tev_geometry::CommonData metadata{surface.metadata.name, {}, surface.metadata.origin, surface.metadata.attributes,
                                      surface.metadata.temporal_z_axis};
    auto tiles = co_await tiling::build_tiles<tev_geometry::Triangle>(
        std::nullopt, tiling::VertexAttributeSource::table(std::move(texture_coordinates)), std::move(surface),
        tiling::NoNormals{}, std::nullopt, 20000);
    if (!tiles) co_return tev_helper::fail(std::move(tiles).error());
    for (auto& t : *tiles) t.kind = tiling::TileKind::Triangles;
    if (auto r = gltf_point_and_mesh::write_tiles_file(out.files, metadata, std::move(*tiles), &images); !r) {
        co_return tev_helper::fail(std::move(r).error());
    }
    co_return out;
}

} // namespace gltf_helper
} // namespace tev_writers::gltf
