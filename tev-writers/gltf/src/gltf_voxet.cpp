/*
 * Writes a voxet as three binary glTF files: wireframes, planes and volume planes. write_voxet
 * checks from the grid's extents that the output can fit, slices the grid into three families of
 * sections (xy, xz, yz) and then takes one of two ways. Without a placement each family is tiled
 * once and the document receives the steps and the number of sections; with one,
 * write_placed_sections cuts tiles for every section. Both ways work out all documents and exact
 * lengths before they create the first file. The family order is the same in each array indexed by
 * family.
 */
#include <tev_writers/gltf/gltf_voxet.hpp>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <tev_geometry/buffered_geometry.hpp>
#include <tev_geometry/error.hpp>
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_json.hpp>
#include <tev_writers/writer_helper/output_file.hpp>
#include <tev_helper/memory_budget.hpp>
#include <tev_helper/wide_count.hpp>

namespace tev_writers::gltf::gltf_voxet {

namespace tiling = writer_helper::tiling_helper;

namespace {

// The tiles are moved, so the source vector is left with elements that must not be read again; its
// length does not change.
void append_marked(std::vector<TileGeometry>& tiles, std::vector<TileGeometry>& to, std::uint8_t mark) {
    to.reserve(to.size() + tiles.size());
    for (auto& t : tiles) {
        t.kind = static_cast<tiling::TileKind>(mark);
        to.push_back(std::move(t));
    }
}

} // namespace

// Tiles the three drawings of one family and returns their tile counts as (volume, wireframe,
// plane). Mind the orders: the meshes come in as volume, plane, wireframe, the target lists as
// wireframe, plane, volume. The targets are touched only after all three tilings have succeeded.
asio::awaitable<tev_helper::Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>> write_tiled(
    tev_geometry::TinMesh volume_slice, tev_geometry::TinMesh plane_slice, tev_geometry::LineMesh wireframe,
    std::vector<Float3> volume_coordinates, std::vector<Float3> plane_coordinates,
    std::vector<TileGeometry>& wireframe_tiles, std::vector<TileGeometry>& plane_tiles,
    std::vector<TileGeometry>& volume_tiles, tev_geometry::Point origin, std::uint8_t volume_kind,
    std::uint8_t wireframe_kind, std::uint8_t plane_kind) {
    // The coordinate table is matched to the mesh by position, so entry n has to belong to vertex
    // n of the slice.
    auto volume = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::table(std::move(volume_coordinates)), std::move(volume_slice),
        tiling::NoNormals{}, std::nullopt, kTileLimit);
    if (!volume) co_return tev_helper::fail(std::move(volume).error());
    auto lines = co_await tiling::build_tiles<tev_geometry::LineSegment>(
        origin, tiling::VertexAttributeSource::none(), std::move(wireframe), tiling::NoNormals{}, std::nullopt,
        kTileLimit);
    if (!lines) co_return tev_helper::fail(std::move(lines).error());
    auto plane = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::table(std::move(plane_coordinates)), std::move(plane_slice),
        tiling::NoNormals{}, std::nullopt, kTileLimit);
    if (!plane) co_return tev_helper::fail(std::move(plane).error());
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> counts{volume->size(), lines->size(),
                                                                         plane->size()};
    append_marked(*volume, volume_tiles, volume_kind);
    append_marked(*lines, wireframe_tiles, wireframe_kind);
    append_marked(*plane, plane_tiles, plane_kind);
    co_return counts;
}

