#include "row_masks.h"

#include <algorithm>
#include <cstring>

#include "../common/byte_compare.h"

namespace rundle {

namespace {

constexpr std::size_t WORD_PIXELS = 64;

}  // namespace

template <class T>
RowMasks<T>::RowMasks(const T* raster_begin, const T* raster_end, const std::size_t width)
    : raster_begin_(raster_begin),
      raster_end_(raster_end),
      width_(width),
      words_((width + WORD_PIXELS - 1) / WORD_PIXELS),
      words_storage_(2 * words_),
      equal_above_(words_storage_.data()),
      value_changes_(words_storage_.data() + words_) {}

template <class T>
void RowMasks<T>::compare_pixels(const T* a, const T* b, const std::size_t words, uint64_t* out) {
    compare_pixel_words(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b),
                        words, sizeof(T), out);
}

template <class T>
void RowMasks<T>::compare_with_above(const T* row, const T* above, const std::size_t first_word) {
    // Whole words are compared in place while 64 pixels from the row's start
    // of word stay inside the raster (the row above always does: it ends
    // where this row starts). The row's last word may reach into the next
    // row; its bits past the width are never used.
    const auto readable = static_cast<std::size_t>(raster_end_ - row) / WORD_PIXELS;
    const std::size_t in_place = std::min(words_, readable);
    if (first_word < in_place) {
        compare_pixels(row + first_word * WORD_PIXELS, above + first_word * WORD_PIXELS,
                       in_place - first_word, equal_above_ + first_word);
    }
    for (std::size_t k = std::max(first_word, in_place); k < words_; ++k) {
        // The raster's last row ends inside this word: compare copies.
        const std::size_t start = k * WORD_PIXELS;
        const std::size_t count = width_ - start;
        T row_copy[WORD_PIXELS] = {};
        T above_copy[WORD_PIXELS] = {};
        std::memcpy(row_copy, row + start, count * sizeof(T));
        std::memcpy(above_copy, above + start, count * sizeof(T));
        compare_pixels(row_copy, above_copy, 1, equal_above_ + k);
    }
}

template <class T>
void RowMasks<T>::find_value_changes(const T* row, const std::size_t first_word,
                                     const bool skip_equal_words) {
    // A pixel against its left neighbour: the row compared with itself one
    // pixel earlier, in place for spans of words that stay inside the
    // raster. The raster's first pixel has no left neighbour and a last word
    // may reach past the raster's end: those words go through copies.
    const auto readable = static_cast<std::size_t>(raster_end_ - row) / WORD_PIXELS;
    const std::size_t in_place_end = std::min(words_, readable);
    const std::size_t in_place_begin = row == raster_begin_ ? std::max<std::size_t>(first_word, 1)
                                                             : first_word;
    std::size_t k = in_place_begin;
    while (k < in_place_end) {
        if (skip_equal_words && equal_above_[k] == ~uint64_t{0}) {
            ++k;
            continue;
        }
        std::size_t span_end = k + 1;
        while (span_end < in_place_end &&
               !(skip_equal_words && equal_above_[span_end] == ~uint64_t{0})) {
            ++span_end;
        }
        const T* const start = row + k * WORD_PIXELS;
        compare_pixels(start, start - 1, span_end - k, value_changes_ + k);
        for (; k < span_end; ++k) {
            value_changes_[k] = ~value_changes_[k];
        }
    }
    for (std::size_t word = first_word; word < words_; ++word) {
        if (word < in_place_begin || word >= in_place_end) {
            value_changes_[word] = value_changes_through_copy(row, word);
        }
    }
}

template <class T>
uint64_t RowMasks<T>::value_changes_through_copy(const T* row, const std::size_t word) const {
    const std::size_t start = word * WORD_PIXELS;
    const std::size_t count = std::min(WORD_PIXELS, width_ - start);
    T pixels[WORD_PIXELS] = {};
    T left[WORD_PIXELS] = {};
    std::memcpy(pixels, row + start, count * sizeof(T));
    // The pixel before the word, from the word's own address: with start 0,
    // row[start - 1] would add a wrapped offset to `row`.
    const T* const word_begin = row + start;
    left[0] = word_begin > raster_begin_ ? word_begin[-1] : pixels[0];
    std::memcpy(left + 1, row + start, (count - 1) * sizeof(T));
    uint64_t equal = 0;
    compare_pixels(pixels, left, 1, &equal);
    return ~equal;
}

template class RowMasks<uint8_t>;
template class RowMasks<uint16_t>;
template class RowMasks<uint32_t>;
template class RowMasks<uint64_t>;

}  // namespace rundle
