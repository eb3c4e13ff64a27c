// Counting trailing zero bits, set bits and binary digits, the bit
// operations the codec needs: compiler builtins under gcc and clang,
// intrinsics under MSVC, and a plain loop anywhere else.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace rundle {

// The number of trailing zero bits of a non-zero 32-bit value.
inline unsigned count_trailing_zeros(const uint32_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctz(value));
#elif defined(_MSC_VER)
    unsigned long index = 0;
    _BitScanForward(&index, value);
    return static_cast<unsigned>(index);
#else
    unsigned count = 0;
    for (uint32_t rest = value; (rest & 1u) == 0; rest >>= 1) {
        ++count;
    }
    return count;
#endif
}

// The number of trailing zero bits of a non-zero 64-bit value.
inline unsigned count_trailing_zeros(const uint64_t value) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(value));
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
    unsigned long index = 0;
    _BitScanForward64(&index, value);
    return static_cast<unsigned>(index);
#else
    const auto low = static_cast<uint32_t>(value);
    return low != 0 ? count_trailing_zeros(low)
                    : 32 + count_trailing_zeros(static_cast<uint32_t>(value >> 32));
#endif
}

// The number of binary digits of `x`: the smallest n >= 0 with x < 2^n.
// Fields of a record are this wide for the largest value they hold.
inline uint8_t bit_width(uint64_t x) {
    uint8_t n = 0;
    for (; x != 0; x >>= 1) {
        ++n;
    }
    return n;
}

// The number of set bits of `bits`.
inline unsigned count_set_bits(const uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_popcountll(bits));
#else
    unsigned count = 0;
    for (uint64_t rest = bits; rest != 0; rest &= rest - 1) {
        ++count;
    }
    return count;
#endif
}

}  // namespace rundle
