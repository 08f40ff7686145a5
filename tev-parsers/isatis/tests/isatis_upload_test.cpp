// The Isatis reader streaming into the test storage server: what the server
// stores equals what the reader into memory reads from the same file, for a
// new feature and for new content of an existing one; a file the reader
// refuses stores nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "geometry_stream.pb.h"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;
using test_server::client::load_feature;
using test_server::client::lock_of;

using tev_geometry::PropertyType;


// Writes Isatis grid files as text, sends them through the upload entry to a test server, and
// compares what can be loaded back with an in-memory read of the same file. Both sides are reduced
// to Columns by from_server and from_memory, so a difference shows up as a plain text or number
// mismatch. Each case creates a feature from one file and then runs a series of updates against
// that same feature, so an update starts from whatever the ones before it left stored. The
// property ids are derived from the class id both in the seed and in the upload destinations, and
// the two derivations must stay equal.
constexpr std::int64_t kVoxetClass = 6001;
constexpr std::int64_t kElevationClass = 6002;

nlohmann::json seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    for (auto [id, type] :
         {std::pair{kVoxetClass, "FeatureType_Voxet"}, std::pair{kElevationClass, "FeatureType_ElevationGrid"}}) {
        // Property ids are the class id times ten plus the column's position: class 6001 gets
        // 60011 for count, 60012 for porosity and 60013 for text. with_destinations repeats this
        // arithmetic, so a change here without one there would send columns to ids the class does
        // not have.
        classes.push_back(seed::feature_class(id, std::string("Isatis ") + type, type,
                                              {seed::property(id * 10 + 1, "count", "PropertyDataTypeProto_Int"),
                                               seed::property(id * 10 + 2, "porosity", "PropertyDataTypeProto_Float64"),
                                               seed::property(id * 10 + 3, "text", "PropertyDataTypeProto_String")}));
    }
    return seed::classes(std::move(classes));
}

// The f_type line is left out when f_type is empty, which is how the alpha column is declared
// without a number format.
std::string field(int id, const std::string& type, const std::string& name, const std::string& f_type) {
    std::string s = "# field=" + std::to_string(id) + ", type=" + type + ", name=\"" + name + "\", bitlength=32;\n";
    s += "#           ffff=\"NODATA\", unit=\"\";\n";
    if (!f_type.empty()) s += "#           f_type=" + f_type + ", f_length=19, f_digits=0;\n";
    return s + "#           description=\"\"\n#\n";
}

// A voxet of n × 2 × 2 cells, or an elevation grid of n × 2 with its
// elevation first; record i holds i, i / 4 (missing every fifth) and a text
// with the separator, quotes and a line end. More cells than one upload
// chunk holds when n is large.
std::string isatis_file(bool voxet, int n, int shift) {
    // The two headers differ in more than size: the voxet has a z unit, a +Z sorting, a z origin
    // and a dz, while the elevation grid carries its heights as an ordinary first column.
    std::string s = voxet ? "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                            "#                  sorting=+X +Y +Z ;\n"
                            "#                  x0=456789.25 , y0=5432100.5 , z0=-100 ;\n"
                            "#                  dx=25 , dy=25 , dz=4 ;\n"
                          : "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"
                            "#                  sorting=+X +Y ;\n"
                            "#                  x0=5 , y0=10 ;\n"
                            "#                  dx=10 , dy=20 ;\n";
    s += voxet ? "#                  nx=" + std::to_string(n) + " , ny=2 , nz=2 ;\n"
               : "#                  nx=" + std::to_string(n) + " , ny=2 ;\n";
    s += "#                  theta=30 , phi=0 , psi=0\n#\n# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n"
         "# nskip=1\n";
    int id = 1;
    // Field ids count up from 1 in column order, so the elevation takes id 1 when present and
    // moves count, porosity and text to 2, 3 and 4. The names line below must list the columns in
    // the same order.
    if (!voxet) s += field(id++, "numeric", "elevation_data", "Exponent");
    s += field(id++, "numeric", "count", "Integer");
    s += field(id++, "numeric", "porosity", "Exponent");
    s += field(id++, "alpha", "text", "");
    s += voxet ? "count,porosity,text" : "elevation_data,count,porosity,text";
    const int cells = voxet ? n * 4 : n * 2;
    for (int i = 0; i < cells; ++i) {
        // The line end goes before each record, so the file does not end with one. Header lines
        // and the break inside the text value use a bare \n, which makes the last \r\n the start
        // of the last record; the test relies on that to cut off exactly one record.
        s += "\r\n";
        // The gap period of 7 differs from porosity's period of 5, so the missing cells of the two
        // columns mostly fall on different records.
        if (!voxet) s += i % 7 == 3 ? "NODATA," : std::to_string(100 + i) + ".5,";
        // Record 0 holds 2^53 + 1, which a double cannot represent, so an integer that passes
        // through floating point on the way would end in 992 instead of 993. The shift applies to
        // the other records of this column only: with shift 7, record 1 holds 8 instead of 1.
        s += i == 0 ? "9007199254740993" : std::to_string(i + shift);
        s += i % 5 == 4 ? ",NODATA" : "," + std::to_string(0.25 * i);
        // Quotes are doubled inside the quoted value, so record 1 is written as "r1, ""q""
        // followed by a line end and end", and reads as r1, "q" with end on the next line.
        s += ",\"r" + std::to_string(i) + ", \"\"q\"\"\nend\"";
    }
    return s;
}

