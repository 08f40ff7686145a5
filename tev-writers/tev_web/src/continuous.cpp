/*
 * Writes a point set or a line geometry as flat binary files and a JSON record that names them.
 * write_continuous_geometry first checks its input, then writes positions, line indices or point
 * properties, texture coordinates and attributes, and notes the reported file names in one
 * ContinuousBinaryRecord on the way. With a part token the finished record goes back to the caller
 * for use in a collection; without one it is serialised to "inline.json" and an empty optional is
 * returned. The helpers above it hold the rules for optional fields, texture columns and the
 * texture image.
 */
#include "tev_writers/tev_web/continuous.hpp"

#include <filesystem>

#include "tev_writers/tev_web/bin_shared.hpp"

namespace tev_writers::tev_web {

namespace {

using tev_geometry::GeometryKind;
using tev_helper::JsonTextWriter;
using tev_helper::Result;

// A missing value leaves the key out of the object altogether; no null is written for it.
void put_optional_string(JsonTextWriter& json, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    json.key(key);
    json.string(*value);
}

void put_optional_number(JsonTextWriter& json, std::string_view key, const std::optional<double>& value) {
    if (!value) return;
    json.key(key);
    json.number(*value);
}

// Closes a file whose contents are complete, so that a later geometry of
// the same name gets a file of its own.
Result<void> finish(file_writer::FileWriter& files, file_writer::FileStream& file, std::string_view name,
                    std::string_view extension) {
    file.stream.reset();
    return files.close_entry(name, extension);
}

// Finds the first column with this name that is both per vertex and Float64; a column of the same
// name with another type or alignment is passed over. The pointer borrows from the property list,
// so it must not outlive it, and null means there is no such column.
const tev_geometry::CachedPropertyContainer<double>* float_vertex_column(const tev_geometry::PropertyList& properties,
                                                                         std::string_view name) {
    for (const auto& p : properties) {
        if (p.name() != name || p.alignment != tev_geometry::MeshPropertyAlignment::Vertex ||
            p.type() != tev_geometry::PropertyType::Float64) {
            continue;
        }
        return std::get_if<tev_geometry::CachedPropertyContainer<double>>(&p.data());
    }
    return nullptr;
}

// Two f32 per point: the columns' values where both columns exist (a
// missing value, or a column shorter than the points, falls back to the
// planar coordinate of that axis), planar otherwise.
Result<void> write_texture_columns(std::span<const Point> points, const tev_geometry::PropertyList& properties,
                                   Point origin, double size_x, double size_y, file_writer::OutputStream& out) {
    const auto* u_column = float_vertex_column(properties, "tex_u");
    const auto* v_column = float_vertex_column(properties, "tex_v");
    if (u_column == nullptr || v_column == nullptr) {
        return bin_shared::write_planar_texture_coordinates(points, origin, size_x, size_y, out);
    }
    const auto& us = u_column->get();
    const auto& vs = v_column->get();
    // An axis without extent gives 0 where the division would give NaN or infinity. Otherwise an
    // offset of 5 in a size of 20 gives 0.25.
    const auto planar = [](double offset, double size) { return size == 0.0 ? 0.0 : offset / size; };
    std::vector<char> buffer;
    // A point takes 8 bytes, so the cap of 65536 points reserves 524288 bytes. That is also the
    // size at which the loop hands the buffer on, so the buffer does not grow past its first
    // allocation.
    buffer.reserve(std::min<std::size_t>(points.size(), 1U << 16) * 8);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The length test comes before get(), so a column that ends early is not read past its
        // end; a null within the column takes the same fallback.
        const std::optional<double> u = i < us.len() ? us.get(i) : std::nullopt;
        const std::optional<double> v = i < vs.len() ? vs.get(i) : std::nullopt;
        const std::array<float, 2> uv{static_cast<float>(u ? *u : planar(points[i].x - origin.x, size_x)),
                                      static_cast<float>(v ? *v : planar(points[i].y - origin.y, size_y))};
        const auto* bytes = reinterpret_cast<const char*>(uv.data());
        buffer.insert(buffer.end(), bytes, bytes + sizeof(uv));
        if (buffer.size() >= (1U << 19)) {
            if (auto r = out.write(std::string_view(buffer.data(), buffer.size())); !r) return r;
            buffer.clear();
        }
    }
    // Hands on what is left since the last full buffer, which is nothing for no points or for a
    // multiple of 65536.
    return out.write(std::string_view(buffer.data(), buffer.size()));
}

// The image a textured geometry names: it must exist, and its last path
// component is the texture's name.
Result<std::optional<std::string>> texture_image_name(const std::optional<std::string>& path) {
    // No path means no texture, which is a valid answer and not an error; callers test the inner
    // optional for it.
    if (!path) return std::optional<std::string>();
    std::error_code error;
    // This overload reports through the error code and does not throw, so a path that cannot be
    // queried is refused like one that is missing.
    if (!std::filesystem::exists(std::filesystem::path(*path), error)) {
        return tev_helper::failf("Image (path: {}) needs to exist for textured geometry but does not", *path);
    }
    const auto name = std::filesystem::path(*path).filename();
    // A path that ends in a separator, such as "images/", can exist and still have no last
    // component to use as a name.
    if (name.empty()) return tev_helper::fail("The texture path include a filename.");
    return std::optional<std::string>(name.string());
}

} // namespace

