#include "tev_hdf5/hdf5.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tev_helper/memory_budget.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using tev_hdf5::File;
using tev_hdf5::Memory;

// One set of h5py-written fixtures for the whole suite.
class Hdf5Fixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("tev-hdf5");
        const auto r = tev_testing::run(HDF5_PYTHON, {HDF5_FIXTURE_SCRIPT, "write", dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static File open() {
        auto f = File::open_read(dir_->path() / "fixtures.h5");
        EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().full());
        return std::move(*f);
    }
    template <class T>
    static std::vector<T> read_all(const File& f, std::string_view path) {
        auto d = f.open_dataset(path);
        EXPECT_TRUE(d.has_value()) << path << ": " << (d ? "" : d.error().full());
        if (!d) return {};
        std::vector<T> out(static_cast<std::size_t>(*d->element_count()));
        auto r = d->read_range(0, std::span<T>(out));
        EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().full());
        return out;
    }
    static inline tev_testing::TempDir* dir_ = nullptr;
};

TEST_F(Hdf5Fixtures, StoredTypesConvertToTheRequestedKind) {
    const auto f = open();
    EXPECT_EQ(read_all<double>(f, "/a/grid"), (std::vector<double>{0, .5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5}));
    EXPECT_EQ(read_all<std::int64_t>(f, "i32"), (std::vector<std::int64_t>{-7, 0, 2147483647}));
    EXPECT_EQ(read_all<double>(f, "i8"), (std::vector<double>{-1, 0, 1, 2}));
    EXPECT_EQ(read_all<std::int64_t>(f, "u8"), (std::vector<std::int64_t>{0, 1, 255}));
    EXPECT_EQ(read_all<double>(f, "f32"), (std::vector<double>{1.5, -2.25}));
    // h5py's booleans are an enumeration over int8.
    EXPECT_EQ(read_all<std::uint8_t>(f, "flags"), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(read_all<double>(f, "scalar"), (std::vector<double>{42}));
    auto flags = f.open_dataset("flags");
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->element_type().type_class, tev_hdf5::TypeClass::Enum);
    EXPECT_TRUE(flags->element_type().enum_over_integer);
    auto scalar = f.open_dataset("scalar");
    EXPECT_TRUE(scalar->extents().empty());
    EXPECT_EQ(*scalar->element_count(), 1U);
    auto empty = f.open_dataset("empty");
    EXPECT_EQ(*empty->element_count(), 0U);
}

// Ranges that start and end inside rows read the same values as a whole
// read, through deflate and blosc storage alike, and through the chunk
// layouts other programs write (chunks larger than the library's own
// cache, one chunk for a whole grid, rows of chunks that outgrow it, whole
// layers): the values h5py wrote, every one the flat index / 4. Arrays
// whose deflated chunks hold runs of the flat order are also inflated
// straight into the caller's pieces, of sizes that cross chunks.
TEST_F(Hdf5Fixtures, FlatRangesAndSlabsMatchTheWholeArray) {
    const auto f = open();
    const struct {
        const char* name;
        std::vector<std::uint64_t> extents;
        bool inflated;  // deflate alone, chunks of whole rows
    } arrays[] = {
        {"deflate", {300, 1000}, false},
        {"blosc", {300, 1000}, false},
        {"gzip_big_chunks", {3 * (1U << 17) + 5, 3}, false},  // shuffled too
        {"gzip_one_chunk", {26, 41, 37}, true},
        {"gzip_chunk_rows", {200, 3000}, false},
        {"gzip_layers", {7, 60, 80}, true},
    };
    for (const auto& [name, extents, inflated] : arrays) {
        SCOPED_TRACE(name);
        auto d = f.open_dataset(name);
        ASSERT_TRUE(d) << d.error().full();
        ASSERT_EQ(d->extents(), extents);
        EXPECT_TRUE(d->compressed());
        const auto total = *d->element_count();
        for (const auto& [first, count] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {999, 2}, {1234, 5000},
                                          {total - 1000, 1000}, {12'345, 18'000}}) {
            std::vector<double> out(count);
            ASSERT_TRUE(d->read_range(first, std::span<double>(out)));
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], static_cast<double>(first + i) * 0.25);
        }
        std::vector<double> past_end(2);
        EXPECT_FALSE(d->read_range(total - 1, std::span<double>(past_end)));
        tev_hdf5::SlabReader<double> reader(*d, total);
        std::uint64_t seen = 0;
        std::size_t largest = 0;
        for (;;) {
            auto block = reader.next();
            ASSERT_TRUE(block) << block.error().full();
            if (block->empty()) break;
            largest = std::max(largest, block->size());
            for (const double v : *block) ASSERT_EQ(v, static_cast<double>(seen++) * 0.25);
        }
        EXPECT_EQ(seen, total);
        EXPECT_LE(largest * sizeof(double), tev_hdf5::kSlabBytes);
        auto slabs = tev_hdf5::InflatedSlabs::open(*d, Memory::F64);
        ASSERT_EQ(slabs.has_value(), inflated);
        if (!slabs) continue;
        std::uint64_t done = 0;
        for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{14400}, std::uint64_t{3601}, total}) {
            const auto n = static_cast<std::size_t>(std::min(piece, total - done));
            std::vector<double> out(n, -1.0);
            ASSERT_TRUE(slabs->next(out.data(), n));
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<double>(done + i) * 0.25) << done + i;
            done += n;
        }
        EXPECT_EQ(done, total);
    }
}

