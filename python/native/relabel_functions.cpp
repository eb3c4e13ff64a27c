// A stream's symbol table in stored order, and the stream relabelled one
// for one by rewriting its records.
#include <pybind11/numpy.h>

#include <vector>

#include "rundle.h"
#include "accepted_stream.h"
#include "native_functions.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

py::tuple symbol_table(const py::buffer& stream) {
    const AcceptedStream accepted(stream);
    const std::vector<uint64_t> table = rundle::symbol_table(accepted.layout(), accepted.bytes());
    py::array_t<uint64_t> entries(static_cast<py::ssize_t>(table.size()));
    std::copy(table.begin(), table.end(), entries.mutable_data());
    return py::make_tuple(entries, static_cast<int>(accepted.layout().label_type),
                          static_cast<int>(accepted.header().version),
                          accepted.layout().key_row_interval);
}

py::bytes relabel(const py::buffer& stream,
                  const py::array_t<uint64_t, py::array::c_style | py::array::forcecast>& table,
                  const py::array_t<uint32_t, py::array::c_style | py::array::forcecast>& index_of,
                  const uint8_t label_type, const uint8_t version) {
    if (!rundle::is_label_type(label_type)) {
        throw py::value_error("unknown label type " + std::to_string(label_type));
    }
    const AcceptedStream accepted(stream);
    const std::vector<uint64_t> entries(table.data(), table.data() + table.size());
    const std::vector<uint32_t> indices(index_of.data(), index_of.data() + index_of.size());
    std::vector<uint8_t> out;
    {
        const UnlockedFor unlocked(accepted.size());
        out = rundle::relabelled_stream(accepted.layout(), accepted.bytes(), entries, indices,
                                        static_cast<rundle::LabelType>(label_type), version);
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace pyrundle_native
