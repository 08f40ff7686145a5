#include <tev_writers/gltf/gltf_point_and_mesh.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <tev_geometry/kd_tree.hpp>
#include <tev_geometry/primitive_based/primitives.hpp>
#include <tev_writers/gltf/gltf_json.hpp>
#include <tev_writers/writer_helper.hpp>
#include <tev_writers/writer_helper/mesh_operations.hpp>

namespace tev_writers::gltf::gltf_point_and_mesh {

namespace tiling = writer_helper::tiling_helper;
using tev_geometry::Point;
using tev_helper::Result;

namespace {

constexpr std::uint64_t kMeshTileLimit = 20000;

const tev_geometry::CachedPropertyContainer<double>* float64_vertex_column(const tev_geometry::PropertyList& properties,
                                                                          std::string_view name) {
    for (const auto& p : properties) {
        if (p.name() != name || p.alignment != tev_geometry::MeshPropertyAlignment::Vertex) continue;
        if (const auto* c = std::get_if<tev_geometry::CachedPropertyContainer<double>>(&p.data())) return c;
    }
    return nullptr;
}

// Writes "<name>.glb" whole: the length checked before the file exists,
// the head with the document, the tiles' blocks by `tiles(out, count)`,
// the images, the entry closed. A write cut on the way (a full disk, a
// file size limit) removes its file and leaves the set as it was: a cut
// GLB announces more bytes than it holds.
template <typename Tiles>
Result<void> write_glb_file(file_writer::FileWriter& files, const std::string& name, std::string json,
                            std::uint64_t bin, const BinBuffer* images, Tiles&& tiles) {
    auto length = gltf_bin::glb_length(name + ".glb", json.size(), bin);
    if (!length) return tev_helper::fail(std::move(length).error());
    auto file = files.file_for_single_extension(name, "glb");
    if (!file) return tev_helper::fail(std::move(file).error());
    const std::string file_name = file->file_name;
    writer_helper::TempOutputGuard created(files.output_directory() / file_name, "glTF output");
    file_writer::EntryGuard entry(files, name, "glb");
    auto context = [&](tev_helper::Error e) {
        return tev_helper::fail(std::move(e).context(fmt::format("while writing {}", file_name)));
    };
    auto& out = *file->stream;
    if (auto r = gltf_bin::write_glb_head(out, std::move(json), bin); !r) return context(std::move(r).error());
    std::uint64_t count = 0;
    if (auto r = tiles(out, count); !r) return context(std::move(r).error());
    if (images != nullptr) {
        if (auto r = out.write(std::string_view(reinterpret_cast<const char*>(images->bytes.data()), images->bytes.size()));
            !r) {
            return context(std::move(r).error());
        }
    }
    if (auto r = out.flush(); !r) return context(std::move(r).error());
    file = {};
    if (auto r = files.close_entry(name, "glb"); !r) return context(std::move(r).error());
    entry.keep();
    created.disarm();
    return {};
}

} // namespace

Result<BinBuffer> load_texture_image_bytes(std::span<const std::uint8_t> bytes) {
    auto image = writer_helper::colour_helper::read_png_rgba(bytes);
    if (!image) return tev_helper::fail(std::move(image).error());
    BinBuffer buffer;
    if (auto r = buffer.push_rgba_image(image->rgba, image->width, image->height); !r) {
        return tev_helper::fail(std::move(r).error().context("while encoding the texture image"));
    }
    return buffer;
}

Result<std::optional<BinBuffer>> load_texture_image(const std::optional<std::string>& path) {
    if (!path) return std::optional<BinBuffer>();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path->c_str(), "rb"), &std::fclose);
    if (!file) return tev_helper::failf("The texture image {} cannot be opened", *path);
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < block.size()) break;
    }
    if (std::ferror(file.get()) != 0) return tev_helper::failf("The texture image {} cannot be read", *path);
    auto buffer = load_texture_image_bytes(bytes);
    if (!buffer) return tev_helper::fail(std::move(buffer).error().context(fmt::format("while loading {}", *path)));
    return std::optional<BinBuffer>(std::move(*buffer));
}

