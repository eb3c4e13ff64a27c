// The runs of a whole mask, gathered in one scan of its raster into flat
// arrays: what the stream's header needs (the values present, the longest
// run, the most runs in a row) and every field its records carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "value_set.h"

namespace rundle {

// A run as its record gives it: the unchanged stretch before it (always 0
// in row 0), its length and its pixel value.
struct WrittenRun {
    uint32_t skip;
    uint32_t length;
    uint32_t value;
};

// Everything the stream needs from one scan of the raster, in flat arrays:
// no object per row and no second look at a pixel.
struct MaskRuns {
    // Per row, the run count its record announces: all runs of row 0, the
    // changed runs of a later row.
    std::vector<uint32_t> record_runs;
    // Every written run, in stream order.
    std::vector<WrittenRun> written;
    ValueSet values;
    // Over all runs, unchanged ones included: a skip is the length of one
    // unchanged run, and a record's run count is bounded by the row's runs.
    std::size_t longest_run = 0;
    std::size_t most_runs = 0;
};

// Scans a raster of `height` x `width` >= 1 pixels, rows without gaps.
MaskRuns scan_mask(const uint8_t* raster, std::size_t height, std::size_t width);

}  // namespace rundle
