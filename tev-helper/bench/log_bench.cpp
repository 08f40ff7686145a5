// What logging costs where it is off and where it is on: a rejected event or
// span against an empty loop (the filter's level check is all that should
// remain), and a wanted span made, entered and left.

#include <benchmark/benchmark.h>

#include "tev_helper/log.hpp"

using namespace tev_helper::log;

namespace {

// Wants everything, keeps nothing: the cost of the core itself.
class NullSink final : public Sink {
public:
    explicit NullSink(Level min) : min_(min) {}
    [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level >= min_; }
    void write(const Event&) override {}
    [[nodiscard]] Level min_level() const override { return min_; }

private:
    Level min_;
};

struct Installed {
    explicit Installed(std::shared_ptr<Sink> s) : previous(set_sink(std::move(s))) {}
    ~Installed() { set_sink(previous); }
    std::shared_ptr<Sink> previous;
};

void BM_EmptyLoop(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledEvent(benchmark::State& state) {
    Installed sink(std::make_shared<NullSink>(Level::Warn));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++i);
        TEV_DEBUG("tev3_api::common", "not wanted", field("i", i), field("text", "formatted only when wanted"));
    }
}
BENCHMARK(BM_DisabledEvent);

void BM_DisabledSpan(benchmark::State& state) {
    Installed sink(std::make_shared<NullSink>(Level::Warn));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++i);
        auto span = TEV_DEBUG_SPAN("tev_parsers::sfs", "parse_file", field("i", i));
        auto entered = span.enter();
    }
}
BENCHMARK(BM_DisabledSpan);

void BM_EnabledSpanCreateEnterLeave(benchmark::State& state) {
    Installed sink(std::make_shared<NullSink>(Level::Trace));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++i);
        auto span = TEV_INFO_SPAN("tev_parsers::sfs", "parse_file", field("i", i));
        auto entered = span.enter();
        benchmark::DoNotOptimize(current_span_state());
    }
}
BENCHMARK(BM_EnabledSpanCreateEnterLeave);

void BM_EnabledEventInSpan(benchmark::State& state) {
    Installed sink(std::make_shared<NullSink>(Level::Trace));
    auto span = TEV_INFO_SPAN("tev_parsers::sfs", "parse_file");
    auto entered = span.enter();
    int i = 0;
    for (auto _ : state) {
        TEV_INFO("tev_parsers::sfs", "wanted", field("i", ++i));
    }
}
BENCHMARK(BM_EnabledEventInSpan);

} // namespace

BENCHMARK_MAIN();
