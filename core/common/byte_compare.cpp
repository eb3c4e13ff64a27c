/*
 * Compares two byte buffers, either into bitmaps with one bit per equal byte or pixel, or by
 * scanning for the first position that breaks a match. Each public function forwards to a table of
 * function pointers, filled on first use with AVX2, SSE2 or portable kernels. The kernels of the
 * different sets return the same results and differ only in how many bytes they take per step. The
 * scans work in whole vectors or 64-byte blocks and hand what is left to shared tail helpers, so
 * nothing is read past the given range.
 */
#include "byte_compare.h"

#include <cstring>

#include "bit_scan.h"
#include "cpu_features.h"
#include "little_endian.h"

#if defined(__SSE2__) || defined(_M_X64)
// Where this stays undefined, the #if tests below read it as 0 and the portable kernels are
// compiled instead.
#define RUNDLE_HAVE_SSE2 1
#include <emmintrin.h>
#endif
#if RUNDLE_HAVE_SSE2 && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
// The AVX2 kernels rely on the target attribute of gcc and clang, which lets single functions use
// AVX2 while the rest of the file is built for the baseline CPU.
#define RUNDLE_HAVE_AVX2_DISPATCH 1
#include <immintrin.h>
#endif

namespace rundle {

namespace {

// Positions covered by one result word, one bit each in a uint64_t. It is also the block size of
// the first-difference scans.
constexpr std::size_t WORD_BYTES = 64;

// The tail of a first-difference scan, 8 bytes then 1 byte per step.
std::size_t first_difference_from(const uint8_t* a, const uint8_t* b, std::size_t begin,
                                  const std::size_t count) {
    // The little-endian load puts the byte at the lowest address in the lowest bits, so the lowest
    // set bit of the XOR belongs to the first differing byte. If that is byte 3, the bit lies
    // between 24 and 31, and dividing by 8 gives 3.
    for (; begin + 8 <= count; begin += 8) {
        const uint64_t difference = load_le64(a + begin) ^ load_le64(b + begin);
        if (difference != 0) {
            return begin + count_trailing_zeros(difference) / 8;
        }
    }
    // At most 7 bytes are left here. When they all agree the result is count itself.
    while (begin < count && a[begin] == b[begin]) {
        ++begin;
    }
    return begin;
}

// The tail of a scan for another value, 8 bytes then 1 byte per step.
std::size_t first_other_than_from(const uint8_t* a, const uint8_t value, std::size_t begin,
                                  const std::size_t end) {
    // Repeats the value in all eight bytes: 0xAB becomes 0xABABABABABABABAB. No product exceeds
    // 255, so nothing carries into the next byte.
    const uint64_t copies = 0x0101010101010101ULL * value;
    for (; begin + 8 <= end; begin += 8) {
        const uint64_t difference = load_le64(a + begin) ^ copies;
        if (difference != 0) {
            return begin + count_trailing_zeros(difference) / 8;
        }
    }
    while (begin < end && a[begin] == value) {
        ++begin;
    }
    return begin;
}

#if !RUNDLE_HAVE_SSE2
// Bit i of out[k] is set when byte k * 64 + i is the same in both buffers, the layout that the
// vector kernels reproduce.
void compare_words_portable(const uint8_t* a, const uint8_t* b, const std::size_t words,
                            uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (std::size_t i = 0; i < WORD_BYTES; ++i) {
            // The cast must come before the shift: the comparison would otherwise be shifted as an
            // int, which is undefined for i of 32 and above.
            equal |= static_cast<uint64_t>(a[k * WORD_BYTES + i] == b[k * WORD_BYTES + i]) << i;
        }
        out[k] = equal;
    }
}

// Pixels of `Bytes` bytes, compared whole.
template <std::size_t Bytes>
void compare_pixel_words_portable(const uint8_t* a, const uint8_t* b, const std::size_t words,
                                  uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (std::size_t i = 0; i < WORD_BYTES; ++i) {
            // One result word spans 64 pixels, not 64 bytes, so each step of k advances 64 * Bytes
            // bytes.
            const std::size_t offset = (k * WORD_BYTES + i) * Bytes;
            equal |= static_cast<uint64_t>(std::memcmp(a + offset, b + offset, Bytes) == 0) << i;
        }
        out[k] = equal;
    }
}

