// Fuzz target: small geoh5 files built from the input's choices through
// the HDF5 library, then listed and every listed object read. The input
// picks per object the vertex count, the cell shape and its numbers
// (in range or not), and data members of chosen stored types, lengths,
// associations and names.
//
// Checked besides "no crash, no sanitizer report": every read either fails
// with an error or gives exactly one part.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <hdf5.h>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/geoh5/parser.hpp"

namespace geoh5_objects_fuzz {

namespace {

// The directory is made on the first call and kept for the process, so all inputs share it and
// each one overwrites the file of the one before.
const std::filesystem::path& objects_dir() {
    static ferrox_fuzz::ScratchDir dir("geoh5-objects");
    return dir.path();
}

// A cursor over the fuzz input. Past the end take() gives 0, so even a short input builds a
// complete file: an empty one yields one object named "a" with no vertices, no cells and no data
// members.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t take() { return pos < size ? data[pos++] : 0; }
};

// Traps instead of using assert, so the check also holds in builds with NDEBUG and the fuzzer sees
// it as a crash.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

void text_attribute(hid_t at, const char* name, const std::string& value) {
    hid_t type = H5Tcopy(H5T_C_S1);
    // With a variable-length type HDF5 expects the address of a char pointer, not the characters,
    // hence the &p in the write below.
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t a = H5Acreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* p = value.c_str();
    H5Awrite(a, type, &p);
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

// Creates a dataset of fixed extent and writes it whole. The one type describes both the stored
// values and those in memory; the caller keeps ownership of it and closes it. A dimension of 0 is
// allowed and stores no values.
void dataset(hid_t at, const char* name, hid_t type, std::vector<hsize_t> dims, const void* values) {
    hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t d = H5Dcreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
    H5Dclose(d);
    H5Sclose(space);
}

void build(const std::filesystem::path& path, Bytes& in) {
    // The fuzzer's own library calls run under the program's lock too.
    auto guard = tev_hdf5::lock_library();
    // Turns off HDF5's printing of its error stack, which expected failures would otherwise put
    // out for every input.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // In the newly truncated file the parent groups do not exist yet, so this plain create fails
    // with a negative id, and the branch below repeats it with creation of intermediate groups
    // switched on.
    hid_t objects = H5Gcreate2(file, "/GEOSCIENCE/Groups/{g}/Objects", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (objects < 0) {
        hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        H5Pset_create_intermediate_group(lcpl, 1);
        objects = H5Gcreate2(file, "/GEOSCIENCE/Groups/{g}/Objects", lcpl, H5P_DEFAULT, H5P_DEFAULT);
        H5Pclose(lcpl);
    }
    hid_t workspace = H5Gopen2(file, "/GEOSCIENCE/Groups/{g}", H5P_DEFAULT);
    text_attribute(workspace, "ID", "{g}");
    H5Gclose(workspace);
    // One to three objects: a byte of 5 gives 1 + 5 % 3 = 3.
    const int object_count = 1 + in.take() % 3;
    for (int o = 0; o < object_count; ++o) {
        const std::string id = "{o" + std::to_string(o) + "}";
        hid_t object = H5Gcreate2(objects, id.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        text_attribute(object, "ID", id);
        text_attribute(object, "Name", std::string(1, static_cast<char>('a' + in.take() % 26)));
        const std::size_t vertices = in.take() % 9;
        std::vector<double> xyz(vertices * 3);
        // The byte is read as signed, so coordinates are whole numbers from -128 to 127; 200
        // becomes -56.
        for (auto& v : xyz) v = static_cast<double>(static_cast<std::int8_t>(in.take()));
        // The offsets 0, 8 and 16 in a 24-byte record match three consecutive doubles, which lets
        // the flat xyz vector be written as vertex records.
        hid_t vertex = H5Tcreate(H5T_COMPOUND, 24);
        H5Tinsert(vertex, "x", 0, H5T_NATIVE_DOUBLE);
        H5Tinsert(vertex, "y", 8, H5T_NATIVE_DOUBLE);
        H5Tinsert(vertex, "z", 16, H5T_NATIVE_DOUBLE);
        dataset(object, "Vertices", vertex, {vertices}, xyz.data());
        H5Tclose(vertex);
        const std::uint8_t shape = in.take();
        std::size_t cells = 0;
        // A multiple of 4 leaves the object without a Cells dataset. Otherwise the remainder sets
        // the row width: 6 % 4 = 2 gives three columns.
        if (shape % 4 != 0) {
            const hsize_t width = 1 + shape % 4;  // 2, 3 or 4 columns
            cells = in.take() % 6;
            std::vector<std::int32_t> numbers(cells * width);
            // Numbers run from -1 to 9 while an object has at most 8 vertices, so -1, 8 and 9 are
            // out of range for every object and smaller numbers may be too.
            for (auto& n : numbers) n = static_cast<std::int32_t>(in.take() % 11) - 1;
            dataset(object, "Cells", H5T_NATIVE_INT32, {cells, width}, numbers.data());
        }
        hid_t data = H5Gcreate2(object, "Data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const int members = in.take() % 4;
        for (int m = 0; m < members; ++m) {
            const std::string did = "{d" + std::to_string(m) + "}";
            hid_t g = H5Gcreate2(data, did.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            text_attribute(g, "ID", did);
            // Only three names exist, so members of one object can share a name.
            text_attribute(g, "Name", "n" + std::to_string(in.take() % 3));
            const char* associations[] = {"Vertex", "Cell", "Object", "Face"};
            text_attribute(g, "Association", associations[in.take() % 4]);
            // An even byte gives the data as many values as there are vertices; an odd one picks 0
            // to 8 freely, which may or may not fit.
            const std::size_t n = in.take() % 2 == 0 ? vertices : in.take() % 9;
            switch (in.take() % 5) {
            case 0: {
                std::vector<std::int64_t> v(n);
                for (auto& x : v) x = static_cast<std::int8_t>(in.take());
                dataset(g, "Data", H5T_NATIVE_INT64, {n}, v.data());
                break;
            }
            case 1: {
                std::vector<std::uint8_t> v(n);
                for (auto& x : v) x = in.take();
                dataset(g, "Data", H5T_NATIVE_UINT8, {n}, v.data());
                break;
            }
            case 2: {
                std::vector<float> v(n);
                // Quarters, like the eighths in the double case, are exact in binary, so storing
                // them loses nothing.
                for (auto& x : v) x = static_cast<float>(in.take()) / 4;
                dataset(g, "Data", H5T_NATIVE_FLOAT, {n}, v.data());
                break;
            }
            case 3: {
                std::vector<double> v(n);
                for (auto& x : v) x = static_cast<double>(in.take()) / 8;
                dataset(g, "Data", H5T_NATIVE_DOUBLE, {n}, v.data());
                break;
            }
            default: {
                std::vector<std::string> texts(n);
                // HDF5 reads the strings through these pointers. They stay valid because texts has
                // its full size from the start and each string is set before its c_str() is taken.
                std::vector<const char*> p(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // The length is 0 to 3, so empty strings occur; for i = 2 and a byte of 7 the
                    // text is "ccc".
                    texts[i] = std::string(in.take() % 4, static_cast<char>('a' + i % 26));
                    p[i] = texts[i].c_str();
                }
                hid_t type = H5Tcopy(H5T_C_S1);
                H5Tset_size(type, H5T_VARIABLE);
                dataset(g, "Data", type, {n}, p.data());
                H5Tclose(type);
                break;
            }
            }
            H5Gclose(g);
        }
        H5Gclose(data);
        H5Gclose(object);
    }
    H5Gclose(objects);
    // By default HDF5 keeps a file open while objects in it are open, so every id above is closed
    // first and the reader finds a finished file.
    H5Fclose(file);
}

} // namespace

// Builds the file, lists it and reads each listed object. An error at any stage is an accepted
// outcome; only a read that reports success is held to the one-part rule.
int test_one_input(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const auto path = objects_dir() / "objects.geoh5";
    build(path, in);
    auto headers = tev_parsers::geoh5::parse_header(objects_dir(), "objects.geoh5", tev_parsers::ReaderGeometryKind::Undefined);
    if (!headers) return 0;
    for (const auto& h : *headers) {
        // The header's optional_text serves as the object's path in the file.
        auto read = tev_parsers::geoh5::prepare_read(objects_dir(), "objects.geoh5", *h.optional_text);
        if (!read) continue;
        tev_parsers::gocad::MemoryMeshSink sink;
        // A context that has run out of work needs a restart before it can run again, so each
        // object gets a new one.
        asio::io_context io;
        auto f = asio::co_spawn(io, tev_parsers::geoh5::read_object(*read, sink), asio::use_future);
        io.run();
        // run() returns once the coroutine has finished, so get() does not block here. An
        // exception thrown in the read comes out of get() uncaught and ends the run as a finding.
        if (!f.get()) continue;
        const auto g = sink.take();
        check(g.parts.size() == 1);
    }
    return 0;
}

} // namespace geoh5_objects_fuzz

FERROX_FUZZ_TARGET(geoh5_objects, geoh5_objects_fuzz::test_one_input);
