// The coverage hooks as no-ops, for executables of the fuzz build that run
// without the engine (the corpus replays): the libraries they link carry
// GCC's coverage calls. Built without coverage itself.

#include <cstdint>

extern "C" {
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_pc() {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpf(float, float) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_cmpd(double, double) {}
[[gnu::no_sanitize_coverage]] void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
}
