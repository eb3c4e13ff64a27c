// The bodies of the functions of the extension module pyrundle._native.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../core/header.h"

#include "output_array.h"

namespace pyrundle_native {

// The stream of `mask`, byte for byte what _pyrundle.encode makes, encoded
// with the interpreter lock released.
pybind11::bytes encode(const pybind11::buffer& mask);

// Decodes the stream in `stream` into `out`, checked first; returns `out`.
OutputArray decode_into(const pybind11::buffer& stream, OutputArray out);

// Decodes rows [first, stop) of the stream, with one row of working memory,
// into `out` of shape (stop - first, width), or a new array when `out` is
// None; returns the array.
OutputArray decode_rows_into(const pybind11::buffer& stream, uint32_t first, uint32_t stop,
                             const pybind11::object& out);

// Checks `out` as decode_into does, against `shape`.
void check_output(OutputArray out, const std::vector<uint64_t>& shape);

// The distinct values of the stream's symbol table, ascending.
pybind11::list labels(const pybind11::buffer& stream);

// (label, area, x, y, width, height) for each label with pixels, ascending.
pybind11::list label_summaries(const pybind11::buffer& stream);

}  // namespace pyrundle_native
