/*
 * Turns the codec's header and encoding into Python objects and allocates the arrays that decoding
 * fills.
 */
#include "conversions.h"

namespace pyrundle {

namespace py = pybind11;

py::dict header_dictionary(const rundle::Header& header) {
    py::dict dictionary;
    dictionary["symbol_bit_width"] = header.symbol_bit_width;
    dictionary["count_bit_width"] = header.count_bit_width;
    dictionary["unique_symbols_count"] = header.unique_symbols_count;
    dictionary["line_count_bit_width"] = header.line_count_bit_width;
    dictionary["shape"] = py::make_tuple(header.mask_height, header.mask_width);
    return dictionary;
}

MaskArray allocate_mask_array(const uint32_t height, const uint32_t width) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(height),
                                         static_cast<py::ssize_t>(width)};
    return MaskArray(shape);
}

py::bytes stream_bytes_of(const rundle::MaskEncoding& encoding) {
    const auto size = static_cast<py::ssize_t>(encoding.stream_size());
    // A null source leaves the bytes uninitialised, and steal takes over the new reference without
    // adding another.
    auto stream = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, size));
    // On failure CPython has already set the Python error, which error_already_set picks up.
    if (!stream) {
        throw py::error_already_set();
    }
    // Filling the bytes object in place is allowed only while no other code has seen it.
    encoding.write(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(stream.ptr())));
    return stream;
}

}  // namespace pyrundle
