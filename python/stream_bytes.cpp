/*
 * Settles once, at construction, where the stream's bytes lie, so that data() and size() only hand
 * back stored values.
 */
#include "stream_bytes.h"

#include <stdexcept>
#include <string>

#include "buffer_layout.h"

namespace pyrundle {

StreamBytes::StreamBytes(const pybind11::buffer& buffer) : info_(buffer.request()) {
    if (info_.itemsize != 1) {
        throw std::invalid_argument("Stream buffer must hold single bytes, got elements of " +
                                    std::to_string(info_.itemsize) + " bytes (format '" +
                                    info_.format + "')");
    }
    size_ = static_cast<uint64_t>(info_.size);
    if (is_c_contiguous(info_)) {
        data_ = static_cast<const uint8_t*>(info_.ptr);
    } else {
        // Kept in a member because data_ goes on pointing into it after the constructor returns.
        gathered_ = gather_c_order(info_);
        data_ = gathered_.data();
    }
}

}  // namespace pyrundle
