#include "cpu_features.h"

#include <cstdlib>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define RUNDLE_HAVE_CPU_CHECK 1
#include <cpuid.h>
#endif

namespace rundle {

namespace {

const char* disabling_variable(const CpuFeature feature) {
    return feature == CpuFeature::avx2 ? "RUNDLE_DISABLE_AVX2" : "RUNDLE_DISABLE_SSE42";
}

bool disabled_by_environment(const CpuFeature feature) {
    const char* const value = std::getenv(disabling_variable(feature));
    return value != nullptr && value[0] != '\0';
}

#if RUNDLE_HAVE_CPU_CHECK
// The CPUID bits and the checks of GCC's __builtin_cpu_supports, asked
// directly: the C runtime of other toolchains (Zig's, whose clang builds
// the manylinux wheels) leaves that builtin's CPU model unset, so it would
// report no feature at all.
constexpr unsigned SSE42_BIT = 1u << 20;    // CPUID leaf 1, ECX
constexpr unsigned OSXSAVE_BIT = 1u << 27;  // CPUID leaf 1, ECX
constexpr unsigned AVX2_BIT = 1u << 5;      // CPUID leaf 7 subleaf 0, EBX
// XCR0: the system saves the SSE and the upper AVX registers.
constexpr unsigned long long SSE_AND_AVX_STATE = 0x6;

unsigned long long enabled_register_state() {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
}

bool cpu_has(const CpuFeature feature) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    if (feature == CpuFeature::sse42) {
        return (ecx & SSE42_BIT) != 0;
    }
    if ((ecx & OSXSAVE_BIT) == 0 ||
        (enabled_register_state() & SSE_AND_AVX_STATE) != SSE_AND_AVX_STATE) {
        return false;
    }
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & AVX2_BIT) != 0;
}
#else
bool cpu_has(const CpuFeature feature) {
    static_cast<void>(feature);
    return false;
}
#endif

}  // namespace

bool use_cpu_feature(const CpuFeature feature) {
    return !disabled_by_environment(feature) && cpu_has(feature);
}

}  // namespace rundle
