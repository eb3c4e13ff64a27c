#include "cpu_features.h"

#include <cstdlib>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define RUNDLE_HAVE_CPU_CHECK 1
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

bool cpu_has(const CpuFeature feature) {
#if RUNDLE_HAVE_CPU_CHECK
    // __builtin_cpu_supports takes a literal, hence one call per feature.
    __builtin_cpu_init();
    if (feature == CpuFeature::avx2) {
        return __builtin_cpu_supports("avx2") != 0;
    }
    return __builtin_cpu_supports("sse4.2") != 0;
#else
    static_cast<void>(feature);
    return false;
#endif
}

}  // namespace

bool use_cpu_feature(const CpuFeature feature) {
    return !disabled_by_environment(feature) && cpu_has(feature);
}

}  // namespace rundle
