// A stream handed in as a Python buffer, seen as contiguous bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace pyrundle {

// Acquires the buffer (read-only) and holds it for its own lifetime. The
// stream is the buffer's elements in C order: read in place when they are
// contiguous, otherwise copied. Throws std::invalid_argument for elements
// wider than one byte, whose bytes would be read in a layout the caller did
// not choose; the exporter's Python error passes through unchanged.
class StreamBytes {
public:
    explicit StreamBytes(const pybind11::buffer& buffer);

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    pybind11::buffer_info info_;
    std::vector<uint8_t> gathered_;  // used only for non-contiguous buffers
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace pyrundle
