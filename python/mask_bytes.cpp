#include "mask_bytes.h"

#include <stdexcept>
#include <string>

namespace pyrundle {

namespace py = pybind11;

namespace {

// The one-byte check comes before LabelRaster's own checks of the extents.
py::buffer_info one_byte_labels(py::buffer_info info) {
    if (info.ndim == 2 && info.itemsize != 1) {
        throw std::invalid_argument(
            "Mask must hold one-byte elements (uint8, int8 or bool), got elements of " +
            std::to_string(info.itemsize) + " bytes (format '" + info.format + "')");
    }
    return info;
}

}  // namespace

MaskBytes::MaskBytes(const py::buffer& mask)
    : raster_(one_byte_labels(mask.request()), false) {}

}  // namespace pyrundle
