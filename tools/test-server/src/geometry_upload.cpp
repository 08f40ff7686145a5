/*
 * Checks streamed geometry uploads while they arrive and hands the accepted messages on for
 * storing. The handler lets its open callback fill the feature class from the first header, then
 * passes each message to the check, which dispatches it by content. A header opens a part, buffers
 * add to that part's running totals, and the part's footer compares the totals with what the
 * header announced. Each check returns an empty string on success or the broken rule as text,
 * which the handler turns into a status with the message index. The collection opens first and
 * closes last, and finish() calls the store callback only after that.
 */
#include "geometry_upload.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include <fmt/format.h>

namespace test_server {

namespace {

using grpc::Status;
using grpc::StatusCode;

// Parts of these kinds must bring GridExtras in their header, because their node and cell counts
// come from the bounds.
bool is_grid(int kind) {
    return kind == FeatureType_Voxet || kind == FeatureType_SGrid || kind == FeatureType_ElevationGrid ||
           kind == FeatureType_Segy3d;
}

// SGrid is in this list and in is_grid(): it has bounds and also sends its nodes as points, and
// check_part_end() compares the two. The other grid kinds accept no points.
bool has_points(int kind) {
    return kind == FeatureType_PointSet || kind == FeatureType_Tin || kind == FeatureType_MultiLine ||
           kind == FeatureType_Tetrahedral || kind == FeatureType_SGrid || kind == FeatureType_Segy2d;
}

// Vertex indices of one primitive of the kind; 0 for kinds without any.
int indices_of(int kind) {
    switch (kind) {
        case FeatureType_Tin: return 3;
        case FeatureType_MultiLine:
        case FeatureType_Segy2d: return 2;
        case FeatureType_Tetrahedral: return 4;
        default: return 0;
    }
}

// Nodes along each axis (upper exclusive); none when not in order.
std::optional<std::array<std::uint64_t, 3>> node_extents(const GridBound& b) {
    // The upper bound is exclusive, so lower -2 and upper 3 give 5 nodes on that axis.
    const std::int64_t lo[3] = {b.lower().u(), b.lower().v(), b.lower().w()};
    const std::int64_t up[3] = {b.upper().u(), b.upper().v(), b.upper().w()};
    std::array<std::uint64_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // Equal bounds are refused too, so each extent returned is at least 1 and the cast below
        // never sees a negative difference.
        if (up[i] <= lo[i]) return std::nullopt;
        out[i] = static_cast<std::uint64_t>(up[i] - lo[i]);
    }
    return out;
}

std::uint64_t product(const std::array<std::uint64_t, 3>& a) { return a[0] * a[1] * a[2]; }
// A structured grid's bounds count nodes (n nodes span n − 1 cells along
// an axis); a regular grid's bounds count samples, each sample one cell.
std::uint64_t cells_of(int kind, const std::array<std::uint64_t, 3>& n) {
    // With 4 x 3 x 2 nodes an SGrid has 3 * 2 * 1 = 6 cells, while any other kind has 24.
    if (kind != FeatureType_SGrid) return product(n);
    std::uint64_t c = 1;
    // An axis with a single node makes the cell count 0. The test for zero keeps the unsigned
    // subtraction from wrapping.
    for (auto x : n) c *= x > 0 ? x - 1 : 0;
    return c;
}

// A set bit marks a missing entry, lowest bit first within each byte. For 10 entries and the bytes
// 0x05 0x02, bits 0, 2 and 9 are set, which leaves 7 present. The caller must have matched the
// size of `missing` to `length`, since the bytes are indexed without a further check.
std::uint64_t present_entries(std::uint64_t length, const std::string& missing) {
    std::uint64_t set = 0;
    for (std::uint64_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(missing[i / 8]) & (1u << (i % 8))) ++set;
    return length - set;
}

// Entry count, missing bits and present values of one property chunk
// against each other; fills `entries`.
std::string check_entries(std::uint64_t length, const std::string& missing, std::uint64_t values,
                          std::uint64_t& entries) {
    // One bit per entry, rounded up to whole bytes: 10 entries need 2 bytes, 0 entries need none.
    // This has to come before present_entries(), which relies on it.
    if (missing.size() != (length + 7) / 8)
        return fmt::format("{} missing bytes for {} entries", missing.size(), length);
    const auto present = present_entries(length, missing);
    if (present != values) return fmt::format("{} values for {} present entries", values, present);
    // Missing entries count as well, because the totals at the footer are compared with all nodes
    // or cells. On an error `entries` is left untouched.
    entries = length;
    return {};
}

// A part of this kind may belong to a feature of the class.
bool kind_fits(const FeatureClassDescription& d, int kind) {
    if (d.type() == kind) return true;
    if (d.type() == FeatureType_SubdividedGeometry || d.type() == FeatureType_Profile) {
        // A collection class that lists no subfeatures accepts a part of any kind.
        if (d.subfeatures().empty()) return true;
        for (const auto& s : d.subfeatures())
            if (s.feature_type() == kind) return true;
    }
    // A 2-D seismic section is laid out as a multi-line, a 3-D one as a voxet.
    return (d.type() == FeatureType_Segy2d && kind == FeatureType_MultiLine) ||
           (d.type() == FeatureType_Segy3d && kind == FeatureType_Voxet);
}

}  // namespace

