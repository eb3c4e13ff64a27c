#include <memory>

#include "../../core/header.h"
#include "../file_access.h"
#include "functions.h"

namespace pyrundle_native {

namespace py = pybind11;

OutputArray read_into(const std::string& filename, OutputArray out) {
    // The file is opened, checked and read as _pyrundle.read does it, so
    // both report the same errors for the same file.
    std::unique_ptr<uint8_t[]> contents;
    uint64_t size = 0;
    {
        const pyrundle::InputFile file(filename);
        size = file.size();
        pyrundle::with_read_error(filename, [&] { rundle::check_stream_size(size); });
        contents.reset(new uint8_t[size]);
        const py::gil_scoped_release unlocked;
        file.read_prefix(contents.get(), size);
    }
    const rundle::Header header = rundle::parse_header(contents.get());
    pyrundle::with_read_error(filename, [&] { rundle::check_stream_identity(header); });
    return decode_accepted_into(contents.get(), size, header, out);
}

}  // namespace pyrundle_native
