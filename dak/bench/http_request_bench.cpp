// Reading requests for the loopback host: a head arriving whole or a byte
// at a time (each byte is looked at once, so both grow linearly with the
// head), a body arriving in socket-sized pieces, and the page's JSON with
// its nesting check beside a plain parse.

#include <benchmark/benchmark.h>

#include <string>

#include "dak/app/http_request.hpp"
#include "dak/app/json_input.hpp"

namespace {

using dak::app::http::RequestReader;

// Builds a complete GET head with the given number of extra fields after Host, so Arg(100) carries
// 101 fields. Each field ends its own line, and the final empty line is what ends the head.
std::string head_of(std::size_t fields) {
    std::string head = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    for (std::size_t i = 0; i < fields; ++i) head += "X-Field-" + std::to_string(i) + ": some value here\r\n";
    return head + "\r\n";
}

// Feeds the head in slices of piece bytes and asks for a step after each one, stopping at the
// first answer other than need_more. A new reader per iteration starts from empty state, so its
// construction is timed too.
void read_head(benchmark::State& state, std::size_t piece) {
    const std::string head = head_of(static_cast<std::size_t>(state.range(0)));
    // With 800 fields of about 30 bytes the head stays near 24 KB, far below these limits.
    dak::app::http::ReaderLimits limits{1 << 20, 1 << 20};
    for (auto _ : state) {
        RequestReader reader(limits);
        auto step = RequestReader::Step::need_more;
        for (std::size_t at = 0; at < head.size() && step == RequestReader::Step::need_more; at += piece) {
            reader.feed(std::string_view(head).substr(at, piece));
            step = reader.next();
        }
        benchmark::DoNotOptimize(step);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
// Half the largest size_t exceeds the head, so substr clamps to the whole of it and one addition
// to at ends the loop without wrapping.
void head_whole(benchmark::State& state) { read_head(state, std::size_t(-1) / 2); }
void head_byte_at_a_time(benchmark::State& state) { read_head(state, 1); }
BENCHMARK(head_whole)->Arg(100)->Arg(800);
BENCHMARK(head_byte_at_a_time)->Arg(100)->Arg(800);

void body_in_pieces(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // Built once outside the timed loop. For 1 MiB the head takes 53 bytes, so the loop below
    // feeds 64 full pieces and a last one of 53 bytes.
    const std::string stream = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                               std::string(size, 'x');
    for (auto _ : state) {
        RequestReader reader({64 * 1024, 1 << 30});
        for (std::size_t at = 0; at < stream.size(); at += 16 * 1024) {
            reader.feed(std::string_view(stream).substr(at, 16 * 1024));
            // One piece can complete more than one step, such as the head and the start of the
            // body, so the reader is drained before the next feed.
            while (reader.next() != RequestReader::Step::need_more) {
            }
        }
        benchmark::DoNotOptimize(reader.take_body());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(body_in_pieces)->Arg(1 << 20)->Arg(8 << 20);

std::string call_of(std::size_t entries) {
    std::string text = R"({"command":"copy","args":{"entries":[)";
    for (std::size_t i = 0; i < entries; ++i) {
        // The std::string in the middle is needed because two C string literals cannot be added.
        // The comma goes before every entry but the first.
        text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"entry )" +
                std::to_string(i) + R"(","tags":["a","b"],"extent":[1.5,2.5,3.5,4.5]})";
    }
    return text + "]}}";
}

// Uses the same text as parse_plain for the same Arg, so the two rates compare directly.
void parse_checked(benchmark::State& state) {
    const std::string text = call_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(dak::app::parse_json_input(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void parse_plain(benchmark::State& state) {
    const std::string text = call_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_checked)->Arg(10000)->Arg(80000);
BENCHMARK(parse_plain)->Arg(10000)->Arg(80000);

} // namespace

BENCHMARK_MAIN();
