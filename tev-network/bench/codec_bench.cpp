// What the wire checks cost on top of libprotobuf's own parse, and what the
// -0.0 rule costs on top of its serializer.

#include <functional>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "colormap.pb.h"
#include "common.pb.h"
#include "feature_class.pb.h"
#include "query_filter.pb.h"
#include "tev_network/codec.hpp"

namespace {

std::string big_buffer() {
    Buffer b;
    b.set_buffer(std::string(1 << 20, '\x5a'));
    b.set_chunk_type(1);
    b.set_chunk_id(3);
    return b.SerializeAsString();
}

// A feature class with many small fields: names, enumerations, nested users.
FeatureClassDescription many_fields() {
    FeatureClassDescription fc;
    fc.set_id(123456789);
    fc.set_name("a feature class with many columns");
    fc.mutable_owner()->set_name("owner");
    for (int i = 0; i < 2000; ++i) {
        auto* a = fc.add_feature_attribute_descriptions();
        a->set_id(i);
        a->set_name("attribute_" + std::to_string(i));
        a->set_type(static_cast<AttributeDataTypeProto>(i % 5));
        a->set_ordering(i);
        auto* p = fc.add_feature_property_descriptions();
        p->set_id(i);
        p->set_name("property_" + std::to_string(i));
        p->set_dimension(3);
        fc.add_tags(static_cast<FeatureClassTag>(i % 6));
    }
    return fc;
}

std::string small_scale() {
    DynamicColorScale s;
    s.set_id(42);
    s.set_label("temperature");
    s.mutable_ndv_color()->set_a(1.0F);
    s.mutable_ndv_color()->set_r(0.5F);
    s.set_regex("^t.*");
    return s.SerializeAsString();
}

template <typename T>
void BM_LibprotobufParse(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        T message;
        benchmark::DoNotOptimize(message.ParseFromString(bytes));
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <typename T>
void BM_Decode(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        auto message = tev_network::decode<T>(bytes);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <typename T>
void BM_ValidateOnly(benchmark::State& state, const std::string& bytes) {
    const auto span = std::as_bytes(std::span(bytes));
    for (auto _ : state) {
        auto checked = tev_network::validate(span, *T::descriptor());
        benchmark::DoNotOptimize(checked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_LibprotobufSerialize(benchmark::State& state, const google::protobuf::Message& m) {
    for (auto _ : state) {
        std::string out;
        m.SerializeToString(&out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Encode(benchmark::State& state, const google::protobuf::Message& m) {
    for (auto _ : state) {
        std::string out = tev_network::encode(m);
        benchmark::DoNotOptimize(out);
    }
}

const std::string kBuffer = big_buffer();
const FeatureClassDescription kManyFields = many_fields();
const std::string kManyFieldsBytes = kManyFields.SerializeAsString();
const std::string kScale = small_scale();

// 100,000 small messages of two doubles each, read through reflection.
Polygon2 many_points() {
    Polygon2 polygon;
    for (int i = 0; i < 100000; ++i) {
        auto* p = polygon.add_points();
        p->set_x(i * 0.5);
        p->set_y(i + 1.0);
    }
    return polygon;
}
const Polygon2 kPolygon = many_points();

BoundingBox box() {
    BoundingBox b;
    for (auto* p : {b.mutable_o(), b.mutable_u(), b.mutable_v(), b.mutable_w()}) {
        p->set_x(1.0);
        p->set_y(2.0);
        p->set_z(3.0);
    }
    return b;
}
const BoundingBox kBox = box();

DynamicColorScale scale_with(float a) {
    DynamicColorScale s;
    s.ParseFromString(kScale);
    s.mutable_ndv_color()->set_a(a);
    return s;
}
const DynamicColorScale kScaleNoNegativeZero = scale_with(1.0F);
const DynamicColorScale kScaleNegativeZero = scale_with(-0.0F);

} // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("LibprotobufParse/buffer_1MiB", BM_LibprotobufParse<Buffer>, kBuffer);
    benchmark::RegisterBenchmark("Decode/buffer_1MiB", BM_Decode<Buffer>, kBuffer);
    benchmark::RegisterBenchmark("ValidateOnly/buffer_1MiB", BM_ValidateOnly<Buffer>, kBuffer);
    benchmark::RegisterBenchmark("LibprotobufParse/many_fields", BM_LibprotobufParse<FeatureClassDescription>,
                                 kManyFieldsBytes);
    benchmark::RegisterBenchmark("Decode/many_fields", BM_Decode<FeatureClassDescription>, kManyFieldsBytes);
    benchmark::RegisterBenchmark("ValidateOnly/many_fields", BM_ValidateOnly<FeatureClassDescription>,
                                 kManyFieldsBytes);
    benchmark::RegisterBenchmark("LibprotobufParse/small", BM_LibprotobufParse<DynamicColorScale>, kScale);
    benchmark::RegisterBenchmark("Decode/small", BM_Decode<DynamicColorScale>, kScale);
    benchmark::RegisterBenchmark("LibprotobufSerialize/many_fields", BM_LibprotobufSerialize,
                                 std::cref(kManyFields));
    benchmark::RegisterBenchmark("Encode/many_fields", BM_Encode, std::cref(kManyFields));
    benchmark::RegisterBenchmark("LibprotobufSerialize/small", BM_LibprotobufSerialize,
                                 std::cref(kScaleNoNegativeZero));
    benchmark::RegisterBenchmark("Encode/small", BM_Encode, std::cref(kScaleNoNegativeZero));
    benchmark::RegisterBenchmark("Encode/small_negative_zero", BM_Encode, std::cref(kScaleNegativeZero));
    benchmark::RegisterBenchmark("LibprotobufSerialize/polygon_100k_points", BM_LibprotobufSerialize,
                                 std::cref(kPolygon));
    benchmark::RegisterBenchmark("Encode/polygon_100k_points", BM_Encode, std::cref(kPolygon));
    benchmark::RegisterBenchmark("LibprotobufSerialize/bounding_box", BM_LibprotobufSerialize, std::cref(kBox));
    benchmark::RegisterBenchmark("Encode/bounding_box", BM_Encode, std::cref(kBox));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
