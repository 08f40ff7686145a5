/*
 * Turns the property declarations of a GOCAD mesh header into typed columns, maps vertex ids to
 * their entries, converts vertex values into batches, and gathers the mesh in memory. The property
 * lists must be complete and checked before build_vertex_properties derives the columns from them.
 * That step also fills column_specs, whose order stage_values relies on when it converts a
 * vertex's values. The in-memory sink has to be opened before a part is started; points, elements
 * and values then go to the last part started. next_object ends that part, after which further
 * objects join the same collection.
 */
#include "tev_parsers/gocad/mesh.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tev_geometry/growth.hpp"
#include "tev_helper/floats.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::gocad {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

// ---- Property lists ----

namespace {

bool is_utf8(std::string_view s) { return static_cast<bool>(utf8_text(s)); }

// Accepts decimal digits with an optional leading plus: "+3" gives 3, while "", "+", "-1" and
// "2.0" give none.
std::optional<std::uint8_t> parse_esize(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && v[i] == '+') ++i;
    if (i == v.size()) return std::nullopt;
    unsigned value = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(v[i] - '0');
        // Tested after each digit, so the sum cannot overflow however long the word is: "256"
        // stops here, and so does a word of a thousand digits.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

// Records of other kinds and unknown keywords pass without effect, so a caller can hand over the
// whole header. Names, sizes and no-data values are appended, so a keyword that occurs twice adds
// to its list. The storage types are replaced instead, and the last such line counts.
tev_helper::Result<void> MeshPropertyLists::apply_record(const GocadRecord& record) {
    if (record.kind != RecordKind::PropertyEntry) return {};
    const std::string_view keyword = record.text;
    if (keyword == "PROPERTIES") {
        for (auto v : record.words) {
            if (!is_utf8(v)) return tev_helper::fail("non-utf8 property-name found");
            names.emplace_back(v);
        }
    } else if (keyword == "ESIZES") {
        for (auto v : record.words) {
            if (!is_utf8(v)) return tev_helper::fail("non-utf8 property-esizes found");
            const auto e = parse_esize(v);
            if (!e) return tev_helper::fail("value after ESIZE is no unsigned integer");
            esizes.push_back(*e);
        }
    } else if (keyword == "NO_DATA_VALUES") {
        for (auto v : record.words) {
            const auto r = utils::real(v);
            if (!r) return tev_helper::fail("Failed to parse nodata value");
            no_data_values.push_back(r->value);
        }
    } else if (keyword == "PROP_STORAGE_TYPES") {
        std::vector<bool> flags;
        flags.reserve(record.words.size());
        // Only the exact words Short and Long make an integer column; any other word, known or
        // not, is taken as float.
        for (auto v : record.words) flags.push_back(!(v == "Short" || v == "Long"));
        storage_is_float = std::move(flags);
    }
    return {};
}

// Checks that the lists belong together and fills in the one that may be absent. It has to run
// after the last record, because the counts are not final before then. A header without properties
// passes, with all four lists empty.
tev_helper::Result<void> MeshPropertyLists::finish() {
    constexpr std::string_view kCount = "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!";
    const std::size_t n = names.size();
    if (esizes.size() != n || no_data_values.size() != n) return tev_helper::fail(std::string(kCount));
    if (storage_is_float.size() == n) return {};
    // Storage types are optional: without them every property is float. A list that is present but
    // of the wrong length is an error, since it cannot be told which property lacks its type.
    if (storage_is_float.empty()) {
        storage_is_float.assign(n, true);
        return {};
    }
    return tev_helper::fail(std::string(kCount));
}

tev_helper::Result<MeshPropertyLists> read_mesh_property_lists(std::span<const GocadRecord> records) {
    MeshPropertyLists lists;
    // Every header record counts: a storage-type line after the others is
    // as much part of the declaration as one before them.
    for (const auto& r : records) {
        auto applied = lists.apply_record(r);
        if (!applied) return std::unexpected(std::move(applied).error());
    }
    auto finished = lists.finish();
    if (!finished) return std::unexpected(std::move(finished).error());
    return lists;
}

// Expands each property into as many columns as its ESIZES entry says; a size of 0 yields none.
// Example: names A and A_1 with sizes 2 and 1 give the columns A, A_2 and A_1. The second
// component of A skips A_1 because another property carries that name.
std::vector<MeshColumn> mesh_columns(const MeshPropertyLists& lists) {
    std::vector<MeshColumn> out;
    // The shortest list sets the count, so lists that have not been through finish() are not read
    // past their end.
    const std::size_t n =
        std::min({lists.names.size(), lists.storage_is_float.size(), lists.no_data_values.size(), lists.esizes.size()});
    // Each column its own name, on the listing and the read alike: a
    // property's first component keeps the property's name where it first
    // stands; further components ("name_1", "name_2") and a property named
    // twice are numbered on past every name the file's properties carry.
    std::unordered_set<std::string> held(lists.names.begin(), lists.names.begin() + static_cast<std::ptrdiff_t>(n));
    std::unordered_set<std::string> given;
    // Last number tried for each property name. It is kept across properties, so a name that
    // occurs twice goes on counting where its earlier components stopped.
    std::unordered_map<std::string, std::size_t> next;
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_float = lists.storage_is_float[i];
        for (std::size_t j = 0; j < lists.esizes[i]; ++j) {
            std::string name = lists.names[i];
            // A first component keeps the plain name unless an earlier column already took it,
            // which happens when the file declares the same property twice.
            if (j > 0 || given.contains(name)) {
                std::size_t& k = next[lists.names[i]];
                do {
                    // The number is raised before it is used, so the first one tried is 1.
                    name = fmt::format("{}_{}", lists.names[i], ++k);
                } while (held.contains(name) || given.contains(name));
            }
            given.insert(name);
            out.push_back(MeshColumn{std::move(name), i, is_float,
                                     is_float ? ParserPropertyType::Float64 : ParserPropertyType::Int64});
        }
    }
    return out;
}

