/*
 * Builds the JSON part of a glTF file as text. Tiles are first reduced to GltfMeshSummary records,
 * and a GltfJsonBuilder turns these into the top-level sections, which serialise joins into one
 * object. Buffer views, accessors, materials and meshes refer to each other by position alone, so
 * they all rely on one order per tile: indices, positions, colours, texture coordinates, normals,
 * with image views after the last tile. The document functions at the end add the scene nodes: a
 * flat list under one root for plain tiles, and a root, family, section, tile tree for voxet and
 * sgrid.
 */
#include <tev_writers/gltf/gltf_json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include <tev_helper/json_writer.hpp>
#include <tev_writers/writer_helper/colour_helper.hpp>

namespace tev_writers::gltf::gltf_json {

using tev_helper::Result;

namespace {

// The highest point index in a full tile is therefore 65534, which fits sixteen bits and leaves
// 65535 unused.
constexpr std::uint64_t kMaxTilePositions = 65535;

void put_number(std::string& out, double v) { tev_helper::append_json_number(out, v, tev_helper::JsonExponent::signed_plus); }
void put_unsigned(std::string& out, std::uint64_t v) { tev_helper::append_json_unsigned(out, v); }
void put_key(std::string& out, std::string_view key) {
    tev_helper::append_json_string(out, key);
    out += ':';
}
void put_vec3(std::string& out, const std::array<double, 3>& v) {
    out += '[';
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0) out += ',';
        put_number(out, v[k]);
    }
    out += ']';
}

// Calls `view(length, target)` for every view in layout order (target 0:
// none).
template <typename F>
void for_each_view(const std::vector<GltfMeshSummary>& summaries, const BinBuffer* images, F&& view) {
    for (const auto& s : summaries) {
        view(gltf_bin::index_block_length(s.index_count()), 34963U);
        view(12 * s.position_count, 34962U);
        if (s.colour_count > 0) view(4 * s.colour_count, 34962U);
        if (s.texture_coordinate_count > 0) view(8 * s.texture_coordinate_count, 34962U);
        if (s.normal_count > 0) view(12 * s.normal_count, 34962U);
    }
    // Images come after the views of the last tile, which is why add_materials can find them by
    // counting the tile views.
    if (images != nullptr) {
        for (const auto length : images->image_lengths) view(length, 0U);
    }
}

// Accessors and tile views are paired one to one, so the sum of the accessor counts is also the
// index of the first image view.
std::uint64_t tile_view_count(const std::vector<GltfMeshSummary>& summaries) {
    std::uint64_t n = 0;
    for (const auto& s : summaries) n += s.accessor_count();
    return n;
}

} // namespace

