// A stream handed in as a Python buffer whose header has passed the
// acceptance checks: the header and the payload behind it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "../../core/header.h"
#include "../stream_bytes.h"

namespace pyrundle_native {

// Holds the buffer for its own lifetime, so the payload may be read with the
// interpreter lock released. Throws std::invalid_argument as decode does.
class AcceptedStream {
public:
    explicit AcceptedStream(const pybind11::buffer& buffer);

    const rundle::Header& header() const { return header_; }
    // The whole stream, header included.
    const uint8_t* bytes() const { return bytes_.data(); }
    uint64_t size() const { return bytes_.size(); }
    const uint8_t* payload() const { return bytes_.data() + rundle::HEADER_SIZE; }
    std::size_t payload_size() const {
        return static_cast<std::size_t>(bytes_.size() - rundle::HEADER_SIZE);
    }

private:
    pyrundle::StreamBytes bytes_;
    rundle::Header header_;
};

}  // namespace pyrundle_native
