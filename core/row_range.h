// Decodes a band of consecutive rows of a stream with working memory of one
// row: every row up to the band's end is rebuilt in place in one row buffer,
// and the rows of the band are copied out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "header.h"

namespace rundle {

// Fills `out` ((stop - first) x mask_width bytes, row-major) with rows
// [first, stop) of the stream whose payload is `payload` (payload_size
// bytes, a multiple of 8); `header` must have passed the acceptance checks,
// and first <= stop <= mask_height. Records after row stop - 1 are not read.
// Throws std::invalid_argument exactly as decode_mask does for a fault met
// up to that row; `out` is then unspecified.
void decode_rows(const uint8_t* payload, std::size_t payload_size, const Header& header,
                 uint32_t first, uint32_t stop, uint8_t* out);

}  // namespace rundle
