// The SEG-Y and picked horizon readers streaming into the test storage
// server: a cube sent in bands of one level and in one band, a line, trace
// points and a picked surface are stored as the readers read them into
// memory; a file the reader refuses stores nothing.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brell_segy_in/convert_headers.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/picked_segy_horizons/upload.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/segy/readers_impl.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/segy_files.hpp"
#include "tev_testing/temp_dir.hpp"
#include "upload_harness.hpp"

// The body has a namespace of its own: the upload tests share one unity
// batch, and their helpers have the same names.
namespace tev_network::sending_geometry::segy_upload_test {
namespace {

using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev_geometry::PropertyType;
using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;
// What one upload reads: a SEG-Y reader's kind and settings, or a picked
// horizon file.
struct SegyUploadRead {
    // Grid, Points and Line choose the kind of the SEG-Y reader, while PickedHorizons goes to a
    // different parser altogether, one that takes neither settings nor a band size.
    enum class Which : std::uint8_t { Grid, Points, Line, PickedHorizons };
    Which which = Which::Grid;
    tev_parsers::segy::ExtendedSegySettings settings;
};
using Which = SegyUploadRead::Which;
using tev_parsers::segy::kSegyBandBytes;
namespace bsi = brell_segy_in;

// Each class's property has the class id times ten as its id, so 6201 owns property 62010. The
// tests compute the same product when they map trace_data, so both places must change together.
constexpr std::int64_t kGridClass = 6201;
constexpr std::int64_t kLineClass = 6202;
constexpr std::int64_t kPointClass = 6203;
constexpr std::int64_t kTinClass = 6204;

// The property type follows the form in which the traces are stored. A cube keeps one Float32 per
// cell, a line or point set keeps a whole trace as one VecFloat32 per point, and the horizon class
// has no property at all.
nlohmann::json seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(kGridClass, "Cubes", "FeatureType_Segy3d",
                                          {seed::property(kGridClass * 10, "trace_data", "PropertyDataTypeProto_Float32")}));
    classes.push_back(seed::feature_class(kLineClass, "Lines", "FeatureType_Segy2d",
                                          {seed::property(kLineClass * 10, "trace_data", "PropertyDataTypeProto_VecFloat32")}));
    classes.push_back(seed::feature_class(kPointClass, "Traces", "FeatureType_PointSet",
                                          {seed::property(kPointClass * 10, "trace_data", "PropertyDataTypeProto_VecFloat32")}));
    classes.push_back(seed::feature_class(kTinClass, "Horizons", "FeatureType_Tin", {}));
    return seed::classes(std::move(classes));
}

// Writes the low `bytes` bytes of v with the highest first, in place: the string must already
// reach at + bytes. With v = 20 and two bytes the shifts are 8 and 0, which gives 0x00 and 0x14.
void put(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s[at + k] = static_cast<char>(v >> (8 * (bytes - 1 - k)));
}

