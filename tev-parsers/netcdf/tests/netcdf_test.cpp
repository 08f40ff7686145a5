#include "tev_parsers/netcdf/netcdf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using tev_parsers::netcdf::NetcdfParser;

std::string value_text(const tev_geometry::PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, std::optional<std::int64_t>> || std::is_same_v<O, std::optional<double>> ||
                          std::is_same_v<O, std::optional<float>>) {
                return o ? fmt::format("{}", *o) : "_";
            } else {
                return "?";
            }
        },
        v.value);
}

std::string vec(const tev_geometry::Vec3& v) { return fmt::format("({} {} {})", v.u, v.v, v.w); }

// A read as text: name, origin, time axis, bounds, axes, then each column
// with its values in push order.
std::string dump(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::string out = fmt::format("{} at ({} {} {}){}\n", g.metadata.name, g.metadata.origin.x, g.metadata.origin.y,
                                  g.metadata.origin.z, g.metadata.temporal_z_axis ? " temporal" : "");
    for (const auto& part : g.parts) {
        const auto* voxet = part.get_if<tev_geometry::GeometryKind::Voxet>();
        if (voxet == nullptr) {
            out += "not a voxet\n";
            continue;
        }
        out += fmt::format("upper {} {} {} u{} v{} w{}\n", voxet->bounds.upper.x, voxet->bounds.upper.y,
                           voxet->bounds.upper.z, vec(voxet->orientation.u_direction),
                           vec(voxet->orientation.v_direction), vec(voxet->orientation.w_direction));
        for (const auto& c : voxet->metadata.properties) {
            out += c.name() + ":";
            for (std::size_t i = 0; i < c.len(); ++i) out += " " + value_text(tev_geometry::value_at(c, i));
            out += "\n";
        }
    }
    return out;
}

class NetcdfFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_.emplace("tev-netcdf"); }
    // A netCDF-4 file from CDL text, through ncgen.
    std::string from_cdl(const std::string& name, const std::string& cdl) {
        dir_->write_file(name + ".cdl", "netcdf " + name + " {\n" + cdl + "}\n");
        const auto r = tev_testing::run(NETCDF_NCGEN, {"-k", "nc4", "-o", (dir_->path() / (name + ".nc")).string(),
                                                      (dir_->path() / (name + ".cdl")).string()});
        EXPECT_TRUE(r.status.success()) << r.stderr_text;
        return name + ".nc";
    }
    tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const std::string& file) {
        NetcdfParser parser;
        return tev_testing::run(parser.parse(dir_->path(), file, tev_parsers::MemorySink{}));
    }
    std::optional<tev_testing::TempDir> dir_;
};

// x = 100, 110; y = 0, 5, 10; z = -50, -48; value a(i, j, k) = 6i + 2j + k.
const std::string kCoordinates = "variables:\n double x(x) ; double y(y) ; double z(z) ;\n";
const std::string kGridData = "x = 100, 110 ; y = 0, 5, 10 ; z = -50, -48 ;\n";