// The values of one grid as text per column: what the server stores and
// what the reader into memory reads are compared in this form.
struct Columns {
    std::vector<std::vector<std::string>> values;  // count, porosity, text
    std::vector<std::string> elevation;
    // Lower corner first, then upper, three numbers each.
    std::vector<std::int64_t> bounds;
    // The u, v and w directions one after another, nine numbers for a grid.
    std::vector<double> axes;
    std::vector<double> origin;
    friend bool operator==(const Columns&, const Columns&) = default;
};

// Hexadecimal floating point writes a double exactly, so two texts are equal only when the values
// are; 0.25 becomes 0x1p-2. Decimal text with a fixed number of digits could hide a small
// difference.
std::string hex(double d) { return fmt::format("{:a}", d); }

Columns from_server(const std::vector<LoadFeatureStream>& items) {
    Columns c;
    // One slot per property number, 0 to 2. The buffers of a column are appended in the order they
    // arrive, so a column split over several chunks comes out whole, and at() below throws on a
    // number outside the three.
    c.values.resize(3);
    auto decode = [](const BinaryEncodedPropertyBuffer& b, bool integer, std::vector<std::string>& out) {
        std::size_t next = 0;
        for (std::uint64_t i = 0; i < b.missing_length(); ++i) {
            // Bit i % 8, counted from the lowest, of byte i / 8 marks cell i as missing. The data
            // holds present values only, so next advances separately from i: if cell 4 is the
            // first gap, cell 5 is read from byte offset 32, not 40.
            const bool miss = static_cast<unsigned char>(b.missing()[i / 8]) & (1u << (i % 8));
            if (miss) {
                out.push_back("-");
                continue;
            }
            if (integer) {
                std::int64_t x = 0;
                // The bytes come from a protobuf string with no alignment promise for 8-byte
                // values, so they are copied out rather than read through a cast pointer.
                std::memcpy(&x, b.data().data() + 8 * next, 8);
                out.push_back(std::to_string(x));
            } else {
                double x = 0;
                std::memcpy(&x, b.data().data() + 8 * next, 8);
                out.push_back(hex(x));
            }
            ++next;
        }
    };
    for (const auto& it : items) {
        if (it.has_header() && it.header().has_belongs_to()) {
            const auto& g = it.header().grid_extras();
            c.bounds = {g.bounds().lower().u(), g.bounds().lower().v(), g.bounds().lower().w(),
                        g.bounds().upper().u(), g.bounds().upper().v(), g.bounds().upper().w()};
            for (const auto* p : {&g.orientation().du(), &g.orientation().dv(), &g.orientation().dw()}) {
                // Axes are appended while the bounds are assigned, so a second header of this kind
                // would give 18 numbers and fail the comparison.
                c.axes.insert(c.axes.end(), {p->x(), p->y(), p->z()});
            }
            c.origin = {it.header().origin().x(), it.header().origin().y(), it.header().origin().z()};
        }
        if (it.has_property_buffer()) {
            const auto& pb = it.property_buffer();
            auto& out = c.values.at(pb.property_number());
            if (pb.has_string_buffer()) {
                const auto& sb = pb.string_buffer();
                // Strings may come with one entry per cell or with entries for present cells only.
                // Equal counts mean the first form, where a missing cell's entry has to be stepped
                // over; in the second form the next entry already belongs to the next present
                // cell. With no missing cell the two forms coincide.
                const bool aligned = static_cast<std::uint64_t>(sb.strings_size()) == sb.missing_length();
                int next = 0;
                for (std::uint64_t i = 0; i < sb.missing_length(); ++i) {
                    const bool miss = static_cast<unsigned char>(sb.missing()[i / 8]) & (1u << (i % 8));
                    if (miss) {
                        out.push_back("-");
                        if (aligned) ++next;
                    } else {
                        out.push_back(sb.strings(next++));
                    }
                }
            } else {
                // Property number 0 is count, the one integer column; the other numeric column
                // holds doubles.
                decode(pb.binary_encoded_property_buffer(), pb.property_number() == 0, out);
            }
        }
        if (it.has_elevation_buffer()) decode(it.elevation_buffer().data(), false, c.elevation);
    }
    return c;
}

