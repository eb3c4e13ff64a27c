// Windows of a stream's mask (rows and columns), as labels or as whether
// each pixel holds a selected label, on threads by stretches.
#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "arguments.h"
#include "native_functions.h"
#include "output_array.h"
#include "run_shares.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// columns: None (all) or a slice with step 1, clipped to `width` as NumPy
// clips.
std::pair<uint32_t, uint32_t> column_range(const py::handle& columns, const uint32_t width) {
    if (columns.is_none()) {
        return {0, width};
    }
    if (!PySlice_Check(columns.ptr())) {
        throw py::type_error("columns must be a slice, got " + type_name(columns));
    }
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // Unpacking may call __index__ on the slice's members, so it can fail with a Python error of
    // their own.
    if (PySlice_Unpack(columns.ptr(), &start, &stop, &step) < 0) {
        throw py::error_already_set();
    }
    if (step != 1) {
        throw py::value_error("columns must be a slice with step 1, got step " +
                              std::to_string(step));
    }
    // Resolves negative and oversized ends: for width 10, slice(-3, None) gives 7 to 10 and
    // slice(8, 20) gives 8 to 10. A backward slice(6, 2) keeps its stop below its start; taking
    // the larger of the two makes it the empty range 6 to 6, so the unsigned width computed from
    // it cannot wrap.
    PySlice_AdjustIndices(width, &start, &stop, step);
    return {static_cast<uint32_t>(start), static_cast<uint32_t>(std::max(start, stop))};
}

// Rows [first, stop) shared among up to `threads` threads by the stretches
// they touch, each share from its first row (a key row but for the first).
std::vector<uint32_t> window_shares(const rundle::StreamLayout& layout, const uint32_t first,
                                    const uint32_t stop, const unsigned threads) {
    const uint64_t interval = layout.key_row_interval;
    // An empty window has to leave here as well: with stop at 0, the stop - 1 below would wrap
    // around.
    if (interval == 0 || threads <= 1 || stop - first <= 1) {
        return {first, stop};
    }
    const uint64_t first_stretch = first / interval;
    // Rows [100, 300) with interval 64 touch stretches 1 to 4, so there are 4. Three threads then
    // get the bounds {100, 128, 192, 300}.
    const uint64_t stretches = (stop - 1) / interval - first_stretch + 1;
    // With no more shares than stretches, share * stretches / shares grows by at least one each
    // time, so no share is empty.
    const auto shares = static_cast<unsigned>(std::min<uint64_t>(threads, stretches));
    std::vector<uint32_t> bounds{first};
    for (unsigned share = 1; share < shares; ++share) {
        const uint64_t stretch = first_stretch + share * stretches / shares;
        bounds.push_back(static_cast<uint32_t>(stretch * interval));
    }
    bounds.push_back(stop);
    return bounds;
}

// The stored bit pattern of label `value` in `type`; nullopt for a value the
// type cannot hold (no pixel holds it).
std::optional<uint64_t> pattern_of(const py::handle& value, const rundle::LabelType type) {
    const unsigned bits = 8 * rundle::label_bytes(type);
    // Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    // Python's bool passes as a subclass of int, while NumPy integer scalars do not.
    if (!PyLong_Check(value.ptr())) {
        throw py::type_error("labels must be integers, got " + type_name(value));
    }
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow < 0) {
        return std::nullopt;
    }
    if (overflow > 0) {  // above int64: only an unsigned 64-bit type holds it
        const unsigned long long big = PyLong_AsUnsignedLongLong(value.ptr());
        // A value of 2^64 or more raises OverflowError, which is dropped: such a label is absent,
        // not an error.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return type == rundle::LabelType::uint64 ? std::optional<uint64_t>(big) : std::nullopt;
    }
    if (rundle::is_signed(type)) {
        // For int8, half is 128: -128 to 127 pass, and -1 becomes the pattern 255. A 64-bit type
        // needs no range check, since the value has already fitted a long long; its half is
        // unused.
        const long long half = bits == 64 ? 0 : (1LL << (bits - 1));
        if (bits != 64 && (as_signed < -half || as_signed >= half)) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(as_signed) & mask;
    }
    if (as_signed < 0 || static_cast<uint64_t>(as_signed) > rundle::largest_label(type)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(as_signed);
}