TEST_F(NetcdfFiles, GridsReadAsVoxets) {
    const struct {
        const char* name;
        std::string cdl;
        std::string dump;
    } cases[] = {
        {"plain", "dimensions: x = 2 ; y = 3 ; z = 2 ;\n" + kCoordinates + " float a(x, y, z) ;\n :title = \"grid\" ;\n"
                  "data:\n" + kGridData + " a = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 ;\n",
         "grid at (95 -2.5 -51)\nupper 2 3 2 u(10 0 0) v(0 5 0) w(0 0 2)\n"
         "a: 0 6 2 8 4 10 1 7 3 9 5 11\n"},
        // The fields' own order decides u, v, w.
        {"yfirst", "dimensions: x = 2 ; y = 3 ; z = 2 ;\n" + kCoordinates + " double a(y, x, z) ;\n :title = \"g\" ;\n"
                   "data:\n" + kGridData + " a = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 ;\n",
         "g at (95 -2.5 -51)\nupper 3 2 2 u(0 5 0) v(10 0 0) w(0 0 2)\n"
         "a: 0 4 8 2 6 10 1 5 9 3 7 11\n"},
        // Depths counted downwards, a time axis, one-valued and empty axes.
        {"down", "dimensions: x = 2 ; y = 1 ; z = 2 ;\n" + kCoordinates +
                     " z:positive = \"down\" ;\n int a(x, y, z) ;\n a:missing_value = -9999 ;\n :title = \"d\" ;\n"
                     "data:\n x = 0, -10 ; y = 7 ; z = 50, 52 ;\n a = 1, -9999, 3, 4 ;\n",
         "d at (5 6.5 -49)\nupper 2 1 2 u(-10 0 0) v(0 1 0) w(0 0 -2)\na: 1 3 _ 4\n"},
        {"time", "dimensions: x = 2 ; y = 2 ; t = 1 ;\n variables:\n double x(x) ; double y(y) ; double t(t) ;\n"
                 " ubyte b(x, y, t) ; string s(x, y, t) ; char c(x, y, t) ;\n :title = \"\" ;\n"
                 "data:\n x = 0, 1 ; y = 0, 1 ; t = 3 ;\n b = 255, 0, 1, 2 ;\n",
         // 255 is the default fill of an unsigned byte that is filled.
         " at (-0.5 -0.5 2.5) temporal\nupper 2 2 1 u(1 0 0) v(0 1 0) w(0 0 1)\nb: _ 1 0 2\n"},
        {"empty", "dimensions: x = 2 ; y = 2 ; z = 0 ;\n" + kCoordinates + " double a(x, y, z) ;\n :title = \"e\" ;\n"
                  "data:\n x = 0, 1 ; y = 0, 1 ;\n",
         "e at (-0.5 -0.5 -0.5)\nupper 2 2 0 u(1 0 0) v(0 1 0) w(0 0 1)\na:\n"},
        // Missing values compare with the stored value in the field's own
        // type, as netCDF4 reads them: an integer -9999 is a float -9999, a
        // 64-bit 0.1 no 32-bit float.
        {"missing", "dimensions: x = 2 ; y = 1 ; z = 1 ;\n" + kCoordinates +
                        " float f(x, y, z) ; f:missing_value = -9999.f ;\n float g(x, y, z) ; g:missing_value = -9999 ;\n"
                        " short s(x, y, z) ; s:missing_value = -32768s ;\n float h(x, y, z) ; h:missing_value = 0.1 ;\n"
                        " :title = \"m\" ;\n"
                        "data:\n x = 0, 1 ; y = 0 ; z = 0 ;\n f = -9999, 1.5 ; g = -9999, 2 ; s = -32768, 7 ; h = 0.1, 1 ;\n",
         "m at (-0.5 -0.5 -0.5)\nupper 2 1 1 u(1 0 0) v(0 1 0) w(0 0 1)\nf: _ 1.5\ng: _ 2\ns: _ 7\nh: 0.1 1\n"},
        // Packed through ncgen: stored · scale_factor + add_offset, the fill
        // compared before unpacking.
        {"packed", "dimensions: x = 3 ; y = 1 ; z = 1 ;\n" + kCoordinates +
                       " short p(x, y, z) ; p:scale_factor = 0.5 ; p:add_offset = 100. ; p:_FillValue = -1s ;\n"
                       " :title = \"p\" ;\n"
                       "data:\n x = 0, 1, 2 ; y = 0 ; z = 0 ;\n p = 3, -1, 8 ;\n",
         "p at (-0.5 -0.5 -0.5)\nupper 3 1 1 u(1 0 0) v(0 1 0) w(0 0 1)\np: 101.5 _ 104\n"},
    };
    for (const auto& c : cases) {
        const auto file = from_cdl(c.name, c.cdl);
        auto g = read(file);
        ASSERT_TRUE(g) << c.name << ": " << g.error().full();
        EXPECT_EQ(dump(*g), c.dump) << c.name;
    }
}