// Condenses a tile into the counts, bounds and drawing mode that the JSON needs, so the builder
// can work without the geometry. Fails when the tile has more points than kMaxTilePositions.
// `has_images` has to match what the document is later built with, because it takes part in
// deciding whether texture coordinates are counted.
Result<GltfMeshSummary> GltfMeshSummary::from_tile(const GltfTile& tile, bool has_images) {
    if (tile.points.size() > kMaxTilePositions) return tev_helper::fail("glTF tile is too big (max 65535 points))");
    GltfMeshSummary s;
    s.kind = gltf_bin::from_tile_kind(static_cast<std::uint8_t>(tile.kind));
    s.position_count = tile.points.size();
    s.normal_count = tile.normals.size();
    s.colour_count = tile.vertex_ids.size();
    // A count of 0 removes the view, the accessor and the TEXCOORD_0 attribute together, so the
    // decision is taken once, here.
    s.texture_coordinate_count = gltf_bin::writes_texture_coordinates(tile, has_images) ? tile.vertex_attribute.size() : 0;
    s.offset = {tile.origin.x, tile.origin.y, tile.origin.z};
    // A tile without points skips this block, which keeps the infinite starting values out of its
    // bounds.
    if (!tile.points.empty()) {
        s.min = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity()};
        s.max = {-s.min[0], -s.min[1], -s.min[2]};
        // The bounds are gathered in full double precision and made relative to the origin
        // afterwards. A NaN coordinate leaves them as they are, since std::min and std::max return
        // their first argument when the comparison is false.
        for (const auto& p : tile.points) {
            const std::array<double, 3> c{p.x, p.y, p.z};
            for (std::size_t k = 0; k < 3; ++k) {
                s.min[k] = std::min(s.min[k], c[k]);
                s.max[k] = std::max(s.max[k], c[k]);
            }
        }
        for (std::size_t k = 0; k < 3; ++k) {
            // The bounds the position accessor declares are those of the
            // values written: the differences rounded to single precision.
            s.min[k] = static_cast<float>(s.min[k] - s.offset[k]);
            s.max[k] = static_cast<float>(s.max[k] - s.offset[k]);
        }
    }
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // The bare 16-bit alternative is a number of points rather than a list: each point is
            // a primitive with one vertex. Triangles use three vertices and glTF mode 4, line
            // segments two vertices and mode 1.
            if constexpr (std::is_same_v<P, std::uint16_t>) {
                s.primitive_count = p;
                s.vertices_per_primitive = 1;
                s.mode = 0;
            } else if constexpr (std::is_same_v<P, std::vector<tev_geometry::Triangle>>) {
                s.primitive_count = p.size();
                s.vertices_per_primitive = 3;
                s.mode = 4;
            } else if constexpr (std::is_same_v<P, std::vector<tev_geometry::LineSegment>>) {
                s.primitive_count = p.size();
                s.vertices_per_primitive = 2;
                s.mode = 1;
            } else {
                // Other primitive types have no glTF mode here, so reaching this branch counts as
                // a broken invariant and not as a failed Result.
                tev_helper::invariant(false, "Should never tetra in glTF.");
            }
        },
        tile.primitives);
    return s;
}

// Applies the standard sRGB curve, linear near black and a power of 2.4 above, and keeps the
// result within 0 to 1. For example, 0.5 becomes (0.5 * 0.94786727 + 0.0521327) ^ 2.4, about
// 0.214.
float srgb_to_linear(float c) {
    float v = c <= 0.04045F ? c * 0.0773993805F : std::pow(c * 0.94786727F + 0.0521327F, 2.4F);
    // The negated test also holds for NaN, so both negative and NaN input end up as 0. Written as
    // `v < 0` it would let NaN through.
    if (!(v >= 0.0F)) v = 0.0F;
    return std::min(v, 1.0F);
}

GltfJsonBuilder::GltfJsonBuilder(std::vector<GltfMeshSummary> summaries, std::string prefix,
                                 tev_geometry::Color base_colour, const BinBuffer* images)
    : summaries_(std::move(summaries)), prefix_(std::move(prefix)), base_colour_(base_colour), images_(images) {}

// Gives the index of the first accessor of each tile, as a running sum. Tiles with 2, 3 and 2
// accessors yield 0, 2 and 5. That first accessor holds the indices, and the next one the
// positions.
std::vector<std::uint64_t> GltfJsonBuilder::first_accessors() const {
    std::vector<std::uint64_t> out;
    out.reserve(summaries_.size());
    std::uint64_t k = 0;
    for (const auto& s : summaries_) {
        out.push_back(k);
        k += s.accessor_count();
    }
    return out;
}

// Sums the same views that add_buffer_views writes, so the single buffer ends exactly where the
// last view ends, images included.
void GltfJsonBuilder::add_buffers() {
    std::uint64_t total = 0;
    for_each_view(summaries_, images_, [&](std::uint64_t length, unsigned) { total += length; });
    std::string out = "[{";
    put_key(out, "byteLength");
    put_unsigned(out, total);
    out += "}]";
    insert("buffers", std::move(out));
}