namespace {

// Texture coordinates made of the columns tex_u and tex_v hold them.
void report_texture_columns(const file_writer::FileWriter& files, const std::string& part,
                            const TextureCoordinateSource& source) {
    if (!std::holds_alternative<TextureCoordinateSource::Table>(source.source)) return;
    report_column(files, part, "tex_u");
    report_column(files, part, "tex_v");
}

} // namespace

TextureCoordinateSource texture_coordinate_source(const tev_geometry::PropertyList& properties,
                                                  std::span<const Point> points, const AxisFrame& frame) {
    if (points.empty()) return TextureCoordinateSource::none();
    Point min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity()};
    Point max{-min.x, -min.y, -min.z};
    for (const auto& q : points) {
        const Point p = frame.apply(q);
        min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
        max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    }
    const auto* u = float64_vertex_column(properties, "tex_u");
    const auto* v = float64_vertex_column(properties, "tex_v");
    if (u == nullptr || v == nullptr) return TextureCoordinateSource::normalised(min, max);
    // A flat axis gives 0 rather than a division by zero.
    auto normalise = [](double c, double lo, double hi) { return hi > lo ? (c - lo) / (hi - lo) : 0.0; };
    const std::size_t n = std::min({u->get().len(), v->get().len(), points.size()});
    std::vector<Float3> table;
    table.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto uu = u->get().get_owned(i);
        const auto vv = v->get().get_owned(i);
        const Point p = frame.apply(points[i]);
        table.push_back({static_cast<float>(uu ? *uu : normalise(p.x, min.x, max.x)),
                         static_cast<float>(vv ? *vv : normalise(p.y, min.y, max.y)), 0.0F});
    }
    // Vertices past the shorter column take their normalised position, so
    // every vertex has a coordinate.
    for (std::size_t i = n; i < points.size(); ++i) {
        const Point p = frame.apply(points[i]);
        table.push_back({static_cast<float>(normalise(p.x, min.x, max.x)),
                         static_cast<float>(normalise(p.y, min.y, max.y)), 0.0F});
    }
    return TextureCoordinateSource::table(std::move(table));
}

std::vector<std::int32_t> pack_colours(const std::vector<std::array<std::uint8_t, 4>>& rgba) {
    std::vector<std::int32_t> out;
    out.reserve(rgba.size());
    for (const auto& c : rgba) {
        const std::uint32_t packed = std::uint32_t{c[0]} | (std::uint32_t{c[1]} << 8) | (std::uint32_t{c[2]} << 16) |
                                     (std::uint32_t{c[3]} << 24);
        out.push_back(static_cast<std::int32_t>(packed));
    }
    return out;
}

Result<void> check_finite(std::string_view name, std::span<const Point> points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return tev_helper::failf("Geometry {} has a non-finite coordinate at vertex {}", name, i);
        }
    }
    return {};
}