// A big-endian IEEE cube: inlines 1..nil, crosslines 1..nxl, n samples; a
// missing trace at (2, 3), a dead one at (3, 2), a NaN sample; a delay of
// 20 ms.
std::string cube(int nil, int nxl, int n, bool crossline_sorted = false) {
    // The blank text header of 3200 bytes and the binary header of 400 put the first trace at
    // offset 3600. The fixed-point case and the cutting sink below count on these offsets.
    std::string out(3200, ' ');
    bsi::BinHeader h;
    h.sample_interval = 2000;
    h.no_samples = static_cast<std::uint32_t>(n);
    h.sample_format_code = bsi::SampleFormatCode::Float32;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = bsi::FixedLengthTraces::Yes;
    h.measurement_system = bsi::MeasurementSystem::Meters;
    const auto bin = bsi::encode_bin_header(h);
    out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
    // Counts the traces written, not the grid positions, and sets the base of each trace's
    // samples. The two sort orders number the traces differently, so the same position holds other
    // values in each.
    int t = 0;
    // Inline by inline, or (crossline-sorted) crossline by crossline.
    for (int a = 1; a <= (crossline_sorted ? nxl : nil); ++a) {
        for (int b = 1; b <= (crossline_sorted ? nil : nxl); ++b) {
            const int il = crossline_sorted ? b : a;
            const int xl = crossline_sorted ? a : b;
            // Skipped before anything is appended and before t moves on, so a 40 x 30 cube holds
            // 1199 traces and the hole shows only in the inline and crossline numbers.
            if (il == 2 && xl == 3) continue;
            std::string th(240, '\0');
            // The trace header offsets here are zero-based, one less than the byte numbers of the
            // SEG-Y standard. In this field 1 marks a live trace and 2 a dead one; the dead trace
            // still carries its samples.
            put(th, 28, il == 3 && xl == 2 ? 2 : 1, 2);
            put(th, 108, 20, 2);
            put(th, 114, static_cast<std::uint64_t>(n), 2);
            // Positions step by 25 in x for each crossline and by 12 in y for each inline, so (1,
            // 1) lies at 1025, 5012. Unequal steps make swapped axes show up in the dumped
            // geometry.
            put(th, 180, static_cast<std::uint64_t>(1000 + 25 * xl), 4);
            put(th, 184, static_cast<std::uint64_t>(5000 + 12 * il), 4);
            put(th, 188, static_cast<std::uint64_t>(il), 4);
            put(th, 192, static_cast<std::uint64_t>(xl), 4);
            out += th;
            for (int k = 0; k < n; ++k) {
                float v = static_cast<float>(t) + static_cast<float>(k) * 0.5F;
                // The fifth trace written gets the NaN as its second sample: crossline 5 of inline
                // 1 in inline order, inline 5 of crossline 1 in crossline order. Elsewhere the
                // value is t + k / 2, so sample 2 of trace 10 is 11.
                if (t == 4 && k == 1) v = std::numeric_limits<float>::quiet_NaN();
                std::string b(4, '\0');
                // The float's bits are taken unchanged, NaN included, and only their byte order is
                // set by put.
                put(b, 0, std::bit_cast<std::uint32_t>(v), 4);
                out += b;
            }
            ++t;
        }
    }
    return out;
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

// Wraps the chosen reader as a form parser and runs it through the harness. Creating and updating
// differ only in Family and Sink; `created` points to where the new id goes and is null for an
// update.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload(SegyUploadRead read, std::uint64_t band, std::filesystem::path dir,
                                    std::string file, Sink sink, std::int64_t* created) {
    // The reader is a local of this coroutine, so it stays alive in the frame until the awaited
    // upload has finished.
    const FormUploadParser<Family> reader(
        "SEGY", [read = std::move(read), band](tev_parsers::UploadTarget& target, std::filesystem::path d,
                                              std::string f, std::uint64_t* items) {
            using K = tev_parsers::segy::SegyReaderKind;
            // This branch has to return before the kind is worked out, because the conditional
            // below turns everything that is neither Grid nor Points into Line.
            if (read.which == Which::PickedHorizons) {
                return tev_parsers::picked_segy_horizons::upload(target, std::move(d), std::move(f), items);
            }
            const K kind = read.which == Which::Grid ? K::Grid : read.which == Which::Points ? K::Points : K::Line;
            return tev_parsers::segy::upload(target, std::move(d), std::move(f), kind, read.settings, band, items);
        });
    co_return co_await upload_harness::run_upload<Family>(reader, std::move(dir), std::move(file), std::move(sink),
                                                          created);
}

// Writes one line per column, such as "column trace_data: 0 0.5 -". Comparing text instead of
// floats lets a NaN match a NaN, which == on floats would refuse.
std::string column_text(const tev_geometry::PropertyList& columns) {
    std::string out;
    for (const auto& c : columns) {
        out += "column " + c.name() + ":";
        for (std::size_t i = 0; i < c.len(); ++i) {
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    // Each alternative is an optional, and a missing value has to be caught before
                    // the branches below dereference it. The dash keeps it distinct from a stored
                    // zero.
                    if (!v) {
                        out += " -";
                    } else if constexpr (std::is_same_v<V, std::optional<float>>) {
                        // fmt prints the shortest digits that read back to the same float, so two
                        // different numbers cannot end up as the same text.
                        out += fmt::format(" {}", *v);
                    } else if constexpr (std::is_same_v<V, std::optional<std::vector<float>>>) {
                        out += fmt::format(" [{}]", fmt::join(*v, ","));
                    } else {
                        out += " ?";
                    }
                },
                tev_geometry::value_at(c, i).value);
        }
        out += "\n";
    }
    return out;
}

