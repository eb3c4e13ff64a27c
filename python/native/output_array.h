// A caller's array that the decoder may fill: checked, before a byte is
// written, to be a writable, C-contiguous array of the stream's label type
// and of exactly the shape its streams describe.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "rundle.h"

namespace pyrundle_native {

using OutputArray = pybind11::array;

// The NumPy dtype of a label type, in the machine's byte order.
pybind11::dtype dtype_of(rundle::LabelType type);

// A new C-contiguous array of height x width labels of the type's dtype.
OutputArray new_label_array(rundle::LabelType type, uint64_t height, uint64_t width);

// Returns the first byte of `out` once it passes; throws pybind11::type_error
// for another dtype and pybind11::value_error for another shape, a layout
// other than C-contiguous or a read-only array.
void* checked_output(OutputArray& out, const std::vector<uint64_t>& shape,
                     rundle::LabelType type);

}  // namespace pyrundle_native
