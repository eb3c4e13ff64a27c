// A function the compiler must inline: for the small helpers of a decoding
// loop whose state (cursors, counters) then stays in registers instead of
// being written back to memory on every call.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define RUNDLE_FORCE_INLINE __attribute__((always_inline)) inline
#elif defined(_MSC_VER)
#define RUNDLE_FORCE_INLINE __forceinline
#else
#define RUNDLE_FORCE_INLINE inline
#endif
