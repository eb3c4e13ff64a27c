// Rebuilds a mask raster from a stream's payload, refusing any payload that
// breaks the format with std::invalid_argument before it could lead a read
// past the payload or a write past the raster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "header.h"

namespace rundle {

// Constant-time plausibility check of a header against its payload's size,
// to run before the raster is allocated: every width must be at most 63, and
// the payload must hold at least the symbol table, one run count per row and
// the fewest runs that can cover row 0. Throws std::invalid_argument with a
// message naming the fault. Every stream the encoder writes passes.
void check_payload_bounds(const Header& header, uint64_t payload_size);

// Fills `raster` (mask_height x mask_width bytes, row-major, contents
// irrelevant) from `payload` (payload_size bytes, a multiple of 8, any
// alignment). `header` must have passed the acceptance checks. Throws
// std::invalid_argument naming the row when the payload breaks the format;
// the raster's contents are then unspecified. Touches nothing but its
// arguments, so calls on different threads are independent.
void decode_mask(const uint8_t* payload, std::size_t payload_size, const Header& header,
                 uint8_t* raster);

}  // namespace rundle