std::vector<Float3> area_weighted_normals(const tev_geometry::TinMesh& mesh, Float3 up) {
    const auto& points = mesh.points.get();
    const std::size_t n = points.size();
    std::vector<std::array<double, 3>> sums(n, std::array<double, 3>{0.0, 0.0, 0.0});
    for (const auto& t : mesh.primitives.get()) {
        const auto [a, b, c] = t.vertices;
        if (a >= n || b >= n || c >= n) continue;
        const Point& p0 = points[a];
        const double ux = points[b].x - p0.x, uy = points[b].y - p0.y, uz = points[b].z - p0.z;
        const double vx = points[c].x - p0.x, vy = points[c].y - p0.y, vz = points[c].z - p0.z;
        const std::array<double, 3> cross{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
        for (const auto v : t.vertices) {
            auto& s = sums[v];
            s[0] += cross[0];
            s[1] += cross[1];
            s[2] += cross[2];
        }
    }
    std::vector<Float3> out;
    out.reserve(n);
    for (const auto& s : sums) {
        const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        // An empty or overflowing sum has no direction.
        if (!(len > 0.0) || !std::isfinite(len)) {
            out.push_back(up);
            continue;
        }
        out.push_back({static_cast<float>(s[0] / len), static_cast<float>(s[1] / len), static_cast<float>(s[2] / len)});
    }
    return out;
}

Result<void> write_tiles_file(file_writer::FileWriter& files, const tev_geometry::CommonData& metadata,
                              std::vector<GltfTile> tiles, const BinBuffer* images) {
    auto json = gltf_json::tiles_document(metadata, tiles, images);
    if (!json) return tev_helper::fail(std::move(json).error());
    // Refused before the file exists: a file the 32-bit length cannot
    // describe would read back as garbage.
    auto length = gltf_bin::glb_length(metadata.name + ".glb", json->size(), gltf_bin::binary_length(tiles, images));
    if (!length) return tev_helper::fail(std::move(length).error());
    auto file = files.file_for_single_extension(metadata.name, "glb");
    if (!file) return tev_helper::fail(std::move(file).error());
    auto written = gltf_bin::write_glb(*file->stream, std::move(*json), tiles, images);
    if (!written) return tev_helper::fail(std::move(written).error().context(fmt::format("while writing {}", file->file_name)));
    file = {};
    return files.close_entry(metadata.name, "glb");
}

// The written frame's minimum corner of `points` (the origin of their
// tiles), found in one pass that also looks for a coordinate that is not
// finite: x − x is 0 for all others. No points: the origin.
Result<Point> written_origin(std::string_view name, std::span<const Point> points, const AxisFrame& frame) {
    if (points.empty()) return Point{};
    std::array<double, 3> lo{points.front().x, points.front().y, points.front().z};
    std::array<double, 3> hi = lo;
    double finite = 0.0;
    for (const auto& p : points) {
        lo = {std::min(lo[0], p.x), std::min(lo[1], p.y), std::min(lo[2], p.z)};
        hi = {std::max(hi[0], p.x), std::max(hi[1], p.y), std::max(hi[2], p.z)};
        finite += (p.x - p.x) + (p.y - p.y) + (p.z - p.z);
    }
    if (finite != 0.0) {
        if (auto r = check_finite(name, points); !r) return std::unexpected(std::move(r).error());
    }
    frame.turn_box(lo, hi);
    return Point{lo[0], lo[1], lo[2]};
}

namespace {

// The leaves name their points in no order memory likes: each loop over a
// tile asks for its points well before it reads them. Kept out of line,
// where the request stays (inlined into the writer's passes it was lost).
constexpr std::size_t kPointsAhead = 32;

// Both ends of a point: a quarter of them straddle two cache lines.
inline void prefetch_point(const Point* p) {
    __builtin_prefetch(p);
    __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(Point) - 1);
}

// The box of the points idx[0 .. m) in their own frame.
template <typename Index>
[[gnu::noinline]] void tile_box(const Point* base, const Index* idx, std::size_t m, std::array<double, 3>& lo,
                                std::array<double, 3>& hi) {
    const std::size_t head = m > kPointsAhead ? m - kPointsAhead : 0;
    const auto one = [&](std::size_t k) {
        const Point& p = base[idx[k]];
        lo = {std::min(lo[0], p.x), std::min(lo[1], p.y), std::min(lo[2], p.z)};
        hi = {std::max(hi[0], p.x), std::max(hi[1], p.y), std::max(hi[2], p.z)};
    };
    for (std::size_t k = 0; k < head; ++k) {
        prefetch_point(base + idx[k + kPointsAhead]);
        one(k);
    }
    for (std::size_t k = head; k < m; ++k) one(k);
}

// The points idx[0 .. m) turned into the written frame.
template <typename Index>
[[gnu::noinline]] void turned_points(const Point* base, const Index* idx, std::size_t m, const AxisFrame& frame,
                                     Point* out) {
    const std::size_t head = m > kPointsAhead ? m - kPointsAhead : 0;
    for (std::size_t k = 0; k < head; ++k) {
        prefetch_point(base + idx[k + kPointsAhead]);
        out[k] = frame.apply(base[idx[k]]);
    }
    for (std::size_t k = head; k < m; ++k) out[k] = frame.apply(base[idx[k]]);
}

} // namespace