// Finds the part a buffer belongs to. `error` is set only when the result is null. A part leaves
// `open_` with its footer, so a buffer arriving after that is refused here as well. The pointer
// stays valid while other parts are added, as std::map doesn't move its elements.
GeometryStreamCheck::Part* GeometryStreamCheck::open_part(const std::string& id, std::string& error) {
    auto it = open_.find(id);
    if (it == open_.end()) {
        error = collection_ && id == *collection_ ? "a buffer for the collection itself"
                                                  : "a buffer whose id names no open part";
        return nullptr;
    }
    return &it->second;
}

std::string GeometryStreamCheck::header(const std::string& id, const std::optional<std::string>& belongs_to,
                                        int kind, const google::protobuf::RepeatedPtrField<PropertyHeader>& properties,
                                        const GridExtras* extras, const std::optional<std::string>& name) {
    if (id.size() != 16) return fmt::format("a header id of {} bytes (16 expected)", id.size());
    // Ids stay in `seen_ids_` after their part is closed, so no id can be used twice within one
    // stream, the collection's included.
    if (seen_ids_.count(id)) return "a header id used before";
    // Until a collection is open, a header can only be the collection's own. It is recorded and
    // the part rules below don't apply to it.
    if (!collection_) {
        // An upload opens its collection as kind 7 whatever the class; the
        // storage knows no collection of kind 5 on the way in.
        if (kind != FeatureType_Profile)
            return fmt::format("the first header must open a collection (kind 7), not kind {}", kind);
        if (belongs_to) return "the collection header must not belong to anything";
        collection_ = id;
        feature_name_ = name;
        seen_ids_[id] = true;
        return {};
    }
    if (collection_closed_) return "a header after the collection footer";
    if (!belongs_to || *belongs_to != *collection_) return "a part header that does not belong to the collection";
    if (kind == FeatureType_SubdividedGeometry || kind == FeatureType_Profile)
        return "nested collections not supported";
    // Every header of a new feature names that feature.
    if (name && feature_name_ && *name != *feature_name_)
        return fmt::format("a part header named \"{}\" in the upload of \"{}\"", *name, *feature_name_);
    if (!kind_fits(cls_, kind))
        return fmt::format("a part of kind {} in a feature class of kind {}", kind, static_cast<int>(cls_.type()));
    if (is_grid(kind) && !extras) return "a grid header without GridExtras";
    Part p;
    p.kind = kind;
    // Extras are kept for whatever kind sends them, so later checks ask whether the part has
    // extras instead of relying on is_grid().
    if (extras) {
        // Refusing unordered bounds here means check_part_end() gets extents for every part that
        // has extras.
        if (!node_extents(extras->bounds())) return "grid bounds not in order (lower must be below upper)";
        p.extras = *extras;
        // One counter per announced split face, indexed by the `face_number` of the cell face
        // buffers.
        p.face_cells.assign(static_cast<std::size_t>(extras->split_faces_metadata_size()), 0);
    }
    for (const auto& h : properties) {
        // Each announced column must exist in the feature class with the same type and the same
        // alignment.
        const auto* cp = class_property(cls_, h.feature_property_id());
        if (!cp)
            return fmt::format("property {} is no property of feature class {}", h.feature_property_id(), cls_.id());
        if (cp->type() != h.tpe())
            return fmt::format("property {} announced with type {} but the class has {}", h.feature_property_id(),
                               static_cast<int>(h.tpe()), static_cast<int>(cp->type()));
        if (cp->kind() != h.kind())
            return fmt::format("property {} announced with alignment {} but the class has {}", h.feature_property_id(),
                               static_cast<int>(h.kind()), static_cast<int>(cp->kind()));
        // An SGrid's columns all sit where its header says: on cells or on nodes.
        if (kind == FeatureType_SGrid && extras) {
            const bool cell = extras->sgrid_prop_alignment() == PropertyAlignment_CellAligned;
            // Both sides are booleans for "on cells", so a mismatch in either direction is
            // refused.
            if (cell != (h.kind() == FeaturePropertyKindProto_Primitive))
                return fmt::format("property {} is {}-aligned on an SGrid whose properties are {}-aligned",
                                   h.feature_property_id(), cell ? "point" : "cell", cell ? "cell" : "point");
        }
        // The order matters: a column's position in this list is the `property_number` its buffers
        // refer to.
        p.properties.push_back(h);
    }
    p.property_entries.assign(p.properties.size(), 0);
    // The id is recorded and the part opened only after every rule has passed, so a refused header
    // leaves no trace in the state.
    seen_ids_[id] = true;
    open_[id] = std::move(p);
    return {};
}

