/*
 * Reports a stream's header as a dictionary, from a file or from a buffer.
 */
#include <array>

#include "rundle.h"
#include "file_access.h"
#include "pyrundle_functions.h"
#include "stream_bytes.h"

namespace pyrundle {

namespace py = pybind11;

py::dict info(const std::string& filename) {
    const InputFile file(filename);
    with_read_error(filename, [&] { rundle::check_stream_size(file.size()); });
    std::array<uint8_t, rundle::HEADER_SIZE> header_bytes{};
    // Only the header is read, however large the file; read_prefix throws if the file ends before
    // HEADER_SIZE bytes.
    file.read_prefix(header_bytes.data(), header_bytes.size());
    const rundle::Header header = rundle::parse_header(header_bytes.data());
    with_read_error(filename, [&] { rundle::check_stream_identity(header); });
    return header_dictionary(header);
}

// There is no file name here, so errors from accept_stream pass on without the read-error prefix.
py::dict info_buffer(const py::buffer& buffer) {
    const StreamBytes stream(buffer);
    return header_dictionary(rundle::accept_stream(stream.data(), stream.size()));
}

}  // namespace pyrundle