Result<void> write_point_set(tev_geometry::BufferedPointSet set, std::optional<std::vector<std::int32_t>> colours,
                             const std::optional<std::string>& texture_path, file_writer::FileWriter& files,
                             AxisFrame frame) {
    const std::vector<Point>& points = set.points;
    // The tiles sit at the written points' minimum corner, so that large
    // world coordinates keep their precision in 32-bit positions.
    auto placed = written_origin(set.metadata.name, points, frame);
    if (!placed) return std::unexpected(std::move(placed).error());
    const Point origin = *placed;
    if (colours && colours->size() != points.size()) {
        return tev_helper::failf("Geometry {} has {} vertex colours for {} vertices", set.metadata.name, colours->size(),
                                 points.size());
    }
    auto images = load_texture_image(texture_path);
    if (!images) return tev_helper::fail(std::move(images).error());
    const BinBuffer* image_buffer = *images ? &**images : nullptr;
    // Texture coordinates are written only beside an image: without one no
    // vertex computes them. They are normalised in the written frame.
    const auto source = image_buffer != nullptr ? texture_coordinate_source(set.metadata.properties, points, frame)
                                                : TextureCoordinateSource::none();
    report_texture_columns(files, set.metadata.name, source);
    const bool normalised = std::holds_alternative<TextureCoordinateSource::Normalised>(source.source);
    const bool has_coordinates = !std::holds_alternative<TextureCoordinateSource::None>(source.source);
    // The leaves as ranges of one index list: the only thing held beside the
    // points, so that tiles are cut twice (count, then write) and one at a
    // time rather than all kept. In 32-bit indices where they fit (built in
    // less memory too). The tree splits along the written frame's axes.
    const tev_geometry::AxisCycle axes({frame.from[0], frame.from[1], frame.from[2]});
    auto compact = tev_geometry::kd_tree::build_compact_leaf_ranges(points, axes, tiling::kMaxPointsPerTile);
    tev_geometry::kd_tree::LeafRanges wide;
    if (!compact) wide = tev_geometry::kd_tree::build_leaf_ranges(points, axes, tiling::kMaxPointsPerTile);
    const std::vector<std::size_t>& ends = compact ? compact->ends : wide.ends;
    const std::uint32_t* const narrow = compact ? compact->indices.data() : nullptr;
    const std::uint64_t* const broad = wide.indices.data();
    const auto index_at = [narrow, broad](std::size_t k) -> std::uint64_t {
        return narrow != nullptr ? std::uint64_t{narrow[k]} : broad[k];
    };
    const Point* const base = points.data();
    // Every tile as a range of the index list, in leaf order (a leaf beyond
    // the tile limit gives several).
    auto each_range = [&](auto&& visit) -> Result<void> {
        std::size_t begin = 0;
        for (const std::size_t end : ends) {
            for (std::size_t pos = begin; pos < end;) {
                const std::size_t stop = pos + std::min<std::size_t>(tiling::kMaxPointsPerTile, end - pos);
                if (auto r = visit(pos, stop); !r) return r;
                pos = stop;
            }
            begin = end;
        }
        return {};
    };
    // First the counts and bounds: the document and every length come from
    // them, without a tile being made.
    std::vector<gltf_json::GltfMeshSummary> summaries;
    std::uint64_t bin = image_buffer != nullptr ? image_buffer->bytes.size() : 0;
    const bool textured = image_buffer != nullptr && !std::holds_alternative<TextureCoordinateSource::None>(source.source) &&
                          gltf_bin::is_textured(gltf_bin::from_tile_kind(static_cast<std::uint8_t>(tiling::TileKind::Points)));
    auto counted = each_range([&](std::size_t begin, std::size_t end) -> Result<void> {
        constexpr double inf = std::numeric_limits<double>::infinity();
        std::array<double, 3> lo{inf, inf, inf};
        std::array<double, 3> hi{-inf, -inf, -inf};
        if (narrow != nullptr) {
            tile_box(base, narrow + begin, end - begin, lo, hi);
        } else {
            tile_box(base, broad + begin, end - begin, lo, hi);
        }
        frame.turn_box(lo, hi);
        const std::size_t m = end - begin;
        gltf_json::GltfMeshSummary s;
        s.kind = gltf_bin::from_tile_kind(static_cast<std::uint8_t>(tiling::TileKind::Points));
        s.position_count = m;
        s.normal_count = 0;
        s.colour_count = colours ? m : 0;
        s.texture_coordinate_count = textured ? m : 0;
        s.offset = {origin.x, origin.y, origin.z};
        // The bounds the position accessor declares are those of the values
        // written: the differences rounded to single precision.
        for (std::size_t k = 0; k < 3; ++k) {
            s.min[k] = static_cast<float>(lo[k] - s.offset[k]);
            s.max[k] = static_cast<float>(hi[k] - s.offset[k]);
        }
        s.primitive_count = m;
        s.vertices_per_primitive = 1;
        s.mode = 0;
        bin += s.binary_length();
        summaries.push_back(s);
        return {};
    });
    if (!counted) return counted;
    auto json = gltf_json::tiles_document(set.metadata, std::move(summaries), {origin.x, origin.y, origin.z}, image_buffer);
    if (!json) return tev_helper::fail(std::move(json).error());
    // Then the file: one reused tile, its points turned as they are copied,
    // its blocks handed to the file in one write.
    GltfTile tile;
    tile.kind = tiling::TileKind::Points;
    tile.origin = origin;
    std::vector<char> block;
    return write_glb_file(files, set.metadata.name, std::move(*json), bin, image_buffer,
                          [&](file_writer::OutputStream& out, std::uint64_t& count) {
                              return each_range([&](std::size_t begin, std::size_t end) -> Result<void> {
                                  const std::size_t m = end - begin;
                                  tile.points.resize(m);
                                  tile.vertex_ids.resize(colours ? m : 0);
                                  tile.vertex_attribute.clear();
                                  if (narrow != nullptr) {
                                      turned_points(base, narrow + begin, m, frame, tile.points.data());
                                  } else {
                                      turned_points(base, broad + begin, m, frame, tile.points.data());
                                  }
                                  if (colours || has_coordinates) {
                                      for (std::size_t k = 0; k < m; ++k) {
                                          const std::uint64_t e = index_at(begin + k);
                                          if (colours) tile.vertex_ids[k] = (*colours)[e];
                                          if (normalised) {
                                              source.push_value(std::span<const Point>(&tile.points[k], 1), 0,
                                                                tile.vertex_attribute);
                                          } else {
                                              source.push_value(points, e, tile.vertex_attribute);
                                          }
                                      }
                                  }
                                  tile.primitives = static_cast<std::uint16_t>(m);
                                  return gltf_bin::write_tile_blocks(out, tile, image_buffer != nullptr, count, block);
                              });
                          });
}

