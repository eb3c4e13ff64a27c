#include "output_array.h"

#include <string>

namespace pyrundle_native {

namespace py = pybind11;

namespace {

template <class Extents>
std::string shape_text(const Extents& extents) {
    std::string text = "(";
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(extents[axis]);
    }
    return text + (extents.size() == 1 ? ",)" : ")");
}

bool has_shape(const py::array& array, const std::vector<uint64_t>& shape) {
    if (static_cast<std::size_t>(array.ndim()) != shape.size()) {
        return false;
    }
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (static_cast<uint64_t>(array.shape(static_cast<py::ssize_t>(axis))) != shape[axis]) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint8_t* checked_output(OutputArray& out, const std::vector<uint64_t>& shape) {
    // By kind and size rather than identity: a uint8 dtype that carries
    // metadata is another object, and is still uint8.
    if (out.dtype().kind() != 'u' || out.dtype().itemsize() != 1) {
        throw py::type_error("out must be a uint8 array, got dtype " +
                             std::string(py::str(out.dtype())));
    }
    if (!has_shape(out, shape)) {
        const std::vector<py::ssize_t> extents(out.shape(), out.shape() + out.ndim());
        throw py::value_error("out must have the shape " + shape_text(shape) + ", got " +
                              shape_text(extents));
    }
    if (!(out.flags() & py::array::c_style)) {
        throw py::value_error("out must be C-contiguous");
    }
    if (!out.writeable()) {
        throw py::value_error("out must be writable");
    }
    return static_cast<uint8_t*>(out.mutable_data());
}

}  // namespace pyrundle_native
