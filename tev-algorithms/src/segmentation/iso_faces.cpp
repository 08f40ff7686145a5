/*
 * Builds one triangle mesh per colormap class from a grid, plus a no-data mesh and, on request,
 * matching line cages. build_plan() first prepares empty meshes with their names, colours and
 * attributes; a matcher then decides for each face which class meshes receive it. RegionMatcher
 * compares the region bits of two neighbouring cells, PropertyMatcher compares their classes, and
 * both hand accepted faces to PlanBuilder. The class index is the position in the plan's mesh list
 * throughout, so that list must keep its order until extraction is over. Empty meshes are dropped
 * at the end.
 */
#include "tev_algorithms/segmentation/iso_faces.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/error.hpp"

namespace tev_algorithms::segmentation {

using tev_geometry::AttributeList;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;

namespace {
bool is_class_table_key(const ObjectAttributeKey& k) {
    if (k.kind() != ObjectAttributeKey::Kind::Custom) return false;
    const std::string& t = k.custom_text();
    return t.starts_with("colormap_") && t.ends_with("_attributes");
}
} // namespace

AttributeList carry_attributes(const AttributeList& grid_attributes, std::string_view colormap_name,
                               std::string_view property_name) {
    AttributeList out;
    out.reserve(grid_attributes.size() + 2);
    for (const auto& [k, v] : grid_attributes) {
        // The class tables of all colormaps are left out, not just that of the one in use, and so
        // is the grid's own colour: build_plan() sets a colour per class.
        if (k.kind() == ObjectAttributeKey::Kind::Color || is_class_table_key(k)) continue;
        out.emplace_back(k, v);
    }
    out.emplace_back(ObjectAttributeKey::custom("colormap name"), ObjectAttributeValue(std::string(colormap_name)));
    out.emplace_back(ObjectAttributeKey::custom("property name"), ObjectAttributeValue(std::string(property_name)));
    return out;
}

} // namespace tev_algorithms::segmentation