// A part's points may be spread over several buffers, as the counts add up. The bounding box and
// the total in the summary cover all parts of the stream.
std::string GeometryStreamCheck::point_buffer(const PointBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    if (!has_points(p->kind)) return fmt::format("points for a part of kind {}", p->kind);
    for (const auto& pt : b.points()) {
        const double v[3] = {pt.x(), pt.y(), pt.z()};
        for (int i = 0; i < 3; ++i) {
            // Before the first point there is no box, so that point sets both corners on all three
            // axes: (5, -1, 2) becomes lower and upper alike.
            if (!summary_.has_box || v[i] < summary_.lower[i]) summary_.lower[i] = v[i];
            if (!summary_.has_box || v[i] > summary_.upper[i]) summary_.upper[i] = v[i];
        }
        // Set after the axis loop; setting it inside would make the first point's y and z compare
        // with the initial zeros.
        summary_.has_box = true;
    }
    p->vertices += static_cast<std::uint64_t>(b.points_size());
    summary_.vertex_count += static_cast<std::uint64_t>(b.points_size());
    return {};
}

// Checks that each primitive has the number of indices its kind requires. Whether the indices are
// in range is left to the footer, since more points may still follow.
std::string GeometryStreamCheck::primitive_buffer(const PrimitiveBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    const int n = indices_of(p->kind);
    if (n == 0) return fmt::format("primitives for a part of kind {}", p->kind);
    for (const auto& prim : b.primitives()) {
        if (prim.indices_size() != n) return fmt::format("a primitive of {} indices (kind {} has {})", prim.indices_size(), p->kind, n);
        for (auto i : prim.indices()) {
            // The highest index is enough for the range check at the footer. `any_index` tells a
            // part without primitives from one whose highest index is 0.
            p->max_index = std::max(p->max_index, i);
            p->any_index = true;
        }
    }
    p->elements += static_cast<std::uint64_t>(b.primitives_size());
    return {};
}

