#include "mask_bytes.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "buffer_layout.h"

namespace pyrundle {

namespace py = pybind11;

namespace {

constexpr py::ssize_t MAX_EXTENT = std::numeric_limits<int32_t>::max();

void check_mask_layout(const py::buffer_info& info) {
    if (info.itemsize != 1) {
        throw std::invalid_argument(
            "Mask must hold one-byte elements (uint8, int8 or bool), got elements of " +
            std::to_string(info.itemsize) + " bytes (format '" + info.format + "')");
    }
    if (info.shape[0] > MAX_EXTENT || info.shape[1] > MAX_EXTENT) {
        throw std::invalid_argument("Mask dimensions must be below 2147483648, got " +
                                    std::to_string(info.shape[0]) + " x " +
                                    std::to_string(info.shape[1]));
    }
}

}  // namespace

MaskBytes::MaskBytes(const py::buffer& mask) : info_(mask.request()) {
    data_ = static_cast<const uint8_t*>(info_.ptr);
    if (info_.ndim == 2) {
        check_mask_layout(info_);
        if (!is_c_contiguous(info_)) {
            gathered_ = gather_c_order(info_);
            data_ = gathered_.data();
        }
    }
    // Other dimensionalities reach the encoder, which refuses them before
    // reading; their narrowed extents are never used.
    for (const py::ssize_t extent : info_.shape) {
        shape_.push_back(static_cast<int32_t>(static_cast<uint32_t>(extent)));
    }
}

}  // namespace pyrundle