// Views are packed without gaps: each offset is the sum of the lengths before it. Any padding
// therefore has to be part of the lengths handed out by for_each_view, or the offsets would no
// longer match the binary data.
void GltfJsonBuilder::add_buffer_views() {
    std::string out = "[";
    std::uint64_t offset = 0;
    bool first = true;
    for_each_view(summaries_, images_, [&](std::uint64_t length, unsigned target) {
        if (!first) out += ',';
        first = false;
        out += "{\"buffer\":0,\"byteLength\":";
        put_unsigned(out, length);
        out += ",\"byteOffset\":";
        put_unsigned(out, offset);
        // Image views carry target 0, which stands for no target, so the key is left out for them.
        if (target != 0) {
            out += ",\"target\":";
            put_unsigned(out, target);
        }
        out += '}';
        offset += length;
    });
    out += ']';
    insert("bufferViews", std::move(out));
}

// Writes the accessors in the order of for_each_view, under the same count tests. Accessor n reads
// view n, and the rest of the code depends on that equality. A new attribute has to be added to
// both functions, in the same place, and to the accessor count of the summary.
void GltfJsonBuilder::add_accessors() {
    std::string out = "[";
    std::uint64_t view = 0;
    // `view` serves as the next view index and, while still 0, as the sign that no comma is due.
    // Every call uses up one view. No byteOffset is written, so the data starts at the beginning
    // of its view.
    auto accessor = [&](unsigned component, std::uint64_t count, std::string_view type, const GltfMeshSummary* bounds,
                        bool normalized) {
        if (view > 0) out += ',';
        out += "{\"bufferView\":";
        put_unsigned(out, view++);
        out += ",\"componentType\":";
        put_unsigned(out, component);
        out += ",\"count\":";
        put_unsigned(out, count);
        if (bounds != nullptr) {
            out += ",\"max\":";
            put_vec3(out, bounds->max);
            out += ",\"min\":";
            put_vec3(out, bounds->min);
        }
        if (normalized) out += ",\"normalized\":true";
        out += ",\"type\":";
        tev_helper::append_json_string(out, type);
        out += '}';
    };
    for (const auto& s : summaries_) {
        accessor(5123, s.index_count(), "SCALAR", nullptr, false);
        // Positions are the one attribute written with bounds, since glTF requires min and max on
        // a POSITION accessor.
        accessor(5126, s.position_count, "VEC3", &s, false);
        if (s.colour_count > 0) accessor(5121, s.colour_count, "VEC4", nullptr, true);
        if (s.texture_coordinate_count > 0) accessor(5126, s.texture_coordinate_count, "VEC2", nullptr, false);
        if (s.normal_count > 0) accessor(5126, s.normal_count, "VEC3", nullptr, false);
    }
    out += ']';
    insert("accessors", std::move(out));
}

// Material 0 is the plain base colour. Image i adds image i, texture i and material i + 1, and
// reads buffer view first_view + i. With two tiles of three accessors each, image 0 sits in view 6
// and is shown by material 1.
void GltfJsonBuilder::add_materials() {
    std::string out = "[{\"doubleSided\":true,\"pbrMetallicRoughness\":{\"baseColorFactor\":[";
    // glTF expects colour factors in linear light, so red, green and blue are converted. Alpha is
    // already linear and is just clamped.
    const std::array<float, 4> factor{srgb_to_linear(base_colour_.r), srgb_to_linear(base_colour_.g),
                                      srgb_to_linear(base_colour_.b), std::clamp(base_colour_.a, 0.0F, 1.0F)};
    for (std::size_t k = 0; k < 4; ++k) {
        if (k > 0) out += ',';
        // Alpha is the channel that can still be NaN here: std::clamp passes NaN on, while
        // srgb_to_linear has turned it into 0. JSON has no way to write NaN.
        put_number(out, static_cast<double>(std::isnan(factor[k]) ? 0.0F : factor[k]));
    }
    out += "],\"metallicFactor\":0,\"roughnessFactor\":1}}";
    // Without images the images, textures and samplers keys are left out, as glTF does not allow
    // empty arrays for them.
    if (images_ != nullptr && !images_->image_lengths.empty()) {
        const std::uint64_t first_view = tile_view_count(summaries_);
        std::string images = "[";
        std::string textures = "[";
        for (std::uint64_t i = 0; i < images_->image_lengths.size(); ++i) {
            if (i > 0) {
                images += ',';
                textures += ',';
            }
            images += "{\"bufferView\":";
            put_unsigned(images, first_view + i);
            images += ",\"mimeType\":\"image/png\"}";
            textures += "{\"sampler\":0,\"source\":";
            put_unsigned(textures, i);
            textures += '}';
            out += ",{\"alphaMode\":\"MASK\",\"doubleSided\":true,\"emissiveFactor\":[0,0,0],"
                   "\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":";
            put_unsigned(out, i);
            out += "},\"metallicFactor\":0,\"roughnessFactor\":1}}";
        }
        insert("images", images + ']');
        insert("textures", textures + ']');
        // One sampler serves all textures, hence the constant `"sampler":0` above.
        insert("samplers", "[{\"wrapS\":33071,\"wrapT\":33071}]");
    }
    out += ']';
    insert("materials", std::move(out));
}

