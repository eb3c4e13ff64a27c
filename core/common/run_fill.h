// Writes a run of equal pixels with 32-byte stores. Runs of a row are
// written left to right and rows top to bottom, so a store may run past the
// run's end: the pixels it covers there are written again by the runs that
// follow. The caller names the end of the memory it will cover (`limit`);
// no store reaches it, and a run too close to it is filled exactly, as is a
// long run of one-byte pixels (by memset).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "force_inline.h"

namespace rundle {

// Bytes a wide run fill may write past the run's end, at most.
inline constexpr std::size_t RUN_FILL_OVERRUN = 31;

// Runs of one-byte pixels from this length on go to memset, whose stores
// are wider than the loop's where the CPU has them.
inline constexpr std::size_t LONG_BYTE_RUN = 256;

// The 8-byte word holding copies of `value`, for pixels of 1, 2, 4 or 8 bytes.
template <class T>
inline uint64_t repeated_word(const T value) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "pixels of 1, 2, 4 or 8 bytes");
    constexpr uint64_t ones = sizeof(T) == 1   ? 0x0101010101010101u
                              : sizeof(T) == 2 ? 0x0001000100010001u
                              : sizeof(T) == 4 ? 0x0000000100000001u
                                               : 1u;
    return uint64_t{value} * ones;
}

// Writes `count` (at least 1) copies of `value` from `at`, and possibly
// pixels after them up to RUN_FILL_OVERRUN bytes past, never at or past
// `limit`.
template <class T>
RUNDLE_FORCE_INLINE void fill_run(T* const at, const std::size_t count, const T value,
                                  const T* const limit) {
    const std::size_t bytes = count * sizeof(T);
    const auto room = static_cast<std::size_t>(limit - at) * sizeof(T);
    if (room < bytes + RUN_FILL_OVERRUN + 1) {
        std::fill_n(at, count, value);
        return;
    }
    if constexpr (sizeof(T) == 1) {
        if (bytes >= LONG_BYTE_RUN) {
            std::memset(at, static_cast<unsigned char>(value), count);
            return;
        }
    }
    const uint64_t word = repeated_word(value);
    auto* const out = reinterpret_cast<unsigned char*>(at);
    std::size_t written = 0;
    do {
        std::memcpy(out + written, &word, 8);
        std::memcpy(out + written + 8, &word, 8);
        std::memcpy(out + written + 16, &word, 8);
        std::memcpy(out + written + 24, &word, 8);
        written += 32;
    } while (written < bytes);
}

}  // namespace rundle