TEST_F(NetcdfFiles, RefusedGridsSayWhy) {
    const std::string grid = "dimensions: x = 2 ; y = 3 ; z = 2 ; w = 1 ;\n";
    const struct {
        const char* name;
        std::string cdl;
        std::string message;
    } cases[] = {
        {"nox", "dimensions: X = 2 ;\n variables: double X(X) ;\n :title = \"t\" ;\n", "No x coordinate found"},
        {"noz", "dimensions: x = 2 ; y = 2 ;\n variables: double x(x, y) ; double y(y) ;\n :title = \"t\" ;\n",
         "No z coordinate found"},
        {"flat", "dimensions: x = 2 ; y = 2 ; z = 2 ;\n variables: double x(x, y) ; double y(y) ; double z(z) ;\n",
         "Expect that there is exactly one dimension for all coordinates"},
        {"order", grid + kCoordinates + " double a(x, y, w) ;\n :title = \"t\" ;\n", "Only supports the order X/Y/Z"},
        {"mixed", grid + kCoordinates + " double a(x, y, z) ; double b(y, x, z) ;\n :title = \"t\" ;\n",
         "Value fields \"a\" and \"b\" order their dimensions differently"},
        {"big", "dimensions: x = 1 ; y = 1 ; z = 1 ;\n" + kCoordinates + " uint64 a(x, y, z) ;\n :title = \"t\" ;\n"
                "data:\n x = 0 ; y = 0 ; z = 0 ; a = 18446744073709551615 ;\n",
         "Value field a holds 18446744073709551615, more than a 64-bit signed integer holds"},
        {"parallel", "dimensions: x = 2 ; y = 2 ; z = 2 ;\n" + kCoordinates + " :title = \"t\" ;\n"
                     "data:\n x = 0, 1 ; y = 0, 0 ; z = 0, 1 ;\n",
         "Parallel vectors are not valid to describe a Grid."},
    };
    for (const auto& c : cases) {
        const auto file = from_cdl(c.name, c.cdl);
        auto g = read(file);
        ASSERT_FALSE(g) << c.name;
        EXPECT_NE(g.error().full().find(c.message), std::string::npos) << c.name << ": " << g.error().full();
    }
    auto outside = read("../x.nc");
    EXPECT_FALSE(outside);
}

// A column as text, floats widened as netCDF4 gives them.
std::string column_text(const tev_geometry::Property& c) {
    std::string out = c.name() + ":";
    for (std::size_t i = 0; i < c.len(); ++i) {
        const auto v = tev_geometry::value_at(c, i);
        if (const auto* f = std::get_if<std::optional<float>>(&v.value); f != nullptr && f->has_value()) {
            out += fmt::format(" {}", static_cast<double>(**f));
        } else {
            out += " " + value_text(v);
        }
    }
    return out + "\n";
}

TEST_F(NetcdfFiles, CfFormsReadAsNetcdf4ReadsThem) {
    const auto made = tev_testing::run(NETCDF_PYTHON, {NETCDF_PEER_FILES, "cf", dir_->path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const auto peer = nlohmann::json::parse(made.stdout_text);
    for (const auto& [name, fields] : peer.items()) {
        SCOPED_TRACE(name);
        std::string expected;
        for (const auto& f : fields) {
            expected += f["name"].get<std::string>() + ":";
            for (const auto& v : f["values"]) {
                expected += v.is_null()             ? std::string(" _")
                            : v.is_number_integer() ? fmt::format(" {}", v.get<std::int64_t>())
                                                    : fmt::format(" {}", v.get<double>());
            }
            expected += "\n";
        }
        auto g = read(name + ".nc");
        ASSERT_TRUE(g) << g.error().full();
        const auto* voxet = g->parts.at(0).get_if<tev_geometry::GeometryKind::Voxet>();
        ASSERT_NE(voxet, nullptr);
        std::string ours;
        for (const auto& c : voxet->metadata.properties) ours += column_text(c);
        EXPECT_EQ(ours, expected);
        // The header lists what the reader reads, in the same types.
        auto headers = tev_parsers::netcdf::read_model_info(dir_->path(), name + ".nc");
        ASSERT_TRUE(headers) << headers.error().full();
        std::vector<std::string> listed, read_types;
        for (const auto& p : (*headers)[0].properties) {
            listed.push_back(fmt::format("{} {}", p.name, tev_geometry::display(tev_parsers::to_property_type(p.type))));
        }
        for (const auto& c : voxet->metadata.properties) {
            read_types.push_back(fmt::format("{} {}", c.name(), tev_geometry::display(c.type())));
        }
        EXPECT_EQ(listed, read_types);
    }
    // Packed fields are Float64 columns.
    auto packed = tev_parsers::netcdf::read_model_info(dir_->path(), "scale_or_offset.nc");
    ASSERT_TRUE(packed);
    for (const auto& p : (*packed)[0].properties) EXPECT_EQ(tev_parsers::name(p.type), "Float64") << p.name;
    // Coordinates found by standard_name and by axis; depths point down.
    const struct {
        const char* file;
        const char* placement;
    } placed[] = {
        {"standard_names.nc", "standard_names at (5 5 -5)\nupper 4 2 3 u(0 0 -10) v(0 10 0) w(10 0 0)"},
        {"axis_attributes.nc", "axis_attributes at (5 5 5)\nupper 2 3 2 u(10 0 0) v(0 10 0) w(0 0 10)"},
    };
    for (const auto& p : placed) {
        auto g = read(p.file);
        ASSERT_TRUE(g) << g.error().full();
        const auto text = dump(*g);
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1)), p.placement);
    }
}

