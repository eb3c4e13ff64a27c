// Counting trailing zero bits and set bits, through the compiler's builtin where there is
// one and MSVC's intrinsic otherwise.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace rundle {

// The index of the lowest set bit of `bits`, which must not be 0.
inline unsigned count_trailing_zeros(const uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(bits));
#elif defined(_MSC_VER) && defined(_M_X64)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return static_cast<unsigned>(index);
#elif defined(_MSC_VER)
    unsigned long index;
    const auto low = static_cast<unsigned long>(bits);
    if (_BitScanForward(&index, low)) {
        return static_cast<unsigned>(index);
    }
    _BitScanForward(&index, static_cast<unsigned long>(bits >> 32));
    return static_cast<unsigned>(index) + 32;
#else
    unsigned index = 0;
    uint64_t rest = bits;
    while ((rest & 1) == 0) {
        rest >>= 1;
        ++index;
    }
    return index;
#endif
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
