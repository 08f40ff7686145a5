/*
 * Turns array descriptions, each either a constant with a count or a path inside an HDF5 file,
 * into values: whole through read_whole, or block by block through ValueStream. For HDF5 content,
 * ArrayFiles derives the file name from the proxy's relationships in the ObjectStore, opens the
 * file and keeps it in by_name_ for later arrays. Both routes keep one order: open, count, compare
 * with the expected count, charge the size, and only then read. ArrayFiles keeps a pointer to the
 * ObjectStore, so the store has to outlive it.
 */
#include "tev_parsers/resqml/dataset.hpp"

#include <algorithm>
#include <type_traits>

#include "tev_helper/log.hpp"
#include "tev_helper/percent.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::resqml {
namespace dataset_detail {

constexpr std::string_view kDatasetTarget = "tev_parsers::resqml::dataset";

std::string uuid_text(const Uuid& id) { return tev_helper::to_string(id); }

template <class T>
constexpr const char* requested_name() {
    if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "bool";
}

// Converts with static_cast, so a constant 2.7 read as int64 gives 2 and a true read as double
// gives 1.0. The result is empty when the Scalar holds none of the three types, which the callers
// turn into an error.
template <class T>
std::optional<T> constant_of(const Scalar& value) {
    if (const auto* d = std::get_if<double>(&value)) return static_cast<T>(*d);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<T>(*i);
    if (const auto* b = std::get_if<bool>(&value)) return static_cast<T>(*b ? 1 : 0);
    return std::nullopt;
}

// An absent expected count accepts any length. Otherwise the match must be exact: where 10 values
// are needed, 12 fail just as 8 do.
tev_helper::Result<void> check_expected(std::uint64_t have, std::optional<std::uint64_t> expected,
                                        std::string_view what) {
    if (expected && have != *expected) {
        return tev_helper::failf("Array {} holds {} values, {} are needed", what, have, *expected);
    }
    return {};
}

// The whole dataset as `T`: booleans from any integer (or an enumeration
// over one), true exactly at 1.
template <class T>
tev_helper::Result<ValueAccessor<T>> read_whole(const Dataset& self, ArrayFiles& files,
                                                std::optional<std::uint64_t> expected) {
    if (const auto* c = std::get_if<ConstantArray>(&self.content)) {
        if (auto r = check_expected(c->count, expected, "constant"); !r) return std::unexpected(r.error());
        const auto v = constant_of<T>(c->value);
        if (!v) return tev_helper::fail("Unknown dataset structure");
        return ValueAccessor<T>::constant(*v, c->count);
    }
    const auto& h = std::get<Hdf5Dataset>(self.content);
    // Logs the dataset's type name and the requested type, then hands the error back unchanged.
    // The text is taken from e before e is moved out. A count mismatch is returned without passing
    // here, so it leaves no debug line.
    auto fail_debug = [&](tev_helper::Error e) -> tev_helper::Result<ValueAccessor<T>> {
        TEV_DEBUG(kDatasetTarget, fmt::format("Failed to open hdf5-dataset: {}", e.full()),
                  tev_helper::log::Field{"self.tpe", self.type_name},
                  tev_helper::log::Field{"requested_type", std::string(requested_name<T>())});
        return std::unexpected(std::move(e));
    };
    auto dataset = files.open(h);
    if (!dataset) return fail_debug(std::move(dataset).error());
    auto count = tev_hdf5::checked_element_count(*dataset);
    if (!count) return fail_debug(std::move(count).error());
    if (auto r = check_expected(*count, expected, h.path_in_hdf_file); !r) return std::unexpected(r.error());
    const auto& type = dataset->element_type();
    if constexpr (std::is_same_v<T, bool>) {
        // The class is tested before any value is read, so a floating-point dataset is refused
        // instead of being converted. An enumeration passes only when its base type is an integer.
        const bool integral = type.type_class == tev_hdf5::TypeClass::Integer ||
                              (type.type_class == tev_hdf5::TypeClass::Enum && type.enum_over_integer);
        if (!integral) {
            return fail_debug(tev_helper::Error::format("Dataset {} holds no integers to read as booleans",
                                                        h.path_in_hdf_file));
        }
    }
    using Read = std::conditional_t<std::is_same_v<T, bool>, std::int64_t, T>;
    // The charge precedes reserve, so a refused array has taken no memory for its values. Booleans
    // are charged at sizeof(bool), the size they are kept at, although each is read through an
    // int64.
    if (auto fits = files.charge(*dataset, *count, sizeof(T)); !fits) return fail_debug(std::move(fits).error());
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(*count));
    tev_hdf5::SlabReader<Read> reader(*dataset, *count);
    for (;;) {
        // An empty block marks the end of the dataset. An error in a later block drops the values
        // gathered so far, so a caller gets the whole array or none of it.
        auto block = reader.next();
        if (!block) return fail_debug(std::move(block).error());
        if (block->empty()) break;
        for (const auto v : *block) {
            if constexpr (std::is_same_v<T, bool>) values.push_back(v == 1);
            else values.push_back(v);
        }
    }
    return ValueAccessor<T>::array(std::move(values), dataset->extents());
}

