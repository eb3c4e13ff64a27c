// The contingency table of two label maps of one shape, from their streams'
// runs: every pair (label of a, label of b) that shares pixels, with the
// count. For versions 1 and 2 the first row's pairs are counted for every
// row left, and each span a later record of either stream writes moves its
// pairs for the rows left, so the work follows the changed pixels. With a
// version-3 stream the two streams' rows are merged run by run, and a row
// equal to the row above in both streams repeats the last pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "../format/stream_layout.h"

namespace rundle {

// Labels as bit patterns (a signed label's two's complement).
struct LabelPairCount {
    uint64_t label_a = 0;
    uint64_t label_b = 0;
    uint64_t pixels = 0;
};

// The rows where both streams start a stretch (row 0, and the rows that are
// key rows of both), split among up to `threads` threads as shares of
// consecutive such stretches: the first row of each share, then the
// height. One share when the streams have no common key row.
std::vector<uint64_t> shared_share_bounds(const StreamLayout& a, const StreamLayout& b,
                                          uint64_t threads);

// The pairs of rows [first, stop) of two accepted streams of the same shape,
// `first` and `stop` bounds from shared_share_bounds; ascending by
// (label_a, label_b). Refuses a broken stream as decode_stream does.
std::vector<LabelPairCount> label_overlap(const StreamLayout& layout_a, const uint8_t* stream_a,
                                          const StreamLayout& layout_b, const uint8_t* stream_b,
                                          uint64_t first, uint64_t stop);

// The pairs of several shares (each ascending) as one table, ascending, the
// counts of a pair summed.
std::vector<LabelPairCount> merged_overlaps(const std::vector<std::vector<LabelPairCount>>& parts);

}  // namespace rundle
