// A window of a stream's mask: rows [first, stop) and columns
// [column_first, column_stop), with working memory of one row (versions 1
// and 2: the window's columns of the current row, each run's part inside
// them written as the record reader follows the runs; version 3: each
// row's runs), so that no pixel outside the window is written; or, for a set of the
// table's entries, whether each pixel of the window holds one of them.
#pragma once

#include <cstdint>

#include "../format/stream_layout.h"

namespace rundle {

// Fills `out` ((stop - first) x (column_stop - column_first), row-major)
// from the accepted stream, reading its runs from the last stretch start at
// or before `first`. With `selected` null, `out` holds pixels of the
// layout's label type; otherwise `selected` holds one byte per symbol table
// entry and `out` holds bytes, 1 where the pixel's entry is selected and 0
// elsewhere. Requires first <= stop <= height and column_first <=
// column_stop <= width. Throws std::invalid_argument for a fault in the
// records it reads, as decode_stream_band does.
void decode_stream_window(const StreamLayout& layout, const uint8_t* stream, uint32_t first,
                          uint32_t stop, uint32_t column_first, uint32_t column_stop,
                          const uint8_t* selected, void* out);

}  // namespace rundle
