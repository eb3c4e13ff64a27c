// A mask handed in as a Python buffer of labels of any width, seen as the
// C-order raster of labels in the machine's byte order that the encoder
// reads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace pyrundle {

// Holds the acquired buffer for its own lifetime. For a two-dimensional
// buffer it checks, before reading a label, that both extents are below
// 2^31; a C-contiguous raster in the machine's byte order is then read in
// place, any other layout is copied to C order, and with `swapped` each
// label's bytes are reversed in that copy. Buffers of other dimensions are
// passed on with their shape so that the encoder refuses them. Throws
// std::invalid_argument.
class LabelRaster {
public:
    LabelRaster(pybind11::buffer_info info, bool swapped);

    // Makes every nonzero byte of a two-dimensional raster of one-byte
    // labels 1, in a copy that the encoder reads instead: NumPy reads any nonzero
    // byte of a bool array as True (a view of other bytes can hold 2 or
    // 255), and a stream's bool labels are the bytes 0 and 1 only.
    void make_booleans_canonical();

    const uint8_t* data() const { return data_; }
    // One signed 32-bit extent per dimension, outermost first.
    const std::vector<int32_t>& shape() const { return shape_; }

private:
    pybind11::buffer_info info_;
    std::vector<uint8_t> copied_;  // used only for other layouts and byte orders
    std::vector<int32_t> shape_;
    const uint8_t* data_ = nullptr;
};

}  // namespace pyrundle
