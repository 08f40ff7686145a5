// Reading a large payload and writing a large feature tree: the two places
// where the records see many entries in one command.

#include <benchmark/benchmark.h>

#include <string>

#include "dak/records/feature_class.hpp"
#include "dak/records/feature_tree.hpp"
#include "dak/records/json_writer.hpp"

namespace {

using namespace dak;
using namespace dak::records;

Json big_payload(int entries) {
    // Starting from an explicit array keeps the value an array even with zero entries, where a
    // default Json would be null.
    Json attributes = Json::array();
    Json properties = Json::array();
    for (int i = 0; i < entries; ++i) {
        attributes.push_back({{"id", i}, {"isConstrained", false}, {"name", "attribute" + std::to_string(i)},
                              {"type", "Double"}, {"alias", "a"}, {"accessLevelId", 1}, {"ordering", i}});
        // Each property is a positional row of six values, whereas the attribute above becomes an
        // object because its braced elements are pairs led by a string.
        properties.push_back(Json::array({"property" + std::to_string(i), "VecFloat", nullptr, nullptr, "Cell", nullptr}));
    }
    return {{"name", "class"}, {"owner", "owner"}, {"srsId", 4326}, {"featureType", "Tin"}, {"zAxisDomain", "Height"},
            {"tags", Json::array({"Default"})}, {"objectProperties", attributes}, {"simplexProperties", properties},
            {"subFeatureKinds", Json::array()}};
}

// The payload is already a Json value before timing starts, so the loop measures turning it into
// the record, not parsing text.
void read_feature_class_payload(benchmark::State& state) {
    const Json payload = big_payload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto read = read_value<AddFeatureClassPayload>(payload);
        benchmark::DoNotOptimize(read);
    }
    // Times two because each entry adds one attribute and one property: Arg(100) counts 200 items
    // per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(read_feature_class_payload)->Arg(100)->Arg(10000);

void write_feature_tree(benchmark::State& state) {
    FeatureClassJson cls;
    cls.name = "class";
    cls.tags = {FeatureClassTag::Default};
    for (int i = 0; i < state.range(0); ++i) {
        // std::to_string writes doubles with six decimals, so feature 3 gets the depth "4.500000".
        cls.features.push_back(FeatureJson{i, 1, "feature" + std::to_string(i), {0.8f, 0.8f, 0.8f, 1.0f}, "",
                                           {{"depth", std::to_string(i * 1.5)}, {"unit", "m"}}});
    }
    const std::vector<FeatureClassJson> tree{cls};
    // The text's length is known only after writing. The tree never changes, so the last
    // iteration's size holds for all of them.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = to_json(tree);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(write_feature_tree)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
