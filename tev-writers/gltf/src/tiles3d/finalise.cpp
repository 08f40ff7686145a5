/*
 * Gathers the tiles recorded for the written geometries into one 3D Tiles tileset and writes it as
 * a JSON entry. finalise asks build_tileset for the tree; that calls tile_for_result per geometry,
 * which recurses through groups and hands the flat tile records of a leaf to a TreeBuilder to be
 * nested by parent id. One MetadataSchema is passed by reference through the whole walk, and
 * attribute_metadata adds classes to it as tiles are made, so it may be moved into the tileset
 * only after the last geometry. Bounding boxes travel upwards beside the tiles as Unions and give
 * the enclosing tiles their regions and geometric errors.
 */
#include <cctype>
#include <cmath>
#include <map>

#include <tev_helper/log.hpp>
#include <tev_helper/time.hpp>
#include <tev_writers/gltf/tiles3d/tiles3d.hpp>
#include <tev_writers/writer_helper/mesh_operations.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_helper::Result;

namespace {

using Kind = ObjectAttributeKey::Kind;

// A null result means the attribute is left out of the metadata, which is what happens to custom
// names starting with "m_" and to kinds without a case here.
std::optional<std::string> property_name_of(const ObjectAttributeKey& key) {
    switch (key.kind()) {
    case Kind::Id: return "id";
    case Kind::SubfeatureKind: return "subfeature-kind";
    case Kind::Color: return "Color";
    case Kind::Oname: return "oname";
    case Kind::ShapeStyle: return "shapestyle";
    case Kind::ShapeType: return "shapetype";
    case Kind::Custom:
        if (key.custom_text().starts_with("m_")) return std::nullopt;
        return key.custom_text();
    default: return std::nullopt;
    }
}

// Pairs the value with the schema entry that describes it, so the two cannot drift apart. get_if
// matches only the alternative actually held, so a bool is never taken for an integer and the
// order of the tests does not matter. Null means the type has no metadata form, and the caller
// then drops the property.
std::optional<std::pair<MetadataValue, ClassProperty>> metadata_property(const tev_geometry::ObjectAttributeValue& v) {
    using R = std::pair<MetadataValue, ClassProperty>;
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return R{*i, ClassProperty{ElementType::Scalar, ComponentType::Int64, std::nullopt}};
    if (const auto* d = std::get_if<double>(&v))
        return R{*d, ClassProperty{ElementType::Scalar, ComponentType::Float64, std::nullopt}};
    if (const auto* s = std::get_if<std::string>(&v))
        return R{*s, ClassProperty{ElementType::String, std::nullopt, std::nullopt}};
    if (const auto* b = std::get_if<bool>(&v))
        return R{*b, ClassProperty{ElementType::Boolean, std::nullopt, std::nullopt}};
    if (const auto* c = std::get_if<tev_geometry::Color>(&v)) {
        return R{std::array<double, 4>{c->r, c->g, c->b, c->a},
                 ClassProperty{ElementType::Vec4, ComponentType::Float32, std::string("RGBA color")}};
    }
    if (const auto* t = std::get_if<tev_helper::UtcDateTime>(&v)) {
        const std::int64_t days = tev_helper::days_from_civil(t->year, t->month, t->day);
        // Whole milliseconds, with finer fractions cut off by the integer division. For 1970-01-02
        // at second 1 with 500,000,000 nanos: 1 * 86,400,000 + 1,000 + 500 = 86,401,500.
        const std::int64_t ms = days * 86'400'000 + static_cast<std::int64_t>(t->second_of_day) * 1000 +
                                static_cast<std::int64_t>(t->nanos / 1'000'000);
        return R{ms, ClassProperty{ElementType::Scalar, ComponentType::Int64, std::string("Unix timestamp in ms")}};
    }
    return std::nullopt;
}

// Running unions of the longitude-latitude and earth-centred boxes.
struct Unions {
    // Both boxes stay null until a first box is joined, so an empty start never pulls a union
    // towards the origin.
    std::optional<BoundingBox> crs84;
    std::optional<BoundingBox> ecef;

