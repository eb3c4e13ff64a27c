/*
 * Makes and checks the NumPy arrays that labels are decoded into. dtype_of turns a label type into
 * a dtype, which new_label_array allocates with and checked_output compares a caller's array
 * against. The checks run in a fixed order, dtype, shape, layout, writability, and the first to
 * fail throws, so a data pointer is handed out only once all four hold.
 */
#include "output_array.h"

#include <string>
#include <type_traits>

#include "../conversions.h"
#include "../finalization.h"
#include "label_types.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Writes extents as Python prints a tuple: {3} gives "(3,)", {2, 5} gives "(2, 5)" and no extents
// give "()".
template <class Extents>
std::string shape_text(const Extents& extents) {
    std::string text = "(";
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(extents[axis]);
    }
    return text + (extents.size() == 1 ? ",)" : ")");
}

bool has_shape(const py::array& array, const std::vector<uint64_t>& shape) {
    // The rank is compared first, so the loop below asks for no axis the array lacks.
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

py::dtype dtype_of(const rundle::LabelType type) {
    if (type == rundle::LabelType::boolean) {
        return py::dtype::of<bool>();
    }
    // The pixel argument serves only for its type, which fixes the width; signedness is known at
    // run time, so both dtypes are compiled for each width.
    return rundle::with_pixel_type(type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        using Signed = std::make_signed_t<Pixel>;
        return rundle::is_signed(type) ? py::dtype::of<Signed>() : py::dtype::of<Pixel>();
    });
}

OutputArray new_label_array(const rundle::LabelType type, const uint64_t height,
                            const uint64_t width) {
    // One-byte labels take the module's own array type, the cheapest to make.
    if (type == rundle::LabelType::uint8) {
        return pyrundle::allocate_mask_array(static_cast<uint32_t>(height),
                                             static_cast<uint32_t>(width));
    }
    const std::vector<py::ssize_t> extents{static_cast<py::ssize_t>(height),
                                           static_cast<py::ssize_t>(width)};
    return OutputArray(dtype_of(type), extents);
}

void* checked_output(OutputArray& out, const std::vector<uint64_t>& shape,
                     const rundle::LabelType type) {
    // By kind, size and byte order rather than identity: a dtype that
    // carries metadata is another object, and is still the same type.
    const py::dtype expected = dtype_of(type);
    if (out.dtype().kind() != expected.kind() || out.dtype().itemsize() != expected.itemsize() ||
        !out.dtype().attr("isnative").cast<bool>()) {
        const std::string given =
            pyrundle::parked_if_ended([&] { return std::string(py::str(out.dtype())); });
        throw py::type_error("out must be a " + label_type_name(type) + " array, got dtype " +
                             given);
    }
    if (!has_shape(out, shape)) {
        const std::vector<py::ssize_t> extents(out.shape(), out.shape() + out.ndim());
        throw py::value_error("out must have the shape " + shape_text(shape) + ", got " +
                              shape_text(extents));
    }
    if (!(out.flags() & py::array::c_style)) {
        throw py::value_error("out must be C-contiguous");
    }
    // mutable_data would itself throw std::domain_error for a read-only array; checking first
    // gives the caller this message instead.
    if (!out.writeable()) {
        throw py::value_error("out must be writable");
    }
    return out.mutable_data();
}

}  // namespace pyrundle_native
