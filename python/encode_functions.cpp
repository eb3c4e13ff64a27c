/*
 * Encodes a mask buffer either into a file or into a Python bytes object.
 */
#include <vector>

#include "rundle.h"
#include "conversions.h"
#include "file_access.h"
#include "pyrundle_functions.h"
#include "mask_bytes.h"

namespace pyrundle {

namespace py = pybind11;

namespace {

std::vector<uint8_t> encode_buffer(const py::buffer& mask) {
    const MaskBytes raster(mask);
    return rundle::encode_mask(raster.data(), raster.shape());
}

}  // namespace

// Encoding finishes before write_file truncates anything, so a mask that is refused leaves an
// existing file untouched.
void write(const std::string& filename, const py::buffer& mask) {
    write_file(filename, encode_buffer(mask));
}

py::bytes encode(const py::buffer& mask) {
    const MaskBytes raster(mask);
    return stream_bytes_of(rundle::MaskEncoding(raster.data(), raster.shape()));
}

}  // namespace pyrundle