namespace {

// Cuts a mesh into tiles in primitive order: at most kMeshTileLimit
// primitives each, every vertex once per tile, numbered in order of first
// use. The cut runs twice over the mesh: `measure` gives each tile's counts
// and bounds without copying a vertex, `write` numbers the tile's vertices
// into its 16-bit indices, fills one reused tile with their values and
// hands its blocks to the file in one write, so that one tile exists at a
// time and no vertex costs an allocation. Positions and normals turn into
// the written frame as they are copied.
template <typename P>
class SequentialTiles {
public:
    static constexpr std::size_t kCorners = std::tuple_size_v<decltype(P::vertices)>;

    SequentialTiles(const tev_geometry::BufferedMesh<P>& mesh, const TextureCoordinateSource& coordinates,
                    const std::vector<std::int32_t>* colours, const NormalSource& normals, Point origin,
                    AxisFrame frame, bool has_images)
        : points_(mesh.points.get()), primitives_(mesh.primitives.get()), coordinates_(coordinates), colours_(colours),
          normals_(normals), list_(std::get_if<tiling::NormalList>(&normals)),
          flat_(std::holds_alternative<tiling::NormalsFromTriangles>(normals)), origin_(origin), frame_(frame),
          has_images_(has_images),
          coordinates_wanted_(!std::holds_alternative<TextureCoordinateSource::None>(coordinates.source)),
          mark_(points_.size(), 0U),
          used_(std::min<std::size_t>(points_.size(), kMeshTileLimit * kCorners)),
          indices_(std::min<std::size_t>(primitives_.size(), kMeshTileLimit) * kCorners) {
        tile_.origin = origin_;
        tile_.kind = kTileKind;
    }

    void restart() { next_ = 0; }

