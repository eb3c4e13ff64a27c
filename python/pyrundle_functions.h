// The bodies of the six module functions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "conversions.h"

namespace pyrundle {

// Encodes `mask` and writes the stream to `filename`, which is created or
// truncated only once the whole stream exists.
void write(const std::string& filename, const pybind11::buffer& mask);

// Encodes `mask` into a new bytes object.
pybind11::bytes encode(const pybind11::buffer& mask);

// Reads and decodes the stream in `filename`.
MaskArray read(const std::string& filename);

// Decodes the stream held in `buffer`.
MaskArray decode(const pybind11::buffer& buffer);

// The header dictionary of the stream in `filename`, from its first 20 bytes.
pybind11::dict info(const std::string& filename);

// The header dictionary of the stream held in `buffer`.
pybind11::dict info_buffer(const pybind11::buffer& buffer);

}  // namespace pyrundle
