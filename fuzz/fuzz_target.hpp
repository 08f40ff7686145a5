#pragma once

// What a fuzz target offers besides its entry point
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
//
// which must return 0 and may abort (or trip a sanitizer) only on a real
// fault.
//
// A target whose input has a shape of its own (a message type chosen by the
// first byte, frames of a scripted peer) also defines `fuzz_seeds`: valid
// inputs made with the real encoders, which
// `fuzz_replay_<name> --write-seeds DIR` writes into its corpus.

#include <cstdint>
#include <string>
#include <vector>

namespace ferrox_fuzz {

struct Seed {
    std::string name;  // file name inside the corpus
    std::string bytes;
};

// Defined by the target if it has seeds to write.
[[gnu::weak]] std::vector<Seed> fuzz_seeds();

// Inputs made of length-prefixed items: reads one base-128 varint at `p`
// and moves past it; false when the input ends inside it or it runs past
// 64 bits.
inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const std::uint8_t b = *p++;
        out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// One item of such an input, for seeds: the varint length, then `body`.
inline std::string length_prefixed(const std::string& body) {
    std::string out;
    std::uint64_t v = body.size();
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out + body;
}

} // namespace ferrox_fuzz