    // The summary of the next tile; none when every primitive was cut.
    Result<std::optional<gltf_json::GltfMeshSummary>> measure() {
        if (next_ >= primitives_.size()) return std::optional<gltf_json::GltfMeshSummary>();
        const std::size_t end = std::min<std::size_t>(primitives_.size(), next_ + kMeshTileLimit);
        constexpr double inf = std::numeric_limits<double>::infinity();
        // The box in the mesh's own frame, turned once at the end.
        std::array<double, 3> lo{inf, inf, inf};
        std::array<double, 3> hi{-inf, -inf, -inf};
        const std::uint32_t stamp = next_stamp();
        std::size_t vertices = 0;
        Result<void> ok;
        for (std::size_t i = next_; i < end && ok; ++i) {
            const P& prim = primitives_[i];
            if (!(ok = check(i, prim))) break;
            if (flat_) {
                if (auto n = flat_normal(prim); !n) ok = tev_helper::fail(std::move(n).error());
            }
            for (const auto v : prim.vertices) {
                if ((mark_[v] >> 16) == stamp) continue;
                mark_[v] = stamp << 16;
                ++vertices;
                const Point& p = points_[v];
                lo = {std::min(lo[0], p.x), std::min(lo[1], p.y), std::min(lo[2], p.z)};
                hi = {std::max(hi[0], p.x), std::max(hi[1], p.y), std::max(hi[2], p.z)};
            }
        }
        frame_.turn_box(lo, hi);
        if (!ok) return tev_helper::fail(std::move(ok).error());
        gltf_json::GltfMeshSummary s;
        s.kind = gltf_bin::from_tile_kind(static_cast<std::uint8_t>(kTileKind));
        s.position_count = vertices;
        s.normal_count = std::holds_alternative<tiling::NoNormals>(normals_) ? 0 : vertices;
        s.colour_count = colours_ != nullptr ? vertices : 0;
        s.texture_coordinate_count = has_images_ && coordinates_wanted_ && gltf_bin::is_textured(s.kind) ? vertices : 0;
        s.offset = {origin_.x, origin_.y, origin_.z};
        // The bounds the position accessor declares are those of the values
        // written: the differences rounded to single precision.
        for (std::size_t k = 0; k < 3; ++k) {
            s.min[k] = static_cast<float>(lo[k] - s.offset[k]);
            s.max[k] = static_cast<float>(hi[k] - s.offset[k]);
        }
        s.primitive_count = end - next_;
        s.vertices_per_primitive = kCorners;
        s.mode = std::is_same_v<P, tev_geometry::Triangle> ? 4 : 1;
        next_ = end;
        return std::optional<gltf_json::GltfMeshSummary>(s);
    }

    // Writes the blocks of the next tile; false when every primitive was
    // written.
    Result<bool> write(file_writer::OutputStream& out, std::uint64_t& count) {
        if (next_ >= primitives_.size()) return false;
        const std::size_t end = std::min<std::size_t>(primitives_.size(), next_ + kMeshTileLimit);
        const std::uint32_t stamp = next_stamp();
        std::size_t vertices = 0;
        std::size_t corner = 0;
        if (flat_) tile_.normals.resize(used_.size());
        // Every corner was checked against the points when the tile was
        // measured.
        for (std::size_t i = next_; i < end; ++i) {
            const P& prim = primitives_[i];
            Float3 unit{};
            if (flat_) {
                auto n = flat_normal(prim);
                if (!n) return tev_helper::fail(std::move(n).error());
                unit = *n;
            }
            for (const auto v : prim.vertices) {
                std::uint32_t& mark = mark_[v];
                if ((mark >> 16) != stamp) {
                    if (flat_) tile_.normals[vertices] = unit;
                    mark = (stamp << 16) | static_cast<std::uint32_t>(vertices);
                    used_[vertices++] = v;
                }
                indices_[corner++] = static_cast<std::uint16_t>(mark & 0xFFFFU);
            }
        }
        next_ = end;
        const std::span<const std::uint64_t> used(used_.data(), vertices);
        tile_.points.resize(vertices);
        for (std::size_t k = 0; k < vertices; ++k) tile_.points[k] = frame_.apply(points_[used[k]]);
        tile_.vertex_attribute.clear();
        if (coordinates_wanted_) {
            for (const auto v : used) coordinates_.push_value(points_, v, tile_.vertex_attribute);
        }
        tile_.vertex_ids.resize(colours_ != nullptr ? vertices : 0);
        for (std::size_t k = 0; k < tile_.vertex_ids.size(); ++k) tile_.vertex_ids[k] = (*colours_)[used[k]];
        if (list_ != nullptr) {
            tile_.normals.resize(vertices);
            for (std::size_t k = 0; k < vertices; ++k) tile_.normals[k] = frame_.apply(list_->normals[used[k]]);
        } else {
            tile_.normals.resize(flat_ ? vertices : 0);
        }
        const std::span<const std::uint16_t> indices(indices_.data(), corner);
        if (auto r = gltf_bin::write_tile_blocks(out, indices, tile_, has_images_, count, block_); !r) {
            return tev_helper::fail(std::move(r).error());
        }
        return true;
    }

private:
    static constexpr tiling::TileKind kTileKind =
        std::is_same_v<P, tev_geometry::Triangle> ? tiling::TileKind::Triangles : tiling::TileKind::Lines;

