// Version-3 encoding: a mask's rows scanned into run boundaries and symbol
// indices, then coded stretch by stretch through the range coder and the
// two-dimensional model (entropy_model.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../format/label_type.h"

namespace rundle {

// The coded payload of a mask with pixels, before its fill: the stretches
// one after another.
struct EntropyPayload {
    std::vector<uint8_t> bytes;
    // Where stretches 1, 2, ... begin, in payload bytes.
    std::vector<uint64_t> stretch_offsets;
    uint32_t symbol_count = 0;
    uint32_t key_row_interval = 0;
};

// The key row interval the encoder chooses for version 3 when the caller
// leaves it open: none for a small mask, else one stretch per 2^18 runs of
// rows that differ from the row above, 8 to 32 stretches (each stretch
// restarts the models, a cost that shows on streams a thousand times
// smaller than their masks; 8 let threads share uneven masks evenly).
uint32_t chosen_entropy_key_row_interval(uint64_t height, uint64_t width, unsigned label_bytes,
                                         uint64_t coded_runs);

// Codes the raster of `height` x `width` >= 1 pixels of `type` (the
// machine's byte order, rows without gaps). `key_row_interval` is 0 to
// 65535, or negative to let the encoder choose.
EntropyPayload encode_entropy_payload(const void* raster, LabelType type, uint32_t height,
                                      uint32_t width, int64_t key_row_interval);

}  // namespace rundle