// Creates one empty vertex column per entry of mesh_columns and, in the same order, one entry in
// lists.column_specs. Values are later matched to both by index, so the two must not be reordered
// separately.
tev_helper::Result<tev_geometry::PropertyList> build_vertex_properties(
    MeshPropertyLists& lists, const std::vector<CrossParseProperty>& declarations) {
    tev_geometry::PropertyList columns;
    // Starts afresh, so that a second call on the same lists does not leave the old specs in front
    // of the new ones.
    lists.column_specs.clear();
    for (auto& c : mesh_columns(lists)) {
        // This native type is passed on for declared columns only. A float column without a
        // declaration is made from c.type instead, which is Float64.
        const ParserPropertyType native = c.is_float ? ParserPropertyType::Float32 : ParserPropertyType::Int64;
        const CrossParseProperty* declared = nullptr;
        for (const auto& d : declarations) {
            // Matched against the numbered column name, not the property name, so the components
            // of a property can be declared one by one. The first matching declaration wins.
            if (d.name_in_file == c.name) {
                declared = &d;
                break;
            }
        }
        if (declared != nullptr) {
            auto column = new_parser_property(*declared, c.name, native);
            if (!column) return std::unexpected(std::move(column).error());
            columns.push_back(std::move(*column));
        } else {
            columns.push_back(
                tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(to_property_type(c.type), c.name)));
        }
        // All components of a property share its one no-data number, hence the lookup by property
        // rather than by column.
        lists.column_specs.push_back(PropertyColumnSpec{lists.no_data_values[c.property], c.is_float});
    }
    return columns;
}

// ---- Vertex ids ----

std::size_t VertexIdMap::slot_of(std::int64_t id) const {
    // FNV-1a over the id's eight little-endian bytes.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto u = static_cast<std::uint64_t>(id);
    for (int k = 0; k < 8; ++k) {
        h ^= (u >> (8 * k)) & 0xFF;
        h *= 0x100000001b3ULL;
    }
    // The mask replaces a modulo and works only while the table size is a power of two, which
    // grow() keeps by starting at 1024 and doubling. The table must not be empty here;
    // insert_hashed grows it first and find returns before hashing.
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

// Rehashes into a table of twice the size. Each entry has to be placed anew, because its slot
// depends on the table size through the mask.
void VertexIdMap::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    // insert_hashed counts every entry again. The new table is at most half as full as the old
    // one, so these inserts do not trigger another grow().
    hashed_ = 0;
    for (const auto& s : old) {
        if (s.used) insert_hashed(s.id, s.entry);
    }
}

