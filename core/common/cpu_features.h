// The one choice, per process, between a kernel that needs an x86 CPU
// feature and its plain fallback: the CPU must have the feature, and the
// environment variable that disables it must be unset or empty when the
// kernel is first chosen (tests set it to run both kernels).
#pragma once

namespace rundle {

enum class CpuFeature {
    avx2,   // disabled by RUNDLE_DISABLE_AVX2
    sse42,  // disabled by RUNDLE_DISABLE_SSE42
};

// Whether kernels using `feature` may run. Always false where the compiler
// offers no run-time check of the CPU (non-x86 targets, other compilers).
bool use_cpu_feature(CpuFeature feature);

}  // namespace rundle