namespace {

// Values outside 0 to 1 are clamped and fractions are cut off: 1.2 gives 255 and 0.5 gives 127.
std::uint8_t channel_byte(float c) { return static_cast<std::uint8_t>(std::clamp(c * 255.0F, 0.0F, 255.0F)); }

// The cell's colour as the map gives it, the no-data colour otherwise.
void push_cell(std::vector<std::uint8_t>& rgba, const tev_geometry::Property& property, const tev_geometry::Colormap& map,
               std::uint64_t cell) {
    const auto colour = tev_geometry::color_for_value(map, tev_geometry::value_at(property, cell));
    const tev_geometry::Color c = colour.value_or(map.nodata_color());
    rgba.push_back(channel_byte(c.r));
    rgba.push_back(channel_byte(c.g));
    rgba.push_back(channel_byte(c.b));
    rgba.push_back(channel_byte(c.a));
}

// Cells along each axis, as the distance between the bounds in either order: -3 and 5 give 8, and
// so do 5 and -3. The subtraction runs on unsigned numbers because the signed one could overflow
// for bounds far apart, while the wrapped unsigned result is exact.
std::array<std::uint64_t, 3> extents_of(const tev_geometry::GridBound& bounds) {
    auto n = [](std::int64_t a, std::int64_t b) {
        return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                      : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    };
    return {n(bounds.upper.x, bounds.lower.x), n(bounds.upper.y, bounds.lower.y), n(bounds.upper.z, bounds.lower.z)};
}

// The slices draw the grid lines of every cell on the grid's three lower
// faces, so what they write and hold grows with the faces' cells, not with
// the values the grid stores: the output takes at least kFaceCellBytes and
// the slicing and tiling about kFaceCellMemory per face cell (measured:
// 53 and 490 bytes at 80³). Both are checked from the header before the
// first slice is cut, as early refusals of what cannot fit at all; the
// room check that lets the files through holds their exact lengths, known
// once the tiles are cut and before the first file.
constexpr std::uint64_t kFaceCellBytes = 48;
constexpr std::uint64_t kFaceCellMemory = 400;

// Works on the cells of three faces, one per family. A grid of 80 by 80 by 80 has 3 * 6400 = 19200
// of them, which asks for 921600 bytes of output and 7680000 bytes of memory.
tev_helper::Result<void> check_slices_fit(const std::filesystem::path& directory, const std::string& name,
                                          const std::array<std::uint64_t, 3>& n) {
    using tev_helper::WideCount;
    // The first factor of each product is widened before it is multiplied. In plain 64 bits, two
    // extents of 2^32 would multiply to 0 and pass the check.
    const WideCount face = WideCount{n[0]} * n[1] + WideCount{n[0]} * n[2] + WideCount{n[1]} * n[2];
    if (auto room = writer_helper::check_output_room_bytes(directory, name, face, face * kFaceCellBytes); !room) {
        return room;
    }
    // The room check bounds the count to what a file system holds.
    return tev_helper::check_memory_budget(name, static_cast<std::uint64_t>(face), "cells on the faces it draws",
                                           kFaceCellMemory);
}

// A voxet whose vertices are placed one by one draws every section with
// tiles of its own: each cell three times (once in each family), one
// section held at a time.
tev_helper::Result<void> check_placed_sections_fit(const std::filesystem::path& directory, const std::string& name,
                                                   const std::array<std::uint64_t, 3>& n) {
    using tev_helper::WideCount;
    // Output grows with the volume here, not with the faces: 80 by 80 by 80 cells are drawn
    // 1536000 times in all and need at least 73728000 bytes.
    const WideCount drawn = WideCount{3} * n[0] * n[1] * n[2];
    if (auto room = writer_helper::check_output_room_bytes(directory, name, drawn, drawn * kFaceCellBytes); !room) {
        return room;
    }
    // Memory follows the largest single section, as the sections are held one at a time: 100 by 50
    // by 10 cells give 5000. Plain 64-bit products suffice because write_voxet calls
    // check_slices_fit first, and its room check bounds the same three products.
    const std::uint64_t largest = std::max({n[0] * n[1], n[0] * n[2], n[1] * n[2]});
    return tev_helper::check_memory_budget(name, largest, "cells in its largest section", kFaceCellMemory);
}

} // namespace

