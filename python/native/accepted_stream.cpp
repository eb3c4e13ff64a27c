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

}  // namespace pyrundle_native
