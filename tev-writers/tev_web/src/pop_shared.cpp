#include "tev_writers/tev_web/pop_shared.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "block_writer.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/kd_tree.hpp"
#include "tev_writers/tev_web/continuous.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"

namespace tev_writers::tev_web {

namespace pop_shared_detail {

using tev_geometry::Point;
using tev_helper::JsonTextWriter;
using tev_helper::Result;

constexpr double kFlatExtent = 2.220446049250313e-16;
// A triangle whose normal is below this on every axis is degenerate.
constexpr double kDegenerate = 2.220446049250313e-16;
constexpr std::uint32_t kNotWritten = std::numeric_limits<std::uint32_t>::max();

// The working records of the mesh vertices, overwritten by every tile that
// uses a vertex, are kept as one list per field: walking a level's indices
// reads only the output numbers, a tile's vertices only their marks, so
// each walk brings as little of its tile into the cache as it can.
using Quantised = std::array<std::uint16_t, 3>;
// A triangle's corners (vertex numbers lie below 2^32).
using Corners = std::array<std::uint32_t, 3>;
// What a level writes of a vertex whatever the tile: its texture
// coordinate and its normal.
struct VertexLook {
    std::array<float, 2> texture{};
    std::array<std::uint8_t, 3> normal{};
};

// Point → the triangles using it, in triangle order (a triangle naming a
// point twice is listed twice): one flat list with an offset per point.
// Triangle numbers take `Id`, 32 bits whenever the list fits them.
template <typename Id>
struct PointTriangles {
    std::vector<Id> offsets;
    std::vector<Id> listed;

    [[nodiscard]] std::span<const Id> of(std::uint64_t point) const {
        return std::span<const Id>(listed).subspan(offsets[point], offsets[point + 1] - offsets[point]);
    }

    // By counting sort, the offsets serving as the fill cursors and then
    // moved back by one place: `counted` counts (write_pop_geometry has
    // checked every corner against the points), `fill` lists
    // the triangles, so that the list need not exist while other large
    // lists are worked out in between.
    static PointTriangles counted(std::uint64_t points, std::span<const tev_geometry::Triangle> triangles) {
        PointTriangles index;
        tev_geometry::reserve_exactly(index.offsets, points + 1);
        index.offsets.resize(points + 1, 0);
        for (const auto& t : triangles) {
            for (const std::uint64_t v : t.vertices) ++index.offsets[v + 1];
        }
        for (std::uint64_t j = 0; j < points; ++j) index.offsets[j + 1] += index.offsets[j];
        return index;
    }
    void fill(std::span<const tev_geometry::Triangle> triangles) {
        const std::uint64_t points = offsets.size() - 1;
        tev_geometry::reserve_exactly(listed, offsets[points]);
        listed.resize(offsets[points]);
        for (std::uint64_t i = 0; i < triangles.size(); ++i) {
            for (const std::uint64_t v : triangles[i].vertices) listed[offsets[v]++] = static_cast<Id>(i);
        }
        std::copy_backward(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(points), offsets.end());
        offsets[0] = 0;
    }
};

struct Box {
    Point min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity()};
    Point max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity()};
};

std::uint16_t quantise(double p, double min, double max) {
    const double extent = max - min;
    const double factor = extent >= kFlatExtent ? 65535.0 / extent : 65535.0;
    // floor(t) without a library call: below 1 (NaN too) it is 0, from 1 on
    // the truncation; the bounds as a maximum and a minimum, not branches.
    double t = (p - min) * factor + 0.5;
    t = 0.0 < t ? t : 0.0;
    t = t < 65535.0 ? t : 65535.0;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(t));
}

inline std::uint8_t normal_byte(double n) {
    // Below 1 (NaN too) 0, from 1 on the truncation, up to 255: the bounds
    // as a maximum and a minimum, not branches.
    double t = (n * 0.5 + 0.5) * 255.0;
    t = 0.0 < t ? t : 0.0;
    t = t < 255.0 ? t : 255.0;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(t));
}

// The planar texture coordinate along one mesh axis; a flat axis gives 0.
float planar(double p, double min, double max) {
    const double extent = max - min;
    return extent == 0.0 ? 0.0F : static_cast<float>((p - min) / extent);
}

