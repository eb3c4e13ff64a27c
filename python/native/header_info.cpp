/*
 * Builds a Python dict of a stream's header from its leading bytes and its total size, so the rest
 * of the stream need not be at hand.
 */
#include <pybind11/numpy.h>

#include "rundle.h"
#include "../conversions.h"
#include "../stream_bytes.h"
#include "native_functions.h"
#include "label_types.h"

namespace pyrundle_native {

namespace py = pybind11;

py::dict header_info(const py::buffer& data, const uint64_t stream_size) {
    const pyrundle::StreamBytes bytes(data);
    // A stream shorter than HEADER_2_SIZE must be given whole; for a longer one its first
    // HEADER_2_SIZE bytes are enough.
    if (bytes.size() < std::min<uint64_t>(stream_size, rundle::HEADER_2_SIZE)) {
        throw std::invalid_argument("the header's bytes are missing");
    }
    const rundle::StreamLayout layout = rundle::accept_any_stream(
        bytes.data(), static_cast<std::size_t>(bytes.size()), stream_size);
    // The module's fields of version 1, then what version 2 adds.
    py::dict info = pyrundle::header_dictionary(layout.header);
    info["version"] = layout.header.version;
    info["dtype"] = label_type_name(layout.label_type);
    info["key_row_interval"] = layout.key_row_interval;
    return info;
}

}  // namespace pyrundle_native
