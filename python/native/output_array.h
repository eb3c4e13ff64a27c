// A caller's array that the decoder may fill: checked, before a byte is
// written, to be a writable, C-contiguous uint8 array of exactly the shape
// its streams describe.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace pyrundle_native {

using OutputArray = pybind11::array;

// Returns the first byte of `out` once it passes; throws pybind11::type_error
// for another dtype and pybind11::value_error for another shape, a layout
// other than C-contiguous or a read-only array.
uint8_t* checked_output(OutputArray& out, const std::vector<uint64_t>& shape);

}  // namespace pyrundle_native
