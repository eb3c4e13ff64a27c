#include "accepted_stream.h"

namespace pyrundle_native {

AcceptedStream::AcceptedStream(const pybind11::buffer& buffer)
    : bytes_(buffer), header_(rundle::accept_stream(bytes_.data(), bytes_.size())) {}

}  // namespace pyrundle_native