// Checks one chunk of a column against the type its header announced, then adds its entries to
// that column's total. A column may arrive in several chunks, and chunks of different columns may
// alternate.
std::string GeometryStreamCheck::property_buffer(const PropertyBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    // Comes first because the number indexes both `properties` and `property_entries`.
    if (b.property_number() >= p->properties.size())
        return fmt::format("property_number {} of a part with {} properties", b.property_number(), p->properties.size());
    const auto tpe = p->properties[b.property_number()].tpe();
    std::uint64_t entries = 0;
    std::string err;
    auto wants = [&](bool ok) { return ok ? std::string() : std::string("a buffer of another type than its property"); };
    switch (b.buffer_case()) {
        case PropertyBuffer::kBinaryEncodedPropertyBuffer: {
            const auto& x = b.binary_encoded_property_buffer();
            // `width` is the bytes per value and `expected_tpe` the type code the buffer must
            // carry. Int and Timestamp columns share 8 bytes and code 0.
            std::size_t width = 0;
            int expected_tpe = 0;
            if (tpe == PropertyDataTypeProto_Int || tpe == PropertyDataTypeProto_Timestamp) width = 8, expected_tpe = 0;
            else if (tpe == PropertyDataTypeProto_Float64) width = 8, expected_tpe = 2;
            else if (tpe == PropertyDataTypeProto_Float32) width = 4, expected_tpe = 1;
            else return wants(false);
            if (x.tpe() != expected_tpe) return fmt::format("binary values of type {} for a column of type {}", static_cast<int>(x.tpe()), static_cast<int>(tpe));
            // A negative length is refused before the cast to unsigned could turn it into a huge
            // count.
            if (x.data_length() < 0 || x.data().size() != static_cast<std::uint64_t>(x.data_length()) * width)
                return fmt::format("{} data bytes for {} values", x.data().size(), x.data_length());
            // `data_length` counts present values, `missing_length` all entries. A Float64 chunk
            // of 10 entries with 3 missing therefore has a `data_length` of 7 and 56 data bytes.
            err = check_entries(x.missing_length(), x.missing(), static_cast<std::uint64_t>(x.data_length()), entries);
            break;
        }
        // From here on the values are repeated fields, so their element count takes the place of
        // `data_length`.
        case PropertyBuffer::kBoolBuffer:
            if (tpe != PropertyDataTypeProto_Bool) return wants(false);
            err = check_entries(b.bool_buffer().missing_length(), b.bool_buffer().missing(), b.bool_buffer().bools_size(), entries);
            break;
        case PropertyBuffer::kStringBuffer:
            if (tpe != PropertyDataTypeProto_String) return wants(false);
            err = check_entries(b.string_buffer().missing_length(), b.string_buffer().missing(), b.string_buffer().strings_size(), entries);
            break;
        case PropertyBuffer::kVecIntBuffer:
            if (tpe != PropertyDataTypeProto_VecInt) return wants(false);
            err = check_entries(b.vec_int_buffer().missing_length(), b.vec_int_buffer().missing(), b.vec_int_buffer().ints_size(), entries);
            break;
        case PropertyBuffer::kVecFloat64Buffer:
            if (tpe != PropertyDataTypeProto_VecFloat64) return wants(false);
            err = check_entries(b.vec_float64_buffer().missing_length(), b.vec_float64_buffer().missing(), b.vec_float64_buffer().floats_size(), entries);
            break;
        case PropertyBuffer::kVecFloat32Buffer:
            if (tpe != PropertyDataTypeProto_VecFloat32) return wants(false);
            err = check_entries(b.vec_float32_buffer().missing_length(), b.vec_float32_buffer().missing(), b.vec_float32_buffer().floats_size(), entries);
            break;
        case PropertyBuffer::kVecBoolBuffer:
            if (tpe != PropertyDataTypeProto_VecBool) return wants(false);
            err = check_entries(b.vec_bool_buffer().missing_length(), b.vec_bool_buffer().missing(), b.vec_bool_buffer().bools_size(), entries);
            break;
        default: return "a property buffer without values";
    }
    if (!err.empty()) return err;
    // Reached only by a chunk that passed, so a refused one never changes the column's total.
    p->property_entries[b.property_number()] += entries;
    return {};
}

