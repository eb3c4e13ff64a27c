// encode_many of pyrundle._native: masks encoded on native threads.
#include <cstdint>
#include <memory>
#include <vector>

#include "rundle.h"
#include "batch.h"
#include "batch_functions.h"
#include "prepared_mask.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// One mask of the batch: checked as `encode` checks it, its buffer held
// until the call returns, and the stream the worker writes of it.
struct EncodeItem {
    PreparedMask mask;
    std::vector<uint8_t> stream;
};

// On a worker or the calling thread, without the lock: another thread may
// change the mask meanwhile, which gives a stream of some mixture of its
// states but never a read outside the buffer.
void encode_item(EncodeItem& item) {
    const rundle::MaskEncoding encoding(item.mask.raster.data(), item.mask.raster.shape(),
                                        item.mask.settings);
    item.stream.resize(encoding.stream_size());
    encoding.write(item.stream.data());
}

}  // namespace

py::list encode_many(const py::iterable& masks, const py::object& version,
                     const py::object& key_row_interval, const unsigned threads,
                     py::list failure) {
    Batch<EncodeItem> batch(threads, &encode_item);
    run_batch(
        batch, masks,
        [&](const py::handle& mask) {
            return std::make_unique<EncodeItem>(EncodeItem{
                prepared_mask(py::reinterpret_borrow<py::object>(mask), version,
                              key_row_interval),
                {}});
        },
        failure);
    py::list streams;
    for (std::size_t index = 0; index < batch.count(); ++index) {
        std::vector<uint8_t>& stream = batch.item(index).stream;
        streams.append(py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size()));
        std::vector<uint8_t>().swap(stream);  // each stream held once at a time
    }
    return streams;
}

}  // namespace pyrundle_native