// One image per section, in the order of the families: nk images of ni by nj, then nj of ni by nk,
// then ni of nj by nk. A grid of 4 by 3 by 2 cells gives 2 + 3 + 4 = 9 images. The property must
// hold ni * nj * nk values, which write_voxet checks before it calls this.
tev_helper::Result<gltf_bin::BinBuffer> voxet_section_images(const tev_geometry::Property& property,
                                                             const tev_geometry::Colormap& map,
                                                             const tev_geometry::GridBound& bounds) {
    const auto [ni, nj, nk] = extents_of(bounds);
    gltf_bin::BinBuffer images;
    images.image_lengths.reserve(ni + nj + nk);
    std::vector<std::uint8_t> rgba;
    // Clearing the buffer after each image is what makes the next one start at its first pixel;
    // the capacity stays for reuse.
    auto encode = [&](std::uint64_t width, std::uint64_t height) -> tev_helper::Result<void> {
        auto r = images.push_rgba_image(rgba, width, height);
        rgba.clear();
        return r;
    };
    for (std::uint64_t k = 0; k < nk; ++k) {
        for (std::uint64_t j = 0; j < nj; ++j) {
            // Cells are stored with i running fastest, then j, then k. In a grid of 4 by 3 by 2
            // the cell (1, 2, 1) is number 1 + 4 * (2 + 3 * 1) = 21.
            for (std::uint64_t i = 0; i < ni; ++i) push_cell(rgba, property, map, i + ni * (j + nj * k));
        }
        if (auto r = encode(ni, nj); !r) return tev_helper::fail(std::move(r).error());
    }
    for (std::uint64_t j = 0; j < nj; ++j) {
        for (std::uint64_t k = 0; k < nk; ++k) {
            for (std::uint64_t i = 0; i < ni; ++i) push_cell(rgba, property, map, i + ni * (j + nj * k));
        }
        if (auto r = encode(ni, nk); !r) return tev_helper::fail(std::move(r).error());
    }
    // This family runs from the highest i down, unlike the other two: with ni = 4 the images are
    // those of i = 3, 2, 1, 0. The test with the decrement inside ends an unsigned count at 0 and
    // does nothing when ni is 0.
    for (std::uint64_t i = ni; i-- > 0;) {
        for (std::uint64_t k = 0; k < nk; ++k) {
            for (std::uint64_t j = 0; j < nj; ++j) push_cell(rgba, property, map, i + ni * (j + nj * k));
        }
        if (auto r = encode(nj, nk); !r) return tev_helper::fail(std::move(r).error());
    }
    return images;
}