    static void join(std::optional<BoundingBox>& into, const BoundingBox& box) {
        into = into ? BoundingBox::union_of(*into, box) : box;
    }
    void add(const Unions& other) {
        if (other.crs84) join(crs84, *other.crs84);
        if (other.ecef) join(ecef, *other.ecef);
    }
};

// Length across the axis-aligned envelope, used as the base of a geometric error; a missing box
// gives 0. An envelope of 3 by 4 by 12 gives sqrt(9 + 16 + 144) = 13.
double diagonal_of(const std::optional<BoundingBox>& box) {
    if (!box) return 0.0;
    const auto [lo, hi] = box->envelope();
    const double dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Turns the flat records of one geometry into nested tiles. Both maps must be filled with all
// records before record_tile is first called, since children are looked up by id during the
// descent.
struct TreeBuilder {
    const Tiles3dWriter& writer;
    MetadataSchema& schema;
    double exaggeration;

    std::map<std::uint32_t, TileRecord> id_map;
    // Child ids by parent id, in the order the records came; the null key holds the top records.
    std::map<std::optional<std::uint32_t>, std::vector<std::uint32_t>> parent_tree;

    // Builds the tile and, depth first, everything below it. parent_centre must be the centre of
    // the tile this one will hang under, because transforms in 3D Tiles accumulate from parent to
    // child.
    Tile record_tile(std::uint32_t id, const std::array<double, 3>& parent_centre) {
        // Taking the node out of the map, not just reading it, makes a second visit to the same id
        // trip the invariant, and lets the caller see which records were never reached.
        auto node = id_map.extract(id);
        tev_helper::invariant(!node.empty(), "every tile id is recorded once");
        TileRecord record = std::move(node.mapped());
        Tile tile;
        if (auto it = parent_tree.find(record.id); it != parent_tree.end()) {
            for (const auto child : it->second) tile.children.push_back(record_tile(child, record.placement.centre));
        }
        if (record.metadata) {
            tev_geometry::AttributeList attributes;
            for (const auto& [k, v] : record.metadata->properties) {
                tev_geometry::ObjectAttributeValue value;
                std::visit(
                    [&value](const auto& x) {
                        using X = std::decay_t<decltype(x)>;
                        if constexpr (!std::is_same_v<X, std::array<double, 4>>) value = x;
                    },
                    v);
                attributes.emplace_back(ObjectAttributeKey::custom(k), std::move(value));
            }
            // The class name may come back numbered if the schema already holds a different class
            // under it, so the tile keeps the returned metadata and not the record's own name. No
            // geometry name is added for these inner tiles.
            tile.metadata = attribute_metadata(record.metadata->class_name, attributes, schema, false);
        }
        // The base is prepended exactly as given; no separator is put between it and the path.
        tile.content_uri = writer.base_uri.value_or(std::string()) + uri_from_path(record.content_path);
        const auto& c = record.placement.centre;
        // A column-major translation matrix, so the offset sits in elements 12 to 14. With a
        // parent centre at x = 100 and this centre at x = 130, element 12 is 30.
        tile.transform = std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, c[0] - parent_centre[0],
                                                c[1] - parent_centre[1], c[2] - parent_centre[2], 1};
        // The region takes the bounds unshifted: 3D Tiles regions are in absolute geographic
        // coordinates and are not affected by tile transforms.
        tile.bounding_volume = RegionVolume{record.placement.crs84_bounds};
        tile.geometric_error = record.placement.geometric_error * exaggeration;
        return tile;
    }
};

// Makes the tile that stands for one geometry or group, with the boxes its parent needs for its
// own union. Null means nothing was written below it; a group whose children are all null is null
// too, so empty branches vanish at every level.
std::optional<std::pair<Tile, Unions>> tile_for_result(const Tiles3dWriter& writer, MetadataSchema& schema,
                                                       double exaggeration, const WrittenGeometry& result) {
    Tile tile;
    Unions unions;
    if (result.kind == WrittenGeometry::Kind::Group) {
        for (const auto& child : result.children) {
            auto t = tile_for_result(writer, schema, exaggeration, child);
            if (!t) continue;
            tile.children.push_back(std::move(t->first));
            unions.add(t->second);
        }
        if (tile.children.empty()) return std::nullopt;
    } else {
        if (result.tile_records.empty()) return std::nullopt;
        TreeBuilder builder{writer, schema, exaggeration, {}, {}};
        for (const auto& record : result.tile_records) {
            // Grouping by parent id needs no order among the records: a child may come before its
            // parent.
            builder.parent_tree[record.placement.parent].push_back(record.id);
            const bool fresh = builder.id_map.emplace(record.id, record).second;
            tev_helper::invariant(fresh, "tile ids are unique within a geometry");
        }
        const auto top = builder.parent_tree[std::nullopt];
        for (const auto id : top) {
            // This refers into id_map, and record_tile removes that node, so the placement must be
            // fully used before the call at the end of the loop body.
            const auto& placement = builder.id_map.at(id).placement;
            Unions::join(unions.crs84, placement.crs84_bounds);
            BoundingBox absolute = placement.ecef_bounds;
            // The earth-centred bounds are relative to the tile's centre, so the origin is moved
            // by it before boxes of different tiles are joined. An origin at x = -5 with a centre
            // at x = 100 becomes 95.
            absolute.o = Point{absolute.o.x + placement.centre[0], absolute.o.y + placement.centre[1],
                               absolute.o.z + placement.centre[2]};
            Unions::join(unions.ecef, absolute);
            // The tiles above a top record carry no transform here, so its parent centre is zero
            // and its translation is the full earth-centred position.
            tile.children.push_back(builder.record_tile(id, {0.0, 0.0, 0.0}));
        }
        // Records left over have a parent id that does not exist or form a cycle, and would
        // otherwise be missing from the tileset unnoticed.
        tev_helper::invariant(builder.id_map.empty(), "every tile record hangs below a top record");
    }
    tile.name = result.name;
    // Runs after the children, so they claim class names first: if a group and its child are both
    // called "A" but differ in properties, the child gets "A" and the group "A_2".
    tile.metadata = attribute_metadata(result.name, result.attributes, schema, true);
    tile.bounding_volume = RegionVolume{unions.crs84.value_or(BoundingBox{})};
    tile.geometric_error = exaggeration * diagonal_of(unions.ecef);
    return std::pair<Tile, Unions>(std::move(tile), std::move(unions));
}

} // namespace