// Stores or overwrites the entry of an id. While nothing is dense, ids 0 to 4095 go to the array;
// with 10000 dense ids the limit is 24096. Negative and far-off ids go to the hash table, so a
// single huge id does not allocate a huge array.
void VertexIdMap::insert(std::int64_t id, const VertexEntry& entry) {
    // Dense while the id lies within twice the ids seen so far.
    if (id >= 0 && static_cast<std::uint64_t>(id) < 2 * static_cast<std::uint64_t>(dense_used_) + 4096) {
        const auto i = static_cast<std::size_t>(id);
        // Only the gap up to the id is marked free: the capacity beyond
        // it grows geometrically but stays untouched until ids reach it.
        if (i >= dense_.size()) {
            // Dense ids run from 0 or 1 up to about the count of ids.
            tev_geometry::reserve_toward(dense_, i + 1, bound_ > 0 ? bound_ + 2 : 0, tev_geometry::Pages::Small);
            dense_.resize(i + 1, VertexEntry{0, kFree, {}});
        }
        // Counts distinct ids only: overwriting an entry must not raise the limit for dense ids.
        if (dense_[i].part == kFree) ++dense_used_;
        // The id may still have an older entry in the hash table, from when it lay beyond the
        // dense limit. That entry is not removed; find looks in the array first and so returns
        // this one.
        dense_[i] = entry;
        return;
    }
    insert_hashed(id, entry);
}

void VertexIdMap::insert_hashed(std::int64_t id, const VertexEntry& entry) {
    // Keeps at least a quarter of the slots free, which is what ends the probing loops here and in
    // find. A table of 1024 holds 768 entries; the next insert doubles it, since 769 * 4 = 3076
    // exceeds 3072. The empty table is also created through this line.
    if ((hashed_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = slot_of(id);
    for (;;) {
        Slot& s = slots_[i];
        if (!s.used) {
            s = Slot{id, true, entry};
            ++hashed_;
            return;
        }
        if (s.id == id) {
            s.entry = entry;
            return;
        }
        // Linear probing, wrapping from the last slot to the first. find must step in the same way
        // to reach what was placed here.
        i = (i + 1) & (slots_.size() - 1);
    }
}

// Returns null for an unknown id. The pointer leads into the map's own storage, so a later insert,
// which may move that storage, can invalidate it.
const VertexEntry* VertexIdMap::find(std::int64_t id) const {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
        const VertexEntry& e = dense_[static_cast<std::size_t>(id)];
        // A free place in the array does not prove the id unknown. Id 5000 may have been hashed
        // while the limit was 4096, and the array may have grown past it since, so the search goes
        // on in the hash table.
        if (e.part != kFree) return &e;
    }
    if (slots_.empty()) return nullptr;
    std::size_t i = slot_of(id);
    for (;;) {
        const Slot& s = slots_[i];
        if (!s.used) return nullptr;
        if (s.id == id) return &s.entry;
        i = (i + 1) & (slots_.size() - 1);
    }
}

VertexEntry* VertexIdMap::find(std::int64_t id) {
    // Casting const away is sound because this overload is only called on a map that is not const.
    return const_cast<VertexEntry*>(static_cast<const VertexIdMap&>(*this).find(id));
}

std::string vertex_not_found(std::int64_t id) { return fmt::format("Vertexindex {} not found", id); }

// ---- Values ----

namespace {

constexpr std::string_view kNotInteger = "Could not parse float value as integer.";

// True for an optional sign followed by digits alone: "-12" passes, while "-", "1e3" and "12.0" do
// not. The size of the number is not checked here.
bool integer_literal(std::string_view t) {
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
}

} // namespace

// Converts one value from the file to the type of its column. Text and the no-data number both
// become a missing value; text does so before the type is looked at.
tev_helper::Result<PropertyValue> column_value(const GocadValue& value, const PropertyColumnSpec& spec,
                                               PropertyType type) {
    if (value.is_text) {
        TEV_INFO(kMeshTarget, fmt::format("Vertex value \"{}\" is no number and is stored as missing", value.text));
        return PropertyValue::missing(type);
    }
    const double v = value.number;
    // The no-data test is made on the file's number, before any conversion.
    const bool missing = tev_helper::floats::approx_eq(v, spec.no_data);
    switch (type) {
    case PropertyType::Integer: {
        if (missing) return PropertyValue::missing(type);
        if (integer_literal(value.text)) {
            // Exactly as written: integers beyond 2^53 keep their digits.
            std::string copy(value.text);
            copy += ' ';
            const auto r = utils::streaming_integer(copy);
            if (r.status != utils::StreamStatus::Matched) {
                return std::unexpected(ParserError(parser_error::InvalidSyntax{std::string(kNotInteger)}).into_error());
            }
            return PropertyValue::of<PropertyType::Integer>(r.value);
        }
        // Both bounds are exact as doubles. The upper one is 2^63, which is itself too large for
        // the target, hence the strict comparison. The negated form also rejects NaN, and casting
        // any value refused here would be undefined behaviour.
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
            return std::unexpected(ParserError(parser_error::InvalidSyntax{std::string(kNotInteger)}).into_error());
        }
        // Fractions are cut toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        return PropertyValue::of<PropertyType::Integer>(static_cast<std::int64_t>(std::trunc(v)));
    }
    case PropertyType::Float64:
        if (missing) return PropertyValue::missing(type);
        return PropertyValue::of<PropertyType::Float64>(v);
    case PropertyType::Float32:
        if (missing) return PropertyValue::missing(type);
        return PropertyValue::of<PropertyType::Float32>(static_cast<float>(v));
    default: break;
    }
    return tev_helper::fail("Mismatched property types found when parsing Gocad mesh.");
}

