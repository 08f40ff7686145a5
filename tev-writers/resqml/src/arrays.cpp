/*
 * Streams the arrays of a RESQML package into its HDF5 file slab by slab and returns what the XML
 * parts need to describe them. Property values come through a ColumnSource, which memory_column
 * builds over a property held in memory; write_column pulls from it until a read returns nothing,
 * then hands back a record with the dataset's uuid, class, missing flag and category table. Points
 * and triangles follow the same pull loop, and a count that differs from the announced one is a
 * failure. Datasets already written stay in the file on a failure, so the caller has to discard
 * it. The smaller helpers at the end call the HDF5 library directly and hold its lock meanwhile.
 */
#include "arrays.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_helper/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <hdf5.h>

namespace tev_writers::resqml::arrays {

namespace {

// A title as XML text carries it: UTF-8 (other bytes replaced), each
// control character but a carriage return, and each of U+FFFE and U+FFFF,
// one "_".
std::string xml_title(std::string_view name) {
    std::string out;
    const std::string text = tev_helper::utf8_lossy(name);
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A carriage return is kept because the XML writer can escape it, while the other bytes
        // below 0x20 have no place in a title. Tab and line feed are replaced too.
        if (c < 0x20 && c != '\r') {
            out.push_back('_');
        } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            // U+FFFE is EF BF BE and U+FFFF is EF BF BF, so clearing the lowest bit of the third
            // byte matches both. U+FFFD ends in BD, which masks to BC, and is copied unchanged.
            // The index then skips two bytes, so that three bytes become one underscore.
            out.push_back('_');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

// Rewrites in place the names that cannot serve as titles. If each name is non-empty and unchanged
// by xml_title, nothing is touched and the ledger hears nothing, even when two names are equal.
void title_names(std::span<std::string* const> names, tev_geometry::ColumnLedger* ledger) {
    if (std::all_of(names.begin(), names.end(), [](const std::string* n) { return !n->empty() && xml_title(*n) == *n; })) {
        return;
    }
    std::vector<std::string_view> given;
    given.reserve(names.size());
    for (const auto* n : names) given.push_back(*n);
    // All titles are worked out before the loop overwrites a name, because the views in `given`
    // point into the very strings that are replaced.
    auto titles = writer_helper::column_names(given, {}, false, xml_title);
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Names kept as given stay (two columns of one name included).
        if (!names[k]->empty() && xml_title(*names[k]) == *names[k]) continue;
        // The ledger is optional. It must be told before the assignment below, while the old name
        // is still there to report.
        if (ledger != nullptr) {
            ledger->renamed(*names[k], titles[k], "a property's title is XML text: never empty, without control characters");
        }
        *names[k] = std::move(titles[k]);
    }
}

// The pointers refer to the names inside `columns`, so the vector must not grow or be reordered
// until title_names has returned.
void title_columns(std::vector<ColumnInput>& columns, tev_geometry::ColumnLedger* ledger) {
    std::vector<std::string*> names;
    names.reserve(columns.size());
    for (auto& c : columns) names.push_back(&c.name);
    title_names(names, ledger);
}

namespace {

using tev_geometry::PropertyType;

// Stands for an absent value in integer and boolean columns, since Int64 has no NaN. Floating
// point columns use NaN and never need it.
constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();

// Reads the rest of a column to count it, for the mismatch text.
Result<std::uint64_t> count_rest(ColumnInput& column, ValueKind kind, Slab& slab, Categories& categories) {
    std::uint64_t n = 0;
    for (;;) {
        auto got = column.source->read(kind, slab, kSlab, categories);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return n;
        n += *got;
    }
}

// Text falls under the default because a text column is stored as the Int64 keys of its
// categories, not as strings.
tev_hdf5::Memory stored_of(ValueKind kind) {
    switch (kind) {
    case ValueKind::F64: return tev_hdf5::Memory::F64;
    case ValueKind::F32: return tev_hdf5::Memory::F32;
    default: return tev_hdf5::Memory::I64;
    }
}

// Reads a property held in memory front to back, V being its value type. It keeps a pointer and a
// position, so the property must outlive it, and one object serves a single pass.
template <class V>
class StoredColumn final : public ColumnSource {
public:
    explicit StoredColumn(const tev_geometry::Property& p) : property_(&p) {}