// The sizes are the lengths of the box's three edge vectors, and half of each is added to the
// origin along x, y and z. An origin of (10, 0, 0) with edges of length 4, 2 and 6 gives position
// (12, 1, 3), local position (2, 1, 3) and size (4, 2, 6). The position is the box's centre when
// the edges point along the positive axes.
RecordBox RecordBox::from(const tev_geometry::BoundingBox& box) {
    const Point size{tev_geometryhelper::types::length(box.u), tev_geometryhelper::types::length(box.v),
                     tev_geometryhelper::types::length(box.w)};
    const Point half{size.x / 2.0, size.y / 2.0, size.z / 2.0};
    return RecordBox{Point{box.o.x + half.x, box.o.y + half.y, box.o.z + half.z}, half, size};
}

void write_json_point(JsonTextWriter& json, const Point& p) {
    json.begin_object();
    json.key("x");
    json.number(p.x);
    json.key("y");
    json.number(p.y);
    json.key("z");
    json.number(p.z);
    json.end_object();
}

// Writes the fields without the braces around them, so the caller must have an object open;
// serialize() below supplies one.
void ContinuousBinaryRecord::serialize_fields(JsonTextWriter& json) const {
    json.key("featureType");
    json.string(web_geometry_kind_name(feature_type));
    json.key("positions");
    json.string(positions);
    put_optional_string(json, "indices", indices);
    // Tests whether a value is there, not what it is: a stored false is still written.
    if (flip_normal) {
        json.key("flipNormal");
        json.boolean(*flip_normal);
    }
    put_optional_string(json, "textureCoords", texture_coords);
    put_optional_string(json, "texture", texture);
    put_optional_number(json, "textureOrientationX", texture_orientation_x);
    put_optional_number(json, "textureOrientationY", texture_orientation_y);
    put_optional_number(json, "textureOrientationZ", texture_orientation_z);
    json.key("position");
    write_json_point(json, box.position);
    json.key("localPosition");
    write_json_point(json, box.local_position);
    json.key("size");
    write_json_point(json, box.size);
    if (!property_map.empty()) {
        json.key("propertyMap");
        serialize_property_map(property_map, json);
    }
    put_optional_string(json, "attributesFile", attributes_file);
    json.key("geometryType");
    json.string(web_feature_type_name(geometry_type));
    json.key("tevVersion");
    json.string(tev_version);
}

void ContinuousBinaryRecord::serialize(JsonTextWriter& json) const {
    json.begin_object();
    serialize_fields(json);
    json.end_object();
}