// What the parts hold, as text.
std::string dump(const tev_geometry::ReadableSubdividedGeometry& g) {
    // Both sides of a comparison come through here, the downloaded geometry and the one parsed in
    // memory. Each part opens with "kind ", which the test uses to tell a dump from a read error;
    // a geometry without parts gives an empty string.
    std::string out;
    for (const auto& part : g.parts) {
        out += fmt::format("kind {}\n", static_cast<int>(part.kind()));
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, tev_geometry::BufferedVoxet>) {
                    const auto& o = p.orientation;
                    // Bounds, axes and origin are written beside the values, so a cube with the
                    // right samples in the wrong place or with swapped axes still differs.
                    out += fmt::format("bounds {} {} {} {} {} {}\n", p.bounds.lower.x, p.bounds.lower.y,
                                       p.bounds.lower.z, p.bounds.upper.x, p.bounds.upper.y, p.bounds.upper.z);
                    out += fmt::format("axes {} {} {} {} {} {} {} {} {}\n", o.u_direction.u, o.u_direction.v,
                                       o.u_direction.w, o.v_direction.u, o.v_direction.v, o.v_direction.w,
                                       o.w_direction.u, o.w_direction.v, o.w_direction.w);
                    out += fmt::format("origin {} {} {}\n", p.metadata.origin.x, p.metadata.origin.y,
                                       p.metadata.origin.z);
                    out += column_text(p.metadata.properties);
                } else if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet> ||
                                     std::is_same_v<T, tev_geometry::LineMesh> ||
                                     std::is_same_v<T, tev_geometry::TinMesh>) {
                    for (const auto& q : p.points) out += fmt::format("p {} {} {}\n", q.x, q.y, q.z);
                    // Decided at compile time, so p.primitives is looked up only for lines and
                    // surfaces and never for a point set.
                    if constexpr (!std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                        for (const auto& e : p.primitives) out += fmt::format("e {}\n", fmt::join(e.vertices, " "));
                    }
                    out += column_text(p.metadata.properties);
                } else {
                    out += "other part\n";
                }
            },
            part.variant());
    }
    return out;
}

// Gives the harness the same dump that in_memory uses, so the two texts can be compared directly.
asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return dump(c); });
}

// Reads the file with the same kind and settings as the upload, but into a MemorySink and without
// a band size. The result is the text the stored feature has to match.
std::string in_memory(const SegyUploadRead& read, const std::filesystem::path& dir, const std::string& file) {
    // Starts as a failure only so that it has a value; both branches replace it.
    tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> g = tev_helper::fail("none");
    tev_parsers::MemorySink sink;
    if (read.which == Which::PickedHorizons) {
        const tev_parsers::picked_segy_horizons::PickedHorizonsParser parser;
        g = tev_testing::run(parser.parse(dir, file, sink));
    } else {
        using K = tev_parsers::segy::SegyReaderKind;
        const K kind = read.which == Which::Grid ? K::Grid : read.which == Which::Points ? K::Points : K::Line;
        const tev_parsers::segy::SegyParser parser(kind, read.settings);
        g = tev_testing::run(parser.parse(dir, file, sink));
    }
    // The prefix differs from the "kind " of a dump, so a failed read is caught by the caller's
    // check and is not compared as if it were content.
    if (!g) return "read: " + g.error().full();
    return dump(*g);
}

