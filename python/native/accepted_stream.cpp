#include "accepted_stream.h"

#include "rundle.h"

namespace pyrundle_native {

AcceptedStream::AcceptedStream(const pybind11::buffer& buffer)
    : bytes_(buffer), layout_(rundle::accept_for_decoding(bytes_.data(), bytes_.size())) {}

}  // namespace pyrundle_native
