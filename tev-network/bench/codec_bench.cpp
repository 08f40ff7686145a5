// What the wire checks cost on top of libprotobuf's own parse, and what the
// -0.0 rule costs on top of its serializer.

#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "colormap.pb.h"
#include "common.pb.h"
#include "feature_class.pb.h"
#include "geometry_buffers.pb.h"
#include "geometry_stream.pb.h"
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

// ------------------------------------------------ geometry upload, n and 8n

// The messages of the streamed geometry upload at n and 8n items, next to
// plain libprotobuf. "ScanPath" is the generic path of types without a typed
// encoder (libprotobuf's output looked through for -0.0, the message copied
// and written again when it holds one), which every type used to take.

// x and y vary; z is -0.0, as a depth of 0 negated comes out.
Polygon2 polygon(int n) {
    Polygon2 polygon;
    polygon.mutable_points()->Reserve(n);
    for (int i = 0; i < n; ++i) {
        auto* p = polygon.add_points();
        p->set_x(i * 0.5);
        p->set_y(i + 1.0);
    }
    return polygon;
}

CreateFeature2Request point_item(int n, bool negative_zero_z) {
    CreateFeature2Request item;
    auto* b = item.mutable_point_buffer();
    b->set_id(std::string(16, '\x11'));
    b->mutable_points()->Reserve(n);
    for (int i = 0; i < n; ++i) {
        auto* p = b->add_points();
        p->set_x(1000.0 + i * 0.25);
        p->set_y(2000.0 - i * 0.125);
        p->set_z(negative_zero_z ? -0.0 : -1.0 - i);
    }
    return item;
}

CreateFeature2Request triangle_item(int n) {
    CreateFeature2Request item;
    auto* b = item.mutable_primitive_buffer();
    b->set_id(std::string(16, '\x22'));
    b->mutable_primitives()->Reserve(n);
    for (int i = 0; i < n; ++i) {
        auto* t = b->add_primitives();
        t->add_indices(static_cast<std::uint64_t>(i));
        t->add_indices(static_cast<std::uint64_t>(i) + 1);
        t->add_indices(static_cast<std::uint64_t>(i) + 2);
    }
    return item;
}

CreateFeature2Request property_item(int n) {
    CreateFeature2Request item;
    auto* b = item.mutable_property_buffer();
    b->set_id(std::string(16, '\x33'));
    b->set_property_number(1);
    auto* data = b->mutable_binary_encoded_property_buffer();
    std::string values(static_cast<std::size_t>(n) * 8, '\0');
    for (int i = 0; i < n; ++i) {
        const double v = i * 0.001;
        std::memcpy(values.data() + static_cast<std::size_t>(i) * 8, &v, 8);
    }
    data->set_data_length(static_cast<std::int64_t>(values.size()));
    data->set_data(std::move(values));
    data->set_tpe(static_cast<PropertyDataTypeProto>(1));
    return item;
}

BoundingBox box_with_negative_zero() {
    BoundingBox b = box();
    b.mutable_o()->set_z(-0.0);
    b.mutable_w()->set_x(-0.0);
    return b;
}

// Built on first use, so that a filtered run builds only what it measures.
template <typename T, auto Make, auto... A>
const T& at_scale(int n) {
    static std::map<int, T> made;
    auto it = made.find(n);
    if (it == made.end()) {
        it = made.emplace(n, Make(n, A...)).first;
    }
    return it->second;
}

template <typename T, auto Make, auto... A>
void BM_GeometryLibprotobufSerialize(benchmark::State& state) {
    const T& m = at_scale<T, Make, A...>(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        m.SerializeToString(&out);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename T, auto Make, auto... A>
void BM_GeometryEncode(benchmark::State& state) {
    const T& m = at_scale<T, Make, A...>(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = tev_network::encode(m);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename T, auto Make, auto... A>
void BM_GeometryScanPath(benchmark::State& state) {
    const T& m = at_scale<T, Make, A...>(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        tev_network::detail::encode_append_by_scan(m, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename T, auto Make, auto... A>
void BM_GeometryLibprotobufParse(benchmark::State& state) {
    const std::string bytes = at_scale<T, Make, A...>(static_cast<int>(state.range(0))).SerializeAsString();
    for (auto _ : state) {
        T message;
        benchmark::DoNotOptimize(message.ParseFromString(bytes));
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <typename T, auto Make, auto... A>
void BM_GeometryDecode(benchmark::State& state) {
    const std::string bytes = at_scale<T, Make, A...>(static_cast<int>(state.range(0))).SerializeAsString();
    for (auto _ : state) {
        auto message = tev_network::decode<T>(bytes);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <typename T, auto Make, auto... A>
void register_geometry(const std::string& name) {
    for (const auto& [kind, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"LibprotobufSerialize", BM_GeometryLibprotobufSerialize<T, Make, A...>},
             {"Encode", BM_GeometryEncode<T, Make, A...>},
             {"ScanPath", BM_GeometryScanPath<T, Make, A...>},
             {"LibprotobufParse", BM_GeometryLibprotobufParse<T, Make, A...>},
             {"Decode", BM_GeometryDecode<T, Make, A...>}}) {
        benchmark::RegisterBenchmark((std::string("Geometry") + kind + "/" + name).c_str(), fn)
            ->Arg(100000)
            ->Arg(800000)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    register_geometry<Polygon2, polygon>("polygon");
    register_geometry<CreateFeature2Request, point_item, true>("point_item_z_negative_zero");
    register_geometry<CreateFeature2Request, point_item, false>("point_item");
    register_geometry<CreateFeature2Request, triangle_item>("triangle_item");
    register_geometry<CreateFeature2Request, property_item>("float64_property_item");
    static const BoundingBox kBoxNegativeZero = box_with_negative_zero();
    benchmark::RegisterBenchmark("LibprotobufSerialize/bounding_box_negative_zero", BM_LibprotobufSerialize,
                                 std::cref(kBoxNegativeZero));
    benchmark::RegisterBenchmark("Encode/bounding_box_negative_zero", BM_Encode, std::cref(kBoxNegativeZero));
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