    // Refuses a corner beyond the points.
    Result<void> check(std::size_t i, const P& prim) const {
        for (const auto v : prim.vertices) {
            if (v >= points_.size()) [[unlikely]] {
                return tev_helper::failf("Primitive {} refers to point {} of {}", i, v, points_.size());
            }
        }
        return {};
    }

    // The triangle's flat unit normal in the written frame, for tiles that
    // take their normals from triangles.
    Result<Float3> flat_normal(const P& prim) const {
        if constexpr (std::is_same_v<P, tev_geometry::Triangle>) {
            auto n = tev_geometry::primitive_based::triangle_normal(prim, points_);
            if (!n) return tev_helper::fail(std::move(n).error());
            const double len = std::sqrt(n->w * n->w + (n->u * n->u + n->v * n->v));
            return frame_.apply(
                Float3{static_cast<float>(n->u / len), static_cast<float>(n->v / len), static_cast<float>(n->w / len)});
        } else {
            return Float3{};
        }
    }

    // Each cut of a tile marks its vertices with a stamp of its own, in the
    // upper 16 bits beside the vertex's number in the tile, so that no mark
    // is ever cleared but once every 65535 cuts.
    std::uint32_t next_stamp() {
        if (stamp_ == 0xFFFFU) {
            std::fill(mark_.begin(), mark_.end(), 0U);
            stamp_ = 0;
        }
        return ++stamp_;
    }

    const std::vector<Point>& points_;
    const std::vector<P>& primitives_;
    const TextureCoordinateSource& coordinates_;
    const std::vector<std::int32_t>* colours_;
    const NormalSource& normals_;
    const tiling::NormalList* list_;
    bool flat_;
    Point origin_;
    AxisFrame frame_;
    bool has_images_;
    bool coordinates_wanted_;
    std::vector<std::uint32_t> mark_;
    std::uint32_t stamp_ = 0;
    std::vector<std::uint64_t> used_;
    std::vector<std::uint16_t> indices_;
    GltfTile tile_;
    std::vector<char> block_;
    std::size_t next_ = 0;
};

} // namespace

template <typename P>
Result<void> write_mesh_file(tev_geometry::BufferedMesh<P> mesh, std::optional<std::vector<std::int32_t>> colours,
                             std::optional<std::string> texture_path, NormalSource normals,
                             file_writer::FileWriter& files, AxisFrame frame) {
    const auto& points = mesh.points.get();
    auto placed = written_origin(mesh.metadata.name, points, frame);
    if (!placed) return std::unexpected(std::move(placed).error());
    const Point origin = *placed;
    if (colours && colours->size() != points.size()) {
        return tev_helper::failf("Geometry {} has {} vertex colours for {} vertices", mesh.metadata.name, colours->size(),
                                 points.size());
    }
    if (const auto* list = std::get_if<tiling::NormalList>(&normals); list != nullptr && list->normals.size() != points.size()) {
        return tev_helper::failf("Geometry {} has {} normals for {} vertices", mesh.metadata.name, list->normals.size(),
                                 points.size());
    }
    auto images = load_texture_image(texture_path);
    if (!images) return tev_helper::fail(std::move(images).error());
    const BinBuffer* image_buffer = *images ? &**images : nullptr;
    // Texture coordinates are written only beside an image: without one no
    // vertex computes them.
    const auto source = image_buffer != nullptr ? texture_coordinate_source(mesh.metadata.properties, points)
                                                : TextureCoordinateSource::none();
    report_texture_columns(files, mesh.metadata.name, source);
    SequentialTiles<P> tiles(mesh, source, colours ? &*colours : nullptr, normals, origin, frame, image_buffer != nullptr);
    // First the counts: the document and every length come from them.
    std::vector<gltf_json::GltfMeshSummary> summaries;
    std::uint64_t bin = image_buffer != nullptr ? image_buffer->bytes.size() : 0;
    for (;;) {
        auto summary = tiles.measure();
        if (!summary) return tev_helper::fail(std::move(summary).error());
        if (!*summary) break;
        bin += (*summary)->binary_length();
        summaries.push_back(**summary);
    }
    auto json = gltf_json::tiles_document(mesh.metadata, std::move(summaries), {origin.x, origin.y, origin.z}, image_buffer);
    if (!json) return tev_helper::fail(std::move(json).error());
    // Then the file, tile by tile.
    tiles.restart();
    return write_glb_file(files, mesh.metadata.name, std::move(*json), bin, image_buffer,
                          [&](file_writer::OutputStream& out, std::uint64_t& count) -> Result<void> {
                              for (;;) {
                                  auto more = tiles.write(out, count);
                                  if (!more) return tev_helper::fail(std::move(more).error());
                                  if (!*more) return {};
                              }
                          });
}