Columns from_memory(const tev_geometry::ReadableSubdividedGeometry& g) {
    Columns c;
    const auto& part = g.parts.at(0);
    // Voxet and elevation grid parts are read through the same pointer type, so the rest of the
    // function serves both; the elevation is simply absent for a voxet.
    const auto* grid = part.kind() == tev_geometry::GeometryKind::Voxet
                           ? part.get_if<tev_geometry::GeometryKind::Voxet>()
                           : part.get_if<tev_geometry::GeometryKind::ElevationGrid>();
    for (const auto& p : grid->metadata.properties) {
        std::vector<std::string> out;
        std::visit(
            [&](const auto& col) {
                for (std::size_t i = 0; i < col.get().len(); ++i) {
                    const auto row = col.get().get(i);
                    using R = std::decay_t<decltype(row)>;
                    // A column of a type other than text, 64-bit integer or double adds nothing
                    // here, so it comes out empty and the comparison fails instead of passing
                    // unnoticed.
                    if constexpr (std::is_same_v<R, std::optional<std::string_view>>) out.push_back(row ? std::string(*row) : "-");
                    else if constexpr (std::is_same_v<R, std::optional<std::int64_t>>)
                        out.push_back(row ? std::to_string(*row) : "-");
                    else if constexpr (std::is_same_v<R, std::optional<double>>) out.push_back(row ? hex(*row) : "-");
                }
            },
            p.raw.data);
        // Columns follow the order of the grid's property list, which has to match the server's
        // property numbers for the comparison to line up.
        c.values.push_back(std::move(out));
    }
    if (grid->elevation) {
        for (std::size_t i = 0; i < grid->elevation->size(); ++i) {
            const auto e = grid->elevation->get(i);
            c.elevation.push_back(e ? hex(*e) : "-");
        }
    }
    const auto& b = grid->bounds;
    c.bounds = {b.lower.x, b.lower.y, b.lower.z, b.upper.x, b.upper.y, b.upper.z};
    for (const auto* v : {&grid->orientation.u_direction, &grid->orientation.v_direction, &grid->orientation.w_direction}) {
        c.axes.insert(c.axes.end(), {v->u, v->v, v->w});
    }
    c.origin = {grid->metadata.origin.x, grid->metadata.origin.y, grid->metadata.origin.z};
    return c;
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Keys are the column names in the file, values the seeded property id and its type. The elevation
// has no entry, since it is stored as the grid's geometry and not as a property.
template <typename Family>
void with_destinations(FeatureTransfer<Family>& t, std::int64_t klass) {
    t.feature_class_name = "Isatis";
    t.properties["count"] = {klass * 10 + 1, PropertyType::Integer};
    t.properties["porosity"] = {klass * 10 + 2, PropertyType::Float64};
    t.properties["text"] = {klass * 10 + 3, PropertyType::String};
}

template <typename Family, typename Sink>
asio::awaitable<std::string> through_entry(const std::filesystem::path& dir, const std::string& name, Sink sink,
                                           std::int64_t* created) {
    // The reader lives in this coroutine's frame until the upload has ended. dir and name are
    // references, so the caller must run the coroutine within the same full expression that
    // creates any temporary passed for them.
    const FormUploadParser<Family> reader("ISATIS", std::bind_front(tev_parsers::isatis::upload, std::vector<tev_parsers::CrossParseProperty>{}));
    co_return co_await upload_harness::run_upload<Family>(reader, dir, name, std::move(sink), created);
}

// Takes its arguments by value, so the coroutine owns them however late it is started.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> isatis_in_memory(std::filesystem::path dir,
                                                                                      std::string name) {
    co_return co_await tev_parsers::isatis::parse_file(std::move(dir), {}, std::move(name));
}

