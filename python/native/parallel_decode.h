// Decoding one stream on several threads: stretches are independent, so
// each thread decodes its own share of them straight into their place in
// one raster.
#pragma once

#include <cstdint>

#include "rundle.h"

namespace pyrundle_native {

// Decodes the stream (checked by accept_for_decoding) into `raster` on up
// to `threads` threads, each a share of consecutive whole stretches
// (rundle::thread_share_bounds); a stream without key rows, or `threads`
// <= 1, decodes on the calling thread. A fault is reported as a decoding
// from row 0 reports it: the fault of the lowest failing share, which is
// the first a single thread would meet.
// Call without the interpreter lock.
void decode_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream, void* raster,
                       unsigned threads);

}  // namespace pyrundle_native