namespace tev_algorithms::segmentation::iso_faces {

namespace c = common;
using tev_geometry::AttributeList;
using tev_geometry::Color;
using tev_geometry::ColorNoAlpha;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_geometry::Triangle;
using tev_geometry::LineSegment;

namespace {

constexpr const char* kTarget = "tev_algorithms::segmentation::iso_faces";

ObjectAttributeKey custom(const char* k) { return ObjectAttributeKey::custom(k); }
ObjectAttributeKey color_key() { return ObjectAttributeKey(ObjectAttributeKey::Kind::Color); }
Color with_alpha(const ColorNoAlpha& c, float a) { return Color{a, c.r, c.g, c.b}; }

// Per class key the table's attributes, names in ascending byte order.
using ClassTable = std::map<std::string, AttributeList>;

// Three outcomes: an error for a table that cannot be read, an empty optional when there is none,
// and the table itself. For a colormap named "rock" the attribute is "colormap_rock_attributes",
// and a text such as {"sand": {"density": 2}} gives class "sand" one attribute, "density".
tev_helper::Result<std::optional<ClassTable>> class_table(const AttributeList& attrs, const std::string& cmap_name) {
    const std::string wanted = "colormap_" + cmap_name + "_attributes";
    for (const auto& [k, v] : attrs) {
        if (k.kind() != ObjectAttributeKey::Kind::Custom || k.custom_text() != wanted) continue;
        const auto* text = std::get_if<std::string>(&v);
        // An attribute of the right name that holds no text counts as no table, not as an error.
        if (text == nullptr) return std::optional<ClassTable>{};
        ClassTable table;
        // The table comes from the storage: nesting is bounded while it is
        // parsed, before anything walks or prints it.
        auto parsed = tev_geometry::parse_attribute_json(*text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // The conversions to maps throw when the table or a class entry is not an object; the
        // catch below turns that into an ordinary failure result.
        try {
            const auto& j = *parsed;
            for (const auto& [cls, members] : j.get<std::map<std::string, nlohmann::json>>()) {
                AttributeList list;
                for (const auto& [name, value] : members.get<std::map<std::string, nlohmann::json>>()) {
                    auto converted = tev_geometry::attribute_value_from_json(value.dump());
                    if (!converted) return std::unexpected(converted.error());
                    list.emplace_back(ObjectAttributeKey::custom(name), std::move(*converted));
                }
                table.emplace(cls, std::move(list));
            }
        } catch (const nlohmann::json::exception& e) {
            return tev_helper::fail(e.what());
        }
        return std::optional<ClassTable>(std::move(table));
    }
    return std::optional<ClassTable>{};
}

// Returns a copy, so callers may move the entries out without emptying the table.
AttributeList lookup(const std::optional<ClassTable>& table, const std::string& key) {
    if (!table) return {};
    auto it = table->find(key);
    return it == table->end() ? AttributeList{} : it->second;
}

bool key_in(const AttributeList& list, const ObjectAttributeKey& k) {
    for (const auto& [lk, lv] : list) {
        if (lk == k) return true;
    }
    return false;
}

// The shorter of the plain text and the two-decimal text; the latter
// when both are as long.
std::string short_number(double x) {
    std::string plain = tev_geometry::plain_number_text(x);
    // Two decimals can make close bounds look alike: 0.1234 and 0.1236 both shorten to 0.12. The
    // result suits labels, while the exact bounds go into the class bound attributes.
    std::string two = fmt::format("{:.2f}", x);
    return two.size() <= plain.size() ? two : plain;
}

template <typename View>
std::uint64_t node_count(const View& grid) {
    const auto b = grid.stored_bounds();
    // A structured grid stores node bounds, a regular one cell bounds, which have one node more
    // along each axis. A regular grid of 10 by 10 by 10 cells therefore counts 11 * 11 * 11 = 1331
    // nodes.
    const std::int64_t extra = View::is_structured() ? 0 : 1;
    std::uint64_t n = 1;
    for (auto [lo, hi] : {std::pair{b.lower.x, b.upper.x}, std::pair{b.lower.y, b.upper.y},
                          std::pair{b.lower.z, b.upper.z}}) {
        const std::int64_t d = hi - lo + extra;
        // An inverted axis makes the whole count zero instead of wrapping to a huge unsigned
        // number.
        n *= d > 0 ? static_cast<std::uint64_t>(d) : 0;
    }
    return n;
}

// Everything that can be refused from the grid's metadata and the colormap is refused here, before
// any face is visited. The result holds the class meshes in index order with the no-data mesh
// last, and the extraction functions rely on that order.
template <typename View>
tev_helper::Result<IsoFacePlan> build_plan(Colormap cmap, const View& grid, bool line_cages, bool region_mode,
                                           std::optional<float> ratio) {
    const auto& meta = grid.metadata();
    std::size_t property_index = 0;
    std::string property_name;
    if (region_mode) {
        const auto& rf = grid.region_flags();
        if (!rf) return tev_helper::fail("Cannot make region isofaces for an grid with no regions.");
        const auto* quanta = std::get_if<std::vector<tev_geometry::ColormapQuantum>>(&cmap.segments_.value);
        if (quanta == nullptr) return tev_helper::fail("Region ");
        // Regions and segments are paired by position: region i goes to mesh i. Unequal counts
        // would leave a region without its mesh or a colour without its region.
        if (quanta->size() != rf->regions.size()) {
            return tev_helper::failf(
                "Region count is {} but colormap has {} segments. For region matching, these must be the same.",
                rf->regions.size(), quanta->size());
        }
        property_name = "Region Flags";
    } else {
        bool found = false;
        for (std::size_t i = 0; i < meta.properties.size(); ++i) {
            // The first property whose name matches wins, so the order of the property list
            // matters when the pattern fits several.
            if (tev_geometry::matches_pattern(cmap.regex(), meta.properties[i].name())) {
                property_index = i;
                property_name = meta.properties[i].name();
                found = true;
                break;
            }
        }
        if (!found) return tev_helper::failf("No matching property for colormap {} found", cmap.name());
    }
    auto table = class_table(meta.attributes, cmap.name());
    if (!table) return std::unexpected(table.error());
    const AttributeList common = carry_attributes(meta.attributes, cmap.name(), property_name);

    auto new_mesh = [&](std::string name, AttributeList attrs) {
        return c::MeshBuilder<Triangle>(
            TinMesh::new_empty(name, Point{0, 0, 0}, {}, std::move(attrs), meta.temporal_z_axis), true);
    };
    std::vector<c::MeshBuilder<Triangle>> faces;
    // These entries take precedence over carried attributes with the same key when the no-data
    // mesh is put together below.
    AttributeList nodata_template;
    const ColorNoAlpha nd = cmap.nodata_color_;
    nodata_template.emplace_back(color_key(), ObjectAttributeValue(with_alpha(nd, cmap.nodata_is_transparent ? 0.0F : 1.0F)));
    std::string nodata_name;
    if (const auto* cont = std::get_if<tev_geometry::Continuum>(&cmap.segments_optimised_.value)) {
        // Colours and bounds may differ in number; a class needs both, so the shorter list sets
        // how many meshes there are.
        const std::size_t n = std::min(cont->segment_colors.size(), cont->segment_values.size());
        faces.reserve(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = cont->segment_values[i];
            // The class table is searched by the text of the upper bound. With bounds 10, 20 and
            // 30 the keys are "10", "20" and "30", while the labels read "<10", "10-20" and
            // "20-30".
            const std::string key = tev_geometry::plain_number_text(v);
            const std::string label =
                i == 0 ? "<" + short_number(v) : short_number(cont->segment_values[i - 1]) + "-" + short_number(v);
            AttributeList attrs = common;
            for (auto& a : lookup(*table, key)) attrs.push_back(std::move(a));
            attrs.emplace_back(color_key(), ObjectAttributeValue(with_alpha(cont->segment_colors[i], 1.0F)));
            attrs.emplace_back(custom("class upper bound"), ObjectAttributeValue(v));
            // The first class is open downwards, so its lower bound is minus infinity. Values
            // above the last bound have no mesh of their own here.
            attrs.emplace_back(custom("class lower bound"),
                               ObjectAttributeValue(i == 0 ? -std::numeric_limits<double>::infinity()
                                                           : cont->segment_values[i - 1]));
            faces.push_back(new_mesh(cmap.name() + "/" + label, std::move(attrs)));
        }
        nodata_template.emplace_back(custom("class lower bound"), ObjectAttributeValue{});
        nodata_template.emplace_back(custom("class upper bound"), ObjectAttributeValue{});
        nodata_name = cmap.name() + "/no-data";
    } else {
        const auto& map = std::get<1>(cmap.segments_optimised_.value);
        const auto* quanta = std::get_if<std::vector<tev_geometry::ColormapQuantum>>(&cmap.segments_.value);
        // The mesh count comes from the full segment list when there is one, because quantum.index
        // points into that list. A segment without an entry in the map still gets its mesh, under
        // the colormap's name, so later indices do not shift.
        const std::size_t q = quanta != nullptr ? quanta->size() : map.size();
        faces.reserve(q + 1);
        for (std::size_t i = 0; i < q; ++i) faces.push_back(new_mesh(cmap.name(), common));
        for (const auto& [text, quantum] : map) {
            tev_helper::invariant(quantum.index < q, "quantum index below the number of quanta");
            auto& mesh = faces[quantum.index].mesh;
            AttributeList l = lookup(*table, text);
            auto& attrs = mesh.metadata.attributes;
            // Table entries replace carried attributes of the same key. The old ones must go
            // first, since an attribute list is a plain sequence that would hold both.
            std::erase_if(attrs, [&](const auto& a) { return key_in(l, a.first); });
            attrs.emplace_back(color_key(), ObjectAttributeValue(with_alpha(quantum.color, 1.0F)));
            attrs.emplace_back(custom("class value"), ObjectAttributeValue(text));
            attrs.emplace_back(custom("class label"), ObjectAttributeValue(quantum.label));
            mesh.metadata.name = quantum.label;
            for (auto& a : l) attrs.push_back(std::move(a));
        }
        nodata_template.emplace_back(custom("class value"), ObjectAttributeValue{});
        nodata_template.emplace_back(custom("class label"), ObjectAttributeValue{});
        nodata_name = "no-data";
    }
    AttributeList nodata_attrs;
    for (const auto& a : common) {
        if (!key_in(nodata_template, a.first)) nodata_attrs.push_back(a);
    }
    for (auto& a : nodata_template) nodata_attrs.push_back(std::move(a));
    // The no-data mesh has to come last: the property extraction takes its index to be the number
    // of meshes minus one. Region matching never sends a face to it, so there it stays empty and
    // is dropped.
    faces.push_back(new_mesh(nodata_name, std::move(nodata_attrs)));

    // Cages run parallel to the faces, the no-data mesh included, so one class index serves both
    // lists. Copying name and attributes must wait until the loops above have set them.
    std::optional<std::vector<c::MeshBuilder<LineSegment>>> cages;
    if (line_cages) {
        cages.emplace();
        cages->reserve(faces.size());
        for (const auto& f : faces) {
            const auto& m = f.mesh.metadata;
            cages->emplace_back(
                LineMesh::new_empty(m.name + "_lines", m.origin, {}, m.attributes, m.temporal_z_axis), true);
        }
    }
    // Without a ratio the budget stays unset, which lets extraction run to the end whatever the
    // mesh size.
    std::optional<std::uint64_t> budget;
    if (ratio) budget = vertex_budget(node_count(grid), *ratio);
    return IsoFacePlan{region_mode ? MatchMode::RegionFlags : MatchMode::Property,
                       property_index,
                       std::move(cmap),
                       budget,
                       0,
                       std::move(faces),
                       std::move(cages)};
}

// Sends an accepted face to its class meshes; the plan's counter counts
// new face vertices against the budget.
struct PlanBuilder {
    IsoFacePlan plan;

    // Returns true once the budget is passed, as the sign to stop. The face is added before the
    // test, and landing exactly on the budget is still accepted: with a budget of 100, the face
    // that brings the counter to 101 is the first to return true.
    bool add(c::CellFace face, std::uint64_t m, const std::array<Point, 4>& p) {
        tev_helper::invariant(m < plan.faces.size(), "class index below the number of face meshes");
        std::uint64_t* counter = plan.budget ? &plan.counter : nullptr;
        c::emit_quad(face, plan.faces[m], p, {}, counter, true);
        if (plan.cages) {
            tev_helper::invariant(m < plan.cages->size(), "class index below the number of line cages");
            auto& cage = (*plan.cages)[m];
            const auto dir = static_cast<std::uint8_t>(face);
            // The outline follows the four corners, not the triangles, so the diagonal does not
            // show. Edges of no length are skipped by emit_segment(), and an edge common to two
            // faces of a class is added for both.
            c::emit_segment(cage, dir, p[0], p[1]);
            c::emit_segment(cage, dir, p[1], p[2]);
            c::emit_segment(cage, dir, p[2], p[3]);
            c::emit_segment(cage, dir, p[3], p[0]);
        }
        return plan.budget && plan.counter > *plan.budget;
    }
};

// Whether the neighbour across a face is no cell to compare with: outside
// the grid's cells, or dead (a dead neighbour would otherwise leave the
// class surface open there).
template <typename View>
bool neighbour_absent(const View& grid, const tev_geometry::GridBound& cells, const tev_geometry::IndexPoint& n) {
    // The bounds test comes first, so the dead flag is looked up for cells of the grid alone.
    return !c::bound_contains(cells, n) || grid.cell_dead(n);
}

// Region records are laid out one per cell in cell order, for both grid
// kinds: a structured grid's records are found with the strides of its
// cells, not of its nodes.
template <typename View>
struct RegionMatcher {
    // The grid and the flags are borrowed and must outlive the matcher; the plan inside out is
    // owned and moves along with it.
    const View* grid;
    PlanBuilder out;
    const tev_geometry::RegionFlags* flags;
    // Filled in after construction from the cell extents. record_of() gives wrong records until
    // that is done.
    std::array<std::uint64_t, 3> strides{};
    tev_geometry::GridBound cells;
    // Maps a region's position number to its place in the region list, which is also the index of
    // its mesh.
    std::unordered_map<std::uint64_t, std::uint64_t> region_of_number;
    // Scratch space for match_decoded(), kept between faces to save an allocation per face.
    std::vector<std::uint8_t> record;

    // These meshes carry no property columns, so there is nothing to prepare.
    void setup_properties(const tev_geometry::PropertyList&) {}

    // The cell's record bytes; none past the data (a short region list
    // from outside then means no regions rather than a stopped task).
    std::optional<std::span<const std::uint8_t>> record_of(const tev_geometry::IndexPoint& cell) const {
        tev_helper::invariant(c::bound_contains(cells, cell), "In bounds");
        const std::uint64_t index = c::linear_index(cells, strides, cell);
        const std::uint64_t esize = flags->flag_esize;
        const auto data = flags->flag_data.span();
        std::uint64_t start = 0;
        // The start is compared with the data size before the subtraction, which could otherwise
        // wrap. With 4-byte records and 42 bytes of data, cell 10 starts at 40 and has 2 bytes
        // left, so it has no record.
        if (esize == 0 || __builtin_mul_overflow(index, esize, &start) || start > data.size() ||
            data.size() - start < esize) {
            return std::nullopt;
        }
        return data.subspan(index * esize, esize);
    }

    // Per bit of a record (bit 8·byte + i of byte `byte`): the region
    // it makes a cell a member of, kNoRegion when its number names none,
    // kSlowBit when reading it is reported (past the bit length). Empty
    // when the record is too wide for a table: every face is then read
    // through the region flags' own decoding.
    static constexpr std::uint32_t kNoRegion = 0xffffffffU;
    static constexpr std::uint32_t kSlowBit = 0xfffffffeU;
    std::vector<std::uint32_t> bit_region;

    // Works out once what each bit means, so that match() can replace a map lookup per bit by an
    // array read. It needs region_of_number filled beforehand.
    void build_bit_table() {
        const std::uint64_t esize = flags->flag_esize;
        // The size limit keeps the table to 8 * 8192 = 65536 entries. The region count must stay
        // below the two marker values, or a real index could be mistaken for one of them.
        if (esize == 0 || esize > 8192 || flags->regions.size() >= kSlowBit) return;
        bit_region.assign(8 * esize, kNoRegion);
        if (flags->regions.empty()) return;
        std::uint64_t p0 = flags->regions.front().position;
        // On a structured grid bit numbers count from the lowest region position. With positions
        // 5, 6 and 9, p0 is 5, so bit 1 of byte 0 stands for number 6 and bit 4 for number 9.
        for (const auto& region : flags->regions) p0 = std::min(p0, region.position);
        for (std::uint64_t byte = flags->flag_offset; byte < esize; ++byte) {
            for (std::uint64_t bit = 0; bit < 8; ++bit) {
                std::uint64_t number = 0;
                if constexpr (View::is_structured()) {
                    const std::uint64_t b = 8 * byte + bit;
                    // Such a bit may turn up set in a record, so it is marked instead of ignored:
                    // match() then leaves the whole face to the decoder.
                    if (b >= flags->flag_bit_length) {
                        bit_region[b] = kSlowBit;
                        continue;
                    }
                    if (__builtin_add_overflow(p0, b, &number)) continue;
                } else {
                    // A regular grid counts from the flag offset and does not use p0: with offset
                    // 4, bit 1 of byte 5 is number 8 * 1 + 1 = 9. Numbers 0 to 5 are left as
                    // kNoRegion even if a region has such a position.
                    number = 8 * (byte - flags->flag_offset) + bit;
                    if (number <= 5) continue;
                }
                if (auto it = region_of_number.find(number); it != region_of_number.end()) {
                    bit_region[8 * byte + bit] = static_cast<std::uint32_t>(it->second);
                }
            }
        }
    }

    // The region numbers of a masked record, read as the region flags read
    // them, looked up one by one.
    void match_decoded(std::span<const std::uint8_t> own, const std::uint8_t* other, c::Targets& t) {
        record.assign(own.begin(), own.end());
        if (other != nullptr) {
            // Clears the regions the neighbour belongs to as well, since no surface runs between
            // two members. Own bits 0110 against neighbour bits 0010 leave 0100. Bytes before the
            // offset are left alone because they hold no membership bits read by the table.
            for (std::size_t i = flags->flag_offset; i < record.size(); ++i) record[i] &= ~other[i];
        }
        const std::vector<std::uint64_t> numbers =
            View::is_structured() ? flags->decode_record(record) : flags->decode_record_direct(record);
        for (auto num : numbers) {
            // Numbers that match no region are passed over without an error.
            if (auto it = region_of_number.find(num); it != region_of_number.end()) t.push(it->second);
        }
    }

    // Pushes each region that holds this cell but not the neighbour across the face. One face can
    // therefore go to several meshes, as regions may overlap. A cell without a record belongs to
    // no region and gets no face.
    void match(const c::FaceRecord& r, c::Targets& t) {
        const auto own = record_of(r.cell);
        if (!own) return;
        const std::uint8_t* other = nullptr;
        const auto n = c::neighbour_across(r.cell, r.face);
        // other stays null at the border, next to an absent cell, and next to a cell without a
        // record. Nothing is masked out then, so all of the cell's regions are closed off at this
        // face.
        if (!r.boundary && !neighbour_absent(*grid, cells, n)) {
            if (const auto o = record_of(n)) other = o->data();
        }
        if (bit_region.empty()) {
            match_decoded(*own, other, t);
            return;
        }
        // The members in the order the flags list them: highest bit first
        // for a structured grid, lowest first for a regular one.
        const std::uint64_t esize = own->size();
        const std::uint64_t offset = flags->flag_offset;
        auto masked = [&](std::uint64_t byte) -> unsigned {
            // The complement is cut back to eight bits: without the cast, promotion to int would
            // set the bits above them.
            return (*own)[byte] & (other != nullptr ? static_cast<std::uint8_t>(~other[byte]) : 0xffU);
        };
        if constexpr (View::is_structured()) {
            // Counting down with the test before the decrement ends cleanly on unsigned values,
            // also when the offset is 0 or not below the record size.
            for (std::uint64_t byte = esize; byte-- > offset;) {
                unsigned m = masked(byte);
                while (m != 0) {
                    // Takes the highest set bit: for m = 00000101 that is bit 2, and bit 0 follows
                    // in the next round.
                    const int bit = 31 - __builtin_clz(m);
                    m &= ~(1U << bit);
                    const std::uint32_t region = bit_region[8 * byte + static_cast<std::uint64_t>(bit)];
                    if (region == kSlowBit) {
                        // Bits past the bit length are the highest, so
                        // nothing was pushed yet for this face.
                        match_decoded(*own, other, t);
                        return;
                    }
                    if (region != kNoRegion) t.push(region);
                }
            }
        } else {
            for (std::uint64_t byte = offset; byte < esize; ++byte) {
                unsigned m = masked(byte);
                while (m != 0) {
                    const int bit = __builtin_ctz(m);
                    // Clears the lowest set bit, the one just read. No slow-bit test is needed in
                    // this branch, since build_bit_table() sets that marker for structured grids
                    // alone.
                    m &= m - 1;
                    const std::uint32_t region = bit_region[8 * byte + static_cast<std::uint64_t>(bit)];
                    if (region != kNoRegion) t.push(region);
                }
            }
        }
    }
    // The face values are ignored, because the class is told by the mesh and its attributes.
    bool add_face(c::CellFace face, std::uint64_t m, const std::array<Point, 4>& p, c::FaceValues&&) {
        return out.add(face, m, p);
    }
};

template <typename View>
struct PropertyMatcher {
    const View* grid;
    PlanBuilder out;
    const tev_geometry::Property* property;
    tev_geometry::GridBound cells;
    // Cells along each axis. Their product is the number of values classify_all() reads.
    std::array<std::uint64_t, 3> counts{};
    std::size_t classes = 0;  // class meshes; the no-data mesh follows
    // The class of every cell, classified once: each cell is asked about
    // by its six faces and by its six neighbours.
    std::vector<std::uint32_t> class_cache;

    void setup_properties(const tev_geometry::PropertyList&) {}

    // Reads values in the same x-first cell order that class_of() uses for lookup. The caller has
    // to check the column length first, because a missing value here breaks an invariant instead
    // of returning an error.
    void classify_all() {
        const std::uint64_t n = counts[0] * counts[1] * counts[2];
        class_cache.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto value = tev_geometry::value_at_checked(property->data(), i);
            tev_helper::invariant(value.has_value(), "Inside of the grid");
            // A continuous map with more bounds than colours names classes
            // without a mesh: those values count as no data.
            class_cache[i] = static_cast<std::uint32_t>(std::min(out.plan.colormap.segment_index(*value), classes));
        }
    }
    std::size_t class_of(const tev_geometry::IndexPoint& cell) const {
        tev_helper::invariant(c::bound_contains(cells, cell), "Inside grid bounds");
        return class_cache[c::linear_index(cells, counts, cell)];
    }
    void match(const c::FaceRecord& r, c::Targets& t) {
        const std::size_t own = class_of(r.cell);
        const auto n = c::neighbour_across(r.cell, r.face);
        // A face is kept where the class changes or the neighbour is absent. Asked from the other
        // cell, the same face goes to that cell's class, so both surfaces are closed along a
        // shared border. No-data cells take part like any other class.
        if (r.boundary || neighbour_absent(*grid, cells, n) || class_of(n) != own) t.push(own);
    }
    bool add_face(c::CellFace face, std::uint64_t m, const std::array<Point, 4>& p, c::FaceValues&&) {
        return out.add(face, m, p);
    }
};

template <typename View>
tev_helper::Result<std::optional<IsoFacePlan>> extract_region_faces(IsoFacePlan plan, const View& grid) {
    if (plan.mode != MatchMode::RegionFlags) return tev_helper::fail("Property matching cannot be performed with flags.");
    const auto& rf = grid.region_flags();
    if (!rf) {
        return tev_helper::failf("Region flag matching requires flags but \"{}\" has none.", grid.metadata().name);
    }
    // The matcher takes over the plan, while rf stays with the grid and is pointed to. The empty
    // members are filled in by the next three steps.
    RegionMatcher<View> m{&grid, PlanBuilder{std::move(plan)}, &*rf, {}, grid.cell_bounds(), {}, {}, {}};
    m.strides = c::bound_extents(m.cells);
    // If two regions share a position, emplace() keeps the first, and the later one receives no
    // faces.
    for (std::size_t i = 0; i < rf->regions.size(); ++i) m.region_of_number.emplace(rf->regions[i].position, i);
    m.build_bit_table();
    auto r = c::convert_to_mesh_with_matcher(grid, false, std::move(m));
    if (!r) return std::unexpected(r.error());
    // An empty result is passed on as an empty optional, which keeps giving up apart from failing.
    if (!r->has_value()) return std::optional<IsoFacePlan>{};
    return std::optional<IsoFacePlan>(std::move((*r)->out.plan));
}

template <typename View>
tev_helper::Result<std::optional<IsoFacePlan>> extract_property_faces(IsoFacePlan plan, const View& grid) {
    if (plan.mode != MatchMode::Property) return tev_helper::fail("Flag matching cannot be performed with properties.");
    // Point values cannot be read by cell index.
    if (grid.property_alignment() == tev_geometry::GridPropertyAlignment::Point) {
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::InvalidSGridPropertyOutputType{});
    }
    const auto& props = grid.metadata().properties;
    tev_helper::invariant(plan.property_index < props.size(), "matched property inside the property list");
    const auto cells = grid.cell_bounds();
    // The last mesh is for no data, so it is not counted. The number must be taken here, before
    // the plan is moved into the matcher.
    const std::size_t classes = plan.faces.size() - 1;
    const tev_geometry::Property* property = &props[plan.property_index];
    PropertyMatcher<View> m{&grid, PlanBuilder{std::move(plan)}, property, cells, c::bound_extents(cells), classes};
    // Every cell must have its value: a short column is refused here
    // rather than stopping the task half-way.
    const std::uint64_t cell_count = m.counts[0] * m.counts[1] * m.counts[2];
    // A grid of 10 by 10 by 10 cells needs 1000 values, so 999 are refused. A longer column is
    // accepted, and its surplus is not read.
    if (m.property->len() < cell_count) {
        return tev_helper::failf("Property {} has {} values for {} cells", m.property->name(), m.property->len(),
                                 cell_count);
    }
    m.classify_all();
    auto r = c::convert_to_mesh_with_matcher(grid, false, std::move(m));
    if (!r) return std::unexpected(r.error());
    if (!r->has_value()) return std::optional<IsoFacePlan>{};
    return std::optional<IsoFacePlan>(std::move((*r)->out.plan));
}

template <typename P>
bool non_empty(const tev_geometry::BufferedMesh<P>& m) {
    return !m.points.empty() && !m.primitives.empty();
}

// Moves the meshes out, so the plan's list must not be used afterwards. Positions in the result
// are no longer class indices once an empty class is skipped; name and attributes tell which class
// a mesh belongs to.
std::vector<TinMesh> kept_faces(IsoFacePlan& plan) {
    std::vector<TinMesh> out;
    for (auto& b : plan.faces) {
        if (non_empty(b.mesh)) out.push_back(std::move(b.mesh));
    }
    return out;
}

template <typename View>
tev_helper::Result<std::vector<TinMesh>> region_isofaces(const View& grid, Colormap cmap) {
    auto span = TEV_INFO_SPAN(kTarget, "convert_to_region_isofaces");
    auto entered = span.enter();
    // No ratio is passed, so the plan has no budget and add() cannot ask to stop. The invariant
    // below rests on this.
    auto plan = build_plan(std::move(cmap), grid, false, true, std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    auto filled = extract_region_faces(std::move(*plan), grid);
    if (!filled) return std::unexpected(filled.error());
    tev_helper::invariant(filled->has_value(), "We pass vertex_ratio == 1 above, so this cannot be none");
    return kept_faces(**filled);
}

template <typename View>
tev_helper::Result<std::optional<std::vector<TinMesh>>> property_isofaces(const View& grid, Colormap cmap,
                                                                          bool has_ratio, float ratio) {
    auto span = TEV_INFO_SPAN(kTarget, "convert_to_property_isofaces");
    auto entered = span.enter();
    auto plan = build_plan(std::move(cmap), grid, false, false, has_ratio ? std::optional<float>(ratio) : std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    auto filled = extract_property_faces(std::move(*plan), grid);
    if (!filled) return std::unexpected(filled.error());
    // Over budget is not an error: the caller gets an empty optional and decides what to do about
    // it.
    if (!filled->has_value()) return std::optional<std::vector<TinMesh>>{};
    return std::optional<std::vector<TinMesh>>(kept_faces(**filled));
}

template <typename View>
tev_helper::Result<std::optional<FacesAndCages>> with_cages(const View& grid, Colormap cmap, bool region_mode,
                                                            bool has_ratio, float ratio) {
    auto span = TEV_INFO_SPAN(kTarget, "convert_to_isofaces_with_line_cages");
    auto entered = span.enter();
    auto plan = build_plan(std::move(cmap), grid, true, region_mode,
                           has_ratio ? std::optional<float>(ratio) : std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    auto filled = region_mode ? extract_region_faces(std::move(*plan), grid)
                              : extract_property_faces(std::move(*plan), grid);
    if (!filled) return std::unexpected(filled.error());
    if (!filled->has_value()) return std::optional<FacesAndCages>{};
    FacesAndCages out;
    // Faces and cages are filtered separately, each by its own content, so pair them by name,
    // where a cage has "_lines" added, and not by position.
    out.faces = kept_faces(**filled);
    // The cages are there because the plan was built with line cages switched on.
    for (auto& b : *(*filled)->cages) {
        if (non_empty(b.mesh)) out.cages.push_back(std::move(b.mesh));
    }
    return std::optional<FacesAndCages>(std::move(out));
}

} // namespace

// Turns a share of the nodes into a vertex limit, with the largest 64-bit value meaning no limit.
// Small grids go unlimited whatever the ratio: with 1000 nodes and ratio 0 the logistic part gives
// 1000, which reaches the node count. With 2,000,000 nodes and ratio 0.1 that part has vanished
// and the limit is 200,000.
std::uint64_t vertex_budget(std::uint64_t nodes, float ratio) {
    // A NaN passes through std::clamp unchanged, so it is handled first and counts as 0.
    const float r = std::isnan(ratio) ? 0.0F : std::clamp(ratio, 0.0F, 1.0F);
    const float n = static_cast<float>(nodes);
    const double nd = static_cast<double>(nodes);
    // Close to the full node count well below a million nodes, half of it at exactly a million,
    // and close to zero well above. For small grids exp() overflows to infinity, which makes the
    // fraction 0 as wanted.
    const double logistic = nd * (1.0 - 1.0 / (std::exp(1000000.0 - nd) + 1.0));
    const float b = n * r + static_cast<float>(logistic);
    // Casting a float of 2^64 or more to a 64-bit integer is undefined, so this test must come
    // before the cast. Written with a negation, it catches a NaN as well.
    if (!(b < 18446744073709551616.0F)) return std::numeric_limits<std::uint64_t>::max();
    const auto t = static_cast<std::uint64_t>(b);
    return t >= nodes ? std::numeric_limits<std::uint64_t>::max() : t;
}

// Builds the empty meshes without visiting any faces; the counter in the returned plan is still 0.
tev_helper::Result<IsoFacePlan> build_iso_face_plan(Colormap colormap, const BufferedSGrid& grid, bool line_cages,
                                                    bool region_mode, std::optional<float> vertex_ratio) {
    return build_plan(std::move(colormap), c::SGridView(grid), line_cages, region_mode, vertex_ratio);
}
tev_helper::Result<IsoFacePlan> build_iso_face_plan(Colormap colormap, const BufferedVoxet& grid, bool line_cages,
                                                    bool region_mode, std::optional<float> vertex_ratio) {
    return build_plan(std::move(colormap), c::VoxetView(grid), line_cages, region_mode, vertex_ratio);
}

// The view is a temporary that lasts until the call is over. That is long enough, since the
// matcher pointing to it is gone by then and the returned meshes hold their own data.
tev_helper::Result<std::vector<TinMesh>> convert_to_region_isofaces(const BufferedSGrid& grid, Colormap colormap) {
    return region_isofaces(c::SGridView(grid), std::move(colormap));
}
tev_helper::Result<std::vector<TinMesh>> convert_to_region_isofaces(const BufferedVoxet& grid, Colormap colormap) {
    return region_isofaces(c::VoxetView(grid), std::move(colormap));
}
// vertex_ratio has no effect when has_ratio is false; extraction then runs without a limit.
tev_helper::Result<std::optional<std::vector<TinMesh>>> convert_to_property_isofaces(const BufferedSGrid& grid,
                                                                                     Colormap colormap, bool has_ratio,
                                                                                     float vertex_ratio) {
    return property_isofaces(c::SGridView(grid), std::move(colormap), has_ratio, vertex_ratio);
}
tev_helper::Result<std::optional<std::vector<TinMesh>>> convert_to_property_isofaces(const BufferedVoxet& grid,
                                                                                     Colormap colormap, bool has_ratio,
                                                                                     float vertex_ratio) {
    return property_isofaces(c::VoxetView(grid), std::move(colormap), has_ratio, vertex_ratio);
}
// In both modes the ratio is honoured here, so a region extraction can also come back empty,
// unlike convert_to_region_isofaces().
tev_helper::Result<std::optional<FacesAndCages>> convert_to_isofaces_with_line_cages(const BufferedSGrid& grid,
                                                                                     Colormap colormap,
                                                                                     bool region_mode, bool has_ratio,
                                                                                     float vertex_ratio) {
    return with_cages(c::SGridView(grid), std::move(colormap), region_mode, has_ratio, vertex_ratio);
}
tev_helper::Result<std::optional<FacesAndCages>> convert_to_isofaces_with_line_cages(const BufferedVoxet& grid,
                                                                                     Colormap colormap,
                                                                                     bool region_mode, bool has_ratio,
                                                                                     float vertex_ratio) {
    return with_cages(c::VoxetView(grid), std::move(colormap), region_mode, has_ratio, vertex_ratio);
}

} // namespace tev_algorithms::segmentation::iso_faces