const tev_geometry::CachedPropertyContainer<double>* texture_column(const tev_geometry::PropertyList& properties,
                                                                     std::string_view name) {
    for (const auto& p : properties) {
        if (p.name() != name) continue;
        if (p.alignment != tev_geometry::MeshPropertyAlignment::Vertex ||
            p.type() != tev_geometry::PropertyType::Float64) {
            continue;
        }
        return std::get_if<tev_geometry::CachedPropertyContainer<double>>(&p.data());
    }
    return nullptr;
}

// The value's kind and value, as the refusal names it.
std::string attribute_debug(const tev_geometry::ObjectAttributeValue& value) {
    static constexpr std::array<std::string_view, 7> kKinds{"NotSet", "Integer", "Float", "String",
                                                            "Bool",   "Color",   "TimeStamp"};
    const std::string_view kind = kKinds.at(value.index());
    if (std::holds_alternative<std::monostate>(value)) return std::string(kind);
    if (const auto* text = std::get_if<std::string>(&value)) return fmt::format("{}({:?})", kind, *text);
    return fmt::format("{}({})", kind, tev_geometry::attribute_value_text(value));
}

Result<std::uint64_t> tiling_limit_of(const tev_geometry::TinMesh& mesh, std::uint64_t given) {
    const auto& value = tev_geometry::attribute_lookup(
        mesh.metadata.attributes, tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::WebPopTilingLimit));
    if (std::holds_alternative<std::monostate>(value)) return given;
    if (const auto* n = std::get_if<std::int64_t>(&value); n != nullptr && *n > 0) {
        return static_cast<std::uint64_t>(*n);
    }
    return tev_helper::fail("Expected positive integer for web pop tiling limit, found: " + attribute_debug(value));
}

std::size_t decimal_digits(std::uint64_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

void put_point(JsonTextWriter& json, std::string_view key, const Point& p) {
    json.key(key);
    write_json_point(json, p);
}

// A level's block as the bytes of its elements, which are packed arrays.
template <typename T>
std::string_view bytes_of(const std::vector<T>& block) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == sizeof(typename T::value_type) * std::tuple_size_v<T>);
    return {reinterpret_cast<const char*>(block.data()), block.size() * sizeof(T)};
}

// Everything one call shares between its tiles.
template <typename Id>
class PopTiles {
public:
    // `index` comes counted; it is filled here.
    PopTiles(file_writer::FileWriter& files, const tev_geometry::TinMesh& mesh, const PopWrite& how,
             PointTriangles<Id> index)
        : files_(files), mesh_(mesh), how_(how), index_(std::move(index)), points_(mesh.points.span()),
          triangles_(mesh.primitives.span()) {
        mesh_box_ = points_.empty() ? Box{Point{0, 0, 0}, Point{0, 0, 0}} : box_of_points(points_);
        if (how.texture_path) {
            tex_u_ = texture_column(mesh.metadata.properties, "tex_u");
            tex_v_ = texture_column(mesh.metadata.properties, "tex_v");
            if (tex_u_ == nullptr || tex_v_ == nullptr) tex_u_ = tex_v_ = nullptr;
            if (tex_u_ != nullptr) {
                // The textured mesh's coordinates are the two columns.
                report_column(files, mesh.metadata.name, "tex_u");
                report_column(files, mesh.metadata.name, "tex_v");
            }
            const std::filesystem::path path(*how.texture_path);
            texture_ = path.filename().string();
        }
        // The looks first, while the point index is only counted: their
        // transient sums and the index's list are never held at once.
        if (how.colours == nullptr) work_out_looks();
        index_.fill(triangles_);
        // Large working lists, each touched once before use: on huge pages.
        // A vertex's output number and position are set when a tile takes
        // it, before anything reads them: those two lists are not filled
        // first.
        output_ = std::make_unique_for_overwrite<std::uint32_t[]>(points_.size());
        tev_geometry::advise_huge_pages(output_.get(), points_.size() * sizeof(std::uint32_t));
        q_ = std::make_unique_for_overwrite<Quantised[]>(points_.size());
        tev_geometry::advise_huge_pages(q_.get(), points_.size() * sizeof(Quantised));
        tev_geometry::reserve_exactly(tile_of_, points_.size());
        tile_of_.resize(points_.size(), 0);
        tev_geometry::reserve_exactly(stamp_, triangles_.size());
        stamp_.resize(triangles_.size(), 0);
    }