// Writes one mesh per tile, with mesh i belonging to tile i. When there are images all meshes take
// material 1, the one of the first image; otherwise they take material 0. Documents that need a
// material per section write their meshes themselves.
void GltfJsonBuilder::add_meshes() {
    std::string out = "[";
    const bool textured = images_ != nullptr && !images_->image_lengths.empty();
    std::uint64_t k = 0;
    bool first = true;
    for (const auto& s : summaries_) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        // The suffix is the tile's first accessor and not its mesh number: if the first tile has
        // three accessors, the names run prefix_0, prefix_3 and so on.
        tev_helper::append_json_string(out, fmt::format("{}_{}", prefix_, k));
        out += ",\"primitives\":[{\"attributes\":{";
        // Indices and positions take k and k + 1, so optional attributes start at k + 2.
        std::uint64_t next = k + 2;
        std::string colour;
        std::string texture;
        std::string normal;
        // Numbers are drawn in accessor order (colour, texture, normal), although the text is put
        // together in another order below. With k = 5 and all three present, colour is 7, texture
        // 8 and normal 9. Moving these lines would point attributes at the wrong accessors.
        if (s.colour_count > 0) colour = fmt::format("\"COLOR_0\":{},", next++);
        if (s.texture_coordinate_count > 0) texture = fmt::format(",\"TEXCOORD_0\":{}", next++);
        if (s.normal_count > 0) normal = fmt::format("\"NORMAL\":{},", next++);
        // POSITION is the one attribute that is always written, so the parts before it end with a
        // comma and the part after it starts with one. Any mix of optional attributes then gives
        // valid JSON.
        out += colour;
        out += normal;
        out += fmt::format("\"POSITION\":{}", k + 1);
        out += texture;
        out += "},\"indices\":";
        put_unsigned(out, k);
        out += ",\"material\":";
        put_unsigned(out, textured ? 1 : 0);
        out += ",\"mode\":";
        put_unsigned(out, s.mode);
        out += "}]}";
        k += s.accessor_count();
    }
    out += ']';
    insert("meshes", std::move(out));
}

void GltfJsonBuilder::add_asset() { insert("asset", "{\"generator\":\"TEV 3\",\"version\":\"2.0\"}"); }

// Node 0 is the only root of the scene, so each document has to place its root node first in the
// node list.
void GltfJsonBuilder::add_scenes() {
    insert("scene", "0");
    insert("scenes", "[{\"name\":\"Scene\",\"nodes\":[0]}]");
}

// The stored values are finished JSON and are copied as they are; the keys are the only part
// escaped here.
std::string GltfJsonBuilder::serialise() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : root_) {
        if (!first) out += ',';
        first = false;
        put_key(out, key);
        out += value;
    }
    out += '}';
    return out;
}

