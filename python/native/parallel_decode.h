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

// Decodes rows [first, stop) into `band` ((stop - first) rows) on up to
// `threads` threads, each a run of consecutive whole stretches the band
// touches (the first from `first`, the others from their key row); a
// stream without key rows, or one stretch, decodes on the calling thread.
// Faults as decode_on_threads. Call without the interpreter lock.
void decode_band_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream,
                            uint32_t first, uint32_t stop, void* band, unsigned threads);

}  // namespace pyrundle_native
