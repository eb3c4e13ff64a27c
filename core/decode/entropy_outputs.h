// What version-3 rows become: pixels of a whole raster (or of the stretches
// one thread decodes), a band of rows, or label statistics, each from the
// rows the stretch decoder gives.
#pragma once

#include <cstdint>
#include <vector>

#include "../format/stream_layout.h"
#include "label_statistics.h"

namespace rundle {

// Rows [first, stop) of an accepted version-3 stream into their place in
// `raster` (the whole mask's, pixels of the label type), writing no pixel
// outside them; `first` is 0 or a key row. As decode_stream_rows.
void decode_entropy_rows(const StreamLayout& layout, const uint8_t* stream, uint64_t first,
                         uint64_t stop, void* raster);

// Rows [first, stop) into `out` ((stop - first) rows), decoding from the
// last key row at or before `first` with one row of working memory. As
// decode_stream_band.
void decode_entropy_band(const StreamLayout& layout, const uint8_t* stream, uint64_t first,
                         uint64_t stop, void* out);

// Every label with pixels, ascending by bit pattern, with its area and box,
// from the runs alone. As label_statistics.
std::vector<LabelSummary> entropy_label_statistics(const StreamLayout& layout,
                                                   const uint8_t* stream);

}  // namespace rundle