// Appends a group node and reserves the next `children` node numbers for its children, which are
// pushed later. Numbers are handed out level by level, so the caller has to push the children in
// the order in which their parents were pushed, or the links go to the wrong nodes. With `next` at
// 4 and two children, the node lists [4,5] and `next` moves on to 6.
void push_group_node(GroupCounters& counters, std::vector<std::string>& nodes, std::string_view prefix,
                     std::string_view name, std::uint64_t children, std::array<double, 3> translation) {
    counters.first = counters.next;
    counters.next += children;
    // A node without children leaves the key out: glTF forbids an empty
    // children list.
    std::string out = "{";
    if (children > 0) {
        out += "\"children\":[";
        for (std::uint64_t c = 0; c < children; ++c) {
            if (c > 0) out += ',';
            put_unsigned(out, counters.first + c);
        }
        out += "],";
    }
    out += "\"name\":";
    tev_helper::append_json_string(out, fmt::format("{}_{}", prefix, name));
    out += ",\"translation\":";
    put_vec3(out, translation);
    out += '}';
    nodes.push_back(std::move(out));
}

std::string node_list(std::span<const std::string> nodes) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) out += ',';
        out += nodes[i];
    }
    out += ']';
    return out;
}

// Summarises the tiles and hands over to the overload below. The origin of the first tile becomes
// the translation of the whole document.
Result<std::string> tiles_document(const tev_geometry::CommonData& metadata, std::span<const GltfTile> tiles,
                                   const BinBuffer* images) {
    if (tiles.empty()) return tev_helper::fail("glTF tileset is empty (empty geometry)");
    std::vector<GltfMeshSummary> summaries;
    summaries.reserve(tiles.size());
    for (const auto& t : tiles) {
        auto s = GltfMeshSummary::from_tile(t, images != nullptr);
        if (!s) return tev_helper::fail(std::move(s).error());
        summaries.push_back(*s);
    }
    return tiles_document(metadata, std::move(summaries), {tiles.front().origin.x, tiles.front().origin.y,
                                                           tiles.front().origin.z}, images);
}

// Writes a root node with one child node per tile. Just the root is translated, by `first_offset`,
// while each summary is relative to the origin of its own tile, so the tiles have to share that
// origin to line up.
Result<std::string> tiles_document(const tev_geometry::CommonData& metadata, std::vector<GltfMeshSummary> summaries,
                                   std::array<double, 3> first_offset, const BinBuffer* images) {
    if (summaries.empty()) return tev_helper::fail("glTF tileset is empty (empty geometry)");
    namespace colour = writer_helper::colour_helper;
    const auto base = colour::pick_preferred_color(
        {colour::PreferredColor::Move, colour::PreferredColor::Constrained, colour::PreferredColor::Feature}, metadata);
    // The count and the kinds are saved now because the summaries move into the builder a few
    // lines down, and the node names still need them.
    const std::size_t n = summaries.size();
    std::vector<GltfMeshKind> kinds;
    kinds.reserve(n);
    for (const auto& s : summaries) kinds.push_back(s.kind);
    GltfJsonBuilder builder(std::move(summaries), metadata.name, base, images);
    builder.add_buffer_views();
    builder.add_buffers();
    builder.add_accessors();
    builder.add_materials();
    builder.add_meshes();
    builder.add_asset();
    builder.add_scenes();

    std::string nodes = "[{\"children\":[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) nodes += ',';
        // The root is node 0, so the node of tile i is i + 1, while its mesh number stays i.
        put_unsigned(nodes, i + 1);
    }
    nodes += "],\"name\":";
    tev_helper::append_json_string(nodes, metadata.name);
    nodes += ",\"translation\":";
    put_vec3(nodes, first_offset);
    nodes += '}';
    for (std::size_t i = 0; i < n; ++i) {
        nodes += ",{\"mesh\":";
        put_unsigned(nodes, i);
        nodes += ",\"name\":";
        tev_helper::append_json_string(nodes, fmt::format("{}_{}_{}", metadata.name, gltf_bin::kind_text(kinds[i]), i));
        nodes += '}';
    }
    nodes += ']';
    builder.insert("nodes", std::move(nodes));
    return builder.serialise();
}

} // namespace tev_writers::gltf::gltf_json

