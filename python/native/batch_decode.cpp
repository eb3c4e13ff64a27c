// decode_many and decode_many_into of pyrundle._native: streams decoded on
// native threads, into new arrays or into the slots of one stack.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "batch.h"
#include "batch_functions.h"
#include "label_types.h"
#include "parallel_decode.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// One stream of the batch, accepted (its buffer held until the call
// returns), and where its pixels go.
struct DecodeItem {
    // Runs on the calling thread with the lock held. No pixel limit is passed, and a throw from
    // any acceptance check becomes this item's failure in the batch.
    explicit DecodeItem(const py::handle& stream)
        : accepted(py::reinterpret_borrow<py::buffer>(stream)) {}

    AcceptedStream accepted;
    // Set while the item is prepared, before a worker can see it; the memory belongs to an array
    // that must outlive the work.
    void* raster = nullptr;
};

// On a worker or the calling thread, without the lock.
void decode_item(DecodeItem& item) {
    // One thread per stream: the parallelism of a batch lies across its items.
    decode_on_threads(item.accepted.layout(), item.accepted.bytes(), item.raster, 1);
}

std::string shape_text(const rundle::Header& header) {
    return "(" + std::to_string(header.mask_height) + ", " + std::to_string(header.mask_width) +
           ")";
}

}  // namespace

py::list decode_many(const py::iterable& streams, const unsigned threads, py::list failure) {
    Batch<DecodeItem> batch(threads, &decode_item);
    py::list masks;
    run_batch(
        batch, streams,
        [&](const py::handle& stream) {
            // Constructing the item runs all the stream's checks, so the extents used for the
            // allocation below come from an accepted header.
            auto item = std::make_unique<DecodeItem>(stream);
            const rundle::Header& header = item->accepted.header();
            OutputArray mask = new_label_array(item->accepted.layout().label_type,
                                               header.mask_height, header.mask_width);
            item->raster = mask.mutable_data();
            // The list's reference keeps the array alive after the local handle goes, while a
            // worker writes through the raw pointer. Appending here, in input order, also puts the
            // results in order however the workers finish.
            masks.append(mask);
            return item;
        },
        failure);
    // Reached only when every item succeeded; on a failure run_batch throws and the list is
    // dropped.
    return masks;
}

void decode_many_into(const py::iterable& streams, OutputArray out, const uint8_t label_type,
                      const unsigned threads, py::list failure) {
    // Both tests come before the code that depends on them: the cast to LabelType and the reads of
    // three extents.
    if (!rundle::is_label_type(label_type) || out.ndim() != 3) {
        throw py::value_error("out must be a stack of masks of a label type");
    }
    const auto type = static_cast<rundle::LabelType>(label_type);
    const std::vector<uint64_t> shape{static_cast<uint64_t>(out.shape(0)),
                                      static_cast<uint64_t>(out.shape(1)),
                                      static_cast<uint64_t>(out.shape(2))};
    auto* const stack = static_cast<uint8_t*>(checked_output(out, shape, type));
    // Slots lie back to back: for 4 x 5 masks of 2-byte labels a slot is 40 bytes, so slot 3
    // starts at byte 120.
    const uint64_t slot_bytes = shape[1] * shape[2] * rundle::label_bytes(type);
    const auto stack_begin = reinterpret_cast<std::uintptr_t>(stack);
    const auto stack_size = static_cast<std::uintptr_t>(out.nbytes());
    // Counts the streams prepared so far. Only the calling thread runs the preparation, so it
    // needs no lock.
    uint64_t slot = 0;
    Batch<DecodeItem> batch(threads, &decode_item);
    run_batch(
        batch, streams,
        [&](const py::handle& stream) {
            auto item = std::make_unique<DecodeItem>(stream);
            const rundle::Header& header = item->accepted.header();
            // Tested after the stream's own checks, so a surplus stream that is malformed reports
            // its own error. With fewer streams than slots, the remaining slots are left
            // untouched.
            if (slot >= shape[0]) {
                throw std::invalid_argument("out holds " + std::to_string(shape[0]) +
                                            " masks, not more");
            }
            // Each slot has the same size, so a mask of another shape or label type would not
            // match the slot's extent or layout.
            if (header.mask_height != shape[1] || header.mask_width != shape[2] ||
                item->accepted.layout().label_type != type) {
                throw std::invalid_argument(
                    "a mask of shape " + shape_text(header) + " and dtype " +
                    label_type_name(item->accepted.layout().label_type) + " cannot share out");
            }
            // A stream read in place must not lie in the stack, which the
            // decoding overwrites (one gathered into a copy never does).
            const auto begin = reinterpret_cast<std::uintptr_t>(item->accepted.bytes());
            // The test is against the whole stack, not just this item's slot, because other
            // workers may be writing other slots while this stream is read.
            if (stack_size > 0 && begin < stack_begin + stack_size &&
                stack_begin < begin + item->accepted.size()) {
                throw std::invalid_argument("out must not share memory with any stream");
            }
            // Distinct slots never overlap, which lets workers write without locking. Slots filled
            // before a later item fails keep their new pixels.
            item->raster = stack + slot * slot_bytes;
            ++slot;
            return item;
        },
        failure);
}

}  // namespace pyrundle_native