std::size_t first_difference_portable(const uint8_t* a, const uint8_t* b,
                                      const std::size_t count) {
    return first_difference_from(a, b, 0, count);
}

std::size_t first_other_than_portable(const uint8_t* a, const uint8_t value,
                                      const std::size_t begin, const std::size_t end) {
    return first_other_than_from(a, value, begin, end);
}
#endif

#if RUNDLE_HAVE_SSE2
__m128i load_16(const uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The result fits in the low 16 bits, bit i for byte i. It is returned as 64 bits wide so that
// equal_64_sse2 can shift it by up to 48.
uint64_t equal_16(const uint8_t* a, const uint8_t* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}

uint64_t equal_64_sse2(const uint8_t* a, const uint8_t* b) {
    return equal_16(a, b) | equal_16(a + 16, b + 16) << 16 | equal_16(a + 32, b + 32) << 32 |
           equal_16(a + 48, b + 48) << 48;
}

void compare_words_sse2(const uint8_t* a, const uint8_t* b, const std::size_t words,
                        uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        out[k] = equal_64_sse2(a + k * WORD_BYTES, b + k * WORD_BYTES);
    }
}

// 64 pixels of 2 bytes: each 16-byte pair of comparisons narrowed to bytes.
void compare_words_16_sse2(const uint8_t* a, const uint8_t* b, const std::size_t words,
                           uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (unsigned part = 0; part < 4; ++part) {
            // The 64 pixels take 128 bytes, split into four parts of 32 bytes that yield 16 bits
            // each.
            const uint8_t* const x = a + k * 128 + part * 32;
            const uint8_t* const y = b + k * 128 + part * 32;
            // Each 16-bit lane becomes 0 or -1. The signed saturating pack keeps these as 0x00 and
            // 0xFF, with the lanes of low first, so the mask has one bit per pixel in pixel order.
            const __m128i low = _mm_cmpeq_epi16(load_16(x), load_16(y));
            const __m128i high = _mm_cmpeq_epi16(load_16(x + 16), load_16(y + 16));
            const auto bits =
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
            equal |= static_cast<uint64_t>(bits) << (16 * part);
        }
        out[k] = equal;
    }
}

// 64 pixels of 4 or 8 bytes: one sign bit per pixel from each comparison.
// SSE2 compares 32-bit lanes, so a pixel of 8 bytes is equal when both of
// its halves are.
template <std::size_t Bytes>
void compare_wide_words_sse2(const uint8_t* a, const uint8_t* b, const std::size_t words,
                             uint64_t* out) {
    // 4 pixels of 4 bytes or 2 pixels of 8 bytes, hence 16 or 32 vectors for each result word.
    constexpr unsigned pixels_per_vector = 16 / Bytes;
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (unsigned part = 0; part < 64 / pixels_per_vector; ++part) {
            const std::size_t offset = (k * 64 + part * pixels_per_vector) * Bytes;
            const __m128i halves = _mm_cmpeq_epi32(load_16(a + offset), load_16(b + offset));
            uint32_t bits = 0;
            if constexpr (Bytes == 4) {
                bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(halves)));
            } else {
                // The shuffle swaps the two 32-bit halves inside each 64-bit lane, so the AND
                // leaves a lane set only if both halves matched. Without it, the movemask would
                // see just the upper half, and pixels differing only in their lower half would
                // count as equal.
                const __m128i both =
                    _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
                bits = static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(both)));
            }
            equal |= static_cast<uint64_t>(bits) << (part * pixels_per_vector);
        }
        out[k] = equal;
    }
}

std::size_t first_difference_sse2(const uint8_t* a, const uint8_t* b, const std::size_t count) {
    std::size_t begin = 0;
    for (; begin + WORD_BYTES <= count; begin += WORD_BYTES) {
        const uint64_t equal = equal_64_sse2(a + begin, b + begin);
        // A block with a mismatch has a zero bit in equal, so ~equal is non-zero, as
        // count_trailing_zeros requires.
        if (equal != ~uint64_t{0}) {
            return begin + count_trailing_zeros(~equal);
        }
    }
    // Fewer than 64 bytes remain. The helper takes the absolute start index, so its result needs
    // no adjustment.
    return first_difference_from(a, b, begin, count);
}