TEST_F(NetcdfFiles, HeaderListsAttributesPropertiesAndCode) {
    const auto file = from_cdl("header", "dimensions: x = 2 ; y = 2 ; z = 2 ;\n" + kCoordinates +
                                             " x:epsg = \"+04326\" ;\n float a(x, y, z) ; int64 b(x, y, z) ;"
                                             " string s(x, y, z) ; double flat(x, y) ;\n"
                                             " :title = \"model\" ; :count = 3 ; :scale = 0.5 ; :pair = 1, 2 ;\n");
    auto headers = tev_parsers::netcdf::read_model_info(dir_->path(), file);
    ASSERT_TRUE(headers) << headers.error().full();
    ASSERT_EQ(headers->size(), 1U);
    const auto& h = (*headers)[0];
    EXPECT_EQ(h.name, "model");
    EXPECT_EQ(h.geometry_kind, tev_parsers::ReaderGeometryKind::Voxet);
    std::vector<std::string> attributes;
    for (const auto& a : h.attributes) {
        attributes.push_back(fmt::format("{}={} {}", a.name, tev_geometry::attribute_value_text(a.value), a.kind));
    }
    EXPECT_EQ(attributes, (std::vector<std::string>{"title=model 3", "count=3 1", "scale=0.5 2"}));
    std::vector<std::string> properties;
    for (const auto& p : h.properties) properties.push_back(fmt::format("{} {}", p.name, tev_parsers::name(p.type)));
    EXPECT_EQ(properties, (std::vector<std::string>{"a Float32", "b Int64"}));
    ASSERT_TRUE(h.srs);
    EXPECT_EQ(h.srs->epsg, 4326U);
    EXPECT_EQ(h.srs->proj, "+init=epsg:4326");

}

// The name a listing offers is the name the read gives: the global title,
// a character text or a netCDF-4 string (python3-netCDF4 writes every
// title outside ASCII as one); a file without a text title is named
// "Unnamed geometry" on both roads.
TEST_F(NetcdfFiles, TitlesNameTheGridInTheListingAndTheRead) {
    const std::string grid = "dimensions: x = 2 ; y = 3 ; z = 2 ;\n";
    const char* script = R"(
import sys, netCDF4, numpy as np
with netCDF4.Dataset(sys.argv[1], "w", format="NETCDF4") as f:
    for name, n in (("x", 2), ("y", 3), ("z", 2)):
        f.createDimension(name, n)
        f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8")
    f.createVariable("a", "f8", ("x", "y", "z"))[:] = np.arange(12.0).reshape(2, 3, 2)
    f.title = sys.argv[2]
with netCDF4.Dataset(sys.argv[1]) as f:
    print(f.title)
)";
    dir_->write_file("titled.py", script);
    const std::string peer_title = "Grube Glückauf";
    const auto made = tev_testing::run(NETCDF_PYTHON, {(dir_->path() / "titled.py").string(),
                                                       (dir_->path() / "peer.nc").string(), peer_title});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    EXPECT_EQ(made.stdout_text.substr(0, made.stdout_text.find_last_not_of('\n') + 1), peer_title);
    const struct {
        std::string file;
        std::string name;
    } cases[] = {
        {from_cdl("untitled", grid + kCoordinates + " double a(x, y, z) ;\ndata:\n" + kGridData), "Unnamed geometry"},
        {from_cdl("numbertitle", grid + kCoordinates + " double a(x, y, z) ;\n :title = 3 ;\ndata:\n" + kGridData),
         "Unnamed geometry"},
        {from_cdl("stringtitle", grid + kCoordinates + " double a(x, y, z) ;\n string :title = \"grid\" ;\ndata:\n" +
                                     kGridData),
         "grid"},
        {"peer.nc", peer_title},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto listed = tev_parsers::netcdf::read_model_info(dir_->path(), c.file);
        ASSERT_TRUE(listed) << listed.error().full();
        ASSERT_EQ(listed->size(), 1U);
        EXPECT_EQ(listed->front().name, c.name);
        auto g = read(c.file);
        ASSERT_TRUE(g) << g.error().full();
        EXPECT_EQ(g->metadata.name, c.name);
    }
}