// An empty optional in the result is a success, and means that the record has already gone to
// "inline.json".
Result<std::optional<ContinuousBinaryRecord>> write_continuous_geometry(file_writer::FileWriter& files,
                                                                        const tev_geometry::BufferedGeometry& geometry,
                                                                        const ContinuousWrite& how) {
    std::span<const Point> points;
    std::span<const tev_geometry::LineSegment> segments;
    ContinuousBinaryRecord record;
    // Other kinds are turned away by the last branch below, so past that point this tells lines
    // from point sets.
    const bool is_line = geometry.kind() != GeometryKind::PointSet;
    if (const auto* set = geometry.get_if<GeometryKind::PointSet>()) {
        // The spans borrow from the geometry. A point set leaves the segments empty and the
        // feature type at the record's default.
        points = set->points;
    } else if (const auto* line = geometry.get_if<GeometryKind::MultiLine>()) {
        points = line->points.span();
        segments = line->primitives.span();
        record.feature_type = WebGeometryKind::MultiLine;
    } else if (const auto* segy = geometry.get_if<GeometryKind::Segy2D>()) {
        points = segy->points.span();
        segments = segy->primitives.span();
        record.feature_type = WebGeometryKind::Segy2D;
    } else {
        return tev_helper::failf("A {} is neither points nor lines.", tev_geometry::kind_name(geometry.kind()));
    }
    // This check, the image and the box all come before the first file is opened, so input refused
    // by them leaves no half-written set behind.
    if (auto r = bin_shared::check_line_indices(segments); !r) return std::unexpected(std::move(r.error()));
    auto image = texture_image_name(how.texture_path);
    if (!image) return std::unexpected(std::move(image.error()));
    auto box = geometry.bounding_box();
    if (!box) return std::unexpected(std::move(box.error()));
    record.box = RecordBox::from(*box);
    // Part "7" gives "7_coord.bin" and "7_index.bin" as the names asked for; a geometry on its own
    // asks for "coord.bin".
    const std::string prefix = how.part_token ? *how.part_token + "_" : std::string();

    const std::string coord_name = prefix + "coord";
    auto coord = files.file_for_single_extension(coord_name, "bin");
    if (!coord) return std::unexpected(std::move(coord.error()));
    if (auto r = bin_shared::write_positions(points, box->o, *coord->stream); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // The record takes the name the file set reports, not the one asked for: on a clash the two
    // can differ, and readers follow the record.
    record.positions = coord->file_name;
    if (auto r = finish(files, *coord, coord_name, "bin"); !r) return std::unexpected(std::move(r.error()));

    const auto& attributes = geometry.metadata().attributes;
    if (is_line) {
        const std::string index_name = prefix + "index";
        auto index = files.file_for_single_extension(index_name, "bin");
        if (!index) return std::unexpected(std::move(index.error()));
        if (auto r = bin_shared::write_line_indices(segments, *index->stream); !r) {
            return std::unexpected(std::move(r.error()));
        }
        record.indices = index->file_name;
        if (auto r = finish(files, *index, index_name, "bin"); !r) return std::unexpected(std::move(r.error()));
        record.geometry_type = WebFeatureType::Line;
        record.flip_normal = custom_attribute_bool("m_flipnormal", attributes);
        // An image path given by the caller replaces this attribute further down.
        record.texture = custom_attribute_string("m_imagepath", attributes);
        record.texture_orientation_x = custom_attribute_float("m_orient_x", attributes);
        record.texture_orientation_y = custom_attribute_float("m_orient_y", attributes);
        record.texture_orientation_z = custom_attribute_float("m_orient_z", attributes);
    } else {
        std::optional<std::string> suffix;
        std::optional<std::string_view> part;
        if (how.part_token) {
            // Property files carry the token at the end of the name, as in "_7", where the other
            // files carry it in front.
            suffix = "_" + *how.part_token;
            // A collection's part: its columns, not every part's of their
            // names (a surface beside it writes none).
            part = geometry.metadata().name;
        }
        auto map = write_property_data(geometry.properties(), files, suffix, part);
        if (!map) return std::unexpected(std::move(map.error()));
        record.property_map = std::move(*map);
    }
    if (*image) {
        const std::string texcoord_name = prefix + "texcoord";
        auto texcoord = files.file_for_single_extension(texcoord_name, "bin");
        if (!texcoord) return std::unexpected(std::move(texcoord.error()));
        if (auto r = write_texture_columns(points, geometry.properties(), box->o, record.box.size.x,
                                           record.box.size.y, *texcoord->stream);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        // The same two lookups decide in write_texture_columns, so the columns are reported just
        // when their values were used and not when the planar fallback ran.
        if (float_vertex_column(geometry.properties(), "tex_u") != nullptr &&
            float_vertex_column(geometry.properties(), "tex_v") != nullptr) {
            // A line's texture coordinates are the two columns.
            report_column(files, geometry.metadata().name, "tex_u");
            report_column(files, geometry.metadata().name, "tex_v");
        }
        record.texture_coords = texcoord->file_name;
        record.texture = *image;
        if (auto r = finish(files, *texcoord, texcoord_name, "bin"); !r) return std::unexpected(std::move(r.error()));
    }
    // Without a part token no attributes file is written, even when one was asked for.
    if (how.attribute_file && how.part_token) {
        auto written = write_attributes(files, attributes, prefix + "attrs", how.aliases, how.styles);
        if (!written) return std::unexpected(std::move(written.error()));
        record.attributes_file = std::move(*written);
    }
    record.tev_version = version_text();
    // A part stops here, before "inline.json", because that name belongs to the collection's own
    // header.
    if (how.part_token) return std::optional<ContinuousBinaryRecord>(std::move(record));

    auto inline_file = files.file_for_single_extension("inline", "json");
    if (!inline_file) return std::unexpected(std::move(inline_file.error()));
    file_writer::OutputStream& out = *inline_file->stream;
    JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                        [&out](std::string_view text) { return out.write(text); });
    record.serialize(json);
    // The writer's callback refers to the stream, which finish(files, ...) releases on the next
    // line, so the remaining text has to go out first.
    if (auto r = json.finish(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = finish(files, *inline_file, "inline", "json"); !r) return std::unexpected(std::move(r.error()));
    return std::optional<ContinuousBinaryRecord>();
}

} // namespace tev_writers::tev_web
