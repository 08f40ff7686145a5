#pragma once

// The values of a package's arrays: constants written in the XML, or
// datasets of the HDF5 file that an array's proxy names. A file is opened
// once per read, when the first array needs it, so a representation
// without arrays reads without one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/epc.hpp"
#include "tev_parsers/resqml/records.hpp"

namespace tev_parsers::resqml {

// The HDF5 files of one read of a package. A proxy's file is the target of
// its HDF5 relationship, confined to the package's folder like every input
// file; a proxy without one uses the package's stem + ".h5". A file that
// is absent fails "HDF5 file {name} of {proxy uuid} not found".
class ArrayFiles {
public:
    ArrayFiles(std::filesystem::path base_dir, std::string package_file_name, const ObjectStore& store);

    tev_helper::Result<const tev_hdf5::File*> file_for(const DataObjectReference& proxy);
    // The dataset of an HDF5 array.
    tev_helper::Result<tev_hdf5::Dataset> open(const Hdf5Dataset& array);

    // Charges `count` values of `value_size` bytes of an array about to be
    // read against the read's account, unless the arrays of the object
    // being read are held as one sum already (ObjectArraysHeld).
    tev_helper::Result<void> charge(const tev_hdf5::Dataset& dataset, std::uint64_t count, std::size_t value_size) const;

private:
    friend class ObjectArraysHeld;
    std::filesystem::path base_dir_;
    std::string package_file_name_;
    const ObjectStore* store_;
    std::unordered_map<std::string, std::unique_ptr<tev_hdf5::File>> by_name_;
    bool object_held_ = false;
};

// While it lives, the arrays of one object are charged as their sum: the
// object charged them before the first was read, so opening each of them
// charges nothing more.
class ObjectArraysHeld {
public:
    explicit ObjectArraysHeld(ArrayFiles& files) : files_(files), before_(files.object_held_) {
        files_.object_held_ = true;
    }
    ~ObjectArraysHeld() { files_.object_held_ = before_; }
    ObjectArraysHeld(const ObjectArraysHeld&) = delete;
    ObjectArraysHeld& operator=(const ObjectArraysHeld&) = delete;

private:
    ArrayFiles& files_;
    bool before_;
};

// Values in memory, looked up by flat row-major index or by a full index
// (one component per dimension, slowest first). Never fails: an index it
// cannot serve has no value.
template <class T>
class ValueAccessor {
public:
    static ValueAccessor constant(T value, std::uint64_t count) {
        ValueAccessor a;
        a.constant_ = value;
        a.count_ = count;
        return a;
    }
    static ValueAccessor array(std::vector<T> values, std::vector<std::uint64_t> extents) {
        ValueAccessor a;
        a.count_ = values.size();
        a.values_ = std::move(values);
        a.extents_ = std::move(extents);
        return a;
    }

    [[nodiscard]] std::optional<T> at(std::uint64_t flat) const {
        if (constant_) return *constant_;
        if (flat >= values_.size()) return std::nullopt;
        return values_[static_cast<std::size_t>(flat)];
    }
    [[nodiscard]] std::optional<T> operator()(std::span<const std::uint64_t> index) const {
        if (constant_) return *constant_;
        if (index.size() != extents_.size()) return std::nullopt;
        std::uint64_t flat = 0;
        for (std::size_t d = 0; d < index.size(); ++d) {
            if (index[d] >= extents_[d]) return std::nullopt;
            flat = flat * extents_[d] + index[d];
        }
        return at(flat);
    }
    // The number of values (a constant's Count).
    [[nodiscard]] std::uint64_t size() const { return count_; }
    [[nodiscard]] const std::vector<std::uint64_t>& extents() const { return extents_; }
    [[nodiscard]] bool is_constant() const { return constant_.has_value(); }

private:
    std::optional<T> constant_;
    std::uint64_t count_ = 0;
    std::vector<T> values_;
    std::vector<std::uint64_t> extents_;
};

// Values front to back in blocks of at most 1 MiB.
template <class T>
class ValueStream {
public:
    static ValueStream constant(T value, std::uint64_t count);
    static ValueStream from_dataset(tev_hdf5::Dataset dataset, std::uint64_t count);

    // The next block; empty at the end.
    tev_helper::Result<std::span<const T>> next();
    // The next out.size() values straight into `out`, with no block
    // between; the stream must hold them.
    tev_helper::Result<void> next_into(std::span<T> out);

private:
    std::optional<T> constant_;
    std::uint64_t count_ = 0;
    std::uint64_t done_ = 0;
    std::vector<T> block_;
    std::unique_ptr<tev_hdf5::Dataset> dataset_;
    // A deflated array whose chunks hold runs of the flat order, inflated
    // straight into the room it is read into.
    std::unique_ptr<tev_hdf5::InflatedSlabs> inflated_;
};

extern template class ValueStream<double>;
extern template class ValueStream<std::int64_t>;

} // namespace tev_parsers::resqml
