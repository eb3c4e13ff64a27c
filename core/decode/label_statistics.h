// Which labels a stream holds, how many pixels each covers and its bounding
// box, read from the runs with working memory of one row and the symbol
// table; the raster is never built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../format/stream_layout.h"

namespace rundle {

// One label of a mask: its bit pattern (as stored: a signed label's two's
// complement), its pixel count and the smallest box holding its pixels, as
// a top-left corner and extents (x = column, y = row).
struct LabelSummary {
    uint64_t label = 0;
    uint64_t area = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The distinct entries of the stream's symbol table, ascending by bit
// pattern: the labels of the mask for every stream the encoder writes.
// Reads no record. `layout` must be the stream's accepted layout; throws
// std::invalid_argument when the payload cannot hold what the header
// announces.
std::vector<uint64_t> listed_labels(const StreamLayout& layout, const uint8_t* stream);

// Every label with at least one pixel, ascending by bit pattern. Reads the
// whole payload and refuses a broken one exactly as decode_stream does.
//
// A pixel written by a run at row r keeps its value down to the row where a
// later run overwrites it, so a run of n pixels adds n * (rows left) to its
// label's area and the pixels a changed run overwrites take theirs back;
// the label's box grows by the run; the last row holding a label is the row
// above one that overwrites it, or the last row for what remains there.
// The work per row is its runs plus the pixels its changed runs cover.
std::vector<LabelSummary> label_statistics(const StreamLayout& layout, const uint8_t* stream);

}  // namespace rundle
