#pragma once

// The table of typed encoders that cmake/protoc-gen-encoders.py writes for a
// library of message classes, one entry per type that can hold a plain float
// or double. The codec looks types up in it; nothing else should need it.

#include <cstddef>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include <google/protobuf/message.h>

namespace tev_network::encoders {

struct Entry {
    // The generated class: a dynamic message of the same descriptor is not
    // one, and the encoder reads the class's own members.
    const std::type_info* type;
    // The class's default instance (its descriptor names the type).
    const google::protobuf::Message& (*prototype)();
    // Size pass: returns the encoded length and appends, in the order the
    // write pass needs them, the lengths of nested messages and packed runs.
    std::size_t (*size)(const google::protobuf::Message&, std::vector<std::size_t>&);
    // Write pass: writes exactly the bytes the size pass counted, reading the
    // lengths it recorded through the cursor.
    std::uint8_t* (*write)(const google::protobuf::Message&, std::uint8_t*, const std::size_t*&);
};

struct Table {
    const Entry* entries = nullptr;
    std::size_t count = 0;
};

} // namespace tev_network::encoders