    void set_tile_count(std::uint64_t count) { digits_ = decimal_digits(count); }

    Result<void> write_tile(std::uint64_t tile, std::span<std::uint64_t> leaf) {
        // Ascending vertex numbers: the order the tile's triangles are
        // gathered in, and walks that stay close together in memory.
        sort_leaf(leaf);
        // The tile's triangles: every triangle touching a leaf vertex, once,
        // in leaf order and the map's order, which is also the order in
        // which they are sorted into levels.
        // The tile's vertices are gathered on the way, each once: the box
        // over them is the box over the triangles' corners (NaN never moves
        // a bound), and each is quantised once. The corners are copied out,
        // so that the levels walk lists of their own rather than the mesh's
        // triangles again.
        tile_corners_.clear();
        tile_vertices_.clear();
        std::uint64_t listed = 0;
        for (const std::uint64_t v : leaf) listed += index_.of(v).size();
        tev_geometry::reserve_exactly(tile_corners_, listed);
        const auto mark = static_cast<std::uint32_t>(tile + 1);
        for (const std::uint64_t v : leaf) {
            for (const std::uint64_t t : index_.of(v)) {
                if (stamp_[t] == mark) continue;
                stamp_[t] = mark;
                const auto& c = triangles_[t].vertices;
                const Corners corners{static_cast<std::uint32_t>(c[0]), static_cast<std::uint32_t>(c[1]),
                                      static_cast<std::uint32_t>(c[2])};
                tile_corners_.push_back(corners);
                for (const std::uint32_t corner : corners) {
                    if (tile_of_[corner] == mark) continue;
                    tile_of_[corner] = mark;
                    tile_vertices_.push_back(corner);
                }
            }
        }
        if (tile_corners_.empty()) return {};

        const Box box = box_of(tile_vertices_);
        for (const std::uint32_t v : tile_vertices_) quantise_vertex(v, box);
        sort_into_levels();

        if (how_.attribute_file && how_.colours == nullptr && !attr_json_) {
            auto written = write_attributes(files_, mesh_.metadata.attributes, "attrs" + how_.name, how_.aliases,
                                            how_.styles);
            if (!written) return std::unexpected(std::move(written.error()));
            attr_json_ = std::move(*written);
        }

        PopGeometry record;
        if (auto r = how_.colours != nullptr ? write_colour_levels(tile, record) : write_levels(tile, record); !r) {
            return r;
        }
        Point size{box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
        for (double* axis : {&size.x, &size.y, &size.z}) {
            if (std::abs(*axis) < kFlatExtent) *axis = 1.0;
        }
        record.position = box.min;
        record.size = size;
        record.local_position = Point{size.x / 2.0, size.y / 2.0, size.z / 2.0};
        record.texture = texture_;
        record.srs_code = how_.srs_code;
        if (how_.colours == nullptr) record.attr_json = attr_json_;
        records_.push_back(std::move(record));
        return {};
    }

    std::vector<PopGeometry>& records() { return records_; }

private:
    // The bounds in locals, so that they stay in registers.
    template <typename Each>
    static Box box_over(const Each& each) {
        Box box;
        double x0 = box.min.x, y0 = box.min.y, z0 = box.min.z;
        double x1 = box.max.x, y1 = box.max.y, z1 = box.max.z;
        each([&](const Point& p) {
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            z0 = std::min(z0, p.z);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
            z1 = std::max(z1, p.z);
        });
        return Box{Point{x0, y0, z0}, Point{x1, y1, z1}};
    }
    [[nodiscard]] Box box_of(std::span<const std::uint32_t> vertices) const {
        return box_over([&](const auto& add) {
            for (const std::uint32_t v : vertices) add(points_[v]);
        });
    }
    static Box box_of_points(std::span<const Point> points) {
        return box_over([&](const auto& add) {
            for (const Point& p : points) add(p);
        });
    }

    void quantise_vertex(std::uint64_t v, const Box& box) {
        const Point& p = points_[v];
        output_[v] = kNotWritten;
        q_[v] = {quantise(p.x, box.min.x, box.max.x), quantise(p.y, box.min.y, box.max.y),
                 quantise(p.z, box.min.z, box.max.z)};
    }

    // The texture coordinate of a vertex: its tex_u and tex_v values where
    // the mesh has them, else planar over the mesh's box.
    [[nodiscard]] std::array<float, 2> texture_of(std::uint64_t v) const {
        const Point& p = points_[v];
        std::optional<double> u;
        std::optional<double> tv;
        if (tex_u_ != nullptr) {
            const auto& us = tex_u_->get();
            const auto& vs = tex_v_->get();
            if (v < us.len()) u = us.get(v);
            if (v < vs.len()) tv = vs.get(v);
        }
        return {u ? static_cast<float>(*u) : planar(p.x, mesh_box_.min.x, mesh_box_.max.x),
                tv ? static_cast<float>(*tv) : planar(p.y, mesh_box_.min.y, mesh_box_.max.y)};
    }

    // The smooth normal of every vertex as bytes: the normals of its
    // triangles summed in triangle order (degenerate ones add nothing), unit
    // length, and (0, 0, 0) where the sum vanishes: the lenient vertex
    // normal of the writers' shared helper. One pass over the triangles adds
    // each triangle's normal into its corners (a corner named twice takes it
    // twice), the same additions in the same order as summing each vertex's
    // triangles, with a cross product per triangle rather than per corner;
    // the sums are gone once the bytes are kept beside each vertex's texture
    // coordinate, which a level then reads without the vertex's point.
    void work_out_looks() {
        std::vector<writer_helper::Normal> sums;
        tev_geometry::reserve_exactly(sums, points_.size());
        sums.resize(points_.size(), writer_helper::Normal{0.0, 0.0, 0.0});
        for (const auto& triangle : triangles_) {
            // The geometry model's triangle normal (the same cross product,
            // the same bound for a degenerate triangle), without building
            // an error for each degenerate one.
            const auto& c = triangle.vertices;
            const Point& a = points_[c[0]];
            const tev_geometryhelper::types::Vec3 e1 = points_[c[1]] - a;
            const tev_geometryhelper::types::Vec3 e2 = points_[c[2]] - a;
            const tev_geometryhelper::types::Vec3 n{e1.v * e2.w - e1.w * e2.v, e1.w * e2.u - e1.u * e2.w, e1.u * e2.v - e1.v * e2.u};
            if (std::fabs(n.u) < kDegenerate && std::fabs(n.v) < kDegenerate && std::fabs(n.w) < kDegenerate) continue;
            for (const std::uint64_t v : c) {
                auto& sum = sums[v];
                sum[0] += n.u;
                sum[1] += n.v;
                sum[2] += n.w;
            }
        }
        tev_geometry::reserve_exactly(looks_, points_.size());
        looks_.resize(points_.size());
        constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
        for (std::uint64_t v = 0; v < points_.size(); ++v) {
            const auto& sum = sums[v];
            VertexLook& look = looks_[v];
            look.texture = texture_of(v);
            if (std::abs(sum[0]) < kEpsilon && std::abs(sum[1]) < kEpsilon && std::abs(sum[2]) < kEpsilon) {
                look.normal = {normal_byte(0.0), normal_byte(0.0), normal_byte(0.0)};
                continue;
            }
            const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
            look.normal = {normal_byte(sum[0] / len), normal_byte(sum[1] / len), normal_byte(sum[2] / len)};
        }
    }

    // Ascending vertex numbers, which lie below 2^32: two stable counting
    // passes over 16 bits each.
    void sort_leaf(std::span<std::uint64_t> leaf) {
        spare_.resize(leaf.size());
        radix_count_.resize(std::size_t{1} << 16);
        const auto pass = [&](std::span<const std::uint64_t> from, std::span<std::uint64_t> to, unsigned shift) {
            std::fill(radix_count_.begin(), radix_count_.end(), 0);
            for (const std::uint64_t v : from) ++radix_count_[(v >> shift) & 0xFFFFU];
            std::uint64_t at = 0;
            for (auto& c : radix_count_) at += std::exchange(c, at);
            for (const std::uint64_t v : from) to[radix_count_[(v >> shift) & 0xFFFFU]++] = v;
        };
        pass(leaf, spare_, 0);
        pass(spare_, leaf, 16);
    }

    // The tile's triangles by level, each level in the tile's order (a
    // counting sort: one pass for the levels, one to place them).
    void sort_into_levels() {
        const std::size_t count = tile_corners_.size();
        tev_geometry::reserve_exactly(level_of_, count);
        level_of_.resize(count);
        std::array<std::uint64_t, kPopLevels> sizes{};
        for (std::size_t i = 0; i < count; ++i) {
            const Corners& c = tile_corners_[i];
            const std::uint8_t level = pop_triangle_level({q_[c[0]], q_[c[1]], q_[c[2]]});
            level_of_[i] = level;
            ++sizes[level];
        }
        std::array<std::uint64_t, kPopLevels> at{};
        std::uint64_t end = 0;
        for (std::size_t level = 0; level < kPopLevels; ++level) {
            at[level] = end;
            end += sizes[level];
            level_end_[level] = end;
        }
        tev_geometry::reserve_exactly(by_level_, count);
        by_level_.resize(count);
        for (std::size_t i = 0; i < count; ++i) by_level_[at[level_of_[i]]++] = tile_corners_[i];
    }

    [[nodiscard]] std::span<const Corners> level_triangles(std::size_t level) const {
        const std::uint64_t begin = level == 0 ? 0 : level_end_[level - 1];
        return std::span<const Corners>(by_level_).subspan(begin, level_end_[level] - begin);
    }

    // A level file is its indices, then per new vertex (in numbering
    // order) a colour, a texture coordinate, a position and a normal, block
    // after block. The indices go out while the vertices are numbered; the
    // vertex blocks follow from the list of the level's new vertices.
    Result<void> write_levels(std::uint64_t tile, PopGeometry& record) {
        // A level numbers at most the tile's vertices. Whether a corner is
        // new follows no pattern, so it is counted rather than branched on:
        // every corner is written at the next free place (one beyond the
        // tile's vertices at most), which only a new one keeps.
        fresh_.resize(tile_vertices_.size() + 1);
        std::uint32_t next = 0;
        for (std::size_t level = 0; level < kPopLevels; ++level) {
            const std::string name = fmt::format("{}{}_{}_{}", how_.prefix, how_.name, tile, level);
            auto file = files_.file_for_single_extension(name, "bin");
            if (!file) return std::unexpected(std::move(file.error()));
            BlockWriter out(*file->stream);
            const std::uint32_t first = next;
            const auto triangles = level_triangles(level);
            for (const Corners& corners : triangles) {
                for (const std::uint32_t v : corners) {
                    const std::uint32_t was = output_[v];
                    const bool fresh = was == kNotWritten;
                    const std::uint32_t output = fresh ? next : was;
                    output_[v] = output;
                    fresh_[next - first] = v;
                    next += fresh ? 1U : 0U;
                    if (auto r = out.put(output); !r) return r;
                }
            }
            // The level's new vertices, read once each into the blocks that
            // follow the indices.
            const std::size_t count = next - first;
            fresh_textures_.resize(count);
            fresh_positions_.resize(count);
            fresh_normals_.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t v = fresh_[i];
                const VertexLook& look = looks_[v];
                fresh_textures_[i] = look.texture;
                fresh_positions_[i] = q_[v];
                fresh_normals_[i] = look.normal;
            }
            // The colours of a mesh without colour files are black.
            static constexpr std::array<float, 3> kBlack{0.0F, 0.0F, 0.0F};
            for (std::size_t i = 0; i < count; ++i) {
                if (auto r = out.put(kBlack); !r) return r;
            }
            if (auto r = out.put_all(std::span<const std::array<float, 2>>(fresh_textures_)); !r) return r;
            if (auto r = out.put_all(std::span<const Quantised>(fresh_positions_)); !r) return r;
            if (auto r = out.put_all(std::span<const std::array<std::uint8_t, 3>>(fresh_normals_)); !r) return r;
            if (auto r = out.flush(); !r) return r;
            const std::uint64_t indices = 3 * triangles.size();
            record.levels[level] = PopLevel{file->file_name, indices, next - first};
            record.total_index_count += indices;
            record.total_vertex_count += next - first;
            file->stream.reset();
            if (auto r = files_.close_entry(name, "bin"); !r) return r;
        }
        return {};
    }

