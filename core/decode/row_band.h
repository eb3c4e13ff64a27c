// Decodes a band of consecutive rows of a stream with working memory of one
// row: every row from the last key row at or before the band (row 0 when
// the stream has none) up to the band's end is rebuilt in place in one row
// buffer, and the rows of the band are copied out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../format/header.h"
#include "../format/stream_layout.h"

namespace rundle {

// Fills `out` ((stop - first) x mask_width pixels of the layout's label
// type, row-major) with rows [first, stop) of the stream at `stream`, whose
// accepted layout is `layout`; first <= stop <= mask_height. Records before
// the last key row at or before `first`, and after row stop - 1, are not
// read; when `stop` is a key row, its record must start where the index
// says (as decode_stream_rows checks). Throws std::invalid_argument exactly
// as decode_stream does for a fault met in the records it reads; `out` is
// then unspecified.
void decode_stream_band(const StreamLayout& layout, const uint8_t* stream, uint32_t first,
                        uint32_t stop, void* out);

}  // namespace rundle
