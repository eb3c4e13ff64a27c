#include <optional>

#include "../../core/encoder.h"
#include "../conversions.h"
#include "../mask_bytes.h"
#include "functions.h"

namespace pyrundle_native {

namespace py = pybind11;

py::bytes encode(const py::buffer& mask) {
    // The buffer stays acquired while the lock is released, so its memory
    // stays; another thread may still change its contents, which gives a
    // stream of some mixture of them but never a read outside the buffer.
    const pyrundle::MaskBytes raster(mask);
    std::optional<rundle::MaskEncoding> encoding;
    {
        const py::gil_scoped_release unlocked;
        encoding.emplace(raster.data(), raster.shape());
    }
    return pyrundle::stream_bytes_of(*encoding);
}

}  // namespace pyrundle_native