    Result<std::size_t> read(ValueKind kind, Slab& slab, std::size_t max, Categories& categories) override {
        // The property's data must hold a container of V. memory_column ensures this by choosing V
        // from the property's own type.
        const auto& column = std::get<tev_geometry::CachedPropertyContainer<V>>(property_->data()).get();
        // The inner minimum keeps the subtraction from wrapping below zero. With 10 values,
        // position 8 and max 4, n is 2; at position 10 it is 0, which tells the reader that the
        // column has ended.
        const std::size_t n = std::min(max, column.len() - std::min(column.len(), pos_));
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = pos_ + k;
            if constexpr (std::is_same_v<V, std::string>) {
                const auto v = column.get(i);
                slab.present[k] = v ? 1 : 0;
                if (!v) {
                    // An absent text gets a plain 0 and no entry in the category table; the
                    // present flag is what marks it as absent.
                    slab.i64[k] = 0;
                } else {
                    auto key = categories.key(*v);
                    if (!key) return std::unexpected(std::move(key.error()));
                    slab.i64[k] = *key;
                }
            } else {
                const std::optional<V> v = column.get(i);
                switch (kind) {
                case ValueKind::F64:
                    // In the floating point cases NaN itself carries the absence and `present` is
                    // left alone, which is why write_column sizes `present` for the integer and
                    // text kinds alone.
                    slab.f64[k] = v ? static_cast<double>(*v) : std::numeric_limits<double>::quiet_NaN();
                    break;
                case ValueKind::F32:
                    slab.f32[k] = v ? static_cast<float>(*v) : std::numeric_limits<float>::quiet_NaN();
                    break;
                default:
                    slab.present[k] = v ? 1 : 0;
                    slab.i64[k] = v ? static_cast<std::int64_t>(*v) : 0;
                }
            }
        }
        pos_ += n;
        return n;
    }

private:
    const tev_geometry::Property* property_;
    std::size_t pos_ = 0;
};

} // namespace

// Chooses how a column travels through the slab. Booleans share the integer kind and become 0 or
// 1; types outside the five listed are refused.
Result<ValueKind> value_kind(PropertyType type) {
    switch (type) {
    case PropertyType::Integer:
    case PropertyType::Bool: return ValueKind::Int;
    case PropertyType::Float64: return ValueKind::F64;
    case PropertyType::Float32: return ValueKind::F32;
    case PropertyType::String: return ValueKind::Text;
    default: return tev_helper::fail("Vectorised properties are not supported by the RESQML Writer.");
    }
}

// Gives each distinct text the table's size at its first appearance, so a key is also the text's
// position in the table. With two entries present, a new text gets 2 and gets 2 again whenever it
// returns. The XML check comes before both insertions, so a refused text leaves table and index in
// step.
Result<std::int64_t> Categories::key(std::string_view text) {
    if (auto it = index_.find(std::string(text)); it != index_.end()) return it->second;
    if (auto ok = check_xml_text(text); !ok) return std::unexpected(std::move(ok.error()));
    const auto k = static_cast<std::int64_t>(table_.size());
    table_.emplace_back(text);
    index_.emplace(std::string(text), k);
    return k;
}

// Returns null for the types value_kind refuses, so the type has to be checked before the result
// is used. The source points at `p` and does not own it.
std::unique_ptr<ColumnSource> memory_column(const tev_geometry::Property& p) {
    switch (p.type()) {
    case PropertyType::Integer: return std::make_unique<StoredColumn<std::int64_t>>(p);
    case PropertyType::Float64: return std::make_unique<StoredColumn<double>>(p);
    case PropertyType::Float32: return std::make_unique<StoredColumn<float>>(p);
    case PropertyType::Bool: return std::make_unique<StoredColumn<bool>>(p);
    case PropertyType::String: return std::make_unique<StoredColumn<std::string>>(p);
    default: return nullptr;
    }
}

// Replaces value_kind's general message with one that names the column, so that the user can tell
// which one was refused.
Result<void> check_column(std::string_view name, PropertyType type) {
    // Its name becomes a title XML holds (title_names).
    if (auto k = value_kind(type); !k) return std::unexpected(column_type_refused("RESQML writer", name, type));
    return {};
}

// `expected` runs parallel to `columns` and needs an entry for each of them. The first column that
// fails ends the check, its type being tested before its length.
Result<void> check_column_lengths(const std::vector<const tev_geometry::Property*>& columns,
                                  const std::vector<std::uint64_t>& expected) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (auto r = check_column(columns[i]->name(), columns[i]->type()); !r) return r;
        if (columns[i]->len() != expected[i]) {
            return tev_helper::failf("Property {} has {} values, the geometry has {}", columns[i]->name(),
                                     columns[i]->len(), expected[i]);
        }
    }
    return {};
}