// A netCDF-4 string's length is learnt only as it is read, and netCDF-C
// reads all of an object's attributes at its first attribute call, and a
// variable's fill value when it is first asked about: each string
// attribute of the file and of its variables, and the fill value of each
// string variable (here one its creation properties alone keep, with no
// _FillValue attribute), is held to the read's budget before the library
// reads them. A string past the budget (the grid's own units, a string
// variable's fill value) is refused at its first buffer; strings each
// inside the budget but past it together are refused before they are all
// held (by their sum, or by what their reads hold of the file); strings
// inside it (attributes, fill values) read, and so does a string past it
// on a variable in a group below the root, which the library never reads. Each read is refused with the
// budget's text, within the bound of a refused read, and the file closes
// normally.
TEST_F(NetcdfFiles, StringAttributesAndFillValuesAreHeldToTheBudgetBeforeTheLibraryReadsThem) {
    constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;
    const char* script = R"(
import sys, netCDF4, numpy as np
case, path = sys.argv[1], sys.argv[2]
with netCDF4.Dataset(path, "w", format="NETCDF4") as f:
    for name, n in (("x", 2), ("y", 3), ("z", 2)):
        f.createDimension(name, n)
        f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8")
    a = f.createVariable("a", "f8", ("x", "y", "z"))
    a[:] = np.arange(12.0).reshape(2, 3, 2)
    f.setncattr_string("title", case)
    if case == "units":
        a.setncattr_string("units", "m" * (32 << 20))
    for i in range({"many": 64, "fits": 8}.get(case, 0)):
        f.setncattr_string("s%d" % i, "s" * ((1 << 20) if case == "many" else (64 << 10)))
    if case == "grouped":
        f.createGroup("inner").createVariable("v", "f8").setncattr_string("note", "n" * (8 << 20))
    fills = {"fill": (1, 32 << 20), "filled": (8, 64 << 10)}.get(case, (0, 0))
    for i in range(fills[0]):
        f.createVariable("label%d" % i, str, ("x",), fill_value="f" * fills[1])
if case.startswith("fill"):
    import h5py
    with h5py.File(path, "r+") as h:
        for i in range(fills[0]):
            del h["label%d" % i].attrs["_FillValue"]
)";
    dir_->write_file("strings.py", script);
    const struct {
        const char* name;
        const char* want;  // in the refusal, or the grid's name
    } cases[] = {
        {"units", "units.nc needs"},
        {"many", "many.nc"},
        {"fits", "fits"},
        {"fill", "fill.nc needs"},
        {"filled", "filled"},
        {"grouped", "grouped"},
    };
    for (const auto& c : cases) {
        const std::string file = std::string(c.name) + ".nc";
        if (!tev_testing::in_limited_child()) {
            const auto made = tev_testing::run(NETCDF_PYTHON, {(dir_->path() / "strings.py").string(), c.name,
                                                               (dir_->path() / file).string()});
            ASSERT_TRUE(made.status.success()) << made.stderr_text;
        }
        const auto got = tev_testing::run_limited({.address_space = std::uint64_t{2} << 30, .cpu_seconds = 30}, [&] {
            ::setenv("FERROX_MEMORY_BUDGET", std::to_string(kBudget).c_str(), 1);
            NetcdfParser parser;
            auto g = tev_testing::run(tev_parsers::run_parser(dir_->path(), parser, file, tev_parsers::MemorySink{}));
            return g ? g->metadata.name : g.error().full();
        });
        SCOPED_TRACE(file);
        EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
        if (std::string_view(c.want) == c.name) {
            EXPECT_EQ(got.text, c.want);
            continue;
        }
        EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
        EXPECT_NE(got.text.find(fmt::format("more than the memory budget of {} bytes", kBudget)), std::string::npos)
            << got.text;
        EXPECT_LT(got.peak_rss_bytes, kBudget * 3 / 2 + (std::uint64_t{64} << 20)) << got.describe();
    }
}

