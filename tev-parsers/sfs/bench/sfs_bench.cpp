// Parsing speed of the SFS reader (in-memory sink) beside a tokenizer that
// only runs std::from_chars over the same text and OGR's WKT import, for
// n and 8n points; many small geometries (one-point multipoints, a line
// each, as our writer appends them) beside OGR reading the same lines as WKT
// and as a CSV file of an id and a WKT column; plus the UTF-8 check alone and the
// property values.

#include <charconv>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <cpl_vsi.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include "tev_parsers/sfs/parser.hpp"

namespace {

using namespace tev_parsers;
using namespace tev_parsers::sfs;

// Without a precision std::to_chars writes the shortest text that reads back to the same double.
// That takes at most 24 characters, so the buffer of 32 is enough and the error code need not be
// looked at.
void append_number(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Coordinates of a survey: six significant digits or so, written in the
// shortest form.
struct Coords {
    // The fixed seed gives every new Coords the same sequence, so runs of one build parse
    // identical text and their times can be compared.
    std::mt19937_64 rng{42};
    std::uniform_real_distribution<double> xy{0.0, 100000.0};
    std::uniform_real_distribution<double> z{-3000.0, 500.0};
    // Draws x, y and z in this order from one generator. Rounding to two decimals, three for z,
    // keeps the text short: 12345.678 becomes 12345.68.
    void point(std::string& out) {
        append_number(out, std::round(xy(rng) * 100) / 100);
        out += ' ';
        append_number(out, std::round(xy(rng) * 100) / 100);
        out += ' ';
        append_number(out, std::round(z(rng) * 1000) / 1000);
    }
};

// The values double as the first benchmark argument. Net has to stay last, because kinds() leaves
// it out by counting to three instead of four.
enum Kind { MultiPoint = 0, MultiLine = 1, Tin = 2, Net = 3 };

std::string make_text(Kind kind, std::size_t points) {
    Coords c;
    std::string s;
    // About 30 bytes a point is only a hint that avoids repeated growth; longer text still fits.
    s.reserve(points * 30);
    switch (kind) {
    case MultiPoint:
        s = "multipoint z ((";
        for (std::size_t i = 0; i < points; ++i) {
            if (i > 0) s += "), (";
            c.point(s);
        }
        s += "))";
        break;
    case MultiLine:
        s = "multilinestring z ((";
        for (std::size_t i = 0; i < points; ++i) {
            // Starts a new line at every thousandth point, so 125000 points make 125 lines.
            if (i > 0) s += (i % 1000 == 0) ? "), (" : ", ";
            c.point(s);
        }
        s += "))";
        break;
    case Tin:
        // rings of four points (the fourth repeats the first)
        s = "tin z (((";
        // Four points of text make one ring, so 125000 points give 31250 triangles, and a
        // remainder below four is dropped.
        for (std::size_t i = 0; i + 4 <= points; i += 4) {
            if (i > 0) s += ")), ((";
            // Kept as text, so that the closing point repeats the first one character for
            // character; drawing again would give another point and leave the ring open.
            std::string first;
            c.point(first);
            s += first;
            for (int k = 0; k < 2; ++k) {
                s += ", ";
                c.point(s);
            }
            s += ", ";
            s += first;
        }
        s += ")))";
        break;
    case Net: {
        // Rounded down to a square grid: 125000 points give a side of 353 and so 124609 points,
        // slightly less text than asked for.
        const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(points)));
        s = "trianglenet z ((";
        for (std::size_t i = 0; i < side * side; ++i) {
            if (i > 0) s += ", ";
            c.point(s);
        }
        s += ")";
        // Written as r + 1 < side because side is unsigned: side - 1 would wrap around for an
        // empty net.
        for (std::size_t r = 0; r + 1 < side; ++r) {
            for (std::size_t q = 0; q + 1 < side; ++q) {
                const std::size_t a = r * side + q;
                // Splits each grid cell into two triangles by zero-based point index. With a side
                // of 3 the first cell gives 0 1 3 and 1 4 3, which share the edge between points 1
                // and 3.
                s += fmt::format(", {} {} {}, {} {} {}", a, a + 1, a + side, a + 1, a + side + 1, a + side);
            }
        }
        s += ")";
        break;
    }
    }
    return s;
}

