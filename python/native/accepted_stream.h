// A stream handed in as a Python buffer that has passed every check a
// stream gets before a pixel is decoded: the acceptance checks of its
// version, a pixel limit, a version-2 or version-3 stream's checksum, and
// the payload's bounds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rundle.h"
#include "../stream_bytes.h"

namespace pyrundle_native {

// Holds the buffer for its own lifetime, so the payload may be read with the
// interpreter lock released. The header is parsed once; a mask of more
// pixels than `max_pixels` is refused (ValueError) right after it, before
// the checksum is computed or anything is allocated. Throws
// std::invalid_argument as decode does.
class AcceptedStream {
public:
    explicit AcceptedStream(const pybind11::buffer& buffer,
                            std::optional<uint64_t> max_pixels = std::nullopt);

    const rundle::StreamLayout& layout() const { return layout_; }
    const rundle::Header& header() const { return layout_.header; }
    // The whole stream, header included.
    const uint8_t* bytes() const { return bytes_.data(); }
    uint64_t size() const { return bytes_.size(); }

private:
    pyrundle::StreamBytes bytes_;
    rundle::StreamLayout layout_;
};

// Refuses an `out` that holds bytes of the stream read in place: decoding
// would overwrite runs it has still to read. (A stream gathered into a copy
// never overlaps.)
void refuse_shared_memory(const AcceptedStream& stream, const pybind11::array& out);

}  // namespace pyrundle_native