// One flag per symbol table entry: whether its label is among `labels`.
std::vector<uint8_t> selected_entries(const AcceptedStream& stream, const py::handle& labels) {
    const rundle::LabelType type = stream.layout().label_type;
    std::vector<uint64_t> wanted;
    for (const py::handle label : labels) {
        // A label the type cannot hold is left out of the search without an error, because it can
        // match no table entry.
        if (const std::optional<uint64_t> pattern = pattern_of(label, type)) {
            wanted.push_back(*pattern);
        }
    }
    // binary_search below needs the patterns sorted; duplicates among them do no harm.
    std::sort(wanted.begin(), wanted.end());
    const std::vector<uint64_t> table = rundle::symbol_table(stream.layout(), stream.bytes());
    std::vector<uint8_t> flags(table.size());
    for (std::size_t entry = 0; entry < table.size(); ++entry) {
        flags[entry] = std::binary_search(wanted.begin(), wanted.end(), table[entry]) ? 1 : 0;
    }
    return flags;
}

}  // namespace

OutputArray decode_window(const py::buffer& stream, const py::object& out, const py::object& rows,
                          const py::object& columns, const py::object& selected,
                          const py::object& max_pixels, const py::object& threads) {
    // The plain arguments are checked before the stream is accepted, so a bad thread count is
    // reported first even when the stream is bad too.
    const unsigned thread_limit = thread_count(threads);
    const std::optional<uint64_t> limit = pixel_limit(max_pixels);
    const std::optional<RowSlice> slice = row_slice(rows);
    if (!out.is_none() && !py::isinstance<py::array>(out)) {
        throw py::type_error("out must be a NumPy array, got " + type_name(out));
    }
    const AcceptedStream accepted(stream, limit);
    const rundle::Header& header = accepted.header();
    const auto [first, stop] = slice ? slice->clipped(header.mask_height)
                                     : std::pair<uint32_t, uint32_t>{0, header.mask_height};
    const auto [column_first, column_stop] = column_range(columns, header.mask_width);
    const std::vector<uint8_t> chosen =
        selected.is_none() ? std::vector<uint8_t>{} : selected_entries(accepted, selected);
    // With a selection the result says for each pixel whether its label was chosen, so it is
    // boolean whatever the stream's label type.
    const rundle::LabelType type =
        selected.is_none() ? accepted.layout().label_type : rundle::LabelType::boolean;
    const std::vector<uint64_t> shape{uint64_t{stop} - first, uint64_t{column_stop} - column_first};
    // The caller's array is borrowed without conversion, so decoding writes into its own memory
    // and the same object is returned.
    OutputArray array = out.is_none() ? new_label_array(type, shape[0], shape[1])
                                      : py::reinterpret_borrow<OutputArray>(out);
    if (!out.is_none()) {
        checked_output(array, shape, type);
        // The stream is read while the raster is being written, so the two must not overlap in
        // memory.
        refuse_shared_memory(accepted, array);
    }
    uint8_t* const raster = static_cast<uint8_t*>(array.mutable_data());
    const uint64_t row_bytes = shape[1] * rundle::label_bytes(type);
    {
        // A raster under 4096 bytes is decoded with the lock held; a 64 x 64 window of one-byte
        // labels just reaches the limit and releases it.
        const UnlockedFor unlocked(static_cast<uint64_t>(array.nbytes()));
        const std::vector<uint32_t> bounds =
            window_shares(accepted.layout(), first, stop, thread_limit);
        // Each share writes only its own rows, offset from the window's first: with bounds {100,
        // 128, 300}, share 1 starts 28 rows into the raster. The work uses raw pointers and
        // compares `selected` with None only by address, so it needs no lock.
        run_shares(static_cast<unsigned>(bounds.size() - 1), [&](const unsigned share) {
            rundle::decode_stream_window(accepted.layout(), accepted.bytes(), bounds[share],
                                         bounds[share + 1], column_first, column_stop,
                                         selected.is_none() ? nullptr : chosen.data(),
                                         raster + (bounds[share] - first) * row_bytes);
        });
    }
    return array;
}

}  // namespace pyrundle_native
