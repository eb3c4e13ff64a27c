#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "arguments.h"
#include "native_functions.h"
#include "unlocked.h"
#include "parallel_decode.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// `out` itself when it is a NumPy array (None stays None); TypeError otherwise.
void require_array(const py::handle& out) {
    if (!out.is_none() && !py::isinstance<py::array>(out)) {
        throw py::type_error("out must be a NumPy array, got " + type_name(out));
    }
}

}  // namespace

// The arguments are checked first, then the stream once (header, pixel
// limit, checksum, payload bounds), then the rows are clipped to it and
// `out` is weighed against them, all before a byte is allocated or written;
// the pixels are decoded without the lock.
OutputArray decode(const py::buffer& stream, const py::object& out, const py::object& rows,
                   const py::object& max_pixels, const py::object& threads) {
    const unsigned thread_limit = thread_count(threads);
    const std::optional<uint64_t> limit = pixel_limit(max_pixels);
    const std::optional<RowSlice> slice = row_slice(rows);
    require_array(out);
    const AcceptedStream accepted(stream, limit);
    const rundle::Header& header = accepted.header();
    const rundle::LabelType type = accepted.layout().label_type;
    const auto [first, stop] =
        slice ? slice->clipped(header.mask_height) : std::pair<uint32_t, uint32_t>{0, header.mask_height};
    const std::vector<uint64_t> shape{uint64_t{stop} - first, header.mask_width};
    OutputArray array = out.is_none() ? new_label_array(type, shape[0], shape[1])
                                      : py::reinterpret_borrow<OutputArray>(out);
    if (!out.is_none()) {
        checked_output(array, shape, type);
        refuse_shared_memory(accepted, array);
    }
    void* const raster = array.mutable_data();
    {
        const UnlockedFor unlocked(static_cast<uint64_t>(array.nbytes()));
        if (slice) {
            decode_band_on_threads(accepted.layout(), accepted.bytes(), first, stop, raster,
                                   thread_limit);
        } else {
            decode_on_threads(accepted.layout(), accepted.bytes(), raster, thread_limit);
        }
    }
    return array;
}

void check_output(OutputArray out, const std::vector<uint64_t>& shape, const uint8_t label_type) {
    if (!rundle::is_label_type(label_type)) {
        throw py::value_error("unknown label type " + std::to_string(label_type));
    }
    checked_output(out, shape, static_cast<rundle::LabelType>(label_type));
}

void check_pixel_count(const std::vector<uint64_t>& shape, const py::object& max_pixels) {
    if (shape.size() != 2) {
        throw py::value_error("a mask's shape has two extents");
    }
    check_pixels(shape[0], shape[1], pixel_limit(max_pixels));
}

}  // namespace pyrundle_native
