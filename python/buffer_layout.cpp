/*
 * Tells whether a strided buffer is already packed in C order and copies it into that order when a
 * caller needs a packed raster.
 */
#include "buffer_layout.h"

namespace pyrundle {

namespace py = pybind11;

bool is_c_contiguous(const py::buffer_info& info) {
    // With no elements nothing is ever read, so the strides do not matter.
    if (info.size == 0) {
        return true;
    }
    py::ssize_t expected_stride = info.itemsize;
    // Goes from the innermost dimension outwards: for shape (2, 3) with 4-byte items the strides
    // must be 4, then 4 * 3 = 12.
    for (py::ssize_t dim = info.ndim - 1; dim >= 0; --dim) {
        const auto index = static_cast<std::size_t>(dim);
        if (info.shape[index] != 1 && info.strides[index] != expected_stride) {
            return false;
        }
        expected_stride *= info.shape[index];
    }
    return true;
}

namespace {

// Appends the elements of dimension `dim` and below, starting at `start`.
void gather_dimension(const py::buffer_info& info, const std::size_t dim, const uint8_t* start,
                      std::vector<uint8_t>& out) {
    const py::ssize_t extent = info.shape[dim];
    const py::ssize_t stride = info.strides[dim];
    // Outer dimensions recurse and only the innermost copies, so the last index varies fastest,
    // which is C order.
    if (dim + 1 == info.shape.size()) {
        const auto itemsize = static_cast<std::size_t>(info.itemsize);
        for (py::ssize_t i = 0; i < extent; ++i) {
            // The offset stays signed because a negative stride walks backwards from start.
            const uint8_t* const element = start + i * stride;
            out.insert(out.end(), element, element + itemsize);
        }
        return;
    }
    for (py::ssize_t i = 0; i < extent; ++i) {
        gather_dimension(info, dim + 1, start + i * stride, out);
    }
}

}  // namespace

std::vector<uint8_t> gather_c_order(const py::buffer_info& info) {
    const auto itemsize = static_cast<std::size_t>(info.itemsize);
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(info.size) * itemsize);
    // A zero-dimensional buffer holds one item but has no shape[0], so it must not reach
    // gather_dimension.
    if (info.ndim == 0) {
        const auto* const element = static_cast<const uint8_t*>(info.ptr);
        out.insert(out.end(), element, element + itemsize);
    } else if (info.size > 0) {
        gather_dimension(info, 0, static_cast<const uint8_t*>(info.ptr), out);
    }
    return out;
}

}  // namespace pyrundle
