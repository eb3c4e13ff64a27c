#include <memory>

#include "rundle.h"
#include "file_access.h"
#include "pyrundle_functions.h"
#include "stream_bytes.h"

namespace pyrundle {

namespace py = pybind11;

namespace {

// Decodes an accepted stream straight into a new array: the header is
// weighed against the payload first so that a few corrupt bytes cannot make
// us allocate gigabytes, and the pixels are decoded without the interpreter
// lock. On any error the array is dropped; no partial result escapes.
MaskArray decode_accepted(const uint8_t* stream, const uint64_t stream_size,
                          const rundle::Header& header) {
    const uint8_t* const payload = stream + rundle::HEADER_SIZE;
    const auto payload_size = static_cast<std::size_t>(stream_size - rundle::HEADER_SIZE);
    rundle::check_payload_bounds(header, payload_size);
    MaskArray mask = allocate_mask_array(header.mask_height, header.mask_width);
    uint8_t* const raster = mask.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        rundle::decode_mask(payload, payload_size, header, raster);
    }
    return mask;
}

}  // namespace

MaskArray read(const std::string& filename) {
    std::unique_ptr<uint8_t[]> contents;
    uint64_t size = 0;
    {
        const InputFile file(filename);
        size = file.size();
        with_read_error(filename, [&] { rundle::check_stream_size(size); });
        contents.reset(new uint8_t[size]);
        const py::gil_scoped_release unlocked;
        file.read_prefix(contents.get(), size);
    }
    const rundle::Header header = rundle::parse_header(contents.get());
    with_read_error(filename, [&] { rundle::check_stream_identity(header); });
    return decode_accepted(contents.get(), size, header);
}

MaskArray decode(const py::buffer& buffer) {
    const StreamBytes stream(buffer);
    const rundle::Header header = rundle::accept_stream(stream.data(), stream.size());
    return decode_accepted(stream.data(), stream.size(), header);
}

}  // namespace pyrundle
