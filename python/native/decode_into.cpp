#include <cstdint>
#include <string>
#include <vector>

#include "../../core/decoder.h"
#include "../../core/row_range.h"
#include "../conversions.h"
#include "accepted_stream.h"
#include "functions.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Refuses an `out` that holds bytes of the stream read in place: decoding
// would overwrite runs it has still to read. (A stream gathered into a copy
// never overlaps.)
void refuse_shared_memory(const AcceptedStream& stream, const OutputArray& out) {
    const auto stream_begin = reinterpret_cast<std::uintptr_t>(stream.bytes());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
    const auto out_size = static_cast<std::uintptr_t>(out.nbytes());
    if (out_size > 0 && out_begin < stream_begin + stream.size() &&
        stream_begin < out_begin + out_size) {
        throw py::value_error("out must not share memory with the stream");
    }
}

}  // namespace

// The payload is weighed against the header, then `out` is checked, then
// the pixels are decoded without the lock.
OutputArray decode_into(const py::buffer& stream, OutputArray out) {
    const AcceptedStream accepted(stream);
    const rundle::Header& header = accepted.header();
    const uint8_t* const payload = accepted.bytes() + rundle::HEADER_SIZE;
    const auto payload_size = static_cast<std::size_t>(accepted.size() - rundle::HEADER_SIZE);
    rundle::check_payload_bounds(header, payload_size);
    uint8_t* const raster = checked_output(out, {header.mask_height, header.mask_width});
    refuse_shared_memory(accepted, out);
    {
        const py::gil_scoped_release unlocked;
        rundle::decode_mask(payload, payload_size, header, raster);
    }
    return out;
}

OutputArray decode_rows_into(const py::buffer& stream, const uint32_t first, const uint32_t stop,
                             const py::object& given) {
    const AcceptedStream accepted(stream);
    const rundle::Header& header = accepted.header();
    if (first > stop || stop > header.mask_height) {
        throw py::value_error("rows " + std::to_string(first) + " to " + std::to_string(stop) +
                              " are not a range of a mask of " +
                              std::to_string(header.mask_height) + " rows");
    }
    rundle::check_payload_bounds(header, accepted.payload_size());
    // A new array only once the header has been weighed against the payload.
    OutputArray out = given.is_none()
                          ? pyrundle::allocate_mask_array(stop - first, header.mask_width)
                          : given.cast<OutputArray>();
    uint8_t* const band = checked_output(out, {uint64_t{stop} - first, header.mask_width});
    refuse_shared_memory(accepted, out);
    {
        const py::gil_scoped_release unlocked;
        rundle::decode_rows(accepted.payload(), accepted.payload_size(), header, first, stop,
                            band);
    }
    return out;
}

void check_output(OutputArray out, const std::vector<uint64_t>& shape) {
    checked_output(out, shape);
}

}  // namespace pyrundle_native
