// Rebuilds a mask raster from a stream's payload, refusing any payload that
// breaks the format with std::invalid_argument before it could lead a read
// past the payload or a write past the raster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../format/header.h"
#include "../format/stream_layout.h"

namespace rundle {

// Constant-time plausibility check of a header against its payload's size,
// to run before the raster is allocated: every width must be at most 63, and
// the payload must hold at least the symbol table, one run count per row and
// the fewest runs that can cover row 0. Throws std::invalid_argument with a
// message naming the fault. Every stream the encoder writes passes.
// Table entries are `entry_bits` wide (8 in version 1).
void check_payload_bounds(const Header& header, uint64_t payload_size, unsigned entry_bits = 8);

// The payload-bounds check of a stream of any version at `stream`: the
// check above for versions 1 and 2; for version 3 the stretches the index
// locates (check_entropy_payload_bounds).
void check_payload_bounds(const StreamLayout& layout, const uint8_t* stream);

// Runs every check a stream gets before a pixel is decoded: the acceptance
// checks of its version, the checksum of a version-2 stream, and the
// payload's bounds against the header. Returns the layout.
StreamLayout accept_for_decoding(const uint8_t* stream, uint64_t stream_size);

// Fills `raster` (mask_height x mask_width bytes, row-major, contents
// irrelevant) from `payload` (payload_size bytes, a multiple of 8, any
// alignment). `header` must have passed the acceptance checks. Throws
// std::invalid_argument naming the row when the payload breaks the format;
// the raster's contents are then unspecified. Touches nothing but its
// arguments, so calls on different threads are independent.
void decode_mask(const uint8_t* payload, std::size_t payload_size, const Header& header,
                 uint8_t* raster);

// decode_mask for a stream of either version, `stream` holding all of it and
// `layout` its accepted layout (see accept_for_decoding). `raster` holds
// mask_height x mask_width pixels of the layout's label type, in the
// machine's byte order.
void decode_stream(const StreamLayout& layout, const uint8_t* stream, void* raster);

// Decodes rows [first, stop) of the stream into their place in `raster`
// (the whole mask's raster, as for decode_stream), writing no pixel outside
// those rows, so that threads can decode stretches between key rows into one
// raster at once. `first` must be 0 or a key row. When `stop` is a key row,
// its record must start where the index says, as a decoding from row 0
// would check. Throws std::invalid_argument as decode_mask does.
void decode_stream_rows(const StreamLayout& layout, const uint8_t* stream, uint64_t first,
                        uint64_t stop, void* raster);

}  // namespace rundle
