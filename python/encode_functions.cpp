#include <vector>

#include "../core/encoder.h"
#include "file_access.h"
#include "functions.h"
#include "mask_bytes.h"

namespace pyrundle {

namespace py = pybind11;

namespace {

std::vector<uint8_t> encode_buffer(const py::buffer& mask) {
    const MaskBytes raster(mask);
    return rundle::encode_mask(raster.data(), raster.shape());
}

}  // namespace

void write(const std::string& filename, const py::buffer& mask) {
    write_file(filename, encode_buffer(mask));
}

// The stream is written straight into the bytes object it is returned in.
py::bytes encode(const py::buffer& mask) {
    const MaskBytes raster(mask);
    const rundle::MaskEncoding encoding(raster.data(), raster.shape());
    const auto size = static_cast<py::ssize_t>(encoding.stream_size());
    auto stream = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, size));
    if (!stream) {
        throw py::error_already_set();
    }
    encoding.write(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(stream.ptr())));
    return stream;
}

}  // namespace pyrundle