namespace {

// An id the metadata schema allows for a class or a property: ASCII
// letters, digits and "_" (any other character one "_"), never a digit
// first nor empty.
std::string schema_id_of(std::string_view name) {
    std::string id = writer_helper::replace_characters(
        name, [](char c, bool) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id.front())) != 0) id.insert(id.begin(), '_');
    return id;
}

} // namespace

// Fills a class and its values together under the same property ids, then finds a place for the
// class in the shared schema. Attributes without a name or a metadata form are skipped.
TileMetadata attribute_metadata(const std::string& name, const tev_geometry::AttributeList& attributes,
                                MetadataSchema& schema, bool with_geometry_name) {
    MetadataClass cls;
    TileMetadata metadata;
    // Each property under an id of its own: a name the schema does not take
    // as an id ("subfeature-kind", "Top Horizon") is written under its
    // legal form and keeps its name beside it, and one whose id an earlier
    // property took is numbered, never written over it.
    auto put = [&](const std::string& property, const tev_geometry::ObjectAttributeValue& value) {
        auto converted = metadata_property(value);
        if (!converted) return;
        const std::string legal = schema_id_of(property);
        std::string id = legal;
        // "Top Horizon" followed by "Top-Horizon" gives "Top_Horizon" and then "Top_Horizon_2";
        // the count goes on until an id is free.
        for (std::uint64_t k = 2; cls.properties.contains(id); ++k) id = fmt::format("{}_{}", legal, k);
        if (id != property) converted->second.name = property;
        cls.properties.emplace(id, std::move(converted->second));
        metadata.properties.emplace(std::move(id), std::move(converted->first));
    };
    // The geometry's own name first: it keeps "geometry_name" whatever
    // its attributes are called.
    if (with_geometry_name) put("geometry_name", tev_geometry::ObjectAttributeValue(name));
    for (const auto& [key, value] : attributes) {
        if (auto property = property_name_of(key)) put(*property, value);
    }
    // The geometry's own name stays its "geometry_name"; a class of
    // another property set under the id is numbered.
    const std::string id = schema_id_of(name);
    // Ends at the first candidate that is free or already holds an equal class, so geometries with
    // the same name and property set share one class. cls is moved from only on the path that
    // leaves the loop, which keeps the comparison below valid in every round.
    for (std::uint64_t k = 1;; ++k) {
        std::string candidate = k == 1 ? id : fmt::format("{}_{}", id, k);
        auto it = schema.classes.find(candidate);
        if (it == schema.classes.end()) {
            schema.classes.emplace(candidate, std::move(cls));
            metadata.class_name = std::move(candidate);
            break;
        }
        if (it->second == cls) {
            metadata.class_name = std::move(candidate);
            break;
        }
    }
    return metadata;
}