TEST(IsatisUpload, StreamedGridEqualsTheGridReadIntoMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("isatis-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Binary mode keeps \r\n and \n as written. The stream is a temporary, so the file is flushed
    // and closed before the next statement reads it.
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; };

    struct Case {
        std::string name;
        bool voxet;
        std::int64_t klass;
        int n;
    };
    // 1500 × 2 × 2 cells: several chunks of every column.
    const std::vector<Case> cases = {{"voxet", true, kVoxetClass, 1500}, {"elevation grid", false, kElevationClass, 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("grid.v1.hd", isatis_file(c.voxet, c.n, 0));
        auto memory = rt.run(isatis_in_memory(dir, "grid.v1.hd"));
        ASSERT_TRUE(memory) << memory.error().message();

        CreateTemplate ch;
        ch.name = "from isatis";
        ch.feature_class_id = c.klass;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        with_destinations(create, c.klass);
        // The sink's client points at create, which must therefore outlive the upload.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(through_entry<CreateFamily>(dir, "grid.v1.hd", sink, &id)), "ok");
        // The upload ran on a copy of the sink, and the count is visible here because copies share
        // the counter. It counts cells, not values: 6000 for the voxet, 1400 for the elevation
        // grid.
        EXPECT_EQ(sink.progress->load(), static_cast<std::uint64_t>(c.voxet ? c.n * 4 : c.n * 2));
        auto first = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*first) << first->error().message();
        const auto stored = from_server(**first);
        const auto expected = from_memory(*memory);
        EXPECT_EQ(stored.values, expected.values);
        EXPECT_EQ(stored.elevation, expected.elevation);
        EXPECT_EQ(stored.bounds, expected.bounds);
        EXPECT_EQ(stored.axes, expected.axes);
        // Checked against literals as well, because the comparisons above would pass if both roads
        // made the same mistake in reading the integer or undoing the quotes.
        EXPECT_EQ(stored.values.at(0).at(0), "9007199254740993");
        EXPECT_EQ(stored.values.at(2).at(1), "r1, \"q\"\nend");

        // New content through the update instance equals its in-memory read;
        // a file refused before the upload or half-way stores nothing.
        const auto lock = rt.run(lock_of(**api, id));
        struct Update {
            std::string name;
            std::string text;
            std::string expected;
        };
        // Dropping everything from the last \r\n removes one whole record and leaves the header
        // untouched, so the voxet declares 6000 cells and holds 5999.
        std::string too_short = isatis_file(c.voxet, c.n, 7);
        too_short.resize(too_short.rfind("\r\n"));
        const std::vector<Update> updates = {
            {"new content", isatis_file(c.voxet, c.n, 7), "ok"},
            {"decimal comma", [&] {
                 auto t = isatis_file(c.voxet, c.n, 9);
                 // The searched text is 22 characters long, quotes included, and only the decimal
                 // symbol changes; the separator stays a comma.
                 t.replace(t.find("csv_decimal_symbol=\".\""), 22, "csv_decimal_symbol=\",\"");
                 return t;
             }(),
             "Only the decimal point is supported as csv_decimal_symbol"},
            {"no cells", [&] {
                 auto t = isatis_file(c.voxet, c.n, 9);
                 // Only the declared size changes; the records stay in the file, so the refusal
                 // comes from the grid definition.
                 t.replace(t.find("nx=" + std::to_string(c.n)), 3 + std::to_string(c.n).size(), "nx=0");
                 return t;
             }(),
             "Got an inconsistent grid definition. The file is likely corrupted"},
            {"one record short", too_short,
             fmt::format("Found incorrect amount of data. {} elements found but {} elements expected.",
                         (c.voxet ? c.n * 4 : c.n * 2) - 1, c.voxet ? c.n * 4 : c.n * 2)},
        };
        // What the server should hold at this point. It moves on only when an update succeeds, so
        // the refused files, which come after the accepted one, are checked against the updated
        // content.
        Columns current = expected;
        for (const auto& u : updates) {
            SCOPED_TRACE(u.name);
            write("grid.v2.hd", u.text);
            // The whole server state as text, so a refused update that leaves something behind
            // outside this feature is noticed too.
            const auto before = server.dump().dump();
            UpdateTemplate uh;
            uh.lock = lock;
            uh.commit_id = 900;
            auto update = update_transfer(**api, uh);
            with_destinations(update, c.klass);
            auto usink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&update}, "update", nullptr);
            EXPECT_EQ(rt.run(through_entry<UpdateFamily>(dir, "grid.v2.hd", usink, nullptr)), u.expected);
            auto now = rt.run(load_feature(**api, id));
            ASSERT_TRUE(*now) << now->error().message();
            if (u.expected == "ok") {
                auto mem = rt.run(isatis_in_memory(dir, "grid.v2.hd"));
                ASSERT_TRUE(mem) << mem.error().message();
                current = from_memory(*mem);
                // Guards the equality checks below: if the new file read the same as the first
                // one, they would pass even when the update stored nothing.
                EXPECT_NE(current.values, expected.values);
            } else {
                EXPECT_EQ(server.dump().dump(), before);
            }
            const auto got = from_server(**now);
            EXPECT_EQ(got.values, current.values);
            EXPECT_EQ(got.elevation, current.elevation);
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tev_network::sending_geometry
