// Cuts a row into runs from its RowMasks. A run boundary sits at column c
// where the symbol changes: the pixel's symbol is UNCHANGED when it equals
// the pixel above (later rows only), otherwise its value. Per 64 columns
// that is one word of bit operations, and each boundary costs one bit scan,
// so spans without boundaries cost nothing per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../common/bit_scan.h"
#include "../common/byte_compare.h"
#include "row_masks.h"

namespace rundle {

// The first index i < count where a[i] != b[i], or `count`: the first
// differing byte, rounded down to its pixel.
template <class T>
std::size_t first_pixel_difference(const T* a, const T* b, const std::size_t count) {
    const std::size_t byte = first_difference(reinterpret_cast<const uint8_t*>(a),
                                              reinterpret_cast<const uint8_t*>(b),
                                              count * sizeof(T));
    return byte / sizeof(T);
}

// Calls on_run(start, length, unchanged) for every run of a row of `width`
// >= 1 pixels, left to right. `masks` holds the row's value_changes() and,
// when `has_above`, its equal_above(), both from word `first_word` on; the
// words before `first_word` must be rows equal to the row above (a later
// row's leading unchanged span). Row 0 passes has_above = false and
// first_word = 0.
template <class T, class OnRun>
void for_each_run(const RowMasks<T>& masks, const bool has_above, const std::size_t width,
                  const std::size_t first_word, OnRun&& on_run) {
    const uint64_t* const equal_above = masks.equal_above();
    const uint64_t* const value_changes = masks.value_changes();
    const std::size_t words = masks.words();
    const auto tail_bits = static_cast<unsigned>(width % 64);
    const uint64_t last_word_columns = tail_bits == 0 ? ~uint64_t{0} : (uint64_t{1} << tail_bits) - 1;

    std::size_t run_start = 0;
    bool run_unchanged = first_word > 0 || (has_above && (equal_above[0] & 1) != 0);
    // The equal-above bit of the column before the current word.
    uint64_t carry = run_unchanged ? 1 : 0;
    for (std::size_t k = first_word; k < words; ++k) {
        const uint64_t equal = has_above ? equal_above[k] : 0;
        // A boundary where equal-above flips, or between two changed pixels
        // of different values. A word of equal pixels needs no value bits.
        uint64_t boundaries = (equal ^ ((equal << 1) | carry)) | (~equal & value_changes[k]);
        if (k == 0) {
            boundaries &= ~uint64_t{1};  // column 0 opens the first run
        }
        if (k + 1 == words) {
            boundaries &= last_word_columns;
        }
        carry = equal >> 63;
        while (boundaries != 0) {
            const unsigned bit = count_trailing_zeros(boundaries);
            boundaries &= boundaries - 1;
            const std::size_t column = k * 64 + bit;
            on_run(run_start, column - run_start, run_unchanged);
            run_start = column;
            run_unchanged = ((equal >> bit) & 1) != 0;
        }
    }
    on_run(run_start, width - run_start, run_unchanged);
}

// Calls on_run(start, length, unchanged) for every run of row 0 (`unchanged`
// is always false there). `masks` belongs to the raster holding `row`.
template <class T, class OnRun>
void for_each_first_row_run(const T* row, const std::size_t width, RowMasks<T>& masks,
                            OnRun&& on_run) {
    masks.find_value_changes(row, 0, false);
    for_each_run(masks, false, width, 0, on_run);
}

// Calls on_run(start, length, unchanged) for every run of a later row that
// first differs from the row above (which ends where it starts) at column
// `first_change` < width. The bit masks are only built from the 64-pixel
// word holding that column on.
template <class T, class OnRun>
void for_each_changed_row_run(const T* row, const std::size_t width,
                              const std::size_t first_change, RowMasks<T>& masks, OnRun&& on_run) {
    const std::size_t first_word = first_change / 64;
    masks.compare_with_above(row, row - width, first_word);
    masks.find_value_changes(row, first_word, true);
    for_each_run(masks, true, width, first_word, on_run);
}

// Calls on_run(start, length, unchanged) for every run of a later row, whose
// row above ends where it starts. A row equal to the row above is one
// unchanged run and costs one comparison.
template <class T, class OnRun>
void for_each_later_row_run(const T* row, const std::size_t width, RowMasks<T>& masks,
                            OnRun&& on_run) {
    const std::size_t first_change = first_pixel_difference(row, row - width, width);
    if (first_change == width) {
        on_run(std::size_t{0}, width, true);
        return;
    }
    for_each_changed_row_run(row, width, first_change, masks, on_run);
}

}  // namespace rundle