// Builds each text once, on first use and before the timed loop. The reference stays good while
// other texts are added, since std::map does not move its entries.
const std::string& text_of(Kind kind, std::size_t points) {
    static std::map<std::pair<int, std::size_t>, std::string> cache;
    auto& t = cache[{kind, points}];
    if (t.empty()) t = make_text(kind, points);
    return t;
}

void BM_Ours(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto& text = text_of(kind, static_cast<std::size_t>(state.range(1)));
    FileCache cache;
    // The reader finds the text under this name in the cache, so no disk access enters the
    // measured time.
    cache.insert("f.SFSP", text);
    const SfsPlusParser reader({});
    for (auto _ : state) {
        // A context that has run out of work stays stopped until it is restarted, so every
        // iteration makes its own. That small cost is part of the time, as is freeing the parsed
        // result.
        asio::io_context io;
        auto f = asio::co_spawn(io, reader.parse_cached(cache, "f.SFSP"), asio::use_future);
        io.run();
        // io.run() returns once the coroutine has ended, so the future is ready by now; an
        // exception from the parser would be thrown again here.
        auto r = f.get();
        if (!r) state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A sink that only counts: the parse without the cost of growing the
// model's lists (page faults dominate that on a loaded virtual machine).
struct CountingSink {
    static constexpr bool kAlwaysReady = true;
    std::uint64_t points = 0, elements = 0;
    std::size_t parts = 0;
    SfsPartKind kind = SfsPartKind::PointSet;
    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind k, std::string_view) {
        kind = k;
        ++parts;
        co_return tev_helper::Result<void>{};
    }
    // Hands back the zero-based index of the new point, 0 for the first, and stores nothing;
    // elements are numbered the same way in push_element.
    tev_geometry::PushOutcome<> push_point_set_point(std::array<double, 3>) { return points++; }
    tev_geometry::PushOutcome<> push_vertex(std::array<double, 3>) { return points++; }
    tev_geometry::PushOutcome<> push_element(SfsPartKind, std::array<std::uint64_t, 4>) { return elements++; }
    [[nodiscard]] std::size_t part_count() const { return parts; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return kind; }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {points, elements}; }
    // No columns are reported and push_value drops what it gets, so this sink measures the
    // geometry text only.
    [[nodiscard]] std::vector<tev_geometry::PropertyType> column_types() const { return {}; }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t, tev_geometry::PropertyValue) {
        return tev_geometry::PushOutcome<>(std::uint64_t{0});
    }
};