// Writes one column as a dataset and returns its record. With `copies`, each layer is followed by
// one extra value per line, taken from that line's pillar, so `extents` must cover `expected` plus
// the lines times the layers. For 3 layers of 6 values and 2 lines, `expected` is 18 and the
// dataset holds 24. `expected` has to be a whole number of layers, as copies are written only when
// a layer is complete.
Result<package::PropertyRecord> write_column(tev_hdf5::File& file, ColumnInput& column, std::uint64_t expected,
                                             const std::vector<std::uint64_t>& extents, IndexableElementKind element,
                                             const LineCopies* copies) {
    auto kind = value_kind(column.type);
    if (!kind) return std::unexpected(std::move(kind.error()));
    package::PropertyRecord record;
    record.name = column.name;
    record.element = element;
    record.property_class = *kind == ValueKind::Text  ? package::PropertyClass::Categorical
                            : *kind == ValueKind::Int ? package::PropertyClass::Discrete
                                                      : package::PropertyClass::Continuous;
    auto id = package::new_uuid();
    if (!id) return std::unexpected(std::move(id.error()));
    record.uuid = *id;
    auto dataset = file.create_dataset(package::dataset_path(record.uuid, "values_patch0"), stored_of(*kind), extents);
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    Slab slab;
    // At least one place is kept even when nothing is expected, because the loop still asks for
    // one value to find out whether the column is too long.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kSlab, std::max<std::uint64_t>(expected, 1)));
    switch (*kind) {
    case ValueKind::F64: slab.f64.resize(room); break;
    case ValueKind::F32: slab.f32.resize(room); break;
    default:
        slab.i64.resize(room);
        slab.present.resize(room);
    }
    Categories categories;
    std::uint64_t done = 0;
    // Where the next value goes in the dataset: ahead of `done` by the line
    // copies written so far.
    std::uint64_t stored = 0;
    // The line copies of the current layer, by line; the lines in pillar
    // order, to pick their values as the layer goes by.
    const std::size_t lines = copies != nullptr ? copies->pillars.size() : 0;
    // Only the vector that matches the kind gets a size. The emptiness tests further down rely on
    // this to pick the buffer to fill and write.
    std::vector<double> line_f64(*kind == ValueKind::F64 ? lines : 0);
    std::vector<float> line_f32(*kind == ValueKind::F32 ? lines : 0);
    std::vector<std::int64_t> line_i64(*kind == ValueKind::Int || *kind == ValueKind::Text ? lines : 0);
    std::vector<std::size_t> by_pillar(lines);
    for (std::size_t l = 0; l < lines; ++l) by_pillar[l] = l;
    if (lines != 0) {
        // Sorted by pillar, the lines can be served by one cursor that moves forward with the
        // slabs. Lines that share a pillar stand next to each other and each get their copy.
        std::sort(by_pillar.begin(), by_pillar.end(),
                  [&](std::size_t a, std::size_t b) { return copies->pillars[a] < copies->pillars[b]; });
    }
    std::size_t next_line = 0;  // in by_pillar, the first line not yet picked in this layer
    // The smallest Int64 marks missing values, so it may stand only in a
    // column without them.
    bool holds_marker = false;
    for (;;) {
        // Zero here means that all expected values have been read, and the read that follows is
        // then a probe for a surplus value.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, expected - done));
        // With 100 values per layer and 250 done, at most 50 are asked for, so that the copies can
        // be written exactly when the layer ends.
        if (lines != 0 && want != 0) {
            // A read never crosses a layer's end, where the copies go.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, copies->per_layer - done % copies->per_layer));
        }
        // One value past the end tells a long column from a complete one.
        auto got = column.source->read(*kind, slab, want == 0 ? 1 : want, categories);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        if (want == 0) {
            auto rest = count_rest(column, *kind, slab, categories);
            if (!rest) return std::unexpected(std::move(rest.error()));
            return tev_helper::failf("Property {} has {} values, the geometry has {}", column.name,
                                     done + *got + *rest, expected);
        }
        Result<void> written;
        switch (*kind) {
        case ValueKind::F64: written = dataset->write_range(stored, std::span<const double>(slab.f64.data(), *got)); break;
        case ValueKind::F32: written = dataset->write_range(stored, std::span<const float>(slab.f32.data(), *got)); break;
        case ValueKind::Int:
        case ValueKind::Text:
            for (std::size_t k = 0; k < *got; ++k) {
                if (slab.present[k] == 0) {
                    record.has_missing = true;
                    // The marker goes into the slab before the write and before the line copies
                    // are picked, so a copy of a missing value is marked as well. Text keeps the 0
                    // that its source supplied.
                    if (*kind == ValueKind::Int) slab.i64[k] = kMissing;
                } else if (*kind == ValueKind::Int && slab.i64[k] == kMissing) {
                    // A real value equal to the marker is only noted here, since a missing entry
                    // that would make it ambiguous may still come in a later slab.
                    holds_marker = true;
                }
            }
            written = dataset->write_range(stored, std::span<const std::int64_t>(slab.i64.data(), *got));
            break;
        }
        if (!written) return std::unexpected(std::move(written.error()));
        if (lines != 0) {
            // `first` is the slab's start within its layer. With 100 values per layer, 160 done
            // and 40 read, it is 60, so pillar 75 is found at slab position 15. This must run
            // before `done` moves on. Pillars are expected to be below the layer size, or their
            // line is never picked.
            const std::uint64_t first = done % copies->per_layer;
            for (; next_line < lines && copies->pillars[by_pillar[next_line]] < first + *got; ++next_line) {
                const std::size_t l = by_pillar[next_line];
                const auto at = static_cast<std::size_t>(copies->pillars[l] - first);
                if (!line_f64.empty()) line_f64[l] = slab.f64[at];
                if (!line_f32.empty()) line_f32[l] = slab.f32[at];
                if (!line_i64.empty()) line_i64[l] = slab.i64[at];
            }
        }
        done += *got;
        stored += *got;
        // The copies go right behind the layer they belong to. With 6 values per layer and 2
        // lines, the first layer takes 0 to 5, the copies 6 and 7, and the next layer starts at 8.
        // Resetting the cursor lets the lines be picked afresh.
        if (lines != 0 && done % copies->per_layer == 0) {
            if (!line_f64.empty()) written = dataset->write_range(stored, std::span<const double>(line_f64));
            if (!line_f32.empty()) written = dataset->write_range(stored, std::span<const float>(line_f32));
            if (!line_i64.empty()) written = dataset->write_range(stored, std::span<const std::int64_t>(line_i64));
            if (!written) return std::unexpected(std::move(written.error()));
            stored += lines;
            next_line = 0;
        }
    }
    if (done != expected) {
        return tev_helper::failf("Property {} has {} values, the geometry has {}", column.name, done, expected);
    }
    // Either condition alone is acceptable: a column with the smallest Int64 and no gaps is
    // written as it is, but together a reader could not tell value from gap.
    if (holds_marker && record.has_missing) {
        return tev_helper::failf("Property {} holds -9223372036854775808, the value that marks missing entries",
                                 column.name);
    }
    if (*kind == ValueKind::Text) record.table = categories.take();
    return record;
}

