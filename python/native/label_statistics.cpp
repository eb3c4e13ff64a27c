/*
 * Answers two queries on a stream, its listed labels and the place and area of each label, by
 * wrapping the buffer in an AcceptedStream and turning the core's results into Python lists.
 */
#include <vector>

#include "../../core/label_statistics.h"
#include "accepted_stream.h"
#include "functions.h"

namespace pyrundle_native {

namespace py = pybind11;

py::list labels(const py::buffer& stream) {
    const AcceptedStream accepted(stream);
    py::list result;
    for (const uint8_t label :
         rundle::listed_labels(accepted.payload(), accepted.payload_size(), accepted.header())) {
        result.append(label);
    }
    return result;
}

py::list label_summaries(const py::buffer& stream) {
    const AcceptedStream accepted(stream);
    std::vector<rundle::LabelSummary> summaries;
    {
        // Only the core's work runs without the lock; the tuples and the list are Python objects,
        // so they wait until this scope has taken it back.
        const py::gil_scoped_release unlocked;
        summaries = rundle::label_statistics(accepted.payload(), accepted.payload_size(),
                                             accepted.header());
    }
    py::list result;
    for (const rundle::LabelSummary& summary : summaries) {
        result.append(py::make_tuple(summary.label, summary.area, summary.x, summary.y,
                                     summary.width, summary.height));
    }
    return result;
}

}  // namespace pyrundle_native