void BM_OursCounting(benchmark::State& state) {
    const auto& text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // The text is copied once before timing starts, and the file objects made in the loop share
    // that copy.
    const auto shared = std::make_shared<const std::string>(text);
    for (auto _ : state) {
        // Sink and file come before the context so that they are destroyed after it and outlive
        // the coroutine that works on them.
        CountingSink sink;
        CachedFile file(shared);
        asio::io_context io;
        auto f = asio::co_spawn(io, parse_stream(file, sink, SfsReadMode::Sfsp), asio::use_future);
        io.run();
        auto r = f.get();
        if (!r) state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(sink.points);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Every number of the text through from_chars, nothing else: the floor a
// parser of this text can reach.
void BM_FromCharsTokenizer(benchmark::State& state) {
    const auto& text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        double sum = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const char c = *p;
            // A digit or a minus opens a number, and from_chars then takes it whole, including
            // point and exponent. The generated text always has a digit after a minus, which the
            // loop needs in order to advance.
            if ((c >= '0' && c <= '9') || c == '-') {
                double v = 0;
                auto r = std::from_chars(p, end, v);
                sum += v;
                p = r.ptr;
            } else {
                ++p;
            }
        }
        // The sum has no other use; without this the compiler could drop the conversions that are
        // to be measured.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OgrWkt(benchmark::State& state) {
    const auto& text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        OGRGeometry* g = nullptr;
        // createFromWkt moves this pointer past what it has read, so each iteration starts again
        // from the beginning of the text.
        const char* p = text.c_str();
        if (OGRGeometryFactory::createFromWkt(&p, nullptr, &g) != OGRERR_NONE) state.SkipWithError("OGR refused");
        OGRGeometryFactory::destroyGeometry(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- Many small geometries ----

// `count` one-point multipoints, one per line.
const std::string& small_lines(std::size_t count) {
    // Keyed by the number of lines, and filled outside the timed loops like text_of. At 800000
    // lines, building the text again for each benchmark would add a noticeable wait.
    static std::map<std::size_t, std::string> cache;
    auto& t = cache[count];
    if (t.empty()) {
        Coords c;
        t.reserve(count * 40);
        for (std::size_t i = 0; i < count; ++i) {
            t += "multipoint z ((";
            c.point(t);
            t += "))\n";
        }
    }
    return t;
}

void BM_OursSmallGeometries(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto& text = small_lines(count);
    FileCache cache;
    cache.insert("f.SFS", text);
    const SfsParser reader({});
    for (auto _ : state) {
        asio::io_context io;
        auto f = asio::co_spawn(io, reader.parse_cached(cache, "f.SFS"), asio::use_future);
        io.run();
        auto r = f.get();
        if (!r) {
            state.SkipWithError(r.error().full().c_str());
        } else if (r->parts.size() != count) {
            state.SkipWithError("wrong number of parts");
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The parse alone, into a sink that only counts.
void BM_OursSmallGeometriesCounting(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto shared = std::make_shared<const std::string>(small_lines(count));
    for (auto _ : state) {
        CountingSink sink;
        CachedFile file(shared);
        asio::io_context io;
        auto f = asio::co_spawn(io, parse_stream(file, sink, SfsReadMode::Sfs), asio::use_future);
        io.run();
        auto r = f.get();
        if (!r) {
            state.SkipWithError(r.error().full().c_str());
        } else if (sink.parts != count) {
            state.SkipWithError("wrong number of parts");
        }
        benchmark::DoNotOptimize(sink.points);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shared->size()));
}

// OGR's WKT import over the same text, geometry after geometry, keeping
// every geometry until the end as our reader keeps its parts.
void BM_OgrWktSmallGeometries(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto& text = small_lines(count);
    std::vector<OGRGeometry*> kept;
    // Reserved once, and clear() keeps the memory, so growing the list does not enter the time.
    kept.reserve(count);
    for (auto _ : state) {
        const char* p = text.c_str();
        const char* end = p + text.size();
        while (p < end) {
            OGRGeometry* g = nullptr;
            if (OGRGeometryFactory::createFromWkt(&p, nullptr, &g) != OGRERR_NONE) {
                state.SkipWithError("OGR refused");
                // Leaves only the inner loop. The count check and the freeing below still run, so
                // geometries read before the refusal are released.
                break;
            }
            kept.push_back(g);
            while (p < end && (*p == '\n' || *p == ' ')) ++p;
        }
        if (kept.size() != count) state.SkipWithError("wrong number of geometries");
        for (auto* g : kept) OGRGeometryFactory::destroyGeometry(g);
        kept.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// OGR's CSV driver over the same lines, each after an id (the driver does
// not take a file of one column) under the head "id,WKT" (a one-point
// multipoint holds no comma, so no line needs quotes), as an in-memory
// file: a file read through a driver, like ours.
void BM_OgrCsvSmallGeometries(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::string csv = "id,WKT\n";
    {
        const auto& lines = small_lines(count);
        csv.reserve(lines.size() + count * 8);
        std::size_t start = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // One past the newline, so the copied piece brings its own line end. The first row
            // reads like "0,multipoint z ((1 2 3))" and the next search starts at the following
            // line.
            const std::size_t end = lines.find('\n', start) + 1;
            csv += fmt::format("{},", i);
            csv.append(lines, start, end - start);
            start = end;
        }
    }
    // The count is part of the name, so the two sizes do not share one in-memory file.
    const std::string path = fmt::format("/vsimem/sfs_bench_{}.csv", count);
    // FALSE leaves the buffer in the hands of csv, which therefore must stay alive and unchanged
    // until VSIUnlink. The cast is there because the call takes a pointer to non-const bytes.
    VSILFILE* f = VSIFileFromMemBuffer(path.c_str(), reinterpret_cast<GByte*>(const_cast<char*>(csv.data())),
                                       static_cast<vsi_l_offset>(csv.size()), FALSE);
    // Closes only the handle; the in-memory file stays reachable under its path for the Open calls
    // below.
    VSIFCloseL(f);
    GDALAllRegister();
    std::vector<OGRFeature*> kept;
    kept.reserve(count);
    for (auto _ : state) {
        // Opened anew in each iteration, so every pass reads the text from the start, as the other
        // readers do.
        GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY);
        if (ds == nullptr) {
            state.SkipWithError("OGR could not open the CSV");
            break;
        }
        OGRLayer* layer = ds->GetLayer(0);
        // Each feature returned belongs to the caller, so all of them are collected and destroyed
        // by hand below.
        for (OGRFeature* feature = nullptr; (feature = layer->GetNextFeature()) != nullptr;) {
            kept.push_back(feature);
        }
        // The size is tested first, so front() is not reached on an empty list. The geometry test
        // shows that the WKT column was turned into a geometry and not left as plain text.
        if (kept.size() != count || kept.front()->GetGeometryRef() == nullptr) {
            state.SkipWithError("wrong number of geometries");
        }
        // The features go before the data set is closed, since they refer to the definition held
        // by its layer.
        for (auto* feature : kept) OGRFeature::DestroyFeature(feature);
        kept.clear();
        GDALClose(ds);
    }
    VSIUnlink(path.c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
}

void BM_Utf8Check(benchmark::State& state) {
    const auto& text = text_of(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(check_utf8(text, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A values block of int, float and string columns, one row per point.
void BM_PropertyRows(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Names, types and then one pair of parentheses around all values. Rows have no separator of
    // their own: two rows read "(0;d;well 0;1;d;well 1)", so the column count alone tells where a
    // row ends.
    std::string props = "id;depth;name\nint;float;string\n(";
    Coords c;
    for (std::size_t i = 0; i < n; ++i) {
        props += fmt::format("{};", i);
        // Depths are not rounded here, unlike in point(), so they carry up to 17 significant
        // digits and cost more to convert.
        append_number(props, c.z(c.rng));
        props += fmt::format(";well {}{}", i % 97, i + 1 == n ? ")" : ";");
    }
    FileCache cache;
    cache.insert("f.SFSP", "multipoint z ((1 2 3))");
    // The call below names only f.SFSP; the values wait in the cache under this second name.
    cache.insert("f_property.SFSP", props);
    const SfsPlusParser reader({});
    for (auto _ : state) {
        asio::io_context io;
        auto f = asio::co_spawn(io, reader.parse_cached(cache, "f.SFSP"), asio::use_future);
        io.run();
        auto r = f.get();
        if (!r) state.SkipWithError(r.error().full().c_str());
    }
    // Counts the property text alone, as the one-point geometry is only a few bytes long.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * props.size()));
}

void kinds(benchmark::internal::Benchmark* b, bool nets) {
    for (int k = 0; k < (nets ? 4 : 3); ++k) {
        // The order matches the benchmarks, which read the kind from range(0) and the points from
        // range(1). The second size is eight times the first, so time that grows faster than the
        // text stands out.
        for (std::int64_t n : {125000, 1000000}) b->Args({k, n});
    }
    b->Unit(benchmark::kMillisecond);
}

// Apply passes only the benchmark, so the lambda supplies the choice about nets.
BENCHMARK(BM_Ours)->Apply([](auto* b) { kinds(b, true); });
BENCHMARK(BM_OursCounting)->Apply([](auto* b) { kinds(b, true); });
BENCHMARK(BM_FromCharsTokenizer)->Apply([](auto* b) { kinds(b, true); });
// Nets are left out because trianglenet is not a WKT geometry type and OGR would refuse the text.
BENCHMARK(BM_OgrWkt)->Apply([](auto* b) { kinds(b, false); });
void small(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {100000, 800000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_OursSmallGeometries)->Apply(small);
BENCHMARK(BM_OursSmallGeometriesCounting)->Apply(small);
BENCHMARK(BM_OgrWktSmallGeometries)->Apply(small);
BENCHMARK(BM_OgrCsvSmallGeometries)->Apply(small);
// The first argument, 0, is MultiPoint.
BENCHMARK(BM_Utf8Check)->Args({0, 1000000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyRows)->Arg(125000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
