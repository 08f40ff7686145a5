// Fuzz target: arrays of every shape, stored type and layout, written as
// HDF5 into this process's scratch directory and read back through the
// dataset and point readers. The input picks rank and extents, the stored
// type, the layout (contiguous, chunked, deflate, blosc), whether the path
// is reached over a soft link, and the values (small integers, which every
// stored type holds exactly).
//
// Checked besides "no crash, no sanitizer report": a path over a soft link
// is refused; otherwise every typed read, the block stream and the point
// accessor give exactly the values written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/point_dataset.hpp"

namespace resqml_arrays_fuzz {

namespace {

using namespace tev_parsers::resqml;

const std::filesystem::path& arrays_dir() {
    static ferrox_fuzz::ScratchDir dir("resqml-arrays");
    return dir.path();
}

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t take() { return pos < size ? data[pos++] : 0; }
};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::uint8_t shape_byte = in.take();
    const std::uint8_t type_byte = in.take();
    const std::uint8_t layout_byte = in.take();
    const std::size_t rank = shape_byte % 4;
    std::vector<std::uint64_t> extents;
    std::uint64_t count = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        extents.push_back(in.take() % 9);
        count *= extents.back();
    }
    const tev_hdf5::Memory stored_kinds[] = {tev_hdf5::Memory::F64, tev_hdf5::Memory::F32, tev_hdf5::Memory::I64,
                                             tev_hdf5::Memory::I32, tev_hdf5::Memory::I8, tev_hdf5::Memory::U8};
    const auto stored = stored_kinds[type_byte % 6];
    const bool unsigned_type = stored == tev_hdf5::Memory::U8;
    std::vector<std::int32_t> values;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t b = in.take();
        values.push_back(unsigned_type ? b : static_cast<std::int8_t>(b));
    }
    tev_hdf5::Layout layout;
    if (layout_byte & 1) layout.chunk_elements = 1 + layout_byte % 7;
    if (layout_byte & 2) layout.deflate = 3;
    if (layout_byte & 4) layout.blosc = true;
    const bool over_link = (layout_byte & 8) != 0;

    const auto& dir = arrays_dir();
    {
        auto file = tev_hdf5::File::create(dir / "a.h5");
        check(file.has_value());
        auto dataset = file->create_dataset("/g/values", stored, extents, layout);
        check(dataset.has_value());
        check(dataset->write_range(0, std::span<const std::int32_t>(values)).has_value() || count == 0);
        if (over_link) check(file->create_soft_link("/link", "/g").has_value());
    }
    ObjectStore store;
    ArrayFiles files(dir, "a.epc", store);
    const Dataset array{"resqml2:IntegerHdf5Array", std::nullopt,
                        Hdf5Dataset{over_link ? "/link/values" : "/g/values", DataObjectReference{}}};
    auto len = array.len(files);
    if (over_link) {
        check(!len.has_value());
        return 0;
    }
    check(len.has_value() && *len == count);
    auto f64 = array.read_f64(files, count);
    auto i64 = array.read_i64(files, count);
    auto flags = array.read_bool(files, count);
    check(f64 && i64);
    const bool integral = stored != tev_hdf5::Memory::F64 && stored != tev_hdf5::Memory::F32;
    check(flags.has_value() == integral);
    for (std::uint64_t i = 0; i < count; ++i) {
        check(*f64->at(i) == values[i]);
        check(*i64->at(i) == values[i]);
        if (integral) check(*flags->at(i) == (values[i] == 1));
    }
    auto stream = array.stream_f64(files, count);
    check(stream.has_value());
    std::uint64_t seen = 0;
    for (;;) {
        auto block = stream->next();
        check(block.has_value());
        if (block->empty()) break;
        for (const double v : *block) check(v == values[seen++]);
    }
    check(seen == count);
    if (rank > 0 && count % 3 == 0) {
        const PointDataset points{Hdf5Points{array}};
        auto at = points.read_points(files, store, LatticeOrder::SlowestFirst);
        check(at.has_value() && at->size() == count / 3);
        for (std::uint64_t p = 0; p < at->size(); ++p) {
            auto point = (*at)(p);
            check(point && point->x == values[3 * p] && point->y == values[3 * p + 1] && point->z == values[3 * p + 2]);
        }
        check(!(*at)(at->size()).has_value());
    }
    return 0;
}

} // namespace resqml_arrays_fuzz

FERROX_FUZZ_TARGET(resqml_arrays, resqml_arrays_fuzz::test_one_input);