    // Colour mode: the tile's one colour file holds every level's new
    // vertices in turn; it stays open like every colour file.
    Result<void> write_colour_levels(std::uint64_t tile, PopGeometry& record) {
        const std::string name =
            fmt::format("{:0{}}_colormap{}_{}", tile, digits_, how_.name, how_.colours->colormap_id);
        auto file = files_.file_for_single_extension(name, "bin");
        if (!file) return std::unexpected(std::move(file.error()));
        std::uint32_t next = 0;
        for (std::size_t level = 0; level < kPopLevels; ++level) {
            colour_block_.clear();
            const std::uint32_t first = next;
            std::uint64_t indices = 0;
            for (const Corners& corners : level_triangles(level)) {
                for (const std::uint32_t v : corners) {
                    ++indices;
                    std::uint32_t& output = output_[v];
                    if (output != kNotWritten) continue;
                    output = next++;
                    const auto& c = how_.colours->colours[v];
                    colour_block_.push_back({static_cast<float>(c[0]) / 255.0F, static_cast<float>(c[1]) / 255.0F,
                                             static_cast<float>(c[2]) / 255.0F});
                }
            }
            if (auto r = file->stream->write(bytes_of(colour_block_)); !r) {
                return r;
            }
            record.levels[level] = PopLevel{file->file_name, indices, next - first};
            record.total_index_count += indices;
            record.total_vertex_count += next - first;
        }
        return {};
    }

