// Every message of the protocol survives encode and decode with every field
// set to a value other than its default, and every enumeration field keeps
// numbers that have no name. The messages are found through the descriptor
// pool, so a field added later is covered without touching this test.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto_files.hpp"
#include "tev_network/codec.hpp"

namespace messages_roundtrip_test {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

std::vector<const Descriptor*> all_messages() {
    std::vector<const Descriptor*> out;
    for (const auto& proto : tev_network_test::proto_files()) {
        const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            std::string(proto.name));
        if (file == nullptr) continue;  // reported by ProtoFiles.AllLinked
        for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), out);
    }
    return out;
}

// A named value other than 0 where the enumeration has one.
int non_default_enum(const FieldDescriptor* f) {
    const auto* e = f->enum_type();
    for (int i = 0; i < e->value_count(); ++i) {
        if (e->value(i)->number() != 0) return e->value(i)->number();
    }
    return 1;
}

// Sets every field of `m` to a value other than its default. Of each oneof,
// the variant `variant` modulo its size is set. Nested messages are filled
// down to a fixed depth and left present but empty below it.
void fill(Message& m, int variant, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (const auto* oneof = f->real_containing_oneof()) {
            if (f->index_in_oneof() != variant % oneof->field_count()) continue;
        }
        const int copies = f->is_repeated() ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32: {
                    const std::int32_t v = -100000 - k;
                    rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_INT64: {
                    const std::int64_t v = -5000000000LL - k;
                    rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_UINT32: {
                    const std::uint32_t v = 4000000000U + k;
                    rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_UINT64: {
                    const std::uint64_t v = 18000000000000000000ULL + k;
                    rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_DOUBLE: {
                    const double v = -2.5e-300 + k;
                    rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_FLOAT: {
                    const float v = 1.25F + static_cast<float>(k);
                    rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_BOOL:
                    rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
                    break;
                case FieldDescriptor::CPPTYPE_ENUM: {
                    const int v = non_default_enum(f);
                    rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_STRING: {
                    std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                                        ? std::string("\x00\xff\x80", 3)
                                        : "\xc3\xa9" + f->name();
                    v += static_cast<char>('0' + k);
                    rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE: {
                    Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
                    if (depth < 4) fill(*sub, variant, depth + 1);
                    break;
                }
            }
        }
    }
}

// Every field that `fill` sets is set after decoding: nothing was dropped
// or moved to the unknown fields.
void expect_all_set(const Message& m, int variant, const std::string& where) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    EXPECT_TRUE(r->GetUnknownFields(m).empty()) << where;
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (const auto* oneof = f->real_containing_oneof()) {
            if (f->index_in_oneof() != variant % oneof->field_count()) {
                EXPECT_FALSE(r->HasField(m, f)) << where << "." << f->name();
                continue;
            }
        }
        if (f->is_repeated()) {
            EXPECT_EQ(r->FieldSize(m, f), 2) << where << "." << f->name();
        } else {
            EXPECT_TRUE(r->HasField(m, f)) << where << "." << f->name();
        }
    }
}

TEST(MessagesRoundTrip, EveryFieldOfEveryMessageSurvives) {
    const auto messages = all_messages();
    ASSERT_GT(messages.size(), 100U);
    for (const Descriptor* d : messages) {
        int max_variants = 1;
        for (int i = 0; i < d->oneof_decl_count(); ++i) {
            if (d->oneof_decl(i)->is_synthetic()) continue;  // proto3 `optional`
            max_variants = std::max(max_variants, d->oneof_decl(i)->field_count());
        }
        for (int variant = 0; variant < max_variants; ++variant) {
            const std::string where = d->full_name() + "#" + std::to_string(variant);
            const auto* prototype =
                google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
            ASSERT_NE(prototype, nullptr) << where;
            std::unique_ptr<Message> original(prototype->New());
            fill(*original, variant, 0);
            std::string bytes;
            ASSERT_TRUE(original->SerializeToString(&bytes)) << where;
            std::unique_ptr<Message> decoded(prototype->New());
            ASSERT_TRUE(decoded->ParseFromString(bytes)) << where;
            EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *decoded))
                << where;
            expect_all_set(*decoded, variant, where);
            std::string again;
            ASSERT_TRUE(decoded->SerializeToString(&again)) << where;
            EXPECT_EQ(again, bytes) << where;
            // The program's own encoder and decoder agree.
            EXPECT_EQ(tev_network::encode(*original), bytes) << where;
            std::unique_ptr<Message> ours(prototype->New());
            const auto done = tev_network::decode_into(
                std::as_bytes(std::span<const char>(bytes.data(), bytes.size())), *ours);
            ASSERT_TRUE(done) << where << ": " << done.error().full();
            EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *ours))
                << where;
        }
    }
}

