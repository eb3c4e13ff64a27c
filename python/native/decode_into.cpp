/*
 * Decodes one stream into a new array, a given array, or a band of rows. Each entry point first
 * builds an AcceptedStream, then settles the output's type, shape and memory against its header,
 * and only then releases the interpreter lock for the threaded decoding. The accepted stream stays
 * in scope throughout, because the decoder reads the payload through its pointer.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "native_functions.h"
#include "unlocked.h"
#include "parallel_decode.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Refuses an `out` that holds bytes of the stream read in place: decoding
// would overwrite runs it has still to read. (A stream gathered into a copy
// never overlaps.)
void refuse_shared_memory(const AcceptedStream& stream, const OutputArray& out) {
    const auto stream_begin = reinterpret_cast<std::uintptr_t>(stream.bytes());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
    const auto out_size = static_cast<std::uintptr_t>(out.nbytes());
    // Half-open ranges overlap when each begins before the other ends: a stream at 100 to 140 and
    // an output from 140 pass, while an output from 139 is refused. An empty output has nothing to
    // overwrite.
    if (out_size > 0 && out_begin < stream_begin + stream.size() &&
        stream_begin < out_begin + out_size) {
        throw py::value_error("out must not share memory with the stream");
    }
}

// Rows come first, then columns, the order in which checked_output is given its extents.
std::vector<uint64_t> shape_of(const rundle::Header& header) {
    return {header.mask_height, header.mask_width};
}

void decode_unlocked(const AcceptedStream& accepted, void* raster, const unsigned threads) {
    // The lock is released for this function's scope only, so the callers are holding it again
    // when they return the array and let go of the buffer. Nothing in this scope may touch a
    // Python object.
    const Unlocked unlocked;
    decode_on_threads(accepted.layout(), accepted.bytes(), raster, threads);
}

}  // namespace

// Every check runs (the checksum and the payload weighed against the
// header) before the array is allocated; the pixels are decoded without
// the lock.
OutputArray decode(const py::buffer& stream, const unsigned threads) {
    const AcceptedStream accepted(stream);
    const rundle::Header& header = accepted.header();
    // The type and extents come from the stream just accepted, so this array needs no shape check,
    // and being new it cannot overlap the stream.
    OutputArray out =
        new_label_array(accepted.layout().label_type, header.mask_height, header.mask_width);
    decode_unlocked(accepted, out.mutable_data(), threads);
    return out;
}

OutputArray decode_into(const py::buffer& stream, OutputArray out, const unsigned threads) {
    const AcceptedStream accepted(stream);
    // The expected shape is known only from the header, so the output is checked after the stream;
    // a bad stream is therefore reported ahead of a bad output, and neither leaves a pixel
    // written.
    void* const raster = checked_output(out, shape_of(accepted.header()),
                                        accepted.layout().label_type);
    refuse_shared_memory(accepted, out);
    decode_unlocked(accepted, raster, threads);
    return out;
}

OutputArray decode_rows_into(const py::buffer& stream, const uint32_t first, const uint32_t stop,
                             const py::object& given, const unsigned threads) {
    const AcceptedStream accepted(stream);
    const rundle::Header& header = accepted.header();
    // The stop row is exclusive, so first equal to stop is accepted as an empty band and stop may
    // equal the height. This test also keeps the subtraction below from wrapping.
    if (first > stop || stop > header.mask_height) {
        throw py::value_error("rows " + std::to_string(first) + " to " + std::to_string(stop) +
                              " are not a range of a mask of " +
                              std::to_string(header.mask_height) + " rows");
    }
    const rundle::LabelType type = accepted.layout().label_type;
    // The band has its own shape, not the mask's: rows 2 to 5 of an 8 x 10 mask need a 3 x 10
    // array, whose row 0 receives mask row 2.
    const std::vector<uint64_t> band_shape{uint64_t{stop} - first, header.mask_width};
    OutputArray out = given.is_none() ? new_label_array(type, band_shape[0], band_shape[1])
                                      : given.cast<OutputArray>();
    // New and given arrays take the same path from here.
    void* const band = checked_output(out, band_shape, type);
    refuse_shared_memory(accepted, out);
    {
        // The inner block ends the unlocked stretch before the array is returned.
        const Unlocked unlocked;
        decode_band_on_threads(accepted.layout(), accepted.bytes(), first, stop, band, threads);
    }
    return out;
}

void check_output(OutputArray out, const std::vector<uint64_t>& shape, const uint8_t label_type) {
    // The code is tested as a plain number first, so the cast below only sees a known label type.
    if (!rundle::is_label_type(label_type)) {
        throw py::value_error("unknown label type " + std::to_string(label_type));
    }
    checked_output(out, shape, static_cast<rundle::LabelType>(label_type));
}

}  // namespace pyrundle_native