    file_writer::FileWriter& files_;
    const tev_geometry::TinMesh& mesh_;
    const PopWrite& how_;
    PointTriangles<Id> index_;
    std::span<const Point> points_;
    std::span<const tev_geometry::Triangle> triangles_;
    // Per vertex: its number in the current tile's levels (kNotWritten
    // before the level that writes it), 1 + the last tile that took it, and
    // its position quantised in that tile's box.
    std::unique_ptr<std::uint32_t[]> output_;
    std::vector<std::uint32_t> tile_of_;
    std::unique_ptr<Quantised[]> q_;
    std::vector<std::uint32_t> tile_vertices_;
    // Per vertex its texture coordinate and normal as written (meshes
    // without colour files only).
    std::vector<VertexLook> looks_;
    // Per triangle: 1 + the last tile that took it.
    std::vector<std::uint32_t> stamp_;
    Box mesh_box_;
    const tev_geometry::CachedPropertyContainer<double>* tex_u_ = nullptr;
    const tev_geometry::CachedPropertyContainer<double>* tex_v_ = nullptr;
    std::optional<std::string> texture_;
    std::optional<std::string> attr_json_;
    std::size_t digits_ = 1;
    std::vector<Corners> tile_corners_;
    // Per tile triangle its level, and the tile's triangles level by level.
    std::vector<std::uint8_t> level_of_;
    std::vector<Corners> by_level_;
    std::array<std::uint64_t, kPopLevels> level_end_{};
    std::vector<std::uint64_t> spare_;
    std::vector<std::uint64_t> radix_count_;
    // The vertices a level numbers, in numbering order.
    std::vector<std::uint32_t> fresh_;
    std::vector<std::array<float, 2>> fresh_textures_;
    std::vector<Quantised> fresh_positions_;
    std::vector<std::array<std::uint8_t, 3>> fresh_normals_;
    std::vector<std::array<float, 3>> colour_block_;
    std::vector<PopGeometry> records_;
};

} // namespace pop_shared_detail

