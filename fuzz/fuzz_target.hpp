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

#include <string>
#include <vector>

namespace ferrox_fuzz {

struct Seed {
    std::string name;  // file name inside the corpus
    std::string bytes;
};

// Defined by the target if it has seeds to write.
[[gnu::weak]] std::vector<Seed> fuzz_seeds();

} // namespace ferrox_fuzz
