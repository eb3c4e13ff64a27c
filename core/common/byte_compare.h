// Comparisons of byte ranges and of ranges of pixels of 1, 2, 4 or 8 bytes:
// the encoder's inner loops. The kernels use
// AVX2 where the CPU has it, chosen once per process, SSE2 on other x86-64
// CPUs and plain C++ elsewhere. Setting the environment variable
// RUNDLE_DISABLE_AVX2 to a non-empty value before the first comparison keeps
// a CPU with AVX2 on the SSE2 kernels (tests run both).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rundle {

// "avx2", "sse2" or "portable": the kernels in use.
const char* byte_compare_kernel_name();

// Compares `words` blocks of 64 bytes at `a` and `b`: bit i of out[k] is set
// where a[64k + i] == b[64k + i]. Every byte it reads must exist.
void compare_words(const uint8_t* a, const uint8_t* b, std::size_t words, uint64_t* out);

// Compares `words` blocks of 64 pixels of `pixel_bytes` bytes each (1, 2,
// 4 or 8) at `a` and `b`: bit i of out[k] is set where pixel 64k + i of `a`
// equals that of `b`, all its bytes alike. Every byte it reads must exist.
void compare_pixel_words(const uint8_t* a, const uint8_t* b, std::size_t words,
                         unsigned pixel_bytes, uint64_t* out);

// The first index i < count where a[i] != b[i], or `count`.
std::size_t first_difference(const uint8_t* a, const uint8_t* b, std::size_t count);

// The first index i in [begin, end) where a[i] != value, or `end`.
std::size_t first_other_than(const uint8_t* a, uint8_t value, std::size_t begin,
                             std::size_t end);

}  // namespace rundle
