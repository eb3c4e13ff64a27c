// A stream relabelled through a mapping: the mapping is looked up once per
// table entry, and the records are rewritten without a raster where the
// stream's version allows it.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "rundle.h"
#include "../finalization.h"
#include "accepted_stream.h"
#include "label_types.h"
#include "native_functions.h"
#include "output_array.h"
#include "unlocked.h"

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// Takes over the new reference a C API call returned, or throws the Python error that a null
// result left pending. A borrowed reference must not be passed in: it would be released once too
// often.
py::object owned(PyObject* object) {
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

// The Python int a stored bit pattern of `type` stands for.
py::object label_object(const uint64_t bits, const rundle::LabelType type) {
    if (rundle::is_signed(type)) {
        // Moves the label's sign bit up to bit 63, so that the signed right shift copies it
        // downwards. For int8 the shift is 56, and the pattern 0xFE comes out as -2.
        const unsigned shift = 64 - 8 * rundle::label_bytes(type);
        return owned(PyLong_FromLongLong(static_cast<int64_t>(bits << shift) >> shift));
    }
    return owned(PyLong_FromUnsignedLongLong(bits));
}

// Where a mapping sends label `label`; a null object when it has no entry.
class Lookup {
public:
    explicit Lookup(const py::object& mapping) : mapping_(mapping) {
        if (py::isinstance<py::array>(mapping)) {
            is_array_ = true;
            array_ = py::reinterpret_borrow<py::array>(mapping);
            const char kind = array_.dtype().kind();
            // Kind 'b' lets boolean arrays through; element reads their one-byte items as
            // unsigned, so they map labels to 0 or 1.
            if (array_.ndim() != 1 || (kind != 'b' && kind != 'i' && kind != 'u')) {
                throw py::type_error("a lookup array must be one-dimensional integers");
            }
        }
    }

    py::object operator()(const py::object& label) const {
        if (!is_array_) {
            return pyrundle::parked_if_ended([&] { return entry_of(label); });
        }
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
        // A label outside the array has no entry. Negative labels do not count from the end as in
        // NumPy indexing: with four elements, labels 0 to 3 are found, while -1 and 4 are missing.
        if (overflow != 0 || index < 0 || index >= array_.shape(0)) {
            return py::object();
        }
        // Stepping by the stride rather than the item size also serves slices: an int32 array
        // taken with [::2] has stride 8, so label 3 is read at byte 24. A reversed array has a
        // negative stride.
        const char* const at = static_cast<const char*>(array_.data()) + index * array_.strides(0);
        return element(at);
    }

private:
    // The dict's entry for `label` as an int. The lookup may run Python
    // code: the keys' __eq__, the value's __index__.
    py::object entry_of(const py::object& label) const {
        PyObject* found = PyDict_GetItemWithError(mapping_.ptr(), label.ptr());
        if (found == nullptr) {
            // Null means either that the key is absent or that hashing or comparing it raised;
            // only the pending error tells the two apart.
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return py::object();
        }
        return owned(PyNumber_Long(found));
    }

private:
    py::object element(const char* at) const {
        const bool is_signed = array_.dtype().kind() == 'i';
        // The constructor admits boolean and integer kinds only, whose items are 1, 2, 4 or 8
        // bytes wide, so the default case is the 64-bit one.
        switch (array_.itemsize()) {
            case 1: return is_signed ? from_signed<int8_t>(at) : from_unsigned<uint8_t>(at);
            case 2: return is_signed ? from_signed<int16_t>(at) : from_unsigned<uint16_t>(at);
            case 4: return is_signed ? from_signed<int32_t>(at) : from_unsigned<uint32_t>(at);
            default: return is_signed ? from_signed<int64_t>(at) : from_unsigned<uint64_t>(at);
        }
    }
    template <class T>
    static py::object from_signed(const char* at) {
        T value;
        // Copied rather than read through a cast pointer, because an element of a strided array
        // need not be aligned for T.
        std::memcpy(&value, at, sizeof(T));
        return owned(PyLong_FromLongLong(value));
    }
    template <class T>
    static py::object from_unsigned(const char* at) {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return owned(PyLong_FromUnsignedLongLong(value));
    }

    // Only a reference to the caller's object, so a Lookup must not outlive the mapping it was
    // made from.
    const py::object& mapping_;
    bool is_array_ = false;
    py::array array_;
};

// The bit pattern of label `label` (a Python int) as a label of `type`, or
// false when it does not fit the type.
bool stored_bits(const py::object& label, const rundle::LabelType type, uint64_t& bits) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
    // A negative overflow lies below int64, which no label type reaches. The call also returns -1
    // when it fails, so a real label of -1 is recognised by the lack of a pending error. The error
    // is cleared because the caller throws its own.
    if (overflow < 0 || (value == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        return false;
    }
    const uint64_t largest = rundle::largest_label(type);
    // Above int64 the value is read again as unsigned, which fails from 2^64 upwards. What is left
    // can fit only an unsigned type wide enough for it.
    if (overflow > 0) {
        bits = PyLong_AsUnsignedLongLong(label.ptr());
        if (PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return false;
        }
        return !rundle::is_signed(type) && bits <= largest;
    }
    if (rundle::is_signed(type)) {
        // With largest at 255, half is 127: labels from -128 to 127 pass, and -2 is stored as 254.
        // Writing the lower limit as -half - 1 keeps it within int64 for the 64-bit type too. The
        // bits are set before the range is tested, so they mean something only when the result is
        // true.
        const int64_t half = static_cast<int64_t>(largest >> 1);
        bits = static_cast<uint64_t>(value) & largest;
        return value >= -half - 1 && value <= half;
    }
    bits = static_cast<uint64_t>(value);
    return value >= 0 && bits <= largest;
}

// The table's new bit patterns of `type`, in stored order: missing labels
// kept or refused (KeyError), labels that do not fit refused (ValueError),
// each in table order.
std::vector<uint64_t> mapped_table(const std::vector<uint64_t>& table,
                                   const rundle::LabelType stream_type, const Lookup& lookup,
                                   const bool missing_is_error, const rundle::LabelType type) {
    // Every label is looked up before one is fitted to the new type. A missing label is therefore
    // reported ahead of one that does not fit, even where the latter comes earlier in the table.
    std::vector<py::object> labels;
    labels.reserve(table.size());
    for (const uint64_t bits : table) {
        const py::object old = label_object(bits, stream_type);
        py::object mapped = lookup(old);
        if (!mapped) {
            if (missing_is_error) {
                throw py::key_error("mapping has no entry for label " + std::string(py::str(old)));
            }
            // A kept label still has to pass the fit check below: 300 without an entry is refused
            // when the new type is uint8.
            mapped = old;
        }
        labels.push_back(std::move(mapped));
    }
    std::vector<uint64_t> patterns(table.size());
    for (std::size_t entry = 0; entry < labels.size(); ++entry) {
        if (!stored_bits(labels[entry], type, patterns[entry])) {
            throw py::value_error("label " + std::string(py::str(labels[entry])) +
                                  " does not fit the dtype " + label_type_name(type));
        }
    }
    return patterns;
}

py::array_t<uint64_t> uint64_array(const std::vector<uint64_t>& values) {
    py::array_t<uint64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The distinct patterns ascending, and the index among them of each entry.
struct NewTable {
    std::vector<uint64_t> labels;
    std::vector<uint32_t> index_of;
};

// Sorts entry numbers instead of the patterns, so each entry's new place can be written back.
// Patterns {7, 3, 7} give labels {3, 7} and index_of {1, 0, 1}: entries mapped to the same label
// share one index. The order is that of unsigned bit patterns, so negative labels come after the
// others.
NewTable new_table(const std::vector<uint64_t>& patterns) {
    std::vector<uint32_t> order(patterns.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](const uint32_t a, const uint32_t b) { return patterns[a] < patterns[b]; });
    NewTable table;
    table.index_of.resize(patterns.size());
    for (const uint32_t entry : order) {
        // Equal patterns are neighbours after the sort, so comparing with the last label added
        // finds every duplicate.
        if (table.labels.empty() || table.labels.back() != patterns[entry]) {
            table.labels.push_back(patterns[entry]);
        }
        table.index_of[entry] = static_cast<uint32_t>(table.labels.size() - 1);
    }
    return table;
}

}  // namespace