// ---- Batches ----

MeshBatch::MeshBatch(std::span<const PropertyType> types) : types_(types), columns_(types.size()) {
    for (std::size_t i = 0; i < types.size(); ++i) columns_[i].type = types[i];
}

// Empties the rows but keeps the columns with their types, so the batch can be filled again at
// once.
void MeshBatch::clear() {
    points.clear();
    elements.clear();
    for (auto& c : columns_) {
        c.ints.clear();
        c.doubles.clear();
        c.floats.clear();
    }
}

// Appends one value to a column. A missing value takes a place as an empty optional, so that row
// numbers stay the same across columns.
tev_helper::Result<void> MeshBatch::stage(std::size_t column, PropertyValue v) {
    Column& c = columns_[column];
    if (v.type() != c.type) return tev_helper::fail("Property type mismatch");
    switch (c.type) {
    case PropertyType::Integer: c.ints.push_back(std::get<std::optional<std::int64_t>>(v.value)); break;
    case PropertyType::Float64: c.doubles.push_back(std::get<std::optional<double>>(v.value)); break;
    case PropertyType::Float32: c.floats.push_back(std::get<std::optional<float>>(v.value)); break;
    // column_value answers no other type.
    default: return tev_helper::fail("Mismatched property types found when parsing Gocad mesh.");
    }
    return {};
}

// Stages one vertex's values, one per column. Too few are an error, while surplus ones are logged
// and ignored. The specs must come from build_vertex_properties for the same columns. If a value
// fails, the columns before it have already received theirs.
tev_helper::Result<void> MeshBatch::stage_values(const ValueList& values, const MeshPropertyLists& lists) {
    const std::size_t n = types_.size();
    if (values.size() < n) return tev_helper::fail("found VRTX with less properties than PROPERTIES suggests");
    if (values.size() > n) TEV_INFO(kMeshTarget, "found VRTX with more properties than PROPERTIES suggests");
    for (std::size_t i = 0; i < n; ++i) {
        auto v = column_value(values[i], lists.column_specs[i], types_[i]);
        if (!v) return std::unexpected(std::move(v).error());
        auto staged = stage(i, std::move(*v));
        if (!staged) return staged;
    }
    return {};
}

// Adds a row without values, so that a vertex that has none still keeps the columns aligned with
// the points.
void MeshBatch::stage_missing() {
    for (std::size_t i = 0; i < types_.size(); ++i) {
        auto staged = stage(i, PropertyValue::missing(types_[i]));
        tev_helper::invariant(staged.has_value(), "a missing value of the column's own type");
    }
}

// ---- In-memory sink ----

asio::awaitable<tev_helper::Result<void>> MemoryMeshSink::open(const GocadGeomInfo& info,
                                                               tev_geometry::PropertyList columns) {
    // Both conditions count: if no earlier object got as far as opening the collection, a later
    // one creates it below like a first object.
    if (later_ && collector_) {
        // A later object of the file: its parts join the collection under
        // its own name and with its own columns.
        collector_->part_name = info.name;
        part_columns_ = std::move(columns);
        part_attributes_ = tev_geometry::complete_attributes(info.attributes, info.header_attributes);
        co_return tev_helper::Result<void>{};
    }
    tev_geometry::ObjectHeader header{info.name, tev_geometry::complete_attributes(info.attributes, info.header_attributes),
                                      tev_geometry::Point{}, info.temporal_z_axis};
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_object_header(header, std::move(columns)));
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryMeshSink::open_grid(const GocadGeomInfo& info,
                                                                    tev_geometry::Point origin,
                                                                    tev_geometry::PropertyList columns) {
    // Unlike in open(), the columns passed in are not kept on this path. The origin goes to the
    // collector's part_origin, whereas for a first object it becomes part of the header.
    if (later_ && collector_) {
        // The grid readers push their part with its own columns.
        collector_->part_name = info.name;
        collector_->part_origin = origin;
        co_return tev_helper::Result<void>{};
    }
    tev_geometry::ObjectHeader header{info.name, tev_geometry::complete_attributes(info.attributes, info.header_attributes),
                                      origin, info.temporal_z_axis};
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_object_header(header, std::move(columns)));
    co_return tev_helper::Result<void>{};
}

