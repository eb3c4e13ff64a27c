#include <pybind11/numpy.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rundle.h"
#include "../conversions.h"
#include "../finalization.h"
#include "../label_raster.h"
#include "arguments.h"
#include "label_types.h"
#include "native_functions.h"
#include "prepared_mask.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// MaskTypeError, the package's refusal of a mask that holds no integer
// labels (python/pyrundle/labels.py: a TypeError and a ValueError), looked
// up only when it is raised, when the package is long imported.
[[noreturn]] void refuse_mask_type(const std::string& dtype) {
    const py::object error = py::module_::import("pyrundle.labels").attr("MaskTypeError");
    PyErr_SetString(error.ptr(), ("Mask must hold integer labels (" + label_dtype_names() +
                                  "), got dtype " + dtype).c_str());
    throw py::error_already_set();
}

// The name of the mask's dtype for messages: NumPy's own, or the buffer's
// format for another exporter.
std::string dtype_text(const py::handle& mask, const py::buffer_info* info) {
    return pyrundle::parked_if_ended([&] {
        if (py::hasattr(mask, "dtype")) {
            return std::string(py::str(mask.attr("dtype")));
        }
        return info != nullptr ? info->format : std::string("unknown");
    });
}

// The buffer stays acquired while the lock is released (for all but small
// masks), so its memory
// stays; another thread may still change its contents, which gives a
// stream of some mixture of them but never a read outside the buffer.
py::bytes encode_unlocked(const pyrundle::LabelRaster& raster, const uint64_t raster_bytes,
                          const rundle::StreamSettings& settings) {
    std::optional<rundle::MaskEncoding> encoding;
    {
        const UnlockedFor unlocked(raster_bytes);
        encoding.emplace(raster.data(), raster.shape(), settings);
    }
    return pyrundle::stream_bytes_of(*encoding);
}

// A shape as Python writes a tuple of ints: "(4,)", "(2, 3, 4)", "()".
std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(shape[axis]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

PreparedMask prepared_mask(const py::object& mask, const py::object& version,
                           const py::object& key_row_interval) {
    // An array of another kind is refused before its buffer is asked for,
    // which some dtypes (datetimes) cannot give.
    if (py::isinstance<py::array>(mask)) {
        const char kind = py::reinterpret_borrow<py::array>(mask).dtype().kind();
        if (kind != 'u' && kind != 'i' && kind != 'b') {
            refuse_mask_type(dtype_text(mask, nullptr));
        }
    } else if (!PyObject_CheckBuffer(mask.ptr())) {
        throw py::type_error("mask must be a buffer of integer labels, got " + type_name(mask));
    }
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(mask).request();
    const std::optional<BufferLabels> labels = buffer_labels(info.format, info.itemsize);
    if (!labels) {
        refuse_mask_type(dtype_text(mask, &info));
    }
    if (info.ndim != 2) {
        throw py::value_error("a mask must have two dimensions, got shape " +
                              shape_text(info.shape));
    }
    rundle::StreamSettings settings;
    const uint8_t asked = stream_version(version);
    settings.version = asked != 0 ? asked : info.itemsize == 1 ? rundle::VERSION : rundle::VERSION_2;
    if (settings.version == rundle::VERSION && info.itemsize != 1) {
        throw py::value_error("version-1 streams hold one-byte labels only; a " +
                              dtype_text(mask, &info) + " mask needs version 2");
    }
    const std::optional<uint32_t> interval = pyrundle_native::key_row_interval(key_row_interval);
    if (settings.version == rundle::VERSION && interval.value_or(0) != 0) {
        throw py::value_error("version-1 streams have no key rows; use version=2 or 3");
    }
    settings.key_row_interval = interval ? int64_t{*interval}
                                : settings.version == rundle::VERSION ? 0
                                                                      : rundle::CHOOSE_KEY_ROWS;
    // A version-1 stream holds any one-byte mask as its bytes.
    settings.label_type = settings.version == rundle::VERSION ? rundle::LabelType::uint8
                                                              : labels->type;
    const auto raster_bytes = static_cast<uint64_t>(info.size * info.itemsize);
    pyrundle::LabelRaster raster(std::move(info), labels->swapped);
    if (settings.label_type == rundle::LabelType::boolean) {
        raster.make_booleans_canonical();
    }
    return PreparedMask{std::move(raster), raster_bytes, settings};
}

py::bytes encode(const py::object& mask, const py::object& version,
                 const py::object& key_row_interval) {
    const PreparedMask prepared = prepared_mask(mask, version, key_row_interval);
    return encode_unlocked(prepared.raster, prepared.raster_bytes, prepared.settings);
}

}  // namespace pyrundle_native
