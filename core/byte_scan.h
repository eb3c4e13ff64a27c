// Scans along rows of bytes for the first position where a condition stops
// holding, 16 or 8 bytes per step. These scans are where the encoder spends
// its time: a label map is mostly long runs and rows equal to the row above.
#pragma once

#include <cstddef>
#include <cstdint>

// x86-64 always has SSE2; gcc and clang say so with __SSE2__, MSVC with _M_X64.
#if defined(__SSE2__) || defined(_M_X64)
#define RUNDLE_BYTE_SCAN_SSE2 1
#include <emmintrin.h>
#endif

#include "bit_scan.h"
#include "little_endian.h"

namespace rundle {

namespace byte_scan_detail {

// Index of the first set bit of a non-zero mask.
inline std::size_t first_set(const uint32_t mask) {
    return count_trailing_zeros(mask);
}

// How many leading bytes of two little-endian words agree, given their XOR.
inline std::size_t equal_prefix(const uint64_t difference) {
    return count_trailing_zeros(difference) / 8;
}

}  // namespace byte_scan_detail

// The first index in [begin, end) where a[i] != b[i], or `end`.
inline std::size_t first_difference(const uint8_t* a, const uint8_t* b, std::size_t begin,
                                    const std::size_t end) {
    using namespace byte_scan_detail;
#if defined(RUNDLE_BYTE_SCAN_SSE2)
    for (; begin + 16 <= end; begin += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + begin));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + begin));
        const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFF) {
            return begin + first_set(~equal & 0xFFFF);
        }
    }
#endif
    for (; begin + 8 <= end; begin += 8) {
        const uint64_t difference = load_le64(a + begin) ^ load_le64(b + begin);
        if (difference != 0) {
            return begin + equal_prefix(difference);
        }
    }
    while (begin < end && a[begin] == b[begin]) {
        ++begin;
    }
    return begin;
}

// The first index in [begin, end) where a[i] != value, or `end`.
inline std::size_t first_other_than(const uint8_t* a, const uint8_t value, std::size_t begin,
                                    const std::size_t end) {
    using namespace byte_scan_detail;
#if defined(RUNDLE_BYTE_SCAN_SSE2)
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
    for (; begin + 16 <= end; begin += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + begin));
        const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, pattern)));
        if (equal != 0xFFFF) {
            return begin + first_set(~equal & 0xFFFF);
        }
    }
#endif
    const uint64_t pattern_word = 0x0101010101010101ULL * value;
    for (; begin + 8 <= end; begin += 8) {
        const uint64_t difference = load_le64(a + begin) ^ pattern_word;
        if (difference != 0) {
            return begin + equal_prefix(difference);
        }
    }
    while (begin < end && a[begin] == value) {
        ++begin;
    }
    return begin;
}

}  // namespace rundle