// Sets name as a second result, since the caller needs it for the file entry. Without a configured
// tileset name it is that of the first result, even if that result turned out empty and has no
// tile.
Result<Tileset> build_tileset(const Tiles3dWriter& writer, std::string& name) {
    const double exaggeration = writer.geometric_error_exaggeration.value_or(1.0);
    MetadataSchema schema;
    Tile root;
    Unions unions;
    for (const auto& result : writer.results) {
        auto t = tile_for_result(writer, schema, exaggeration, result);
        if (!t) continue;
        root.children.push_back(std::move(t->first));
        unions.add(t->second);
    }
    if (writer.tileset_name) {
        name = *writer.tileset_name;
    } else if (!writer.results.empty()) {
        name = writer.results.front().name;
    }
    // A tileset without content is reported as an error, so no JSON entry is opened for it.
    if (root.children.empty()) {
        TEV_TRACE("tev_writers::gltf::tiles3d", fmt::format("We have {} empty_geometries", writer.results.size()));
        return tev_helper::fail("Cannot finalise 3D Tiles archive: No non-empty geometries.");
    }
    const double g = diagonal_of(unions.ecef) * exaggeration;
    root.name = name;
    root.refine = Refine::Replace;
    root.geometric_error = g;
    root.bounding_volume = RegionVolume{unions.crs84.value_or(BoundingBox{})};
    Tileset tileset;
    tileset.geometric_error = g;
    if (!schema.classes.empty()) tileset.schema = std::move(schema);
    tileset.root = std::move(root);
    return tileset;
}

// Opening and closing use the same name and extension to address the entry. On a failed write the
// error is returned without closing the entry.
Result<void> finalise(Tiles3dWriter writer, FileWriter& files) {
    std::string name;
    auto tileset = build_tileset(writer, name);
    if (!tileset) return tev_helper::fail(std::move(tileset).error());
    auto file = files.file_for_single_extension(name, "json");
    if (!file) return tev_helper::fail(std::move(file).error());
    // Declared outside the block so that the outcome outlives the stream and can be checked once
    // it is released.
    Result<void> written;
    {
        // The stream is released before the entry is closed.
        std::shared_ptr<file_writer::OutputStream> stream = std::move(file->stream);
        // The writer's callback holds the stream by reference, so the stream must be declared
        // first: locals are destroyed in reverse order and the writer goes before it.
        tev_helper::JsonTextWriter out(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                                       [&stream](std::string_view text) { return stream->write(text); });
        written = tileset->serialize(out);
    }
    if (!written) return tev_helper::fail(std::move(written).error());
    return files.close_entry(name, "json");
}

} // namespace tev_writers::gltf::tiles3d
