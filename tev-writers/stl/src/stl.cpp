/*
 * Reduces a geometry to one triangle mesh, works out a normal and three 32-bit corners per
 * triangle, and writes them as a binary STL file. The write runs through the other functions in a
 * fixed order: conversion to a mesh, the count limit, a check of every facet, and only then the
 * file. Errors are returned as results, and two guards stay armed until the file's entry has
 * closed without one. The boxed writer offers the same call as a coroutine.
 */
#include "tev_writers/stl.hpp"

#include "tev_geometry/grid_parts.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/unwritten_columns.hpp"

namespace tev_writers::stl {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

tev_helper::Result<StlTriangle> to_stl_triangle(const tev_geometry::Triangle& t,
                                                std::span<const tev_geometry::Point> points) {
    for (auto v : t.vertices) {
        // Has to come before the normal and the corner loop, which use these indices on `points`.
        // With three points the indices 0 to 2 pass and 3 is refused.
        if (v >= points.size()) return tev_helper::failf("Triangle {} refers to point {} of {}",
                                                         tev_geometry::debug_form(t), v, points.size());
    }
    auto n = tev_geometry::primitive_based::triangle_normal(t, points);
    if (!n) return std::unexpected(std::move(n).error());
    const double length = std::sqrt(n->u * n->u + n->v * n->v + n->w * n->w);
    StlTriangle out;
    // A cross product of huge coordinates may overflow even 64 bits; its
    // direction is then that of the same product scaled down.
    if (std::isfinite(length)) {
        // Divided in 64 bits and narrowed last, so the rounding to float happens once.
        out.normal = {static_cast<float>(n->u / length), static_cast<float>(n->v / length),
                      static_cast<float>(n->w / length)};
    } else {
        // Dividing by the largest component keeps the squares in range. For (0, 0, 1e200) the
        // square 1e400 is infinite; scaled by m = 1e200 the vector is (0, 0, 1) with length 1.
        const double m = std::max({std::fabs(n->u), std::fabs(n->v), std::fabs(n->w)});
        const double u = n->u / m;
        const double v = n->v / m;
        const double w = n->w / m;
        const double l = std::sqrt(u * u + v * v + w * w);
        out.normal = {static_cast<float>(u / l), static_cast<float>(v / l), static_cast<float>(w / l)};
    }
    for (std::size_t k = 0; k < 3; ++k) {
        // Only the output is rounded; the normal above comes from the 64-bit points. Near 5
        // million a float has steps of 0.5, so 5432100.3 is written as 5432100.5.
        const auto& p = points[t.vertices[k]];
        out.vertices[k] = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    }
    return out;
}

tev_helper::Result<tev_geometry::TinMesh> triangle_mesh(BufferedGeometry geometry, tev_geometry::ColumnLedger* ledger) {
    // Each conversion yields a kind that is written directly, or a
    // collection's merge, which may need one more step.
    for (int step = 0; step < 4; ++step) {
        tev_helper::Result<BufferedGeometry> next = tev_helper::fail("Unsupported geometry kind");
        switch (geometry.kind()) {
        // Moved out, which is allowed because `geometry` is this function's own value.
        case GeometryKind::Tin: return std::move(*geometry.get_if<GeometryKind::Tin>());
        case GeometryKind::Tetrahedral:
            return tev_geometry::buffered_geometry::mesh::extract_hull_surface(*geometry.get_if<GeometryKind::Tetrahedral>(), true, false);
        case GeometryKind::SGrid:
            next = tev_algorithms::segmentation::segment_grid(*geometry.get_if<GeometryKind::SGrid>(), false, 0);
            break;
        case GeometryKind::ElevationGrid:
            next = tev_geometry::buffered_geometry::convert_to_tin(std::move(*geometry.get_if<GeometryKind::ElevationGrid>()));
            break;
        case GeometryKind::SubdividedGeometry:
            // The file holds no columns: they are no reason to refuse the
            // merge. Triangles whichever part comes first: a point set
            // beside a TIN is left out, not the TIN.
            writer_helper::drop_part_columns(*geometry.get_if<GeometryKind::SubdividedGeometry>());
            next = tev_geometry::merge_parts_preferring(std::move(*geometry.get_if<GeometryKind::SubdividedGeometry>()),
                                                        {"STL", "stl", ledger}, {GeometryKind::Tin, GeometryKind::Tetrahedral});
            break;
        default: return tev_helper::failf("Unsupported geometry kind {}", tev_geometry::kind_name(geometry.kind()));
        }
        if (!next) return std::unexpected(std::move(next).error());
        // The converted geometry goes through the switch again, so a TIN made here is returned in
        // the next round.
        geometry = std::move(*next);
    }
    return tev_helper::fail("Unsupported geometry kind");
}

tev_helper::Result<std::vector<StlTriangle>> collect_triangles(BufferedGeometry geometry) {
    // Called without a ledger, so nothing is recorded about what a merge fills.
    auto mesh = triangle_mesh(std::move(geometry));
    if (!mesh) return std::unexpected(std::move(mesh).error());
    const auto& points = mesh->points.get();
    std::vector<StlTriangle> out;
    out.reserve(std::max<std::size_t>(4, mesh->primitives.get().size()));
    for (const auto& t : mesh->primitives.get()) {
        auto facet = to_stl_triangle(t, points);
        if (!facet) return std::unexpected(std::move(facet).error());
        out.push_back(*facet);
    }
    return out;
}

namespace {

// The largest value of the format's 32-bit facet count.
constexpr std::uint64_t kMaxFacets = 0xFFFFFFFFULL;

// Stores the value little-endian on any host: 1 becomes 01 00 00 00. memcpy is used because a char
// buffer need not be aligned for a 32-bit store.
void put_u32(char* at, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(at, &v, 4);
}
void put_f32(char* at, float f) { put_u32(at, std::bit_cast<std::uint32_t>(f)); }

} // namespace

tev_helper::Result<FileWriter> write_geometry(FileWriter files, BufferedGeometry geometry) {
    // Copied before the geometry is moved away; the file, its entry and the entry's close all go
    // by this name.
    const std::string name = geometry.metadata().name;
    report_no_place(files, "an STL file holds triangles alone");
    auto mesh = triangle_mesh(std::move(geometry), files.column_ledger());
    if (!mesh) return std::unexpected(std::move(mesh).error());
    const auto& points = mesh->points.get();
    const auto& triangles = mesh->primitives.get();
    // Tested before a file exists, and what makes the narrowing cast of the count below lossless.
    if (triangles.size() > kMaxFacets) {
        return tev_helper::failf("Binary STL holds at most 4294967295 triangles, got {}", triangles.size());
    }
    // First pass: every facet must be writable before the file exists.
    for (const auto& t : triangles) {
        if (auto facet = to_stl_triangle(t, points); !facet) return std::unexpected(std::move(facet).error());
    }
    auto file = files.file_for_single_extension(name, "stl");
    if (!file) return std::unexpected(std::move(file).error());
    // A failed write (a full disk, a file size limit) leaves no file: a
    // truncated STL still announces every facet, and other readers take it
    // without a word.
    writer_helper::TempOutputGuard created(files.output_directory() / file->file_name, "STL output");
    // Declared after `created`, so on an early return this guard is destroyed first and the one
    // for the file path second.
    file_writer::EntryGuard entry(files, name, "stl");
    {
        auto& out = *file->stream;
        // 80 header bytes that stay zero, then the count at offset 80.
        std::array<char, 84> head{};
        put_u32(head.data() + 80, static_cast<std::uint32_t>(triangles.size()));
        std::array<char, 50> record{};
        Result<void> r = out.write(std::string_view(head.data(), head.size()));
        // `r` carries the first failed write, the header's included, and ends the loop.
        for (std::size_t i = 0; r && i < triangles.size(); ++i) {
            // Dereferenced without a test because the first pass accepted the same triangles and
            // points, and nothing has changed the mesh since.
            const StlTriangle facet = *to_stl_triangle(triangles[i], points);
            for (std::size_t k = 0; k < 3; ++k) put_f32(record.data() + 4 * k, facet.normal[k]);
            // The normal fills bytes 0 to 11, the corners start at 12, 24 and 36, and the last two
            // bytes stay zero. The y of the third corner (c = 2, k = 1) goes to 12 + 24 + 4 = 40.
            for (std::size_t c = 0; c < 3; ++c) {
                for (std::size_t k = 0; k < 3; ++k) put_f32(record.data() + 12 + 12 * c + 4 * k, facet.vertices[c][k]);
            }
            r = out.write(std::string_view(record.data(), record.size()));
        }
        if (!r) return std::unexpected(std::move(r).error().context(fmt::format("while writing {}", file->file_name)));
    }
    const std::string file_name = file->file_name;
    // The stream is given up before its entry is closed. An error from the close is treated like a
    // failed write, as buffered bytes may reach the disk only then.
    file->stream.reset();
    if (auto closed = files.close_entry(name, "stl"); !closed) {
        return std::unexpected(std::move(closed).error().context(fmt::format("while writing {}", file_name)));
    }
    // The success path alone gets here; each return above leaves both guards armed.
    entry.keep();
    created.disarm();
    return files;
}

BoxedWriter<BufferedGeometry> boxed_stl_writer() {
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        [[nodiscard]] std::type_index type_id() const override { return typeid(Boxed); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // There is no co_await, so once started the write runs to its end without suspending.
            co_return write_geometry(std::move(files), std::move(geometry));
        }
    };
    // Boxed has no state, so one const object can be shared.
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>());
}

} // namespace tev_writers::stl
