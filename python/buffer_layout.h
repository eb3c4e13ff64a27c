// Reading buffers whatever their memory layout: a C-contiguous buffer is
// used in place, any other one is gathered into C order first, so that no
// read ever leaves the memory the exporter handed out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace pyrundle {

// True when the buffer's elements lie one after another in C order with no
// gap (dimensions of extent 1 may have any stride).
bool is_c_contiguous(const pybind11::buffer_info& info);

// The buffer's elements in C order, each as its `info.itemsize` bytes.
std::vector<uint8_t> gather_c_order(const pybind11::buffer_info& info);

}  // namespace pyrundle