// Kind 1 holds region flags, kind 2 node flags. Both are only summed in bytes here, so a chunk may
// end anywhere; the footer compares the sum with the cell or node count times the announced size
// per entry.
std::string GeometryStreamCheck::flags_buffer(const FlagsBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    if (!p->extras) return fmt::format("flags for a part of kind {}", p->kind);
    if (b.flag_kind() == 1) {
        if (!p->extras->has_region_flags_header()) return "region flags without a region flags header";
        p->region_flag_bytes += b.flag_data().size();
    } else if (b.flag_kind() == 2) {
        // Node flags need an SGrid whose header gave them a size above 0.
        if (p->kind != FeatureType_SGrid || p->extras->node_flags_esize() == 0)
            return "node flags on a part announced without them";
        p->node_flag_bytes += b.flag_data().size();
    } else {
        return fmt::format("flag kind {} (1 or 2 expected)", b.flag_kind());
    }
    return {};
}

std::string GeometryStreamCheck::elevation_buffer(const ElevationBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    if (!p->extras || !p->extras->has_elevation()) return "elevation for a part announced without it";
    const auto& d = b.data();
    // Type code 2 goes with 8 bytes per value, as for Float64 columns in property_buffer().
    if (d.tpe() != 2 || d.data_length() < 0 || d.data().size() != static_cast<std::uint64_t>(d.data_length()) * 8)
        return "elevation values that are not 64-bit floats";
    std::uint64_t entries = 0;
    auto err = check_entries(d.missing_length(), d.missing(), static_cast<std::uint64_t>(d.data_length()), entries);
    if (!err.empty()) return err;
    // Entries add up over the buffers, missing ones included, until the footer compares them with
    // the horizontal node count.
    p->elevation_entries += entries;
    return {};
}

// Checks the form of each split node only. Nothing is added to the part, so its footer has no
// total of split nodes to compare.
std::string GeometryStreamCheck::split_node_buffer(const SplitNodeBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    if (p->kind != FeatureType_SGrid) return "split data on a part that is no SGrid";
    for (const auto& n : b.split_nodes())
        if (n.shifted_cells_size() != 8) return fmt::format("a split node with {} cell flags (8 expected)", n.shifted_cells_size());
    return {};
}

std::string GeometryStreamCheck::cell_face_buffer(const CellFaceBuffer& b) {
    std::string e;
    auto* p = open_part(b.id(), e);
    if (!p) return e;
    if (p->kind != FeatureType_SGrid) return "split data on a part that is no SGrid";
    // The extras are present at this point, because header() refuses an SGrid without them. The
    // range check must precede the lookups below, which use the number as an index.
    if (b.face_number() >= static_cast<std::uint64_t>(p->extras->split_faces_metadata_size()))
        return fmt::format("face_number {} of {} split faces", b.face_number(), p->extras->split_faces_metadata_size());
    // Orientations run from 0 to 5.
    for (const auto& c : b.cell_faces())
        if (c.face_orientation() < 0 || c.face_orientation() > 5) return fmt::format("face orientation {}", c.face_orientation());
    // A split face holds as many cell faces as its header announced.
    const auto& face = p->extras->split_faces_metadata(static_cast<int>(b.face_number()));
    auto& got = p->face_cells[b.face_number()];
    // The total runs across buffers: with 10 faces announced, chunks of 6 and 5 make 11 and the
    // second one is refused on arrival.
    got += static_cast<std::uint64_t>(b.cell_faces_size());
    if (got > face.len())
        return fmt::format("{} cell faces for split face {} announced with {}", got, face.face_name(), face.len());
    return {};
}