void MemoryMeshSink::trim_last() {
    // A finished part keeps no room its bound reserved and it did not fill
    // (the pointer is still valid: no part has been pushed since).
    switch (last_.index()) {
    // The index tells the kind of the last part, here and in the switches below: 1 point set, 2
    // lines, 3 triangles, 4 tetrahedra, and 0 for no part.
    case 1: std::get<1>(last_)->trim_reserve(); break;
    case 2: std::get<2>(last_)->trim_reserve(); break;
    case 3: std::get<3>(last_)->trim_reserve(); break;
    case 4: std::get<4>(last_)->trim_reserve(); break;
    default: break;
    }
}

void MemoryMeshSink::next_object() {
    // Has to come before last_ is cleared, as it finds the part to trim through it.
    trim_last();
    last_ = std::monostate{};
    last_meta_ = nullptr;
    parts_ = 0;
    later_ = true;
    // Without this reset, along with those of the attributes, name and origin, the next object's
    // parts could take over what belonged to this one.
    part_columns_.reset();
    part_attributes_.clear();
    if (collector_) {
        collector_->part_name.reset();
        collector_->part_origin.reset();
    }
}

asio::awaitable<tev_helper::Result<void>> MemoryMeshSink::start_part(GocadKind kind) {
    tev_helper::invariant(collector_.has_value(), "the collection is open before its parts");
    auto& c = *collector_;
    // Must run before the push below, which may move the earlier parts and leave last_ dangling.
    trim_last();
    // A part of the first object copies the collection's columns, one of a
    // later object that object's.
    switch (kind) {
    case GocadKind::VSet: {
        auto p = c.push_point_set_now(part_attributes_, part_columns_);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    case GocadKind::PLine: {
        auto p = c.push_multi_line_now(part_attributes_, part_columns_);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    case GocadKind::TSurf: {
        auto p = c.push_tin_now(part_attributes_, part_columns_);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    case GocadKind::TSolid: {
        auto p = c.push_tetrahedral_now(part_attributes_, part_columns_);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    default: co_return tev_helper::fail("not a mesh object kind");
    }
    ++parts_;
    co_return tev_helper::Result<void>{};
}

// Without a started part the point is dropped and the outcome is 0.
tev_geometry::PushOutcome<> MemoryMeshSink::push_point(const tev_geometry::Point& p) {
    switch (last_.index()) {
    case 1: return std::get<1>(last_)->push_point(p);
    case 2: return std::get<2>(last_)->push_point(p);
    case 3: return std::get<3>(last_)->push_point(p);
    case 4: return std::get<4>(last_)->push_point(p);
    default: return std::uint64_t{0};
    }
}

// Only as many indices as the element has corners are used: two for a segment, three for a
// triangle, four for a tetrahedron. An element that does not fit the last part's kind is dropped
// with outcome 0.
tev_geometry::PushOutcome<> MemoryMeshSink::push_element(GocadKind kind, std::array<std::uint64_t, 4> e) {
    if (kind == GocadKind::PLine && last_.index() == 2) {
        return std::get<2>(last_)->push_element(tev_geometry::LineSegment{{e[0], e[1]}});
    }
    if (kind == GocadKind::TSurf && last_.index() == 3) {
        return std::get<3>(last_)->push_element(tev_geometry::Triangle{{e[0], e[1], e[2]}});
    }
    if (kind == GocadKind::TSolid && last_.index() == 4) {
        return std::get<4>(last_)->push_element(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
    }
    return std::uint64_t{0};
}

// An error from the column comes back as the outer result, and the outcome of a push that worked
// as the inner one.
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryMeshSink::push_value(std::size_t column, PropertyValue v) {
    tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                          "values go to a column of the last part");
    auto r = last_meta_->properties[column].raw.push_value(std::move(v));
    if (!r) return std::unexpected(std::move(r).error());
    return tev_geometry::PushOutcome<>(*r);
}

std::uint64_t MemoryMeshSink::point_count() const {
    switch (last_.index()) {
    case 1: return std::get<1>(last_)->points.size();
    case 2: return std::get<2>(last_)->points.size();
    case 3: return std::get<3>(last_)->points.size();
    case 4: return std::get<4>(last_)->points.size();
    default: return 0;
    }
}

std::uint64_t MemoryMeshSink::element_count() const {
    switch (last_.index()) {
    case 2: return std::get<2>(last_)->primitives.size();
    case 3: return std::get<3>(last_)->primitives.size();
    case 4: return std::get<4>(last_)->primitives.size();
    default: return 0;
    }
}

// Appends a whole batch to the last part. The first switch deals with the list's room and must
// precede the second, which does the appending.
void MemoryMeshSink::push_points(std::span<const tev_geometry::Point> points, std::uint64_t bound) {
    const auto b = static_cast<std::size_t>(bound);
    switch (last_.index()) {
    case 1: small_pages_room(std::get<1>(last_)->points, points.size(), b); break;
    case 2: small_pages_room(std::get<2>(last_)->points.mut(), points.size(), b); break;
    case 3: small_pages_room(std::get<3>(last_)->points.mut(), points.size(), b); break;
    case 4: small_pages_room(std::get<4>(last_)->points.mut(), points.size(), b); break;
    default: break;
    }
    switch (last_.index()) {
    case 1: std::get<1>(last_)->push_points(points, b); break;
    case 2: std::get<2>(last_)->push_points(points, b); break;
    case 3: std::get<3>(last_)->push_points(points, b); break;
    case 4: std::get<4>(last_)->push_points(points, b); break;
    default: break;
    }
}

void MemoryMeshSink::push_elements(GocadKind kind, std::span<const std::array<std::uint64_t, 4>> elements,
                                   std::uint64_t bound) {
    const auto b = static_cast<std::size_t>(bound);
    // Elements of another kind than the part's are dropped, as single
    // pushes drop them.
    if (kind == GocadKind::PLine && last_.index() == 2) {
        // The scratch list is a member that is cleared and refilled, so its memory is reused from
        // batch to batch.
        segments_.clear();
        for (const auto& e : elements) segments_.push_back(tev_geometry::LineSegment{{e[0], e[1]}});
        small_pages_room(std::get<2>(last_)->primitives.mut(), segments_.size(), b);
        std::get<2>(last_)->push_elements(segments_, b);
    } else if (kind == GocadKind::TSurf && last_.index() == 3) {
        triangles_.clear();
        for (const auto& e : elements) triangles_.push_back(tev_geometry::Triangle{{e[0], e[1], e[2]}});
        small_pages_room(std::get<3>(last_)->primitives.mut(), triangles_.size(), b);
        std::get<3>(last_)->push_elements(triangles_, b);
    } else if (kind == GocadKind::TSolid && last_.index() == 4) {
        tetrahedra_.clear();
        for (const auto& e : elements) tetrahedra_.push_back(tev_geometry::Tetrahedron{{e[0], e[1], e[2], e[3]}});
        small_pages_room(std::get<4>(last_)->primitives.mut(), tetrahedra_.size(), b);
        std::get<4>(last_)->push_elements(tetrahedra_, b);
    }
}

// Lengthens the last part's point list by n and returns the new tail for the caller to fill in
// place. With 100 points and n = 50 the span covers points 100 to 149, and point_count() is 150 at
// once, so the caller has to write all n. The span holds only until the list grows again. Without
// a part it is empty.
std::span<tev_geometry::Point> MemoryMeshSink::point_room(std::size_t n, std::uint64_t bound) {
    std::vector<tev_geometry::Point>* list = nullptr;
    switch (last_.index()) {
    case 1: list = &std::get<1>(last_)->points; break;
    case 2: list = &std::get<2>(last_)->points.mut(); break;
    case 3: list = &std::get<3>(last_)->points.mut(); break;
    case 4: list = &std::get<4>(last_)->points.mut(); break;
    default: return {};
    }
    const std::size_t first = list->size();
    fresh_room(*list, n, static_cast<std::size_t>(bound));
    list->resize(first + n);
    return std::span<tev_geometry::Point>(list->data() + first, n);
}

// Hands over the one collection that all objects opened in this sink have joined.
tev_geometry::ReadableSubdividedGeometry MemoryMeshSink::take() {
    tev_helper::invariant(collector_.has_value(), "the collection is open before it is taken");
    return collector_->take();
}

} // namespace tev_parsers::gocad
