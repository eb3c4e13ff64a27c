// encode_many of pyrundle._native: masks encoded on native threads.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rundle.h"
#include "../mask_bytes.h"
#include "batch.h"
#include "batch_functions.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// One mask of the batch: its buffer, held until the call returns, and the
// stream the worker writes of it.
struct EncodeItem {
    // The buffer of a one-byte mask in any layout (read through MaskBytes,
    // as `encode` reads it), or of a C-contiguous mask of a label type.
    std::optional<pyrundle::MaskBytes> bytes;
    std::optional<py::buffer_info> labels;
    const void* raster = nullptr;
    std::vector<int32_t> shape;
    rundle::StreamSettings settings;
    std::vector<uint8_t> stream;
};

// The extents of a label buffer, narrowed as the encoder takes them once
// the two of a 2-D buffer are known to fit (as encode_labels takes them).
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

// The item of `object` (a one-byte mask, or a tuple (mask, label_type,
// version, key_row_interval)) with the checks encode and encode_labels run
// before the lock is released. On the calling thread, with the lock.
std::unique_ptr<EncodeItem> prepared_mask(const py::handle& object) {
    auto item = std::make_unique<EncodeItem>();
    if (!py::isinstance<py::tuple>(object)) {
        item->bytes.emplace(py::reinterpret_borrow<py::buffer>(object));
        item->raster = item->bytes->data();
        item->shape = item->bytes->shape();
        return item;
    }
    const auto fields = py::reinterpret_borrow<py::tuple>(object);
    if (fields.size() != 4) {
        throw std::invalid_argument("a mask's tuple holds (mask, label_type, version, "
                                    "key_row_interval)");
    }
    const auto label_type = fields[1].cast<uint8_t>();
    if (!rundle::is_label_type(label_type)) {
        throw std::invalid_argument("unknown label type " + std::to_string(label_type));
    }
    item->settings.label_type = static_cast<rundle::LabelType>(label_type);
    item->settings.version = fields[2].cast<uint8_t>();
    item->settings.key_row_interval = fields[3].cast<int64_t>();
    const py::buffer_info& info =
        item->labels.emplace(py::reinterpret_borrow<py::buffer>(fields[0]).request());
    if (static_cast<unsigned>(info.itemsize) != rundle::label_bytes(item->settings.label_type)) {
        throw std::invalid_argument("the buffer's elements are " + std::to_string(info.itemsize) +
                                    " bytes wide, not as wide as the label type");
    }
    if (info.ndim == 2 && info.size > 0 &&
        (info.strides[1] != info.itemsize || info.strides[0] != info.itemsize * info.shape[1])) {
        throw std::invalid_argument("the mask must be C-contiguous");
    }
    item->raster = info.ptr;
    item->shape = label_shape(info);
    return item;
}

// On a worker or the calling thread, without the lock: another thread may
// change the mask meanwhile, which gives a stream of some mixture of its
// states but never a read outside the buffer.
void encode_item(EncodeItem& item) {
    const rundle::MaskEncoding encoding(item.raster, item.shape, item.settings);
    item.stream.resize(encoding.stream_size());
    encoding.write(item.stream.data());
}

}  // namespace

py::list encode_many(const py::iterable& items, const unsigned threads, py::list failure) {
    Batch<EncodeItem> batch(threads, &encode_item);
    run_batch(batch, items, &prepared_mask, failure);
    py::list streams;
    for (std::size_t index = 0; index < batch.count(); ++index) {
        std::vector<uint8_t>& stream = batch.item(index).stream;
        streams.append(py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size()));
        std::vector<uint8_t>().swap(stream);  // each stream held once at a time
    }
    return streams;
}

}  // namespace pyrundle_native