// Runs at a part's footer, when its totals are final, and compares them with each other and with
// the header. Buffers of one part may thus come in any order between its header and its footer.
std::string GeometryStreamCheck::check_part_end(const Part& p) const {
    // Indices count from 0, so a highest index of 2 needs at least 3 vertices.
    if (p.any_index && p.max_index >= p.vertices)
        return fmt::format("vertex index {} of a part with {} vertices", p.max_index, p.vertices);
    // Without grid extents the points received are the nodes and the primitives received are the
    // cells.
    std::uint64_t nodes = p.vertices, cells = p.elements;
    std::optional<std::array<std::uint64_t, 3>> ext;
    if (p.extras) ext = node_extents(p.extras->bounds());
    if (ext) {
        // With extents, the bounds decide both counts instead of what was sent.
        nodes = product(*ext);
        cells = cells_of(p.kind, *ext);
        if (p.kind == FeatureType_SGrid && p.vertices != nodes)
            return fmt::format("{} points for an SGrid of {} nodes", p.vertices, nodes);
        // An SGrid of 4 x 3 x 2 nodes has 6 cells, so flags of 2 bytes each must total 12 bytes.
        // Announced flags that never arrive fail here too.
        if (p.extras->has_region_flags_header() && p.region_flag_bytes != cells * p.extras->region_flags_header().flag_esize())
            return fmt::format("{} region flag bytes for {} cells of {} bytes", p.region_flag_bytes, cells,
                               p.extras->region_flags_header().flag_esize());
        if (p.kind == FeatureType_SGrid && p.extras->node_flags_esize() > 0 &&
            p.node_flag_bytes != nodes * p.extras->node_flags_esize())
            return fmt::format("{} node flag bytes for {} nodes of {} bytes", p.node_flag_bytes, nodes,
                               p.extras->node_flags_esize());
        // Elevation has one entry per node of the first two axes: 4 x 3 x 2 nodes need 12.
        if (p.extras->has_elevation() && p.elevation_entries != (*ext)[0] * (*ext)[1])
            return fmt::format("{} elevation values for {} horizontal nodes", p.elevation_entries, (*ext)[0] * (*ext)[1]);
    }
    for (std::size_t k = 0; k < p.properties.size(); ++k) {
        const bool per_cell = p.properties[k].kind() == FeaturePropertyKindProto_Primitive;
        const auto want = per_cell ? cells : nodes;
        // The total must match exactly. A column that was announced but got no buffer has 0
        // entries and fails unless the part has no such nodes or cells.
        if (p.property_entries[k] != want)
            return fmt::format("property {} has {} entries for {} {}", p.properties[k].feature_property_id(),
                               p.property_entries[k], want, per_cell ? "cells" : "vertices");
    }
    return {};
}

// Closes a part, or the collection when the id is the collection's. Parts may close in any order,
// but all of them must be closed before the collection.
std::string GeometryStreamCheck::footer(const std::string& id) {
    if (collection_closed_) return "a message after the collection footer";
    if (collection_ && id == *collection_) {
        if (!open_.empty()) return fmt::format("the collection footer while {} parts are open", open_.size());
        collection_closed_ = true;
        return {};
    }
    auto it = open_.find(id);
    if (it == open_.end()) return "a footer whose id names no open part";
    // The part is checked before it is erased; on an error it stays open.
    auto err = check_part_end(it->second);
    if (!err.empty()) return err;
    open_.erase(it);
    return {};
}