TEST_F(Hdf5Fixtures, HostilePathsAndStorageAreRefused) {
    const auto f = open();
    struct Case {
        const char* path;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{
             {"soft", "HDF5 path soft crosses a soft link"},
             {"/soft_group/grid", "HDF5 path /soft_group/grid crosses a soft link"},
             {"ext", "HDF5 path ext crosses an external link"},
             {"external_storage", "Dataset external_storage stores its values outside the file"},
             {"virtual", "Dataset virtual stores its values outside the file"},
         }) {
        auto d = f.open_dataset(c.path);
        ASSERT_FALSE(d) << c.path;
        EXPECT_EQ(d.error().full(), c.message);
    }
    // What the library's error stack says, in one sentence naming the
    // array and the file, never the library's calls: a path that names
    // nothing, a damaged gzip chunk.
    auto missing = f.open_dataset("/a/nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "HDF5 path /a/nothing of fixtures.h5 names nothing in the file");
    EXPECT_EQ(missing.error().chain().size(), 1U) << missing.error().full();
    auto damaged = f.open_dataset("damaged");
    ASSERT_TRUE(damaged) << damaged.error().full();
    std::vector<double> values(2);
    auto read = damaged->read_range(0, std::span<double>(values));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().full().starts_with("Dataset damaged of fixtures.h5: its stored data does not decode ("))
        << read.error().full();
    EXPECT_EQ(read.error().chain().size(), 1U) << read.error().full();
    EXPECT_EQ(read.error().full().find("(): "), std::string::npos) << read.error().full();
    auto no_file = File::open_read(dir_->path() / "absent.h5");
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().full(), fmt::format("HDF5 file {} not found", (dir_->path() / "absent.h5").string()));
    auto not_hdf5 = File::open_read(dir_->path() / "raw.bin");
    ASSERT_FALSE(not_hdf5);
}