TEST(SegyUpload, StoredAsReadIntoMemoryAndNothingOnFailure) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("segy-upload");
    // 40 x 30 columns of 12 levels: 14400 values, several chunks per level.
    dir.write_file("cube.sgy", cube(40, 30, 12));
    dir.write_file("xsorted.sgy", cube(40, 30, 12, true));
    std::string picks;
    // Writes 4900 picks as x, y, z and the two grid numbers. For a = 3 and b = 5 the line is "30
    // 50 -8 3 5".
    for (int a = 0; a < 70; ++a) {
        for (int b = 0; b < 70; ++b) picks += fmt::format("{} {} {} {} {}\n", a * 10, b * 10, -(a + b), a, b);
    }
    dir.write_file("picks.txt", picks);

    tev_parsers::segy::ExtendedSegySettings time;
    time.z_axis_type = tev_parsers::segy::ZAxisType::Temporal;
    struct Case {
        const char* name;
        SegyUploadRead read;
        // One level of the 40 x 30 cube is 1200 floats or 4800 bytes, more than 4096, so a band of
        // that size has no room for a second level.
        std::uint64_t band;
        const char* file;
        std::int64_t klass;
        // What the progress counter must show at the end. A grid counts every cell, 14400,
        // including the 12 under the missing trace; lines and points count the 1199 traces in the
        // file, and picks count the 4900 lines.
        std::uint64_t items;
    };
    const Case cases[] = {
        {"grid, one level a band", {Which::Grid, time}, 4096, "cube.sgy", kGridClass, 40 * 30 * 12},
        {"grid, one band", {Which::Grid, time}, kSegyBandBytes, "cube.sgy", kGridClass, 40 * 30 * 12},
        {"grid crossline-sorted, one level a band", {Which::Grid, time}, 4096, "xsorted.sgy", kGridClass,
         40 * 30 * 12},
        {"line", {Which::Line, time}, kSegyBandBytes, "cube.sgy", kLineClass, 40 * 30 - 1},
        {"points", {Which::Points, time}, kSegyBandBytes, "cube.sgy", kPointClass, 40 * 30 - 1},
        {"picks", {Which::PickedHorizons, {}}, kSegyBandBytes, "picks.txt", kTinClass, 70 * 70},
    };
    // Overwritten by each grid case, so after the loop these describe the last one, the
    // crossline-sorted cube. The refused updates further down are aimed at that feature.
    std::int64_t grid_id = 0;
    std::string grid_stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = c.klass;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // The classes keep no attributes: the headers' attributes stay home.
        transfer.attribute_mapping.emplace();
        // The horizon class was seeded without properties, so it has nothing to map. The other
        // classes need the property id and the type exactly as seed() declares them.
        if (c.klass != kTinClass) {
            transfer.properties["trace_data"] = {c.klass * 10,
                                                 c.klass == kGridClass ? PropertyType::Float32 : PropertyType::VecFloat32};
        }
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload<CreateFamily>(c.read, c.band, dir.path(), c.file, sink, &id)), "ok");
        // The upload received a copy of the sink. The progress counter is held through a pointer,
        // so its final count can still be read from this one.
        EXPECT_EQ(sink.progress->load(), c.items);
        const auto expected = in_memory(c.read, dir.path(), c.file);
        // Has to stop the test before the comparison: a read error would otherwise be set against
        // the stored feature and hide the real cause.
        ASSERT_EQ(expected.substr(0, 5), "kind ");
        EXPECT_EQ(rt.run(download(**api, id)), expected);
        if (c.klass == kGridClass) {
            grid_id = id;
            grid_stored = expected;
        }
    }

    // New content refused before the upload opens: samples in a format
    // without a decoder (the reader sees it while checking every trace),
    // settings that fail, a file that is not there; the stored cube stays.
    std::string fixed_point = cube(40, 30, 12);
    // Offset 3225 is the low byte of the big-endian sample format code in the binary header. The
    // high byte is already zero, so the code becomes 4, the obsolete fixed-point format, while the
    // trace bytes stay as they were.
    fixed_point[3225] = 4;
    dir.write_file("fixpoint.sgy", fixed_point);
    tev_parsers::segy::ExtendedSegySettings bad = time;
    // Zero is the edge of the forbidden range, since an override must be positive. The file itself
    // is the good cube, so only the setting can cause the refusal.
    bad.general_segy_settings.override_sample_interval = 0.0;
    // Three traces far apart that declare cubes of 16 GB and 2 GB: refused
    // by the default budget (half of what the machine has left, when that
    // is below 32 GB) and by a setting below the 2 GB.
    dir.write_file("sparse87.sgy", tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 86, 8600, 0}, {86, 0, 0, 8600}}, 65535));
    // The same shape at 250 x 250: 62497 empty positions times 65535 samples are 4095740895
    // values, or 16382963580 bytes.
    dir.write_file("sparse250.sgy", tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 249, 24900, 0}, {249, 0, 0, 24900}}, 65535));
    // Taken before the loop sets any limit, so it compares the machine's own budget with the exact
    // byte count of the larger file.
    const bool default_refuses = tev_helper::memory_budget() < 16382963580ULL;
    struct Update {
        SegyUploadRead read;
        const char* file;
        // Only a part of the message has to match. For sparse250.sgy the text stops before the
        // budget figure, which depends on the machine.
        std::string expected;
        // Left out, it keeps the default budget; a number replaces it for that one update.
        std::optional<std::uint64_t> budget;
    };
    const Update updates[] = {
        {{Which::Grid, bad}, "cube.sgy", "The sample interval override of cube.sgy must be a positive number"},
        {{Which::Grid, time}, "fixpoint.sgy", "Trace no.1 contains invalid data:Bit conversion failed: FixPoint32 are obsolete."},
        {{Which::Grid, time}, "absent.sgy", "absent"},
        {{Which::Grid, time}, "sparse250.sgy",
         "SEG-Y file sparse250.sgy declares 4095740895 values at positions without a trace; they need 16382963580 bytes, "
         "more than the memory budget of "},
        {{Which::Grid, time}, "sparse87.sgy",
         "SEG-Y file sparse87.sgy declares 495837810 values at positions without a trace; they need 1983351240 bytes, "
         "more than the memory budget of 1900000000 bytes", 1900000000},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.expected);
        // With a larger budget the refusal would not come, so the case is left out with a printed
        // note instead of failing on a big machine.
        if (std::string_view(u.file) == "sparse250.sgy" && !default_refuses) {
            std::printf("sparse250.sgy under the default budget is left out: this machine has more than 32 GB left\n");
            continue;
        }
        tev_helper::set_memory_budget_limit(u.budget);
        UpdateTemplate uh;
        uh.lock = rt.run(lock_of(**api, grid_id));
        // Taken after the lock is fetched, so whatever that call may leave on the server does not
        // count as a change made by the refused upload.
        const auto before = server.dump().dump();
        uh.commit_id = 900;
        auto transfer = update_transfer(**api, uh);
        transfer.attribute_mapping.emplace();
        transfer.properties["trace_data"] = {kGridClass * 10, PropertyType::Float32};
        auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
        const auto got = rt.run(upload<UpdateFamily>(u.read, kSegyBandBytes, dir.path(), u.file, sink, nullptr));
        EXPECT_NE(got, "ok");
        EXPECT_NE(got.find(u.expected), std::string::npos) << got;
        // Put back before the downloads and the next case. Only EXPECT checks stand between
        // setting and resetting the limit, so a failed check does not skip this line.
        tev_helper::set_memory_budget_limit(std::nullopt);
        EXPECT_EQ(server.dump().dump(), before);
        // Beyond an unchanged server state, the feature must still download as the cube stored by
        // the last grid case.
        EXPECT_EQ(rt.run(download(**api, grid_id)), grid_stored);
    }
}

