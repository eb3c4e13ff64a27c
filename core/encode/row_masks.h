// Bit masks over a raster row, 64 pixels to a word: which pixels equal the
// pixel above, and which differ from their left neighbour. The encoder finds
// run boundaries in these words with bit operations instead of looking at
// pixels one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rundle {

// Builds the masks of the rows of one raster of pixels of type T (an
// unsigned integer of 1, 2, 4 or 8 bytes). Bit i of word k stands for
// column 64k + i; bits of columns at or past the row's width are
// unspecified. Pixels are compared whole with the comparison kernels.
template <class T>
class RowMasks {
public:
    // The raster spans [raster_begin, raster_end), rows of `width` >= 1
    // pixels. Loads never leave that span.
    RowMasks(const T* raster_begin, const T* raster_end, std::size_t width);
    RowMasks(const RowMasks&) = delete;
    RowMasks& operator=(const RowMasks&) = delete;

    // Fills equal_above() for words `first_word` onwards: bit set where
    // row[c] == above[c].
    void compare_with_above(const T* row, const T* above, std::size_t first_word);

    // Fills value_changes() for words `first_word` onwards, but may skip
    // (leave stale) any word whose equal_above() word has every bit set when
    // `skip_equal_words` is true: bit set where row[c] != row[c - 1]. Bit 0
    // of word 0 is unspecified.
    void find_value_changes(const T* row, std::size_t first_word, bool skip_equal_words);

    const uint64_t* equal_above() const { return words_storage_.data(); }
    const uint64_t* value_changes() const { return words_storage_.data() + words_; }
    std::size_t words() const { return words_; }

private:
    // Compares `words` words of 64 pixels at `a` and `b` into out[0..words).
    static void compare_pixels(const T* a, const T* b, std::size_t words, uint64_t* out);

    // value_changes() of one word, from copies of its pixels: for words
    // whose in-place loads would leave the raster.
    uint64_t value_changes_through_copy(const T* row, std::size_t word) const;

    const T* const raster_begin_;
    const T* const raster_end_;
    const std::size_t width_;
    const std::size_t words_;
    // equal_above() then value_changes(), `words_` each.
    std::vector<uint64_t> words_storage_;
    uint64_t* const equal_above_;
    uint64_t* const value_changes_;
};

extern template class RowMasks<uint8_t>;
extern template class RowMasks<uint16_t>;
extern template class RowMasks<uint32_t>;
extern template class RowMasks<uint64_t>;

}  // namespace rundle