std::size_t first_other_than_sse2(const uint8_t* a, const uint8_t value, std::size_t begin,
                                  const std::size_t end) {
    const __m128i copies = _mm_set1_epi8(static_cast<char>(value));
    for (; begin + 16 <= end; begin += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + begin));
        const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, copies)));
        // Inverting also sets the upper 16 bits, which stand for no byte, so they are masked off.
        // A first mismatch at byte 5, with the others equal, gives 0xFFDF, which inverts to 0x0020
        // and yields 5.
        if (equal != 0xFFFF) {
            return begin + count_trailing_zeros(~equal & 0xFFFF);
        }
    }
    return first_other_than_from(a, value, begin, end);
}
#endif

#if RUNDLE_HAVE_AVX2_DISPATCH
// May run only on a CPU with AVX2, like the other functions carrying this attribute. They are
// reached through the table that choose_kernels fills after testing for the feature.
__attribute__((target("avx2"))) uint64_t equal_64_avx2(const uint8_t* a, const uint8_t* b) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
    const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return low | static_cast<uint64_t>(high) << 32;
}

__attribute__((target("avx2"))) void compare_words_avx2(const uint8_t* a, const uint8_t* b,
                                                        const std::size_t words, uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        out[k] = equal_64_avx2(a + k * WORD_BYTES, b + k * WORD_BYTES);
    }
}

// Carries the target attribute as well, because the 256-bit intrinsic cannot be used in a function
// built for the baseline.
__attribute__((target("avx2"))) __m256i load_32(const uint8_t* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// 64 pixels of 2 bytes: two comparisons packed to bytes, whose order the
// pack interleaves by 128-bit lane and the permutation restores.
__attribute__((target("avx2"))) void compare_words_16_avx2(const uint8_t* a, const uint8_t* b,
                                                           const std::size_t words,
                                                           uint64_t* out) {
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (unsigned part = 0; part < 2; ++part) {
            const uint8_t* const x = a + k * 128 + part * 64;
            const uint8_t* const y = b + k * 128 + part * 64;
            const __m256i low = _mm256_cmpeq_epi16(load_32(x), load_32(y));
            const __m256i high = _mm256_cmpeq_epi16(load_32(x + 32), load_32(y + 32));
            // After the pack, the 64-bit quarters hold pixels 0-7, 16-23, 8-15 and 24-31. 0xD8
            // selects quarters 0, 2, 1, 3, which puts them back in order. Without it, bits 8 to 15
            // would describe pixels 16 to 23.
            const __m256i packed =
                _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xD8);
            const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(packed));
            equal |= static_cast<uint64_t>(bits) << (32 * part);
        }
        out[k] = equal;
    }
}

// 64 pixels of 4 or 8 bytes: one sign bit per pixel from each comparison.
template <std::size_t Bytes>
__attribute__((target("avx2"))) void compare_wide_words_avx2(const uint8_t* a, const uint8_t* b,
                                                             const std::size_t words,
                                                             uint64_t* out) {
    // 8 pixels of 4 bytes or 4 pixels of 8 bytes, hence 8 or 16 vectors for each result word.
    constexpr unsigned pixels_per_vector = 32 / Bytes;
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t equal = 0;
        for (unsigned part = 0; part < 64 / pixels_per_vector; ++part) {
            const std::size_t offset = (k * 64 + part * pixels_per_vector) * Bytes;
            const __m256i x = load_32(a + offset);
            const __m256i y = load_32(b + offset);
            uint32_t bits = 0;
            if constexpr (Bytes == 4) {
                bits = static_cast<uint32_t>(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, y))));
            } else {
                // AVX2 compares 64-bit lanes directly, so the halves need no combining as they do
                // under SSE2.
                bits = static_cast<uint32_t>(
                    _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x, y))));
            }
            equal |= static_cast<uint64_t>(bits) << (part * pixels_per_vector);
        }
        out[k] = equal;
    }
}

__attribute__((target("avx2"))) std::size_t first_difference_avx2(const uint8_t* a,
                                                                  const uint8_t* b,
                                                                  const std::size_t count) {
    std::size_t begin = 0;
    for (; begin + WORD_BYTES <= count; begin += WORD_BYTES) {
        const uint64_t equal = equal_64_avx2(a + begin, b + begin);
        if (equal != ~uint64_t{0}) {
            return begin + count_trailing_zeros(~equal);
        }
    }
    return first_difference_from(a, b, begin, count);
}