// Follows the steps of read_whole, but the expected count is mandatory and no values are handed
// over yet: the ValueStream takes ownership of the open dataset. Errors in reading values
// therefore show up later, from next or next_into.
template <class T>
tev_helper::Result<ValueStream<T>> stream(const Dataset& self, ArrayFiles& files, std::uint64_t expected) {
    if (const auto* c = std::get_if<ConstantArray>(&self.content)) {
        if (auto r = check_expected(c->count, expected, "constant"); !r) return std::unexpected(r.error());
        const auto v = constant_of<T>(c->value);
        if (!v) return tev_helper::fail("Unknown dataset structure");
        return ValueStream<T>::constant(*v, c->count);
    }
    const auto& h = std::get<Hdf5Dataset>(self.content);
    auto dataset = files.open(h);
    if (!dataset) return std::unexpected(std::move(dataset).error());
    auto count = tev_hdf5::checked_element_count(*dataset);
    if (!count) return std::unexpected(std::move(count).error());
    if (auto r = check_expected(*count, expected, h.path_in_hdf_file); !r) return std::unexpected(r.error());
    // Streamed values still end up held, in memory or on the server.
    if (auto fits = files.charge(*dataset, *count, sizeof(T)); !fits) return std::unexpected(std::move(fits).error());
    return ValueStream<T>::from_dataset(std::move(*dataset), *count);
}

} // namespace dataset_detail

ArrayFiles::ArrayFiles(std::filesystem::path base_dir, std::string package_file_name, const ObjectStore& store)
    : base_dir_(std::move(base_dir)), package_file_name_(std::move(package_file_name)), store_(&store) {}

