/*
 * Builds the accepted stream in stages that each rely on the one before: the buffer is held, its
 * header is parsed from at most HEADER_2_SIZE leading bytes, and the constructor's body checks the
 * rest against that layout. An object therefore exists only if no check threw. The overlap test is
 * separate because only callers that decode into a given array need it.
 */
#include "accepted_stream.h"

#include <algorithm>

#include "rundle.h"
#include "arguments.h"

namespace pyrundle_native {

// rundle::accept_for_decoding's checks, in its order, with the pixel limit
// between the header's and the payload's.
AcceptedStream::AcceptedStream(const pybind11::buffer& buffer,
                               const std::optional<uint64_t> max_pixels)
    : bytes_(buffer),
      layout_(rundle::accept_any_stream(
          bytes_.data(),
          static_cast<std::size_t>(std::min<uint64_t>(bytes_.size(), rundle::HEADER_2_SIZE)),
          bytes_.size())) {
    check_pixels(layout_.header.mask_height, layout_.header.mask_width, max_pixels);
    rundle::check_checksum(layout_, bytes_.data(), bytes_.size());
    rundle::check_payload_bounds(layout_, bytes_.data());
}

void refuse_shared_memory(const AcceptedStream& stream, const pybind11::array& out) {
    const auto stream_begin = reinterpret_cast<std::uintptr_t>(stream.bytes());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
    const auto out_size = static_cast<std::uintptr_t>(out.nbytes());
    // Both ranges are half-open, so an array starting exactly where the stream ends passes.
    if (out_size > 0 && out_begin < stream_begin + stream.size() &&
        stream_begin < out_begin + out_size) {
        throw pybind11::value_error("out must not share memory with the stream");
    }
}

}  // namespace pyrundle_native