namespace tev_writers::gltf::gltf_json {

namespace {

// Stops at the first tile that cannot be written. It also rejects an empty list, so callers may
// use tiles.front() once it has succeeded.
Result<std::vector<GltfMeshSummary>> summarise(std::span<const GltfTile> tiles, bool has_images) {
    if (tiles.empty()) return tev_helper::fail("glTF tileset is empty (empty geometry)");
    std::vector<GltfMeshSummary> out;
    out.reserve(tiles.size());
    for (const auto& t : tiles) {
        auto s = GltfMeshSummary::from_tile(t, has_images);
        if (!s) return tev_helper::fail(std::move(s).error());
        out.push_back(*s);
    }
    return out;
}

// Adds the sections that both grid documents share. Meshes and nodes are left to the caller, since
// voxet writes its own meshes and sgrid uses add_meshes.
void add_common(GltfJsonBuilder& builder) {
    builder.add_buffer_views();
    builder.add_buffers();
    builder.add_accessors();
    builder.add_materials();
    builder.add_asset();
    builder.add_scenes();
}

std::array<double, 3> offset_of(const GltfTile& tile) { return {tile.origin.x, tile.origin.y, tile.origin.z}; }

} // namespace

namespace voxet {

std::string_view mode_text(VoxetGltfMode mode) {
    switch (mode) {
    case VoxetGltfMode::Wireframes: return "voxet_wireframes";
    case VoxetGltfMode::Planes: return "voxet_planes";
    case VoxetGltfMode::VolumePlanes: return "voxet_volume_planes";
    }
    // Reached just for a value outside the enumeration.
    return "voxet_wireframes";
}

// Decides whether the document has images at all: wireframes ignore them, and an empty list counts
// as none. Later code can then test the pointer alone. Applying it twice gives the same answer, so
// both sections_document overloads may call it.
const BinBuffer* document_images(const BinBuffer* images, VoxetGltfMode mode) {
    if (mode == VoxetGltfMode::Wireframes) return nullptr;
    if (images != nullptr && images->image_lengths.empty()) return nullptr;
    return images;
}

Result<std::string> sections_document(FamilyCounts counts, std::span<const GltfTile> tiles, const BinBuffer* images,
                                      std::array<std::array<double, 3>, 3> steps,
                                      std::array<std::uint64_t, 3> section_counts, VoxetGltfMode mode, bool own_tiles) {
    // This has to come before the summaries, because it settles whether texture coordinates are
    // counted.
    images = document_images(images, mode);
    auto summaries = summarise(tiles, images != nullptr);
    if (!summaries) return tev_helper::fail(std::move(summaries).error());
    return sections_document(counts, std::move(*summaries), offset_of(tiles.front()), images, steps, section_counts,
                             mode, own_tiles);
}

// Writes the voxet sections of the xy, xz and yz families, in that order. `counts` holds the tiles
// per section. With `own_tiles` each section has its own tiles; without it a family has one set,
// which all its sections reuse at shifted positions. Summaries have to come in family order and,
// with `own_tiles`, section by section within a family.
Result<std::string> sections_document(FamilyCounts counts, std::vector<GltfMeshSummary> tile_summaries,
                                      std::array<double, 3> offset, const BinBuffer* images,
                                      std::array<std::array<double, 3>, 3> steps,
                                      std::array<std::uint64_t, 3> section_counts, VoxetGltfMode mode, bool own_tiles) {
    images = document_images(images, mode);
    const auto [n_xy, n_xz, n_yz] = section_counts;
    // With 2, 1 and 1 tiles per section and 3, 2 and 2 sections, 6 + 2 + 2 = 10 summaries are
    // expected with own tiles, but 2 + 1 + 1 = 4 when shared.
    const std::uint64_t expected = own_tiles ? counts.xy * n_xy + counts.xz * n_xz + counts.yz * n_yz
                                             : counts.xy + counts.xz + counts.yz;
    if (expected != tile_summaries.size()) {
        return tev_helper::failf("Section tile counts add up to {}, the document has {} tiles", expected,
                                 tile_summaries.size());
    }
    // Still needed after the check above, which passes when both numbers are 0.
    if (tile_summaries.empty()) return tev_helper::fail("glTF tileset is empty (empty geometry)");
    std::optional<std::vector<GltfMeshSummary>> summaries(std::move(tile_summaries));
    // Each section picks its material by its running number over all three families, so there has
    // to be exactly one image per section.
    if (images != nullptr && images->image_lengths.size() != n_xy + n_xz + n_yz) {
        return tev_helper::failf("The voxet has {} sections but {} section images", n_xy + n_xz + n_yz,
                                 images->image_lengths.size());
    }
    GltfJsonBuilder builder(std::move(*summaries), "voxet", tev_geometry::Color{1.0F, 0.8F, 0.8F, 0.8F}, images);
    add_common(builder);
    const auto first = builder.first_accessors();

    std::vector<std::string> nodes;
    GroupCounters counters;
    // The nodes go in level by level: root, three families, all sections, then the tiles. With 2
    // xy, 1 xz and no yz sections, the families are nodes 1 to 3, the sections 4 to 6, and the
    // first tile is node 7. The root alone carries the document offset.
    push_group_node(counters, nodes, "voxet", mode_text(mode), 3, offset);
    push_group_node(counters, nodes, "voxet", "xy_sections", n_xy, {});
    push_group_node(counters, nodes, "voxet", "xz_sections", n_xz, {});
    push_group_node(counters, nodes, "voxet", "yz_sections", n_yz, {});
    const std::array<std::uint64_t, 3> family_tiles{counts.xy, counts.xz, counts.yz};
    const std::array<std::uint64_t, 3> family_sections{n_xy, n_xz, n_yz};
    const std::array<std::string_view, 3> family_names{"xy", "xz", "yz"};
    // xy sections step along w, xz along v, yz along u.
    const std::array<std::array<double, 3>, 3> family_steps{steps[2], steps[1], steps[0]};
    for (std::size_t f = 0; f < 3; ++f) {
        std::array<double, 3> at{};
        for (std::uint64_t t = 0; t < family_sections[f]; ++t) {
            push_group_node(counters, nodes, "voxet", fmt::format("{}_section_{}", family_names[f], t),
                            family_tiles[f], at);
            // Shared tiles are moved by one step per section, starting from zero: a step of (0, 0,
            // 5) puts the sections at 0, 5 and 10. Sections with tiles of their own stay
            // unshifted.
            if (!own_tiles) {
                for (std::size_t k = 0; k < 3; ++k) at[k] += family_steps[f][k];
            }
        }
    }

    // One mesh is written per section and tile, even when sections share tiles, because a glTF
    // material belongs to the mesh primitive and differs between sections. Shared meshes refer to
    // the same accessors, so the geometry is not repeated. The loops have to follow the order of
    // the section nodes above, which have already reserved the numbers of these tile nodes.
    std::string meshes = "[";
    std::array<std::uint64_t, 12> kind_counts{};
    std::uint64_t mesh_number = 0;
    std::uint64_t section = 0;
    std::uint64_t tile_start = 0;
    for (std::size_t f = 0; f < 3; ++f) {
        for (std::uint64_t t = 0; t < family_sections[f]; ++t, ++section) {
            // Own tiles start a fresh run for each section: with 2 tiles per section, section 2 of
            // the first family begins at tile 4. Shared tiles start at the same place each time.
            const std::uint64_t from = own_tiles ? tile_start + t * family_tiles[f] : tile_start;
            for (std::uint64_t i = from; i < from + family_tiles[f]; ++i) {
                const auto& s = builder.summaries()[i];
                const std::uint64_t m = first[i];
                const bool textured = s.texture_coordinate_count > 0;
                const auto kind = static_cast<std::size_t>(s.kind);
                const std::string name =
                    fmt::format("voxet_{}_{}", gltf_bin::kind_text(s.kind), kind_counts[kind]++);
                if (mesh_number > 0) meshes += ',';
                meshes += "{\"name\":";
                tev_helper::append_json_string(meshes, name);
                meshes += fmt::format(",\"primitives\":[{{\"attributes\":{{\"POSITION\":{}", m + 1);
                // The fixed m + 2 relies on tiles without colours, as a colour accessor would come
                // before the texture coordinates.
                if (textured) meshes += fmt::format(",\"TEXCOORD_0\":{}", m + 2);
                meshes += fmt::format("}},\"indices\":{},\"material\":{},\"mode\":{}}}]}}", m,
                                      textured ? 1 + section : 0, s.mode);
                std::string node = fmt::format("{{\"mesh\":{},\"name\":", mesh_number++);
                tev_helper::append_json_string(node, name);
                node += '}';
                nodes.push_back(std::move(node));
            }
        }
        // Skips the summaries of the finished family, which are stored once per section or just
        // once, depending on `own_tiles`.
        tile_start += own_tiles ? family_tiles[f] * family_sections[f] : family_tiles[f];
    }
    meshes += ']';
    builder.insert("meshes", std::move(meshes));
    builder.insert("nodes", node_list(nodes));
    return builder.serialise();
}

} // namespace voxet

namespace sgrid {

// Writes the same kind of tree as the voxet document, but here each section lists its own number
// of tiles and nothing is shared or textured. Tiles have to come in the order xy, xz, yz, and
// section by section within each family. `volume_planes` changes the name of the root and nothing
// else.
Result<std::string> sections_document(std::span<const GltfTile> tiles,
                                      std::array<std::vector<std::uint64_t>, 3> per_section, bool volume_planes) {
    std::uint64_t total = 0;
    for (const auto& list : per_section) {
        for (const auto c : list) total += c;
    }
    // A mismatch would leave section nodes pointing at tile nodes that do not exist, or tiles
    // without a parent.
    if (total != tiles.size()) {
        return tev_helper::failf("Section tile counts add up to {}, the document has {} tiles", total, tiles.size());
    }
    auto summaries = summarise(tiles, false);
    if (!summaries) return tev_helper::fail(std::move(summaries).error());
    GltfJsonBuilder builder(std::move(*summaries), "sgrid", tev_geometry::Color{1.0F, 0.5F, 0.5F, 0.5F}, nullptr);
    add_common(builder);
    // Each tile is used once and has no image, so the standard meshes will do, and mesh i is tile
    // i.
    builder.add_meshes();
    std::vector<std::string> nodes;
    GroupCounters counters;
    push_group_node(counters, nodes, "sgrid", volume_planes ? "sgrid_volume_planes" : "sgrid_wireframes", 3,
                    offset_of(tiles.front()));
    const std::array<std::string_view, 3> families{"xy", "xz", "yz"};
    for (std::size_t f = 0; f < 3; ++f) {
        push_group_node(counters, nodes, "sgrid", fmt::format("{}_sections", families[f]), per_section[f].size(), {});
    }
    // All family nodes have to be in place before the first section node, so this cannot be merged
    // with the loop above.
    for (std::size_t f = 0; f < 3; ++f) {
        for (std::size_t t = 0; t < per_section[f].size(); ++t) {
            push_group_node(counters, nodes, "sgrid", fmt::format("{}_section_{}", families[f], t), per_section[f][t], {});
        }
    }
    // Numbers the names separately for each kind. The kind is used directly as an index, so its
    // value has to stay below 12.
    std::array<std::uint64_t, 12> kind_counts{};
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto kind = builder.summaries()[i].kind;
        std::string node = fmt::format("{{\"mesh\":{},\"name\":", i);
        tev_helper::append_json_string(
            node, fmt::format("sgrid_{}_{}", gltf_bin::kind_text(kind), kind_counts[static_cast<std::size_t>(kind)]++));
        node += '}';
        nodes.push_back(std::move(node));
    }
    builder.insert("nodes", node_list(nodes));
    return builder.serialise();
}

} // namespace sgrid
} // namespace tev_writers::gltf::gltf_json