template <class Req>
std::string GeometryStreamCheck::message(const Req& m) {
    if (collection_closed_) return "a message after the collection footer";
    // Catches buffers and footers that come before any collection, so the handlers below can count
    // on one being open.
    if (!collection_ && !m.has_header()) return "the first message must be the collection header";
    switch (m.msg_case()) {
        case Req::kHeader: {
            const auto& h = m.header();
            // Kept as an optional so that an absent `belongs_to` differs from an empty one; the
            // collection header must have none.
            std::optional<std::string> belongs;
            if (h.has_belongs_to()) belongs = h.belongs_to();
            std::optional<std::string> name;
            // Resolved at compile time. For an update the name stays unset, which turns off the
            // name comparison in header().
            if constexpr (std::is_same_v<Req, CreateFeature2Request>) name = h.name();
            return header(h.id(), belongs, h.feature_type(), h.properties(),
                          h.has_grid_extras() ? &h.grid_extras() : nullptr, name);
        }
        case Req::kPointBuffer: return point_buffer(m.point_buffer());
        case Req::kPrimitiveBuffer: return primitive_buffer(m.primitive_buffer());
        case Req::kPropertyBuffer: return property_buffer(m.property_buffer());
        case Req::kFooter: return footer(m.footer().id());
        case Req::kFlagsBuffer: return flags_buffer(m.flags_buffer());
        case Req::kElevationBuffer: return elevation_buffer(m.elevation_buffer());
        case Req::kSplitNodeBuffer: return split_node_buffer(m.split_node_buffer());
        case Req::kCellFaceBuffer: return cell_face_buffer(m.cell_face_buffer());
        default: return "a message without content";
    }
}

// The template's body lives in this source file, so both request types are instantiated here for
// other translation units to link against.
template std::string GeometryStreamCheck::message(const CreateFeature2Request&);
template std::string GeometryStreamCheck::message(const UpdateFeature2Request&);

template <class Req, class Resp>
grpc::Status GeometryUploadHandler<Req, Resp>::on_message(Req& m, std::size_t index) {
    // `check_` stays empty until the open callback has accepted the first header, because the
    // rules depend on the class it fills in.
    if (!check_) {
        if (!m.has_header())
            return Status(StatusCode::INVALID_ARGUMENT,
                          fmt::format("message {}: the first message must be the collection header", index));
        FeatureClassDescription cls;
        auto st = open_(m, cls);
        // Keeps the callback's status code and adds the message index to its text.
        if (!st.ok()) return Status(st.error_code(), fmt::format("message {}: {}", index, st.error_message()));
        check_.emplace(std::move(cls));
    }
    auto err = check_->message(m);
    if (!err.empty()) return Status(StatusCode::INVALID_ARGUMENT, fmt::format("message {}: {}", index, err));
    // Moved only after the check has read it; the caller's message must not be relied on
    // afterwards.
    messages_.push_back(std::move(m));
    return Status::OK;
}

template <class Req, class Resp>
grpc::Status GeometryUploadHandler<Req, Resp>::finish(Resp& reply, Deferred& deferred) {
    // An empty stream has no check at all, and an unfinished one has no collection footer yet. The
    // number reported is the index the next message would have had.
    if (!check_ || !check_->complete())
        return Status(StatusCode::INVALID_ARGUMENT,
                      fmt::format("message {}: the stream ended before the collection footer", messages_.size()));
    // The messages go by non-const reference, so the callback may move them out.
    return store_(messages_, check_->summary(), reply, deferred);
}

template class GeometryUploadHandler<CreateFeature2Request, CreateFeatureResponse>;
template class GeometryUploadHandler<UpdateFeature2Request, Empty>;

namespace {
// Accepts each message without looking at it and leaves the Empty reply as it is.
struct Discard {
    static constexpr bool kDropsMessages = true;
    grpc::Status on_message(Empty&, std::size_t) { return Status::OK; }
    grpc::Status finish(Empty&, Deferred&) { return Status::OK; }
};
}  // namespace

void register_discard_stream(Registry& registry) {
    // The factory builds a new handler each time it is called.
    registry.client_stream_each<Empty, Empty, Discard>(
        "/TestBench/discard", [] { return std::make_unique<Discard>(); });
}

}  // namespace test_server
