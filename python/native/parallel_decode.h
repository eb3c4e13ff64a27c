// Decoding one stream on several threads: the rows between key rows are
// independent, so each thread decodes its own stretches of rows straight
// into their place in one raster.
#pragma once

#include <cstdint>

#include "../../core/stream_layout.h"

namespace pyrundle_native {

// Decodes the stream (checked by accept_for_decoding) into `raster` on up
// to `threads` threads, one stretch of consecutive key-row segments each; a
// stream without key rows, or `threads` <= 1, decodes on the calling thread.
// A fault is reported as a decoding from row 0 reports it: the fault of the
// lowest failing stretch, which is the first a single thread would meet.
// Call without the interpreter lock.
void decode_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream, void* raster,
                       unsigned threads);

}  // namespace pyrundle_native