template <typename P>
asio::awaitable<Result<file_writer::FileWriter>> write_mesh(tev_geometry::BufferedMesh<P> mesh,
                                                            std::optional<std::vector<std::int32_t>> colours,
                                                            std::optional<std::string> texture_path,
                                                            NormalSource normals, file_writer::FileWriter files,
                                                            AxisFrame frame) {
    auto written = write_mesh_file<P>(std::move(mesh), std::move(colours), std::move(texture_path), std::move(normals),
                                      files, frame);
    if (!written) co_return tev_helper::fail(std::move(written).error());
    co_return files;
}

template Result<void> write_mesh_file<tev_geometry::Triangle>(tev_geometry::TinMesh, std::optional<std::vector<std::int32_t>>,
                                                               std::optional<std::string>, NormalSource,
                                                               file_writer::FileWriter&, AxisFrame);
template Result<void> write_mesh_file<tev_geometry::LineSegment>(tev_geometry::LineMesh,
                                                                  std::optional<std::vector<std::int32_t>>,
                                                                  std::optional<std::string>, NormalSource,
                                                                  file_writer::FileWriter&, AxisFrame);
template asio::awaitable<Result<file_writer::FileWriter>> write_mesh<tev_geometry::Triangle>(tev_geometry::TinMesh,
                                                                          std::optional<std::vector<std::int32_t>>,
                                                                          std::optional<std::string>, NormalSource,
                                                                          file_writer::FileWriter, AxisFrame);
template asio::awaitable<Result<file_writer::FileWriter>> write_mesh<tev_geometry::LineSegment>(tev_geometry::LineMesh,
                                                                             std::optional<std::vector<std::int32_t>>,
                                                                             std::optional<std::string>, NormalSource,
                                                                             file_writer::FileWriter, AxisFrame);

asio::awaitable<Result<file_writer::FileWriter>> write_tetrahedral(tev_geometry::TetraMesh mesh, std::optional<std::string> texture_path,
                                                bool write_normals, file_writer::FileWriter files) {
    tev_geometry::CommonData metadata{mesh.metadata.name, {}, mesh.metadata.origin, mesh.metadata.attributes,
                                      mesh.metadata.temporal_z_axis};
    auto hull = writer_helper::hull_surface_with_normals(std::move(mesh), write_normals);
    if (!hull) co_return tev_helper::fail(std::move(hull).error());
    NormalSource normals = tiling::NoNormals{};
    // The hull keeps three points per triangle with normals, so its corner
    // normals are normals by point index.
    if (hull->corner_normals) normals = tiling::NormalList{std::move(*hull->corner_normals)};
    // The surface is written under the solid's name, colour and place.
    hull->surface.metadata.name = std::move(metadata.name);
    hull->surface.metadata.attributes = std::move(metadata.attributes);
    hull->surface.metadata.origin = metadata.origin;
    hull->surface.metadata.temporal_z_axis = metadata.temporal_z_axis;
    co_return co_await write_mesh<tev_geometry::Triangle>(std::move(hull->surface), std::nullopt, std::move(texture_path),
                                                          std::move(normals), std::move(files));
}

} // namespace tev_writers::gltf::gltf_point_and_mesh