void PopLevel::serialize(tev_helper::JsonTextWriter& json) const {
    json.begin_object();
    json.key("src");
    json.string(src);
    json.key("indexCount");
    json.unsigned_integer(index_count);
    json.key("vertexCount");
    json.unsigned_integer(vertex_count);
    json.end_object();
}

void PopGeometry::serialize(tev_helper::JsonTextWriter& json) const {
    json.begin_object();
    pop_shared_detail::put_point(json, "position", position);
    pop_shared_detail::put_point(json, "localPosition", local_position);
    pop_shared_detail::put_point(json, "size", size);
    pop_shared_detail::put_point(json, "minBoundingBox", tev_geometry::Point{0, 0, 0});
    json.key("totalVertexCount");
    json.unsigned_integer(total_vertex_count);
    json.key("totalIndexCount");
    json.unsigned_integer(total_index_count);
    json.key("levels");
    json.begin_array();
    for (const auto& level : levels) level.serialize(json);
    json.end_array();
    if (texture) {
        json.key("texture");
        json.string(*texture);
    }
    json.key("srsCode");
    if (srs_code) {
        json.string(*srs_code);
    } else {
        json.null();
    }
    if (attr_json) {
        json.key("attrJson");
        json.string(*attr_json);
    }
    json.end_object();
}

