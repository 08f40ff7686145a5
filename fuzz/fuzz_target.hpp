#pragma once

// How a fuzz target is declared. A target source puts its helpers in a
// namespace named after the file and ends with
//
//   FERROX_FUZZ_TARGET(name, test_one_input[, seeds[, initialize]]);
//
// at file scope, where
//
//   int test_one_input(const std::uint8_t* data, std::size_t size);
//
// must return 0 and may abort (or trip a sanitizer) only on a real fault.
// A target whose input has a shape of its own (a message type chosen by the
// first byte, frames of a scripted peer) also names `seeds`: valid inputs
// made with the real encoders, which `fuzz_replay <name> --write-seeds DIR`
// writes into its corpus. `initialize` runs once before the first input.
//
// The build picks what the declaration becomes: in the AFL++ executables
// (FERROX_FUZZ_ENGINE) the libFuzzer entry points that the engine's driver
// calls; in the replay program (FERROX_FUZZ_REPLAY), which holds every
// target, an entry of the table the program looks the target's name up in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox_fuzz {

struct Seed {
    std::string name;  // file name inside the corpus
    std::string bytes;
};

struct Target {
    std::string_view name;
    int (*test_one_input)(const std::uint8_t* data, std::size_t size) = nullptr;
    std::vector<Seed> (*seeds)() = nullptr;
    int (*initialize)(int* argc, char*** argv) = nullptr;
};

#if defined(FERROX_FUZZ_REPLAY)
// Every target of the program, in the order of their registration (the
// order of static initialisation, which the program does not rely on).
inline std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

inline bool register_target(const Target& target) {
    targets().push_back(target);
    return true;
}
#endif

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

#if defined(FERROX_FUZZ_REPLAY)
#define FERROX_FUZZ_TARGET(name, ...)                                                                   \
    [[maybe_unused]] static const bool ferrox_fuzz_registered_##name =                                 \
        ::ferrox_fuzz::register_target(::ferrox_fuzz::Target{#name, __VA_ARGS__})
#elif defined(FERROX_FUZZ_ENGINE)
// One target per executable here. The engine's driver calls
// LLVMFuzzerInitialize when it is defined; a target without an initializer
// gets one that does nothing, which is the same to the driver.
#define FERROX_FUZZ_TARGET(name, ...)                                                                   \
    static constexpr ::ferrox_fuzz::Target ferrox_fuzz_target_##name{#name, __VA_ARGS__};              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {                \
        return ferrox_fuzz_target_##name.test_one_input(data, size);                                   \
    }                                                                                                  \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {                                     \
        return ferrox_fuzz_target_##name.initialize ? ferrox_fuzz_target_##name.initialize(argc, argv) \
                                                    : 0;                                               \
    }                                                                                                  \
    static_assert(true)
#else
#error "a fuzz target is built either for the engine (FERROX_FUZZ_ENGINE) or for the replay (FERROX_FUZZ_REPLAY)"
#endif