// An upload sink that cuts its file down to the headers and first trace
// when the first values reach it, as a copy in progress or a share can.
class CuttingUploadSink : public tev_parsers::segy::SegyUploadSink {
public:
    CuttingUploadSink(tev_parsers::UploadTarget* target, std::uint64_t band, std::filesystem::path file)
        : SegyUploadSink(target, band), file_(std::move(file)) {}
    // The grid reader delivers through this method and the point reader through push_trace. Both
    // cut the file first and then pass the values on to the base class untouched, so only later
    // reads from the file can notice.
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits& missing) {
        cut();
        co_return co_await SegyUploadSink::push_band(values, missing);
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples) {
        cut();
        return SegyUploadSink::push_trace(std::move(samples));
    }

private:
    void cut() {
        // Leaves 3600 bytes of headers, one trace header of 240 and 200 samples of four bytes,
        // 4640 in all. The 200 must match the sample count of the test's cube, or the cut would
        // not fall at the end of the first trace.
        if (!cut_) std::filesystem::resize_file(file_, 3600 + 240 + 4 * 200);
        // The file is shortened only once, however many bands or traces follow.
        cut_ = true;
    }
    std::filesystem::path file_;
    bool cut_ = false;
};

// The grid (in bands of one level) or point reader into that sink, as a
// parser of the writers' upload entries.
template <typename Family>
class CuttingParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, std::string, std::shared_ptr<void>>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, std::string, std::shared_ptr<void>>;
    using Output = typename Sink::Output;
    explicit CuttingParser(bool grid) : grid_(grid) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path dir, std::string file,
                                                      Sink sink) const override {
        // The upload sink keeps a pointer to this target, so the target is declared first and
        // destroyed last.
        TransferTarget<Family> target(sink.client.transfer);
        CuttingUploadSink upload(&target, 4096, dir / file);
        tev_parsers::segy::ExtendedSegySettings settings;
        tev_helper::Result<void> done;
        if (grid_) {
            done = co_await tev_parsers::segy::read_segy_grid(dir, file, settings, upload);
        } else {
            done = co_await tev_parsers::segy::read_segy_points(dir, file, settings, upload);
        }
        // A failed read returns before take(), so nothing collected so far is handed on as a
        // finished result.
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return SenderCollection<Family>::release(upload.take());
    }