namespace {

using Placement = std::function<tev_helper::Result<void>(std::span<tev_geometry::Point>)>;
using tev_geometry::buffered_geometry::grid_slices::GridSlices;
using tev_geometry::buffered_geometry::grid_slices::SliceMeshes;

std::vector<Float3> unit_coordinates(const std::vector<tev_geometry::ColorNoAlpha>& place) {
    // The slicer marks every vertex with its place in the unit cube of the
    // grid: that is the vertex's texture coordinate.
    std::vector<Float3> out;
    // The order of the vertices is kept, since the tiler pairs the table with the mesh by
    // position.
    out.reserve(place.size());
    for (const auto& c : place) out.push_back({c.r, c.g, c.b});
    return out;
}

// The three files' tile kinds per family: (volume, wireframe, plane).
std::array<std::array<std::uint8_t, 3>, 3> family_kinds() {
    using K = gltf_bin::GltfMeshKind;
    // The outer index is the family, the inner one the drawing. The inner order is the one used
    // for `what` in placed_section and for the second member of kFiles.
    const std::array<std::array<K, 3>, 3> kinds{{{K::XyVolumeSlice, K::XyVolumeSliceWireframe, K::XyPlaneSlice},
                                                 {K::XzVolumeSlice, K::XzVolumeSliceWireframe, K::XzPlaneSlice},
                                                 {K::YzVolumeSlice, K::YzVolumeSliceWireframe, K::YzPlaneSlice}}};
    std::array<std::array<std::uint8_t, 3>, 3> out{};
    for (std::size_t f = 0; f < 3; ++f) {
        for (std::size_t k = 0; k < 3; ++k) out[f][k] = gltf_bin::tile_kind_of(kinds[f][k]);
    }
    return out;
}

// The files in writing order and what each holds of a section: 0 the
// volume slab, 1 the wireframe, 2 the plane.
constexpr std::array<std::pair<gltf_json::voxet::VoxetGltfMode, std::size_t>, 3> kFiles{{
    {gltf_json::voxet::VoxetGltfMode::Wireframes, 1},
    {gltf_json::voxet::VoxetGltfMode::Planes, 2},
    {gltf_json::voxet::VoxetGltfMode::VolumePlanes, 0},
}};

// Section t of family f: the family's first layer moved t steps across the
// family in the grid's frame, each vertex then placed, and the one drawing
// `what` (0 slab, 1 wireframe, 2 plane) cut into tiles about (0, 0, 0).
asio::awaitable<tev_helper::Result<std::vector<TileGeometry>>> placed_section(const SliceMeshes& family,
                                                                             tev_geometry::Vec3 step, std::uint64_t t,
                                                                             const Placement& place, std::size_t what,
                                                                             std::uint8_t kind) {
    // Section 0 is the layer as sliced. With a step of (0, 0, 5), section 3 lies 15 higher.
    const double d = static_cast<double>(t);
    auto move_and_place = [&](auto& mesh) -> tev_helper::Result<void> {
        auto& points = mesh.points.mut();
        for (auto& p : points) p = tev_geometry::Point{p.x + d * step.u, p.y + d * step.v, p.z + d * step.w};
        // Placement comes after the shift, because the shift is a straight line only in the grid's
        // own frame. A placement may bend it, so moving placed points by the step would give other
        // positions.
        return place(std::span<tev_geometry::Point>(points));
    };
    const tev_geometry::Point zero{0, 0, 0};
    tev_helper::Result<std::vector<TileGeometry>> tiles = std::vector<TileGeometry>{};
    if (what == 1) {
        // A copy on purpose, as is the mesh below: the family's first layer is the starting point
        // for each later section and must stay unmoved.
        auto lines = family.grid_lines;
        if (auto r = move_and_place(lines); !r) co_return tev_helper::fail(std::move(r).error());
        tiles = co_await tiling::build_tiles<tev_geometry::LineSegment>(
            zero, tiling::VertexAttributeSource::none(), std::move(lines), tiling::NoNormals{}, std::nullopt, kTileLimit);
    } else {
        auto mesh = what == 0 ? family.slab : family.plane;
        if (auto r = move_and_place(mesh); !r) co_return tev_helper::fail(std::move(r).error());
        // The coordinates come from the family's first layer and not from the moved points, so
        // they are the same for every t.
        tiles = co_await tiling::build_tiles<tev_geometry::Triangle>(
            zero, tiling::VertexAttributeSource::table(unit_coordinates(what == 0 ? family.slab_colors : family.plane_colors)),
            std::move(mesh), tiling::NoNormals{}, std::nullopt, kTileLimit);
    }
    if (!tiles) co_return tev_helper::fail(std::move(tiles).error());
    for (auto& tile : *tiles) tile.kind = static_cast<tiling::TileKind>(kind);
    co_return tiles;
}

// The three files of a voxet whose every section has tiles of its own,
// each vertex placed by `place`. Streamed: a first pass over the sections
// sums up their tiles for the documents, then each file's pass writes its
// tiles section by section, so one section's tiles are held at a time.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_placed_sections(
    const GridSlices& slices, const Placement& place, const std::string& name,
    const std::array<std::array<double, 3>, 3>& steps, const std::array<std::uint64_t, 3>& sections,
    const gltf_bin::BinBuffer* images, file_writer::FileWriter files, std::uint64_t reserved) {
    namespace json = gltf_json;
    // Runs each file's sections twice, once to measure and once to write. This relies on `place`
    // giving the same result for the same points both times. The references in the parameters must
    // outlive the coroutine; write_voxet ensures that by awaiting it while it still owns the
    // slices.
    const auto kinds = family_kinds();
    const auto& o = slices.orientation;
    // The xy sections are stacked along w, xz along v and yz along u, hence the reversed order.
    const std::array<tev_geometry::Vec3, 3> family_step{o.w_direction, o.v_direction, o.u_direction};
    // Pass 1, for the three files before the first is made: every
    // section's tiles summed up (a family's sections are cut alike), so
    // that the room check holds the files' exact length.
    struct Planned {
        std::string document;
        std::uint64_t binary = 0;
        std::string file_name;
    };
    std::vector<Planned> planned;
    // Starts from the bytes the caller has set aside, so the room check covers them together with
    // the three files.
    tev_helper::WideCount total = reserved;
    for (const auto& [mode, what] : kFiles) {
        // May be null, and then neither the summaries nor the written blocks are told of images.
        // Both passes have to derive it in the same way, or the lengths announced would not be
        // those written.
        const gltf_bin::BinBuffer* buffer = json::voxet::document_images(images, mode);
        std::vector<json::GltfMeshSummary> summaries;
        std::array<std::uint64_t, 3> per_section{};
        for (std::size_t f = 0; f < 3; ++f) {
            for (std::uint64_t t = 0; t < sections[f]; ++t) {
                auto tiles = co_await placed_section(slices.slices[f], family_step[f], t, place, what, kinds[f][what]);
                if (!tiles) co_return tev_helper::fail(std::move(tiles).error());
                // The document is given a single tile count per family, so it could not describe
                // sections of different counts. Section 0 sets the number and later ones must
                // match it.
                if (t > 0 && tiles->size() != per_section[f]) {
                    co_return tev_helper::fail("The sections of one family of the voxet were cut into unequal tiles");
                }
                per_section[f] = tiles->size();
                for (const auto& tile : *tiles) {
                    // Only the summary outlives the tile, so the memory held between sections does
                    // not include their geometry. With 10 sections of 6 tiles, summaries gains 60
                    // entries while per_section stays 6.
                    auto summary = json::GltfMeshSummary::from_tile(tile, buffer != nullptr);
                    if (!summary) co_return tev_helper::fail(std::move(summary).error());
                    summaries.push_back(*summary);
                }
            }
        }
        // Images plus the blocks of all tiles. This number goes into the file's head before any
        // block is written, so it must equal what the second pass puts out.
        std::uint64_t binary = buffer != nullptr ? buffer->bytes.size() : 0;
        for (const auto& summary : summaries) binary += summary.binary_length();
        const json::FamilyCounts family{per_section[0], per_section[1], per_section[2]};
        // The zero offset fits placed_section, which cuts its tiles about (0, 0, 0).
        auto document = json::voxet::sections_document(family, std::move(summaries), {0, 0, 0}, buffer, steps,
                                                       sections, mode, true);
        if (!document) co_return tev_helper::fail(std::move(document).error());
        std::string file_name = fmt::format("{}_{}", name, json::voxet::mode_text(mode));
        auto length = gltf_bin::glb_length(file_name + ".glb", document->size(), binary);
        if (!length) co_return tev_helper::fail(std::move(length).error());
        total += *length;
        planned.push_back({std::move(*document), binary, std::move(file_name)});
    }
    const tev_helper::WideCount drawn = tev_helper::WideCount{3} * sections[0] * sections[1] * sections[2];
    // The last point at which the output can be refused before a file exists; the total is now
    // exact and no longer the estimate per cell.
    if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), name, drawn, total); !room) {
        co_return tev_helper::fail(std::move(room).error());
    }
    // Entry m of planned was made from entry m of kFiles, so both lists are walked with the same
    // index.
    for (std::size_t m = 0; m < kFiles.size(); ++m) {
        const auto what = kFiles[m].second;
        const gltf_bin::BinBuffer* buffer = json::voxet::document_images(images, kFiles[m].first);
        const std::string& file_name = planned[m].file_name;
        const std::uint64_t binary = planned[m].binary;
        auto file = files.file_for_single_extension(file_name, "glb");
        if (!file) co_return tev_helper::fail(std::move(file).error());
        auto& out = *file->stream;
        if (auto r = gltf_bin::write_glb_head(out, std::move(planned[m].document), binary); !r)
            co_return tev_helper::fail(std::move(r).error());
        // Pass 2: the same tiles again, written as they come.
        std::uint64_t count = 0;
        // Scratch space and count live outside the section loops because they serve all tiles of
        // the file.
        std::vector<char> scratch;
        for (std::size_t f = 0; f < 3; ++f) {
            for (std::uint64_t t = 0; t < sections[f]; ++t) {
                // Same loops and same arguments as in the first pass, so the tiles arrive in the
                // order in which the document lists them.
                auto tiles = co_await placed_section(slices.slices[f], family_step[f], t, place, what, kinds[f][what]);
                if (!tiles) co_return tev_helper::fail(std::move(tiles).error());
                for (const auto& tile : *tiles) {
                    if (auto r = gltf_bin::write_tile_blocks(out, tile, buffer != nullptr, count, scratch); !r)
                        co_return tev_helper::fail(std::move(r).error());
                }
            }
        }
        // The image bytes follow the last tile; they are already part of the length written in the
        // head.
        if (buffer != nullptr) {
            if (auto r = out.write(std::string_view(reinterpret_cast<const char*>(buffer->bytes.data()),
                                                    buffer->bytes.size()));
                !r) {
                co_return tev_helper::fail(std::move(r).error());
            }
        }
        // Flushing while the stream is still at hand turns a late write error into a failure here,
        // before the handle is dropped and the entry closed.
        if (auto r = out.flush(); !r) co_return tev_helper::fail(std::move(r).error());
        file = {};
        if (auto closed = files.close_entry(file_name, "glb"); !closed) co_return tev_helper::fail(std::move(closed).error());
    }
    co_return files;
}

} // namespace

