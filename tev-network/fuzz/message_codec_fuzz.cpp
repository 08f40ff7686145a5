// Fuzz target: server replies through the checked decoder.
//
// Input: one byte choosing the reply type (modulo the table below), then the
// message bytes as they would come out of a gRPC frame. Besides "no crash,
// no sanitizer report", every input checks what the codec promises:
//
// * `validate` and `decode` agree: bytes that pass the checks decode, bytes
//   refused by one are refused by the other with the same text;
// * a decoded message encodes to bytes that decode again, and encoding that
//   second message gives the same bytes (the encoding is stable);
// * `encoded_size` is the size of what `encode` writes;
// * the encoding leaves no -0.0 in a plain float or double field;
// * merging the same bytes again into the decoded message succeeds.
//
// The table only grows at its end: a corpus file keeps meaning the same type.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "colormap.pb.h"
#include "common.pb.h"
#include "feature.pb.h"
#include "feature_class.pb.h"
#include "geometry_stream.pb.h"
#include "moma.pb.h"
#include "network.pb.h"
#include "query_filter.pb.h"
#include "srs.pb.h"
#include "texture.pb.h"

#include "fuzz_target.hpp"
#include "tev_network/codec.hpp"
#include "tev_network/methods.hpp"

namespace message_codec_fuzz {

namespace {

namespace pb = google::protobuf;

[[noreturn]] void fault(const char* what, const pb::Descriptor& type) {
    std::fprintf(stderr, "message_codec: %s (%s)\n", what, type.full_name().c_str());
    std::abort();
}

// True when a plain (no-presence) float or double field anywhere in `m`
// holds -0.0 that the encoder leaves out (coordinates keep theirs).
bool holds_plain_negative_zero(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const pb::Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* fd = d->field(i);
        if (fd->message_type() != nullptr) {
            if (fd->is_repeated()) {
                for (int k = 0; k < r->FieldSize(m, fd); ++k) {
                    if (holds_plain_negative_zero(r->GetRepeatedMessage(m, fd, k))) {
                        return true;
                    }
                }
            } else if (r->HasField(m, fd) && holds_plain_negative_zero(r->GetMessage(m, fd))) {
                return true;
            }
            continue;
        }
        if (fd->is_repeated() || fd->has_presence() || d->full_name() == "Point") {  // coordinates keep -0.0
            continue;
        }
        if (fd->type() == pb::FieldDescriptor::TYPE_DOUBLE) {
            double v = r->GetDouble(m, fd);
            if (v == 0.0 && std::signbit(v)) {
                return true;
            }
        } else if (fd->type() == pb::FieldDescriptor::TYPE_FLOAT) {
            float v = r->GetFloat(m, fd);
            if (v == 0.0F && std::signbit(v)) {
                return true;
            }
        }
    }
    return false;
}

std::span<const std::byte> as_bytes(std::string_view s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

template <typename T>
void check(std::span<const std::byte> bytes) {
    const pb::Descriptor& type = *T::descriptor();
    auto checked = tev_network::validate(bytes, type);
    auto decoded = tev_network::decode<T>(bytes);
    if (!decoded) {
        const auto& error = decoded.error();
        if (error.chain().empty() || error.chain().back() != tev_network::kDecodeErrorPrefix) {
            fault("a refusal without the decoder's prefix", type);
        }
        if (checked && error.root() != "malformed message") {
            fault("validate passed bytes that decode refused", type);
        }
        if (!checked && checked.error().full() != error.full()) {
            fault("validate and decode refused with different texts", type);
        }
        return;
    }
    if (!checked) {
        fault("decode took bytes that validate refused", type);
    }

    const std::string first = tev_network::encode(*decoded);
    if (tev_network::encoded_size(*decoded) != first.size()) {
        fault("encoded_size differs from the encoding", type);
    }
    auto again = tev_network::decode<T>(as_bytes(first));
    if (!again) {
        fault("an encoding of a decoded message does not decode", type);
    }
    if (holds_plain_negative_zero(*again)) {
        fault("the encoding kept a -0.0 in a plain field", type);
    }
    if (tev_network::encode(*again) != first) {
        fault("encoding is not stable across a round trip", type);
    }
    std::string appended = "prefix";
    tev_network::encode_append(*decoded, appended);
    if (std::string_view(appended).substr(6) != first) {
        fault("encode_append differs from encode", type);
    }

    if (!tev_network::decode_into(bytes, *decoded)) {
        fault("merging accepted bytes a second time failed", type);
    }
}

using Check = void (*)(std::span<const std::byte>);

// Every message the client decodes from a server. Append only.
constexpr Check kReplies[] = {
    &check<::GetVersionResponse>,
    &check<::GetCompressionConfigResponse>,
    &check<::DownloadFeatureAsSfsResponse>,
    &check<::FeatureDescription>,
    &check<::Empty>,
    &check<::FeatureAttributeDescription>,
    &check<::FeatureAttributeAlias>,
    &check<::FeatureAttributeWithFeatureData>,
    &check<::FeatureClassDescription>,
    &check<::RenameFeatureClassResponse>,
    &check<::FeatureClassData>,
    &check<::FeaturePropertyDescription>,
    &check<::FeaturePropertyAlias>,
    &check<::ColormapDesc>,
    &check<::GetColormapResponse>,
    &check<::DynamicColorScale>,
    &check<::GetColorscaleResponse>,
    &check<::QueryFilterSummary>,
    &check<::QueryFilter>,
    &check<::MomaElement>,
    &check<::NodeLink>,
    &check<::GetAllChildElementInfosForNodeLinkResponse>,
    &check<::ElementWithParentCount>,
    &check<::LockInfo>,
    &check<::CommitDesc>,
    &check<::SrsDefinition>,
    &check<::User>,
    &check<::CreateFeatureResponse>,
    &check<::LoadFeatureStream>,
    &check<::GetProj4Response>,
    &check<::DownloadTextureForTinResponse>,
};
constexpr std::size_t kReplyCount = std::size(kReplies);

// The reply types of the method table, so that a method added later without
// its reply here is noticed (by the corpus replay) rather than left unfuzzed.
const pb::Descriptor* const kReplyTypes[] = {
    ::GetVersionResponse::descriptor(),
    ::GetCompressionConfigResponse::descriptor(),
    ::DownloadFeatureAsSfsResponse::descriptor(),
    ::FeatureDescription::descriptor(),
    ::Empty::descriptor(),
    ::FeatureAttributeDescription::descriptor(),
    ::FeatureAttributeAlias::descriptor(),
    ::FeatureAttributeWithFeatureData::descriptor(),
    ::FeatureClassDescription::descriptor(),
    ::RenameFeatureClassResponse::descriptor(),
    ::FeatureClassData::descriptor(),
    ::FeaturePropertyDescription::descriptor(),
    ::FeaturePropertyAlias::descriptor(),
    ::ColormapDesc::descriptor(),
    ::GetColormapResponse::descriptor(),
    ::DynamicColorScale::descriptor(),
    ::GetColorscaleResponse::descriptor(),
    ::QueryFilterSummary::descriptor(),
    ::QueryFilter::descriptor(),
    ::MomaElement::descriptor(),
    ::NodeLink::descriptor(),
    ::GetAllChildElementInfosForNodeLinkResponse::descriptor(),
    ::ElementWithParentCount::descriptor(),
    ::LockInfo::descriptor(),
    ::CommitDesc::descriptor(),
    ::SrsDefinition::descriptor(),
    ::User::descriptor(),
    ::CreateFeatureResponse::descriptor(),
    ::LoadFeatureStream::descriptor(),
    ::GetProj4Response::descriptor(),
    ::DownloadTextureForTinResponse::descriptor(),
};
static_assert(std::size(kReplyTypes) == kReplyCount);

bool every_reply_covered() {
    for (const auto& method : tev_network::methods::all) {
        bool found = false;
        for (const auto* type : kReplyTypes) {
            found = found || type->full_name() == method.reply;
        }
        if (!found) {
            std::fprintf(stderr, "message_codec: reply type %.*s of %.*s has no entry in the fuzz table\n",
                         static_cast<int>(method.reply.size()), method.reply.data(),
                         static_cast<int>(method.path.size()), method.path.data());
            return false;
        }
    }
    return true;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    static const bool covered = every_reply_covered();
    if (!covered) {
        std::abort();
    }
    if (size == 0) {
        return 0;
    }
    kReplies[data[0] % kReplyCount](std::as_bytes(std::span<const std::uint8_t>(data + 1, size - 1)));
    return 0;
}

namespace {

// Sets every field of `m` (each oneof to its last member, lists to two
// entries, nested messages down to `depth` levels), with values that make the
// encoder work: negative numbers, -0.0 in the first plain float fields,
// non-ASCII text.
void populate(pb::Message& m, int depth, int& counter) {
    const pb::Reflection* r = m.GetReflection();
    const pb::Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* fd = d->field(i);
        const int n = fd->is_repeated() ? 2 : 1;
        for (int k = 0; k < n; ++k) {
            const int v = ++counter;
            const bool negative = v % 3 == 0;
            switch (fd->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: {
                std::int32_t x = negative ? -v : v;
                fd->is_repeated() ? r->AddInt32(&m, fd, x) : r->SetInt32(&m, fd, x);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_INT64: {
                std::int64_t x = negative ? -std::int64_t(v) << 33 : v;
                fd->is_repeated() ? r->AddInt64(&m, fd, x) : r->SetInt64(&m, fd, x);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                fd->is_repeated() ? r->AddUInt32(&m, fd, 0xFFFFFFF0u + v % 8) : r->SetUInt32(&m, fd, 0xFFFFFFF0u + v % 8);
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                fd->is_repeated() ? r->AddUInt64(&m, fd, std::uint64_t(v) << 40) : r->SetUInt64(&m, fd, std::uint64_t(v) << 40);
                break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
                double x = v % 2 == 0 ? -0.0 : v + 0.25;
                fd->is_repeated() ? r->AddDouble(&m, fd, x) : r->SetDouble(&m, fd, x);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_FLOAT: {
                float x = v % 2 == 0 ? -0.0F : static_cast<float>(v) + 0.5F;
                fd->is_repeated() ? r->AddFloat(&m, fd, x) : r->SetFloat(&m, fd, x);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                fd->is_repeated() ? r->AddBool(&m, fd, v % 2 == 1) : r->SetBool(&m, fd, true);
                break;
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                const pb::EnumDescriptor* e = fd->enum_type();
                const pb::EnumValueDescriptor* value = e->value(v % e->value_count());
                fd->is_repeated() ? r->AddEnum(&m, fd, value) : r->SetEnum(&m, fd, value);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_STRING: {
                std::string x = fd->type() == pb::FieldDescriptor::TYPE_BYTES
                                    ? std::string("\x00\xff\x80", 3) + std::to_string(v)
                                    : "Fl\xc3\xa4" "che " + std::to_string(v);
                fd->is_repeated() ? r->AddString(&m, fd, x) : r->SetString(&m, fd, x);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                if (depth > 0) {
                    populate(fd->is_repeated() ? *r->AddMessage(&m, fd) : *r->MutableMessage(&m, fd), depth - 1,
                             counter);
                }
                break;
            }
        }
    }
}

} // namespace

using ferrox_fuzz::Seed;

// Per reply type: one message with every field set, written with the real
// encoder (so without its -0.0 values), and the empty message.
std::vector<Seed> seeds() {
    std::vector<Seed> seeds;
    for (std::size_t index = 0; index < kReplyCount; ++index) {
        const pb::Descriptor* type = kReplyTypes[index];
        std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
        int counter = 0;
        populate(*m, 3, counter);
        std::string full(1, static_cast<char>(index));
        full += tev_network::encode(*m);
        seeds.push_back({"seed-" + type->full_name(), std::move(full)});
        seeds.push_back({"seed-" + type->full_name() + "-empty", std::string(1, static_cast<char>(index))});
    }
    return seeds;
}

} // namespace message_codec_fuzz

FERROX_FUZZ_TARGET(message_codec, message_codec_fuzz::test_one_input, message_codec_fuzz::seeds);
