#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "rundle.h"
#include "../conversions.h"
#include "../mask_bytes.h"
#include "native_functions.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// The buffer stays acquired while the lock is released, so its memory
// stays; another thread may still change its contents, which gives a
// stream of some mixture of them but never a read outside the buffer.
py::bytes encode_unlocked(const void* raster, const std::vector<int32_t>& shape,
                          const rundle::StreamSettings& settings) {
    std::optional<rundle::MaskEncoding> encoding;
    {
        const Unlocked unlocked;
        encoding.emplace(raster, shape, settings);
    }
    return pyrundle::stream_bytes_of(*encoding);
}

// The extents of a label buffer, narrowed as the encoder takes them once
// the two of a 2-D buffer are known to fit.
std::vector<int32_t> label_shape(const py::buffer_info& info) {
    constexpr py::ssize_t max_extent = std::numeric_limits<int32_t>::max();
    if (info.ndim == 2 && (info.shape[0] > max_extent || info.shape[1] > max_extent)) {
        throw std::invalid_argument("Mask dimensions must be below 2147483648, got " +
                                    std::to_string(info.shape[0]) + " x " +
                                    std::to_string(info.shape[1]));
    }
    std::vector<int32_t> shape;
    for (const py::ssize_t extent : info.shape) {
        shape.push_back(static_cast<int32_t>(static_cast<uint32_t>(extent)));
    }
    return shape;
}

}  // namespace

py::bytes encode(const py::buffer& mask) {
    const pyrundle::MaskBytes raster(mask);
    return encode_unlocked(raster.data(), raster.shape(), rundle::StreamSettings{});
}

py::bytes encode_labels(const py::buffer& mask, const uint8_t label_type, const uint8_t version,
                        const int64_t key_row_interval) {
    if (!rundle::is_label_type(label_type)) {
        throw std::invalid_argument("unknown label type " + std::to_string(label_type));
    }
    const py::buffer_info info = mask.request();
    rundle::StreamSettings settings;
    settings.version = version;
    settings.label_type = static_cast<rundle::LabelType>(label_type);
    settings.key_row_interval = key_row_interval;
    if (static_cast<unsigned>(info.itemsize) != rundle::label_bytes(settings.label_type)) {
        throw std::invalid_argument("the buffer's elements are " + std::to_string(info.itemsize) +
                                    " bytes wide, not as wide as the label type");
    }
    if (info.ndim == 2 && info.size > 0 &&
        (info.strides[1] != info.itemsize || info.strides[0] != info.itemsize * info.shape[1])) {
        throw std::invalid_argument("the mask must be C-contiguous");
    }
    return encode_unlocked(info.ptr, label_shape(info), settings);
}

}  // namespace pyrundle_native