// A chunk whose decoding needs more memory than the process may take (512
// MiB of zeros in one deflated chunk, under a 512 MiB address-space limit):
// the read fails with the library's own text of the failed allocation
// under the dataset's name, not with the stack of calls it ran through.
TEST(Hdf5Reads, AnAllocationTheLibraryCannotMakeIsNamedByTheDataset) {
    tev_testing::TempDir dir("tev-hdf5-chunk");
    const auto path = dir.path() / "one_chunk.h5";
    const auto made = tev_testing::run(HDF5_PYTHON, {HDF5_FIXTURE_SCRIPT, "one-chunk", path.string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto got = tev_testing::run_limited({.address_space = std::uint64_t{512} << 20, .cpu_seconds = 30}, [path] {
        auto f = File::open_read(path);
        if (!f) return "open: " + f.error().full();
        auto d = f->open_dataset("zeros");
        if (!d) return "dataset: " + d.error().full();
        tev_hdf5::SlabReader<double> reader(*d, *d->element_count());
        auto block = reader.next();
        return block ? std::string("read") : block.error().full();
    });
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_TRUE(got.text.starts_with("Dataset zeros: out of memory (")) << got.text;
    EXPECT_EQ(got.text.find("H5Dread()"), std::string::npos) << got.text;
}

// What an array costs is known before its first chunk is read: a chunk is
// decoded whole, so a resizable array of ten points in one chunk of 2^20
// is held against the budget at the chunk's size, and an array behind a
// filter this program has no decoder of (h5py's LZF) is refused with a
// text that names it, not with the library's stack.
TEST(Hdf5Reads, StoredChunksAndFiltersAreCheckedBeforeTheFirstChunk) {
    tev_testing::TempDir dir("tev-hdf5-stored");
    const auto path = dir.path() / "stored.h5";
    const auto made = tev_testing::run(HDF5_PYTHON, {HDF5_FIXTURE_SCRIPT, "stored-chunks", path.string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    tev_helper::set_memory_budget_limit(std::uint64_t{8} << 20);
    auto f = File::open_read(path);
    ASSERT_TRUE(f) << f.error().full();
    auto ten = f->open_dataset("ten_rows");
    ASSERT_TRUE(ten) << ten.error().full();
    auto counted = tev_hdf5::checked_element_count(*ten);
    auto lzf = f->open_dataset("lzf");
    ASSERT_TRUE(lzf) << lzf.error().full();
    auto filtered = tev_hdf5::checked_element_count(*lzf);
    tev_helper::set_memory_budget_limit(std::nullopt);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().full(),
              "Dataset ten_rows of stored.h5 declares 3145728 values in one stored chunk; they need 25165824 bytes, "
              "more than the memory budget of 8388608 bytes");
    ASSERT_FALSE(filtered);
    EXPECT_TRUE(filtered.error().full().starts_with("Dataset lzf of stored.h5 is stored through the filter "))
        << filtered.error().full();
    EXPECT_NE(filtered.error().full().find("(number 32000), which this program cannot decode"), std::string::npos)
        << filtered.error().full();
    // Within the budget the ten points read.
    auto again = tev_hdf5::checked_element_count(*ten);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(*again, 30U);
}

// What the writer stores reads back through h5py (with Debian's blosc
// plugin) as the same values.
TEST(Hdf5Writer, SlabsWrittenReadBackThroughAnIndependentReader) {
    tev_testing::TempDir dir("tev-hdf5-write");
    const auto path = dir / "written.h5";
    std::vector<double> values(400'000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 977) - 3.5;
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    {
        auto f = File::create(path);
        ASSERT_TRUE(f) << f.error().full();
        const std::vector<std::uint64_t> extents{400, 1000};
        struct Case {
            const char* name;
            tev_hdf5::Layout layout;
        };
        for (const auto& c : std::vector<Case>{{"plain", {}}, {"g/deflate", {50'000, 6, false}},
                                               {"g/blosc", {30'000, 0, true}}}) {
            auto d = f->create_dataset(c.name, Memory::F64, extents, c.layout);
            ASSERT_TRUE(d) << d.error().full();
            tev_hdf5::SlabWriter<double> writer(*d);
            ASSERT_TRUE(writer.write(values));
        }
        auto ints = f->create_dataset("ints", Memory::I32, std::vector<std::uint64_t>{3});
        ASSERT_TRUE(ints);
        const std::vector<std::int32_t> three{-1, 5, 7};
        ASSERT_TRUE(ints->write_range(0, std::span<const std::int32_t>(three)));
    }
    const auto r = tev_testing::run(HDF5_PYTHON, {HDF5_FIXTURE_SCRIPT, "check", path.string()});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    for (const char* name : {"plain", "g/deflate", "g/blosc"}) {
        EXPECT_NE(r.stdout_text.find(fmt::format("{}={:.3f} shape=[400, 1000]", name, sum)), std::string::npos)
            << name << "\n" << r.stdout_text;
    }
    EXPECT_NE(r.stdout_text.find("ints=11.000 shape=[3]"), std::string::npos) << r.stdout_text;
    // And through this layer again.
    auto f = File::open_read(path);
    ASSERT_TRUE(f);
    auto d = f->open_dataset("g/blosc");
    ASSERT_TRUE(d);
    std::vector<double> back(values.size());
    ASSERT_TRUE(d->read_range(0, std::span<double>(back)));
    EXPECT_EQ(back, values);
}

// A file the disk cannot hold (a file-size limit, as on a FAT32 stick):
// the write fails with the library's text, and closing the file releases
// it, so the process ends cleanly through its exit handlers. Contiguous and
// chunked datasets, the failing one last or before others.
TEST(Hdf5Writer, AFileTheDiskCannotHoldIsReleased) {
    tev_testing::TempDir dir("tev-hdf5-limit");
    struct Case {
        const char* name;
        tev_hdf5::Layout layout;
        bool more_after;
    };
    for (const auto& c : std::vector<Case>{{"contiguous", {}, false},
                                           {"chunked", {50'000, 0, false}, false},
                                           {"deflate", {50'000, 6, false}, false},
                                           {"contiguous, then another", {}, true}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".h5");
        const auto got = tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20, .file_size = 200'000}, [&c, path] {
                std::vector<double> values(1'000'000);
                for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i));
                auto f = File::create(path);
                if (!f) return "create: " + f.error().full();
                auto small = f->create_dataset("small", Memory::F64, std::vector<std::uint64_t>{100});
                if (!small) return "small: " + small.error().full();
                (void)small->write_range(0, std::span<const double>(values.data(), 100));
                std::string text = "written";
                {
                    auto d = f->create_dataset("values", Memory::F64, std::vector<std::uint64_t>{values.size()},
                                               c.layout);
                    if (!d) return "values: " + d.error().full();
                    tev_hdf5::SlabWriter<double> writer(*d);
                    if (auto w = writer.write(values); !w) text = w.error().full();
                }
                if (c.more_after) (void)f->create_dataset("after", Memory::F64, std::vector<std::uint64_t>{10});
                return text;
            });
        EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
        EXPECT_NE(got.text, "written") << got.text;
        EXPECT_EQ(got.text.find("create: "), std::string::npos) << got.text;
    }
}

} // namespace
