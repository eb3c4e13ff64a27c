// Turns a mask raster into a complete stream: header, symbol table, one
// record per row, zero fill to a multiple of 8 payload bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "header.h"
#include "mask_runs.h"
#include "rle_line.h"

namespace rundle {

// Row 0's PlainRLELine, then one DiffRLELine per later row, in row order.
// The list owns its lines, so they are freed on every way out of the encoder.
using LineList = std::vector<std::unique_ptr<BaseRLELine>>;

// Every symbol of every line except UNCHANGED_SYMBOL, once each, ascending.
std::vector<uint32_t> collect_unique_symbols(const LineList& lines);

// The number of binary digits of `x`: the smallest n >= 0 with x < 2^n.
uint8_t bit_width(uint32_t x);

// A mask scanned and ready to be written as a stream: the size is known
// before a byte is written, so callers can write the stream straight into
// memory of their own (a Python bytes object, say).
class MaskEncoding {
public:
    // Scans the raster of shape[0] rows by shape[1] columns at `raster`, row
    // after row with no gap; the raster is not read again. Throws
    // std::invalid_argument with "Mask must be 2D" unless `shape` has exactly
    // two entries (before reading anything), and when an extent is negative.
    // A mask without pixels (an extent of 0) becomes a header-only stream:
    // widths 0, no symbols, the shape as given.
    MaskEncoding(const uint8_t* raster, const std::vector<int32_t>& shape);
    MaskEncoding(const MaskEncoding&) = delete;
    MaskEncoding& operator=(const MaskEncoding&) = delete;

    // The whole stream's size in bytes: header, table, records, zero fill.
    std::size_t stream_size() const { return stream_size_; }

    // Writes all stream_size() bytes of the stream to `out`.
    void write(uint8_t* out) const;

private:
    MaskRuns runs_;
    Header header_;
    std::size_t stream_size_ = HEADER_SIZE;
};

// The stream of a mask, as MaskEncoding describes it, in a new vector.
std::vector<uint8_t> encode_mask(const uint8_t* raster, const std::vector<int32_t>& shape);

}  // namespace rundle
