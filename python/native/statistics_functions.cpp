#include <optional>
#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "arguments.h"
#include "native_functions.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Whether the stored bit pattern is a negative label of a signed type.
bool is_negative(const uint64_t bits, const rundle::LabelType type) {
    const unsigned width = 8 * rundle::label_bytes(type);
    return rundle::is_signed(type) && ((bits >> (width - 1)) & 1) != 0;
}

// A label's value from its stored bit pattern: signed types are two's
// complement of the label's width, sign-extended here.
py::int_ label_value(const uint64_t bits, const rundle::LabelType type) {
    if (!is_negative(bits, type)) {
        return py::int_(bits);
    }
    const unsigned unused = 64 - 8 * rundle::label_bytes(type);
    const uint64_t extended = unused == 0 ? bits : bits | (~uint64_t{0} << (64 - unused));
    return py::int_(static_cast<int64_t>(extended));
}

// Labels come ascending by bit pattern; by value, the negative ones (the
// highest patterns of a signed type) go first, keeping their order. Calls
// visit(item) in that order, with no second list of the items.
template <class Item, class Bits, class Visit>
void in_value_order(const std::vector<Item>& items, const rundle::LabelType type, Bits&& bits_of,
                    Visit&& visit) {
    for (const bool negative : {true, false}) {
        for (const Item& item : items) {
            if (is_negative(bits_of(item), type) == negative) {
                visit(item);
            }
        }
    }
}

}  // namespace

py::list labels(const py::buffer& stream, const py::object& max_pixels) {
    const AcceptedStream accepted(stream, pixel_limit(max_pixels));
    const rundle::LabelType type = accepted.layout().label_type;
    py::list result;
    in_value_order(rundle::listed_labels(accepted.layout(), accepted.bytes()), type,
                   [](const uint64_t bits) { return bits; },
                   [&](const uint64_t label) { result.append(label_value(label, type)); });
    return result;
}

py::list label_summaries(const py::buffer& stream, const py::object& max_pixels) {
    const std::optional<uint64_t> limit = pixel_limit(max_pixels);
    const AcceptedStream accepted(stream, limit);
    std::vector<rundle::LabelSummary> summaries;
    {
        const Unlocked unlocked;
        summaries = rundle::label_statistics(accepted.layout(), accepted.bytes());
    }
    const rundle::LabelType type = accepted.layout().label_type;
    py::list result;
    in_value_order(summaries, type, [](const rundle::LabelSummary& item) { return item.label; },
                   [&](const rundle::LabelSummary& summary) {
                       result.append(py::make_tuple(label_value(summary.label, type),
                                                    summary.area, summary.x, summary.y,
                                                    summary.width, summary.height));
                   });
    return result;
}

}  // namespace pyrundle_native