// The checks run from cheap to dear: extents first, then the colouring property, then slicing and
// tiling, then exact lengths, and files last. A null `place`, or one that points to an empty
// function, chooses the shared tiles; `reserved` is added to the length that the last room check
// tests.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_voxet(
    std::optional<tev_geometry::Colormap> map, tev_geometry::BufferedVoxet grid, file_writer::FileWriter files,
    std::optional<std::string> property_name,
    const std::function<tev_helper::Result<void>(std::span<tev_geometry::Point>)>* place, std::uint64_t reserved) {
    using tev_geometry::geometry_fail;
    namespace ge = tev_geometry::geometry_error;
    namespace json = gltf_json;
    // Name, bounds and extents are copied out because the grid is moved into the slicer further
    // down.
    const std::string name = grid.metadata.name;
    const tev_geometry::GridBound bounds = grid.bounds;
    const auto counts = extents_of(bounds);
    if (auto room = check_slices_fit(files.output_directory(), name, counts); !room) {
        co_return tev_helper::fail(std::move(room).error());
    }
    if (place != nullptr && *place) {
        if (auto room = check_placed_sections_fit(files.output_directory(), name, counts); !room) {
            co_return tev_helper::fail(std::move(room).error());
        }
    }
    // The colouring property leaves the grid before it is sliced; the slices
    // do not need it.
    std::optional<tev_geometry::Property> colouring;
    // Images need both a property name and a map. If either is missing, colouring stays empty and
    // the files are written without images.
    if (property_name && map) {
        auto& properties = grid.metadata.properties;
        auto it = std::find_if(properties.begin(), properties.end(),
                               [&](const tev_geometry::Property& p) { return p.name() == *property_name; });
        if (it == properties.end()) co_return geometry_fail(ge::PropertyNotFound{});
        // voxet_section_images computes cell numbers up to this product minus one, so a property
        // of any other length is refused: 4 by 3 by 2 cells need exactly 24 values.
        if (it->len() != counts[0] * counts[1] * counts[2]) co_return geometry_fail(ge::PropertyTypeMismatch{});
        // Moving the property out leaves an emptied element behind, which is erased at once so
        // that the slicer does not meet it.
        colouring = std::move(*it);
        properties.erase(it);
    }
    const tev_geometry::Colormap material = map ? *map : default_material("pseudo");
    auto slices = tev_geometry::buffered_geometry::grid_slices::convert_to_meshes(std::move(grid), &material);
    if (!slices) co_return tev_helper::fail(std::move(slices).error());
    const auto& o = slices->orientation;
    // Listed by axis, u, v, w, whereas sections below is listed by family. The xy family,
    // sections[0], is therefore stepped by steps[2].
    const std::array<std::array<double, 3>, 3> steps{{{o.u_direction.u, o.u_direction.v, o.u_direction.w},
                                                      {o.v_direction.u, o.v_direction.v, o.v_direction.w},
                                                      {o.w_direction.u, o.w_direction.v, o.w_direction.w}}};
    // Sections: xy across k, xz across j, yz across i.
    const std::array<std::uint64_t, 3> sections{counts[2], counts[1], counts[0]};
    if (place != nullptr && *place) {
        // Every section drawn with tiles of its own, its vertices placed.
        std::optional<gltf_bin::BinBuffer> section_images;
        if (colouring) {
            auto made = voxet_section_images(*colouring, *map, bounds);
            if (!made) co_return tev_helper::fail(std::move(made).error());
            section_images = std::move(*made);
            // The values are no longer needed once they are drawn into images, so they are
            // released before the tiles are built.
            colouring.reset();
        }
        // Awaited here and not handed back, since the slices, the steps and the images are locals
        // of this coroutine and are passed by reference or pointer.
        co_return co_await write_placed_sections(*slices, *place, name, steps, sections,
                                                 section_images ? &*section_images : nullptr, std::move(files),
                                                 reserved);
    }
    // Every tile sits at the grid's first corner, so that world coordinates
    // keep their precision.
    const tev_geometry::Point origin =
        slices->slices[0].slab.points.get().empty() ? tev_geometry::Point{} : slices->slices[0].slab.points.get().front();

    std::vector<TileGeometry> wireframes;
    std::vector<TileGeometry> planes;
    std::vector<TileGeometry> volumes;
    std::array<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, 3> family_counts{};
    const auto kinds = family_kinds();
    // Each family is tiled for one section only; the remaining sections are left to the steps and
    // counts given to the document. The meshes are moved out of the slices here, so the origin has
    // to be read before this loop.
    for (std::size_t f = 0; f < 3; ++f) {
        auto& family = slices->slices[f];
        auto volume_coordinates = unit_coordinates(family.slab_colors);
        auto plane_coordinates = unit_coordinates(family.plane_colors);
        auto tiled = co_await write_tiled(std::move(family.slab), std::move(family.plane), std::move(family.grid_lines),
                                          std::move(volume_coordinates), std::move(plane_coordinates), wireframes,
                                          planes, volumes, origin, kinds[f][0], kinds[f][1], kinds[f][2]);
        if (!tiled) co_return tev_helper::fail(std::move(tiled).error());
        family_counts[f] = *tiled;
    }
    std::optional<gltf_bin::BinBuffer> images;
    if (colouring) {
        auto made = voxet_section_images(*colouring, *map, bounds);
        if (!made) co_return tev_helper::fail(std::move(made).error());
        images = std::move(*made);
        colouring.reset();
    }
    // This order rules both loops below: documents[n] is made for entry n and written with entry
    // n.
    const struct {
        json::voxet::VoxetGltfMode mode;
        std::vector<TileGeometry>* tiles;
        std::size_t count; // index into a family's (volume, wireframe, plane) counts
    } files_to_write[] = {{json::voxet::VoxetGltfMode::Wireframes, &wireframes, 1},
                          {json::voxet::VoxetGltfMode::Planes, &planes, 2},
                          {json::voxet::VoxetGltfMode::VolumePlanes, &volumes, 0}};
    // The three documents and their files' lengths before the first file:
    // the room check holds what will be written, byte for byte.
    std::vector<std::string> documents;
    tev_helper::WideCount total = reserved;
    for (const auto& w : files_to_write) {
        // Picks one drawing's tile count from a family's tuple. With xy counts of (4, 2, 1), the
        // wireframe entry has count 1 and gets 2.
        auto pick = [&](std::size_t f) {
            const auto& c = family_counts[f];
            return w.count == 0 ? std::get<0>(c) : w.count == 1 ? std::get<1>(c) : std::get<2>(c);
        };
        const json::FamilyCounts family{pick(0), pick(1), pick(2)};
        // Wireframes never receive the images, even when there are some. The writing loop repeats
        // this choice and must agree with it, as the buffer enters the length computed here.
        const gltf_bin::BinBuffer* buffer =
            images && w.mode != json::voxet::VoxetGltfMode::Wireframes ? &*images : nullptr;
        auto document = json::voxet::sections_document(family, *w.tiles, buffer, steps, sections, w.mode);
        if (!document) co_return tev_helper::fail(std::move(document).error());
        const std::string file_name = fmt::format("{}_{}", name, json::voxet::mode_text(w.mode));
        auto length = gltf_bin::glb_length(file_name + ".glb", document->size(), gltf_bin::binary_length(*w.tiles, buffer));
        if (!length) co_return tev_helper::fail(std::move(length).error());
        total += *length;
        documents.push_back(std::move(*document));
    }
    // The same face count as in check_slices_fit, but tested against the exact total, including
    // `reserved`.
    const tev_helper::WideCount face =
        tev_helper::WideCount{counts[0]} * counts[1] + tev_helper::WideCount{counts[0]} * counts[2] +
        tev_helper::WideCount{counts[1]} * counts[2];
    if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), name, face, total); !room) {
        co_return tev_helper::fail(std::move(room).error());
    }
    for (std::size_t n = 0; n < std::size(files_to_write); ++n) {
        const auto& w = files_to_write[n];
        const gltf_bin::BinBuffer* buffer =
            images && w.mode != json::voxet::VoxetGltfMode::Wireframes ? &*images : nullptr;
        const std::string file_name = fmt::format("{}_{}", name, json::voxet::mode_text(w.mode));
        auto file = files.file_for_single_extension(file_name, "glb");
        if (!file) co_return tev_helper::fail(std::move(file).error());
        // The document is moved out and its slot is not read again. The tiles are passed by
        // reference and stay whole until all files are written.
        auto written = gltf_bin::write_glb(*file->stream, std::move(documents[n]), *w.tiles, buffer);
        if (!written) co_return tev_helper::fail(std::move(written).error());
        // As in write_placed_sections, the stream handle goes before the entry is closed.
        file = {};
        if (auto closed = files.close_entry(file_name, "glb"); !closed) co_return tev_helper::fail(std::move(closed).error());
    }
    co_return files;
}

} // namespace tev_writers::gltf::gltf_voxet
