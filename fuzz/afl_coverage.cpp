// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc.
//
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block. We
// turn the block's address into an AFL edge the way AFL's own
// instrumentation does (hash of the previous block shifted, xor the current
// one) and count it in the shared map that afl-compiler-rt maps in. Addresses
// are taken relative to the executable's start, so that a queue entry means
// the same edges in every run whatever the load address. The comparison
// hooks of -fsanitize-coverage=trace-cmp come from afl-compiler-rt itself and
// feed AFL++'s comparison log (afl-fuzz -c 0).
//
// This file is built without coverage: the hook must not call itself.

#include <cstdint>

extern "C" {

extern unsigned char* __afl_area_ptr;
// Start of the executable's image, from the GNU linker.
extern const char __executable_start;

namespace {
// AFL++'s default map: 64 KiB, the size the fork server announces when no
// edge count is registered.
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;
thread_local std::uintptr_t previous_block = 0;
} // namespace

[[gnu::no_sanitize_coverage, gnu::no_sanitize("address", "undefined")]]
void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
              reinterpret_cast<std::uintptr_t>(&__executable_start);
    std::uintptr_t block = (((pc ^ (pc >> 15)) * 0x9E3779B1u) >> 7) & kMapMask;
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}

} // extern "C"

// GCC also reports float and double comparisons, which AFL++'s comparison
// log has no use for.
extern "C" {
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpf(float, float) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpd(double, double) {}
}
