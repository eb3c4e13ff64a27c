#include "label_raster.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "buffer_layout.h"

namespace pyrundle {

namespace py = pybind11;

namespace {

constexpr py::ssize_t MAX_EXTENT = std::numeric_limits<int32_t>::max();

void check_extents(const py::buffer_info& info) {
    if (info.shape[0] > MAX_EXTENT || info.shape[1] > MAX_EXTENT) {
        throw std::invalid_argument("Mask dimensions must be below 2147483648, got " +
                                    std::to_string(info.shape[0]) + " x " +
                                    std::to_string(info.shape[1]));
    }
}

void reverse_each_label(std::vector<uint8_t>& labels, const std::size_t label_bytes) {
    for (std::size_t start = 0; start + label_bytes <= labels.size(); start += label_bytes) {
        std::reverse(labels.begin() + static_cast<std::ptrdiff_t>(start),
                     labels.begin() + static_cast<std::ptrdiff_t>(start + label_bytes));
    }
}

}  // namespace

LabelRaster::LabelRaster(py::buffer_info info, const bool swapped) : info_(std::move(info)) {
    data_ = static_cast<const uint8_t*>(info_.ptr);
    if (info_.ndim == 2) {
        check_extents(info_);
        if (swapped || !is_c_contiguous(info_)) {
            copied_ = gather_c_order(info_);
            data_ = copied_.data();
        }
        if (swapped && info_.itemsize > 1) {
            reverse_each_label(copied_, static_cast<std::size_t>(info_.itemsize));
        }
    }
    // Other dimensionalities reach the encoder, which refuses them before
    // reading; their narrowed extents are never used.
    for (const py::ssize_t extent : info_.shape) {
        shape_.push_back(static_cast<int32_t>(static_cast<uint32_t>(extent)));
    }
}

void LabelRaster::make_booleans_canonical() {
    if (info_.ndim != 2 || info_.itemsize != 1) {
        return;
    }
    // Always into a copy, read once: the encoder reads the raster more than
    // once, and a buffer that another thread changes meanwhile could show it
    // a byte above 1 that a check before had not seen.
    const auto size = static_cast<std::size_t>(info_.size);
    std::vector<uint8_t> canonical(size);
    std::transform(data_, data_ + size, canonical.begin(),
                   [](const uint8_t byte) { return static_cast<uint8_t>(byte != 0 ? 1 : 0); });
    copied_ = std::move(canonical);
    data_ = copied_.data();
}

}  // namespace pyrundle