// A streamed sink of one field: keeps the values it is given in push
// order, and may cut its file short when the first row reaches it.
class KeepingRowSink {
public:
    explicit KeepingRowSink(std::optional<std::filesystem::path> cut) : cut_(std::move(cut)) {}
    asio::awaitable<tev_helper::Result<void>> open(const tev_parsers::netcdf::PreparedGrid&) {
        co_return tev_helper::Result<void>{};
    }
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_row(std::size_t, std::span<const std::optional<V>> row) {
        if (cut_) {
            std::filesystem::resize_file(*cut_, 4096);
            cut_.reset();
        }
        for (const auto& v : row) text_ += v ? fmt::format(" {}", *v) : std::string(" _");
        co_return tev_helper::Result<void>{};
    }
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    std::optional<std::filesystem::path> cut_;
    std::string text_;
};

// Contiguous Float64 and Float32 fields (u a multiple of 8 and not) read in
// bands of a few planes copy their runs straight from the file: the same
// values as the in-memory read, fill values included; a file cut while it
// is read fails the read, naming it, and the process goes on.
TEST_F(NetcdfFiles, StreamedBandsOfStoredFloatsReadAsInMemoryAndFailWhenTheFileIsCut) {
    const char* script = R"(
import sys, netCDF4, numpy as np
path, kind, nx = sys.argv[1], sys.argv[2], int(sys.argv[3])
with netCDF4.Dataset(path, "w", format="NETCDF4") as f:
    f.title = "stored"
    shape = (nx, 10, 40)
    for d, n in zip(("x", "y", "z"), shape):
        f.createDimension(d, n)
        f.createVariable(d, "f8", (d,))[:] = np.arange(n, dtype="f8")
    v = f.createVariable("val", kind, ("x", "y", "z"), fill_value=-5.0)
    v.set_auto_maskandscale(False)
    data = (np.arange(nx * 400, dtype="f8") * 0.25).reshape(shape)
    data[data % 7 == 3] = -5.0
    v[:] = data.astype(kind)
)";
    dir_->write_file("make.py", script);
    for (const auto& [kind, nx] : {std::pair<const char*, int>{"f8", 24}, {"f8", 25}, {"f4", 24}, {"f4", 25}}) {
        SCOPED_TRACE(fmt::format("{} of {} x 10 x 40", kind, nx));
        const std::string name = fmt::format("stored_{}_{}.nc", kind, nx);
        const auto made = tev_testing::run(NETCDF_PYTHON, {(dir_->path() / "make.py").string(),
                                                           (dir_->path() / name).string(), kind, std::to_string(nx)});
        ASSERT_TRUE(made.status.success()) << made.stderr_text;
        auto whole = read(name);
        ASSERT_TRUE(whole) << whole.error().full();
        const std::string text = dump(*whole);
        const std::string values = text.substr(text.find("val:") + 4, text.find('\n', text.find("val:")) - text.find("val:") - 4);
        for (const bool cut : {false, true}) {
            auto grid = tev_parsers::netcdf::prepare_grid(dir_->path(), name);
            ASSERT_TRUE(grid) << grid.error().full();
            // Bands of a few planes: the second is read after the cut.
            grid->read_budget = 16 << 10;
            KeepingRowSink sink(cut ? std::optional<std::filesystem::path>(dir_->path() / name) : std::nullopt);
            auto done = tev_testing::run(tev_parsers::netcdf::read_grid(*grid, sink));
            if (!cut) {
                ASSERT_TRUE(done) << done.error().full();
                EXPECT_EQ(sink.text(), values);
            } else {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().root(), fmt::format("netCDF file {} changed while it was read", name));
            }
        }
    }
}

} // namespace
