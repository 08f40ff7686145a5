#pragma once

// Encoding and decoding of the storage protocol's messages.
//
// The message classes come from protoc; this layer adds the behaviour the
// wire protocol fixes where libprotobuf alone differs:
//
// * Encoding leaves out a plain (no-presence) float or double field that
//   holds -0.0, exactly like 0.0. The generated serializer compares the bit
//   pattern and would write it. Coordinates (the fields of `Point`) keep
//   -0.0 as the generated serializer writes it: a copied model must come
//   back bit for bit. Types that can hold such a field are written
//   by typed encoders generated at build time (cmake/protoc-gen-encoders.py):
//   the bytes libprotobuf writes for the message with -0.0 read as 0.0, in
//   one size pass and one write pass, the message never copied. Types that
//   cannot are left to libprotobuf.
//
// * Decoding first walks the bytes against the message's descriptor and
//   refuses malformed input with a precise error, then lets libprotobuf
//   parse. Unknown fields are skipped (and not kept for re-encoding).
//
// Decode errors. Every failure is an Error whose chain reads, from the root
// outwards:
//
//   chain()[0]            what went wrong ("invalid tag value: 0",
//                         "invalid wire type: LengthDelimited (expected
//                         ThirtyTwoBit)", "buffer underflow", ...)
//   chain()[1 .. n-2]     one "Message.field" link per level, OUTERMOST
//                         level first, so that the joined text reads
//                         innermost first (see below)
//   chain()[n-1]          "failed to decode Protobuf message"
//
// Keys and length prefixes padded to more than five bytes are refused with
// "invalid varint": libprotobuf cannot read them. Should libprotobuf still
// refuse bytes that passed the checks, the root is "malformed message".
//
// so that `full()` is the decoder's text as peers report it:
//
//   failed to decode Protobuf message: Color.a: DynamicColorScale.ndv_color:
//   invalid wire type: LengthDelimited (expected ThirtyTwoBit)
//
// `root()` is the description alone, `message()` the prefix, and
// `decode_error_path()` gives the "Message.field" links innermost first.
// A level names the message and the field being read when the failure
// happened; a failure in a key, or in a field the message does not define,
// adds no link for that level (the enclosing fields still do).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <tev_helper/error.hpp>

namespace tev_network {

// Budget of nested messages (and skipped groups) below the outermost one.
inline constexpr int kDecodeRecursionLimit = 100;

// The outermost link of every decode error.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message";

// Encoding, with -0.0 in plain float/double fields left out like 0.0.
[[nodiscard]] std::string encode(const google::protobuf::Message& message);
// Appends the encoding to `out` (e.g. behind a frame header).
void encode_append(const google::protobuf::Message& message, std::string& out);
// Appends the encoding behind its length (a varint): the body of a
// length-delimited field, sized once.
void encode_append_delimited(const google::protobuf::Message& message, std::string& out);
// Length of what `encode` writes.
[[nodiscard]] std::size_t encoded_size(const google::protobuf::Message& message);

// Checks that `bytes` is a well-formed encoding of a message of type
// `descriptor`, without building it. Errors as described above.
[[nodiscard]] tev_helper::Result<void> validate(std::span<const std::byte> bytes,
                                                const google::protobuf::Descriptor& descriptor);

// Checks `bytes` and merges them into `message` (fields set again replace
// scalars, merge into messages and append to lists). When the checks
// refuse the bytes, `message` is left unchanged.
[[nodiscard]] tev_helper::Result<void> decode_into(std::span<const std::byte> bytes,
                                                   google::protobuf::Message& message);

// The "Message.field" links of a decode error, innermost first; empty for
// an error that is not a decode error or that happened outside any field.
[[nodiscard]] std::vector<std::string> decode_error_path(const tev_helper::Error& error);

namespace encoders {
struct Table;
}

namespace detail {
// Makes the typed encoders of another library of message classes known
// (the codec's tests use it for their own types). Must be called before the
// first encode or decode of any of its types.
void add_encoder_table(const encoders::Table& table);
// The path of types without a typed encoder: the generated serializer's
// output looked through for -0.0. Tests hold the two paths against each other.
void encode_append_by_scan(const google::protobuf::Message& message, std::string& out);
// Tables are keyed by descriptor address, so descriptors must live as long
// as the process (those of generated classes do).
// The descriptor-derived tables of one message type and all it embeds,
// built once per type and kept for the life of the process.
struct Schema;
const Schema& schema_for(const google::protobuf::Descriptor& descriptor);
tev_helper::Result<void> decode_with(const Schema& schema, std::span<const std::byte> bytes,
                                     google::protobuf::Message& message, bool merge);
} // namespace detail

// Checks `bytes` and parses them into a new message of type T.
template <typename T>
[[nodiscard]] tev_helper::Result<T> decode(std::span<const std::byte> bytes) {
    static const detail::Schema& schema = detail::schema_for(*T::descriptor());
    T message;
    if (auto done = detail::decode_with(schema, bytes, message, false); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return message;
}

template <typename T>
[[nodiscard]] tev_helper::Result<T> decode(std::string_view bytes) {
    return decode<T>(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

} // namespace tev_network