// The name comes from the proxy's first HDF5 relationship with a non-empty target, else from the
// package's own stem. The returned pointer is owned by by_name_, so it must not outlive this
// ArrayFiles.
tev_helper::Result<const tev_hdf5::File*> ArrayFiles::file_for(const DataObjectReference& proxy) {
    const auto folder = std::filesystem::path(package_file_name_).parent_path();
    std::string named;
    // A proxy whose part failed fails the array: the stem's file would be
    // a guess.
    auto found = store_->lookup(proxy.uuid);
    if (!found) return std::unexpected(std::move(found).error());
    // A null pointer means the store does not know the proxy. That is no error here: named stays
    // empty and the stem decides.
    if (const auto* stored = *found) {
        for (const auto& rel : stored->relationships) {
            // For the package "sub/model.epc", the target "data%20one.h5" becomes "sub/data
            // one.h5" and "../x.h5" becomes "x.h5". An absolute target replaces the folder, as
            // joining paths does.
            if (rel.id.kind == RelationshipId::Kind::Hdf5File && !rel.target.empty()) {
                // A relationship target is a URI reference: percent-decoded,
                // relative to the package's own folder.
                const auto decoded = tev_helper::percent_decode(rel.target);
                // A URI with a scheme is named as written (normalising
                // would fold its "//").
                named = decoded.find("://") != std::string::npos ? decoded
                                                                  : (folder / decoded).lexically_normal().string();
                break;
            }
        }
    }
    const auto stem = std::filesystem::path(package_file_name_).stem().string();
    if (named.empty() && stem.empty()) return tev_helper::fail("Failed to extract file stem");
    // The package's stem + ".h5": the file of a proxy without a target, and
    // of a renamed package whose target is not beside it.
    const std::string beside = stem.empty() ? std::string() : (folder / (stem + ".h5")).string();
    // exists returns false when it sets ec, so a name that cannot be examined counts as absent.
    const auto absent = [&](const std::string& name) {
        std::error_code ec;
        return !std::filesystem::exists(base_dir_ / name, ec);
    };
    // True for names that are absolute or still begin with ".." and so may point outside base_dir.
    // Such names are not probed for existence below; they go straight to open_local_file, and its
    // own error is what the caller sees.
    const auto leaves = [](const std::string& name) {
        const std::filesystem::path p(name);
        return p.is_absolute() || (!p.empty() && *p.begin() == "..");
    };
    std::string name = named.empty() ? beside : named;
    // The stem's file replaces a named target only when the target is absent and the stem's file
    // exists: "run2.epc" naming a missing "run1.h5" opens "run2.h5". With both missing the named
    // target is kept, so the error reports the file the package asked for.
    if (!named.empty() && !leaves(named) && absent(named) && !beside.empty() && !absent(beside)) name = beside;
    if (const auto it = by_name_.find(name); it != by_name_.end()) return it->second.get();
    auto local = open_local_file(base_dir_, name);
    if (!local) {
        if (!leaves(name) && absent(name)) {
            return tev_helper::failf("HDF5 file {} of {} not found", name, dataset_detail::uuid_text(proxy.uuid));
        }
        return std::unexpected(std::move(local).error());
    }
    auto file = tev_hdf5::File::open_read(local->path());
    if (!file) return std::unexpected(std::move(file).error());
    // The File lives behind a unique_ptr because its address is handed out and must not change
    // when by_name_ gains entries.
    auto owned = std::make_unique<tev_hdf5::File>(std::move(*file));
    const auto* out = owned.get();
    by_name_.emplace(name, std::move(owned));
    return out;
}

tev_helper::Result<tev_hdf5::Dataset> ArrayFiles::open(const Hdf5Dataset& array) {
    auto file = file_for(array.hdf_proxy);
    if (!file) return std::unexpected(std::move(file).error());
    return (*file)->open_dataset(array.path_in_hdf_file);
}

tev_helper::Result<void> ArrayFiles::charge(const tev_hdf5::Dataset& dataset, std::uint64_t count,
                                            std::size_t value_size) const {
    // With object_held_ set nothing is counted and the call succeeds at once. Otherwise a refusal
    // from charge_dataset_values ends the read in read_whole or stream.
    if (object_held_) return {};
    return tev_hdf5::charge_dataset_values(dataset, count, value_size);
}

template <class T>
ValueStream<T> ValueStream<T>::constant(T value, std::uint64_t count) {
    ValueStream s;
    s.constant_ = value;
    s.count_ = count;
    return s;
}

template <class T>
ValueStream<T> ValueStream<T>::from_dataset(tev_hdf5::Dataset dataset, std::uint64_t count) {
    ValueStream s;
    s.count_ = count;
    // The dataset goes to the heap before InflatedSlabs is opened on it, so its address stays the
    // same when the stream itself is moved to the caller.
    s.dataset_ = std::make_unique<tev_hdf5::Dataset>(std::move(dataset));
    if (s.dataset_->compressed()) {
        constexpr auto kind = std::is_same_v<T, double> ? tev_hdf5::Memory::F64 : tev_hdf5::Memory::I64;
        // A failure to open the inflating reader is not reported: inflated_ stays null, and
        // next_into falls back to read_range on the same dataset.
        if (auto inflated = tev_hdf5::InflatedSlabs::open(*s.dataset_, kind)) {
            s.inflated_ = std::make_unique<tev_hdf5::InflatedSlabs>(std::move(*inflated));
        }
    }
    return s;
}