Result<void> write_points(tev_hdf5::File& file, const std::string& path, Source<tev_geometry::Point>& points,
                          std::uint64_t n, std::string_view name) {
    // The points are written as a flat run of doubles, which works only while a point is exactly
    // three of them without padding.
    static_assert(sizeof(tev_geometry::Point) == 3 * sizeof(double));
    const std::uint64_t extents[2]{n, 3};
    auto dataset = file.create_dataset(path, tev_hdf5::Memory::F64, extents);
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    // One place more than announced lets a surplus point show up in a read, and keeps the buffer
    // from being empty when n is 0, where a read of nothing would look like the end.
    std::vector<tev_geometry::Point> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kSlab / 3 + 1, n + 1)));
    std::uint64_t done = 0;
    for (;;) {
        auto got = points.read(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        if (done + *got > n) return tev_helper::failf("{} has more points than it announced ({})", name, n);
        const std::span<const double> flat(reinterpret_cast<const double*>(buffer.data()), *got * 3);
        // Offsets count single doubles, not points: after 4 points the next write begins at 12.
        if (auto w = dataset->write_range(done * 3, flat); !w) return w;
        done += *got;
    }
    if (done != n) return tev_helper::failf("{} has {} points, it announced {}", name, done, n);
    return {};
}

// `m` is the announced number of triangles, while `points` is the number of points their indices
// are checked against. Each batch is checked before it is written.
Result<void> write_triangles(tev_hdf5::File& file, const std::string& path, Source<tev_geometry::Triangle>& triangles,
                             std::uint64_t m, std::uint64_t points, std::string_view name) {
    static_assert(sizeof(tev_geometry::Triangle) == 3 * sizeof(std::int64_t));
    const std::uint64_t extents[2]{m, 3};
    auto dataset = file.create_dataset(path, tev_hdf5::Memory::I64, extents);
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    std::vector<tev_geometry::Triangle> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kSlab / 3 + 1, m + 1)));
    std::uint64_t done = 0;
    for (;;) {
        auto got = triangles.read(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        // Tested before the write, so a surplus never reaches past the dataset's extent.
        if (done + *got > m) return tev_helper::failf("{} has more triangles than it announced ({})", name, m);
        // Triangles that arrive while they are written (a download) meet the
        // one index check here; the package's files go with the failure.
        if (auto r = tev_geometry::check_element_points(std::span<const tev_geometry::Triangle>(buffer.data(), *got),
                                                        points);
            !r) {
            return tev_helper::failf("{}: {}", name, r.error().message());
        }
        const std::span<const std::int64_t> flat(reinterpret_cast<const std::int64_t*>(buffer.data()), *got * 3);
        if (auto w = dataset->write_range(done * 3, flat); !w) return w;
        done += *got;
    }
    if (done != m) return tev_helper::failf("{} has {} triangles, it announced {}", name, done, m);
    return {};
}

