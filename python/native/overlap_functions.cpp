// The contingency table of two streams, on threads by the stretches both
// streams share.
#include <pybind11/numpy.h>

#include <optional>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "arguments.h"
#include "native_functions.h"
#include "run_shares.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Copies one member of each pair, picked by a pointer to member, into a new array. Calls on the
// same pairs give columns whose rows correspond.
py::array_t<uint64_t> column(const std::vector<rundle::LabelPairCount>& pairs,
                             uint64_t rundle::LabelPairCount::*field) {
    py::array_t<uint64_t> values(static_cast<py::ssize_t>(pairs.size()));
    uint64_t* const out = values.mutable_data();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out[i] = pairs[i].*field;
    }
    return values;
}

}  // namespace

py::tuple overlap(const py::buffer& stream_a, const py::buffer& stream_b,
                  const py::object& max_pixels, const py::object& threads) {
    const unsigned thread_limit = thread_count(threads);
    const std::optional<uint64_t> limit = pixel_limit(max_pixels);
    const AcceptedStream a(stream_a, limit);
    const AcceptedStream b(stream_b, limit);
    if (a.header().mask_height != b.header().mask_height ||
        a.header().mask_width != b.header().mask_width) {
        throw py::value_error(
            "a and b must have the same shape, got " + std::to_string(a.header().mask_height) +
            " x " + std::to_string(a.header().mask_width) + " and " +
            std::to_string(b.header().mask_height) + " x " +
            std::to_string(b.header().mask_width));
    }
    std::vector<rundle::LabelPairCount> pairs;
    {
        // Until the end of this block no Python object may be touched. If a share throws,
        // unwinding destroys this object first, so the exception reaches pybind11 with the lock
        // held again.
        const Unlocked unlocked;
        const std::vector<uint64_t> bounds =
            rundle::shared_share_bounds(a.layout(), b.layout(), thread_limit);
        // The bounds hold one entry more than there are shares: {0, 40, 100} means the shares [0,
        // 40) and [40, 100).
        const auto shares = static_cast<unsigned>(bounds.size() - 1);
        // Sized before the threads start; each share then assigns only its own element, so no
        // mutex is needed.
        std::vector<std::vector<rundle::LabelPairCount>> parts(shares);
        run_shares(shares, [&](const unsigned share) {
            parts[share] = rundle::label_overlap(a.layout(), a.bytes(), b.layout(), b.bytes(),
                                                 bounds[share], bounds[share + 1]);
        });
        // A single share already holds the whole result and is moved out. With several, the same
        // label pair can turn up in more than one part, so they have to be merged.
        pairs = shares == 1 ? std::move(parts[0]) : rundle::merged_overlaps(parts);
    }
    // The label columns are uint64 whatever the streams hold, so both label types go along as
    // numbers for the caller to read the columns by.
    return py::make_tuple(column(pairs, &rundle::LabelPairCount::label_a),
                          column(pairs, &rundle::LabelPairCount::label_b),
                          column(pairs, &rundle::LabelPairCount::pixels),
                          static_cast<int>(a.layout().label_type),
                          static_cast<int>(b.layout().label_type));
}

}  // namespace pyrundle_native
