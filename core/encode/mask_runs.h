// The runs of a whole mask, gathered in one scan of its raster into flat
// arrays: what the stream's header needs (the labels present, the longest
// run, the most runs in a row) and every field its records carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "label_ids.h"
#include "value_set.h"

namespace rundle {

// A run as its record gives it: the unchanged span before it (always 0
// in a plain record), its length and its label: the pixel value itself for
// one-byte pixels, the label's LabelIds id for wider ones.
struct WrittenRun {
    uint32_t skip;
    uint32_t length;
    uint32_t value;
};

// Everything the stream needs from one scan of the raster, in flat arrays:
// no object per row and no second look at a pixel.
struct MaskRuns {
    // Per row, the run count its record announces: all runs of a plain
    // record (row 0 and key rows), the changed runs of any other row.
    std::vector<uint32_t> record_runs;
    // Every written run, in stream order.
    std::vector<WrittenRun> written;
    // The labels present: `values` for one-byte pixels, `ids` for wider.
    ValueSet values;
    LabelIds ids;
    // Over all runs, unchanged ones included: a skip is the length of one
    // unchanged run, and a record's run count is bounded by the row's runs.
    std::size_t longest_run = 0;
    std::size_t most_runs = 0;
    // Runs written in plain records, whose records hold no skips.
    std::size_t plain_runs = 0;
};

// Scans a raster of `height` x `width` >= 1 pixels of type T (uint8_t,
// uint16_t, uint32_t or uint64_t), rows without gaps. Every row r > 0 with
// r % key_row_interval == 0 (none when it is 0) is cut like row 0, without
// reference to the row above.
template <class T>
MaskRuns scan_mask(const T* raster, std::size_t height, std::size_t width,
                   std::size_t key_row_interval);

// Whether row `row` of a stream with this interval is a key row.
inline bool is_key_row(const uint64_t row, const uint64_t key_row_interval) {
    return key_row_interval != 0 && row != 0 && row % key_row_interval == 0;
}

}  // namespace rundle