std::uint8_t pop_triangle_level(const std::array<std::array<std::uint16_t, 3>, 3>& corners) {
    // Two corners agree above `shift` exactly when the bits in which they
    // differ (on any axis) all lie below it, so the three pairs all differ
    // at a shift once the pair closest together does: from its highest
    // differing bit on, which gives the level without trying each one.
    const auto apart = [](const std::array<std::uint16_t, 3>& a, const std::array<std::uint16_t, 3>& b) {
        return static_cast<unsigned>((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]));
    };
    const unsigned closest =
        std::min(std::min(apart(corners[0], corners[1]), apart(corners[1], corners[2])), apart(corners[0], corners[2]));
    const int level = 16 - static_cast<int>(std::bit_width(closest));
    return static_cast<std::uint8_t>(std::min(level, 15));
}

namespace pop_shared_detail {

template <typename Id>
tev_helper::Result<void> write_pop_tiles(file_writer::FileWriter& files, const tev_geometry::TinMesh& mesh,
                                         const PopWrite& how) {
    // The triangles of every point counted, before anything else is read
    // by point.
    auto index = PointTriangles<Id>::counted(mesh.points.size(), mesh.primitives.span());
    if (how.tiling_limit == 0) {
        throw std::logic_error("tiling limit must be greater than 0 for writing a pop geometry");
    }
    auto limit = tiling_limit_of(mesh, how.tiling_limit);
    if (!limit) return std::unexpected(std::move(limit.error()));
    const auto points = mesh.points.span();
    if (how.colours != nullptr && how.colours->colours.size() < points.size()) {
        return tev_helper::failf("The colour list holds {} colours for {} vertices.", how.colours->colours.size(),
                                 points.size());
    }
    if (points.size() >= kNotWritten) {
        return tev_helper::failf("A mesh of {} vertices is more than a progressive mesh numbers.", points.size());
    }
    PopTiles<Id> tiles(files, mesh, how, std::move(index));
    // The leaves as ranges of one index list, which each tile sorts in place.
    auto leaves = tev_geometry::kd_tree::build_leaf_ranges(points, tev_geometry::AxisCycle({0, 1, 2}),
                                                           static_cast<std::size_t>(*limit));
    tiles.set_tile_count(leaves.ends.size());
    std::size_t begin = 0;
    for (std::uint64_t tile = 0; tile < leaves.ends.size(); ++tile) {
        const std::size_t end = leaves.ends[tile];
        if (auto r = tiles.write_tile(tile, std::span<std::uint64_t>(leaves.indices).subspan(begin, end - begin)); !r) {
            return r;
        }
        begin = end;
    }

    if (how.collector != nullptr) {
        for (auto& record : tiles.records()) how.collector->push_back(std::move(record));
        return {};
    }
    if (how.colours != nullptr) return {};
    const std::string name = "inline" + how.name;
    auto file = files.file_for_single_extension(name, "json");
    if (!file) return std::unexpected(std::move(file.error()));
    file_writer::OutputStream& out = *file->stream;
    JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                        [&out](std::string_view text) { return out.write(text); });
    json.begin_array();
    for (const auto& record : tiles.records()) record.serialize(json);
    json.end_array();
    if (auto r = json.finish(); !r) return r;
    file->stream.reset();
    return files.close_entry(name, "json");
}

} // namespace pop_shared_detail

tev_helper::Result<void> write_pop_geometry(file_writer::FileWriter& files, const tev_geometry::TinMesh& mesh,
                                            const PopWrite& how) {
    // The web writer's entry checks a whole collection first; this one keeps
    // a mesh handed in directly from counting past its points.
    if (auto r = tev_geometry::check_element_points(mesh.primitives.span(), mesh.points.size()); !r) return r;
    // 32-bit triangle numbers and offsets halve the point index wherever
    // every corner's place in it fits them.
    if (3 * static_cast<std::uint64_t>(mesh.primitives.size()) <= std::numeric_limits<std::uint32_t>::max()) {
        return pop_shared_detail::write_pop_tiles<std::uint32_t>(files, mesh, how);
    }
    return pop_shared_detail::write_pop_tiles<std::uint64_t>(files, mesh, how);
}

} // namespace tev_writers::tev_web
