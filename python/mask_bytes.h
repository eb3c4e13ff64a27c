// A mask handed in as a Python buffer, seen as a C-order raster of bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "label_raster.h"

namespace pyrundle {

// Acquires the buffer (read-only) and holds it for its own lifetime.
// For a two-dimensional buffer it checks, before reading a pixel, that the
// elements are one byte wide (uint8, int8, bool) and that both extents are
// below 2^31; a C-contiguous raster is then read in place, any other layout
// is copied to C order (LabelRaster). Buffers of other dimensions are
// passed on with their shape so that the encoder refuses them. Throws
// std::invalid_argument.
class MaskBytes {
public:
    explicit MaskBytes(const pybind11::buffer& mask);

    const uint8_t* data() const { return raster_.data(); }
    // One signed 32-bit extent per dimension, outermost first.
    const std::vector<int32_t>& shape() const { return raster_.shape(); }

private:
    LabelRaster raster_;
};

}  // namespace pyrundle