namespace {

// Every missing group on `path`, its last component too when `whole`,
// made one by one without creation times, so that the same package is the
// same bytes (groups made on the way by the library would carry them).
Result<void> make_groups(hid_t file, const std::string& path, bool whole) {
    const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    H5Pset_obj_track_times(gcpl, 0);
    Result<void> out;
    // The search starts at 1 to pass over a leading slash. For "/a/b/c" the prefixes are "/a" and
    // "/a/b", then "/a/b/c" itself when `whole` is set. Parents come first because a group can
    // only be created, and a link only looked up, below groups that exist.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        if (at == std::string::npos && !whole) break;
        const std::string prefix = path.substr(0, at);
        if (H5Lexists(file, prefix.c_str(), H5P_DEFAULT) <= 0) {
            const hid_t g = H5Gcreate2(file, prefix.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
            if (g < 0) {
                out = std::unexpected(tev_hdf5::library_error(fmt::format("Could not create the group {}", prefix)));
                // Leaves the loop instead of returning, so that the property list is still closed.
                break;
            }
            H5Gclose(g);
        }
        if (at == std::string::npos) break;
    }
    H5Pclose(gcpl);
    return out;
}

} // namespace

// The lock is taken here because make_groups calls the library without taking it itself.
Result<void> create_group(tev_hdf5::File& file, const std::string& path) {
    auto lock = tev_hdf5::enter_library();
    return make_groups(static_cast<hid_t>(file.id()), path, true);
}

Result<void> write_u32(tev_hdf5::File& file, const std::string& path, std::span<const std::uint32_t> values) {
    auto lock = tev_hdf5::enter_library();
    const hsize_t extent = values.size();
    const hid_t space = H5Screate_simple(1, &extent, nullptr);
    // The parent groups must exist before the dataset is created, since the default link
    // properties do not create them. The last component is left out, as it is the dataset's own
    // name.
    if (auto groups = make_groups(static_cast<hid_t>(file.id()), path, false); !groups) {
        H5Sclose(space);
        return groups;
    }
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_obj_track_times(dcpl, 0);
    // The file type is fixed as little-endian while the write passes native integers, so the
    // library converts where the two differ.
    const hid_t d = H5Dcreate2(static_cast<hid_t>(file.id()), path.c_str(), H5T_STD_U32LE, space, H5P_DEFAULT, dcpl,
                               H5P_DEFAULT);
    H5Pclose(dcpl);
    if (d < 0) {
        H5Sclose(space);
        return std::unexpected(tev_hdf5::library_error(fmt::format("Could not create the dataset {}", path)));
    }
    herr_t w = 0;
    // An empty span still yields a dataset of length zero; the write is skipped because there is
    // nothing to transfer and the data pointer may be null.
    if (!values.empty()) w = H5Dwrite(d, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(d);
    H5Sclose(space);
    if (w < 0) return std::unexpected(tev_hdf5::library_error(fmt::format("Could not write the dataset {}", path)));
    return {};
}

} // namespace tev_writers::resqml::arrays