// Fills the whole span or fails. With count_ 10 and done_ 8, a request for 3 is refused before
// anything is read. done_ advances only after success and never passes count_, so the subtraction
// cannot wrap.
template <class T>
tev_helper::Result<void> ValueStream<T>::next_into(std::span<T> out) {
    if (out.size() > count_ - done_) return tev_helper::fail("An array ended before its values were read");
    if (constant_) {
        std::fill(out.begin(), out.end(), *constant_);
    } else if (inflated_) {
        // No offset is passed here, unlike to read_range below: the inflating reader keeps its own
        // position and depends on being asked for consecutive runs.
        if (auto r = inflated_->next(out.data(), out.size()); !r) return r;
    } else if (auto r = dataset_->read_range(done_, out); !r) {
        return r;
    }
    done_ += out.size();
    return {};
}

// Returns blocks of at most one slab; if a slab held 1000 values, 2500 would arrive as 1000, 1000,
// 500 and then an empty span that marks the end. The span points into block_, so the next call may
// overwrite or reallocate what it shows.
template <class T>
tev_helper::Result<std::span<const T>> ValueStream<T>::next() {
    if (done_ >= count_) return std::span<const T>{};
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::size_t>(1, tev_hdf5::kSlabBytes / sizeof(T)), count_ - done_));
    if (constant_) {
        // The block is filled once and reused, since only the last block is shorter and takes a
        // prefix of it.
        if (block_.size() < n) block_.assign(n, *constant_);
        done_ += n;
        return std::span<const T>(block_.data(), n);
    }
    block_.resize(n);
    if (auto r = next_into(std::span<T>(block_.data(), n)); !r) return std::unexpected(std::move(r).error());
    return std::span<const T>(block_.data(), n);
}

// The member templates are defined in this source file, so other translation units can link only
// against these two types. A further type needs its own line here and its own choice of memory
// kind in from_dataset.
template class ValueStream<double>;
template class ValueStream<std::int64_t>;

tev_helper::Result<ValueAccessor<double>> Dataset::read_f64(ArrayFiles& files,
                                                            std::optional<std::uint64_t> expected) const {
    return dataset_detail::read_whole<double>(*this, files, expected);
}
tev_helper::Result<ValueAccessor<std::int64_t>> Dataset::read_i64(ArrayFiles& files,
                                                                  std::optional<std::uint64_t> expected) const {
    return dataset_detail::read_whole<std::int64_t>(*this, files, expected);
}
tev_helper::Result<ValueAccessor<bool>> Dataset::read_bool(ArrayFiles& files,
                                                           std::optional<std::uint64_t> expected) const {
    return dataset_detail::read_whole<bool>(*this, files, expected);
}
tev_helper::Result<ValueStream<double>> Dataset::stream_f64(ArrayFiles& files, std::uint64_t expected) const {
    return dataset_detail::stream<double>(*this, files, expected);
}
tev_helper::Result<ValueStream<std::int64_t>> Dataset::stream_i64(ArrayFiles& files, std::uint64_t expected) const {
    return dataset_detail::stream<std::int64_t>(*this, files, expected);
}

// For an HDF5 array this opens the file and takes the count from the dataset, but reads and
// charges no values. A constant answers from its declared count without touching a file.
tev_helper::Result<std::uint64_t> Dataset::len(ArrayFiles& files) const {
    if (const auto* c = std::get_if<ConstantArray>(&content)) return c->count;
    auto dataset = files.open(std::get<Hdf5Dataset>(content));
    if (!dataset) return std::unexpected(std::move(dataset).error());
    return tev_hdf5::checked_element_count(*dataset);
}

} // namespace tev_parsers::resqml
