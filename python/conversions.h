// Python results built from the codec's plain data.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "rundle.h"

namespace pyrundle {

// The arrays read and decode return, always made here (never converted from
// a Python argument, so no conversion flag applies).
using MaskArray = pybind11::array_t<uint8_t>;

// {"symbol_bit_width", "count_bit_width", "unique_symbols_count",
//  "line_count_bit_width", "shape": (mask_height, mask_width)}, in this order.
pybind11::dict header_dictionary(const rundle::Header& header);

// A new, writable, C-contiguous uint8 array of shape (height, width) that
// owns its memory, left uninitialised for the decoder to fill. Raises
// MemoryError when the memory cannot be had.
MaskArray allocate_mask_array(uint32_t height, uint32_t width);

// A new bytes object holding the stream `encoding` describes, written
// straight into it. Raises MemoryError when the memory cannot be had.
pybind11::bytes stream_bytes_of(const rundle::MaskEncoding& encoding);

}  // namespace pyrundle