private:
    bool grid_;
};

// A file cut while it is uploaded fails the upload with the trace whose
// bytes vanished, in both upload forms, and stores nothing.
TEST(SegyUpload, FileCutWhileUploadedFailsAndStoresNothing) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("segy-upload-cut");
    // 399 traces of 1040 bytes after 3600 bytes of headers make 418560 bytes, so the cut to 4640
    // removes nearly all of the samples the reader has yet to fetch.
    const std::string whole = cube(20, 20, 200);
    dir.write_file("cube.sgy", whole);

    // A stored cube for the update form to replace.
    CreateTemplate first;
    first.name = "cube.sgy";
    first.feature_class_id = kGridClass;
    first.commit_id = 900;
    first.coordinatesystem = 1;
    auto made = create_transfer(**api, first);
    made.attribute_mapping.emplace();
    made.properties["trace_data"] = {kGridClass * 10, PropertyType::Float32};
    auto made_sink = CreateSink::with_progress(UploadClient<CreateFamily>{&made}, "create", nullptr);
    std::int64_t id = 0;
    tev_parsers::segy::ExtendedSegySettings none;
    ASSERT_EQ(rt.run(upload<CreateFamily>({Which::Grid, none}, kSegyBandBytes, dir.path(), "cube.sgy", made_sink, &id)),
              "ok");

    // Ends before the trace number, which the test leaves open, since the grid and the point
    // reader need not meet the missing bytes at the same trace.
    const std::string prefix = "SEG-Y file cut.sgy changed while it was read (trace ";
    for (const bool grid : {true, false}) {
        for (const bool create : {true, false}) {
            SCOPED_TRACE(std::string(grid ? "grid" : "points") + (create ? ", create" : ", update"));
            // Written anew in each round, because the round before left the file cut down to its
            // first trace.
            dir.write_file("cut.sgy", whole);
            std::string before;
            std::string got;
            if (create) {
                CreateTemplate header = first;
                header.name = "cut.sgy";
                header.feature_class_id = grid ? kGridClass : kPointClass;
                auto transfer = create_transfer(**api, header);
                transfer.attribute_mapping.emplace();
                transfer.properties["trace_data"] = {header.feature_class_id * 10,
                                                     grid ? PropertyType::Float32 : PropertyType::VecFloat32};
                auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
                // The snapshot is taken once the transfer is set up and right before the upload
                // runs, so a difference afterwards comes from the upload.
                before = server.dump().dump();
                got = rt.run(upload_harness::run_upload<CreateFamily>(CuttingParser<CreateFamily>(grid), dir.path(),
                                                                      "cut.sgy", sink));
            } else {
                // Leaves before the checks at the end of the loop, so three of the four
                // combinations run: both creates and the grid update.
                if (!grid) continue;  // a stored cube takes only a cube
                UpdateTemplate uh;
                uh.lock = rt.run(lock_of(**api, id));
                before = server.dump().dump();
                uh.commit_id = 900;
                auto transfer = update_transfer(**api, uh);
                transfer.attribute_mapping.emplace();
                transfer.properties["trace_data"] = {kGridClass * 10, PropertyType::Float32};
                auto sink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
                got = rt.run(upload_harness::run_upload<UpdateFamily>(CuttingParser<UpdateFamily>(grid), dir.path(),
                                                                      "cut.sgy", sink));
            }
            EXPECT_NE(got.find(prefix), std::string::npos) << got;
            // A plain comparison keeps a failure short; EXPECT_EQ would print both dumps of the
            // server in full.
            EXPECT_TRUE(server.dump().dump() == before) << "the server changed";
        }
    }
}

} // namespace
} // namespace tev_network::sending_geometry::segy_upload_test