__attribute__((target("avx2"))) std::size_t first_other_than_avx2(const uint8_t* a,
                                                                  const uint8_t value,
                                                                  std::size_t begin,
                                                                  const std::size_t end) {
    const __m256i copies = _mm256_set1_epi8(static_cast<char>(value));
    for (; begin + 32 <= end; begin += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + begin));
        const auto equal =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, copies)));
        // All 32 bits of the mask stand for bytes here, so the inverted value needs no masking,
        // unlike in the 16-byte version.
        if (equal != 0xFFFFFFFF) {
            return begin + count_trailing_zeros(~equal);
        }
    }
    return first_other_than_from(a, value, begin, end);
}
#endif

using CompareWords = void (*)(const uint8_t*, const uint8_t*, std::size_t, uint64_t*);

// One set of kernels, filled by position in choose_kernels. The four comparison members share a
// type, so swapping two of them there would still compile and give wrong bitmaps.
struct Kernels {
    CompareWords compare_words;
    // Pixels of 2, 4 and 8 bytes.
    CompareWords compare_words_16;
    CompareWords compare_words_32;
    CompareWords compare_words_64;
    // Scans from index 0 up to the count, whereas first_other_than takes both a begin and an end
    // index.
    std::size_t (*first_difference)(const uint8_t*, const uint8_t*, std::size_t);
    std::size_t (*first_other_than)(const uint8_t*, uint8_t, std::size_t, std::size_t);
    const char* name;
};

// Tries the widest vectors first. AVX2 needs a check at run time, while SSE2 is settled by the
// build and so needs none.
Kernels choose_kernels() {
#if RUNDLE_HAVE_AVX2_DISPATCH
    if (use_cpu_feature(CpuFeature::avx2)) {
        return {compare_words_avx2,
                compare_words_16_avx2,
                compare_wide_words_avx2<4>,
                compare_wide_words_avx2<8>,
                first_difference_avx2,
                first_other_than_avx2,
                "avx2"};
    }
#endif
#if RUNDLE_HAVE_SSE2
    return {compare_words_sse2,
            compare_words_16_sse2,
            compare_wide_words_sse2<4>,
            compare_wide_words_sse2<8>,
            first_difference_sse2,
            first_other_than_sse2,
            "sse2"};
#else
    return {compare_words_portable,
            compare_pixel_words_portable<2>,
            compare_pixel_words_portable<4>,
            compare_pixel_words_portable<8>,
            first_difference_portable,
            first_other_than_portable,
            "portable"};
#endif
}

const Kernels& kernels() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // the choice holds for the rest of the process.
    static const Kernels chosen = choose_kernels();
    return chosen;
}

}  // namespace

// The name is a string literal, so the pointer stays valid and must not be freed.
const char* byte_compare_kernel_name() { return kernels().name; }

// Both inputs must hold words * 64 readable bytes at any alignment, and out must have room for
// words results. With words at 0, nothing is read or written.
void compare_words(const uint8_t* a, const uint8_t* b, const std::size_t words, uint64_t* out) {
    kernels().compare_words(a, b, words, out);
}

// Here a word means 64 pixels, so both inputs must hold words * 64 * pixel_bytes bytes. With
// 4-byte pixels, two words cover 512 bytes and fill two entries of out.
void compare_pixel_words(const uint8_t* a, const uint8_t* b, const std::size_t words,
                         const unsigned pixel_bytes, uint64_t* out) {
    const Kernels& chosen = kernels();
    switch (pixel_bytes) {
        case 1: chosen.compare_words(a, b, words, out); break;
        case 2: chosen.compare_words_16(a, b, words, out); break;
        case 4: chosen.compare_words_32(a, b, words, out); break;
        // Takes 8-byte pixels and also any width not listed above, so callers must pass only 1, 2,
        // 4 or 8.
        default: chosen.compare_words_64(a, b, words, out); break;
    }
}

// Returns count when the buffers agree throughout, so callers must compare the result with count
// before using it as an index. An empty range returns 0.
std::size_t first_difference(const uint8_t* a, const uint8_t* b, const std::size_t count) {
    return kernels().first_difference(a, b, count);
}

// The result is an index from the start of a, not from begin. It is end when every byte in the
// range equals value, and begin when the range is empty.
std::size_t first_other_than(const uint8_t* a, const uint8_t value, const std::size_t begin,
                             const std::size_t end) {
    return kernels().first_other_than(a, value, begin, end);
}

}  // namespace rundle