// Returns the relabelled stream as bytes where its records can be rewritten. Otherwise it returns
// a tuple with the old and new tables, their types, the version and the key row interval, so the
// caller has to tell the two results apart.
py::object remap(const py::buffer& stream, const py::object& mapping, const bool missing_is_error,
                 const uint8_t label_type, const uint8_t version) {
    // Zero stands for the stream's own label type and so skips the check.
    if (label_type != 0 && !rundle::is_label_type(label_type)) {
        throw py::value_error("unknown label type " + std::to_string(label_type));
    }
    const Lookup lookup(mapping);
    const AcceptedStream accepted(stream);
    const rundle::StreamLayout& layout = accepted.layout();
    const std::vector<uint64_t> table = rundle::symbol_table(layout, accepted.bytes());
    const auto type = label_type == 0 ? layout.label_type
                                      : static_cast<rundle::LabelType>(label_type);
    const std::vector<uint64_t> patterns =
        mapped_table(table, layout.label_type, lookup, missing_is_error, type);
    uint8_t out_version = version != 0 ? version : accepted.header().version;
    // Only a version left at 0 is raised, when the stream is of VERSION and the new labels need
    // more than one byte; a version the caller named is kept.
    if (version == 0 && out_version == rundle::VERSION && rundle::label_bytes(type) > 1) {
        out_version = rundle::VERSION_2;
    }
    const NewTable relabelled = new_table(patterns);
    // VERSION_3 on either side, an empty table, or key rows with an output of VERSION rule the
    // rewriting out.
    const bool rewritable = accepted.header().version != rundle::VERSION_3 &&
                            out_version != rundle::VERSION_3 && !table.empty() &&
                            !(out_version == rundle::VERSION && layout.key_row_interval != 0);
    if (!rewritable) {
        // Both tables go out in stored order, so entry i of the first becomes entry i of the
        // second; the sorted, merged table is not used here.
        return py::make_tuple(uint64_array(table), static_cast<int>(layout.label_type),
                              uint64_array(patterns), static_cast<int>(type), out_version,
                              layout.key_row_interval);
    }
    const auto stored = out_version == rundle::VERSION ? rundle::LabelType::uint8 : type;
    std::vector<uint8_t> out;
    {
        // No raster is made here, so the accepted size decides whether releasing the lock pays.
        // The bytes object is built after this block, once the lock is held again.
        const UnlockedFor unlocked(accepted.size());
        out = rundle::relabelled_stream(layout, accepted.bytes(), relabelled.labels,
                                        relabelled.index_of, stored, out_version);
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace pyrundle_native