// A number without a name, and a negative one, stay what they were in
// every enumeration field, singular or repeated.
TEST(MessagesRoundTrip, UnnamedEnumNumbersSurvive) {
    int fields_seen = 0;
    for (const Descriptor* d : all_messages()) {
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            if (f->cpp_type() != FieldDescriptor::CPPTYPE_ENUM) continue;
            ++fields_seen;
            for (const int number : {77, -5}) {
                ASSERT_EQ(f->enum_type()->FindValueByNumber(number), nullptr);
                const std::string where = f->full_name() + "=" + std::to_string(number);
                const auto* prototype =
                    google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
                std::unique_ptr<Message> m(prototype->New());
                const Reflection* r = m->GetReflection();
                if (f->is_repeated()) {
                    r->AddEnumValue(m.get(), f, number);
                    r->AddEnumValue(m.get(), f, 0);
                } else {
                    r->SetEnumValue(m.get(), f, number);
                }
                std::unique_ptr<Message> back(prototype->New());
                ASSERT_TRUE(back->ParseFromString(m->SerializeAsString())) << where;
                if (f->is_repeated()) {
                    ASSERT_EQ(r->FieldSize(*back, f), 2) << where;
                    EXPECT_EQ(r->GetRepeatedEnumValue(*back, f, 0), number) << where;
                    EXPECT_EQ(r->GetRepeatedEnumValue(*back, f, 1), 0) << where;
                } else {
                    EXPECT_EQ(r->GetEnumValue(*back, f), number) << where;
                }
                EXPECT_TRUE(r->GetUnknownFields(*back).empty()) << where;
            }
        }
    }
    EXPECT_GT(fields_seen, 30);
}

// Enumeration value names carry their enumeration's name as a prefix (the
// generated C++ has one scope for all of them); the protocol's own name is
// what follows. Every enumeration starts at 0 and its names are unique.
TEST(MessagesRoundTrip, EnumValueNamesCarryTheirEnumName) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("enums.proto");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->enum_type_count(), 12);
    for (int i = 0; i < file->enum_type_count(); ++i) {
        const auto* e = file->enum_type(i);
        EXPECT_NE(e->FindValueByNumber(0), nullptr) << e->name();
        for (int k = 0; k < e->value_count(); ++k) {
            EXPECT_EQ(e->value(k)->name().rfind(e->name() + "_", 0), 0U) << e->value(k)->name();
        }
    }
}

// Every .proto file of the package is linked into the pool under its plain
// file name, so that imports and name lookups agree.
TEST(ProtoFiles, AllLinked) {
    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(TEV_NETWORK_PROTO_DIR)) {
        if (entry.path().extension() == ".proto") on_disk.insert(entry.path().filename().string());
    }
    std::set<std::string> listed;
    for (const auto& proto : tev_network_test::proto_files()) listed.emplace(proto.name);
    EXPECT_EQ(on_disk, listed);
    for (const auto& name : on_disk) {
        EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name), nullptr)
            << name;
    }
}

}  // namespace

} // namespace messages_roundtrip_test
