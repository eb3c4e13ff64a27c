#include <vector>

#include "../../core/encoder.h"
#include "../mask_bytes.h"
#include "functions.h"

namespace pyrundle_native {

namespace py = pybind11;

py::bytes encode(const py::buffer& mask) {
    // The buffer stays acquired while the lock is released, so its memory
    // stays; another thread may still change its contents, which gives a
    // stream of some mixture of them but never a read outside the buffer.
    const pyrundle::MaskBytes raster(mask);
    std::vector<uint8_t> stream;
    {
        const py::gil_scoped_release unlocked;
        stream = rundle::encode_mask(raster.data(), raster.shape());
    }
    return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

}  // namespace pyrundle_native
