/*
 * Turns Python arguments into plain C++ values, or raises before any decoding or encoding starts.
 * None is settled first in each parser; an integer then goes through index_of, which runs the
 * object's own __index__, and is range-checked on the resulting Python integer, so values too
 * large for a C++ type still get a defined answer. The parsers call into Python and need the
 * interpreter lock. Row bounds are parsed without knowing the mask and are clipped later, once a
 * header has given the height.
 */
#include "arguments.h"

#include <algorithm>
#include <string>
#include <thread>

#include "../finalization.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace pyrundle_native {

namespace py = pybind11;

namespace {

// The integer of an object with __index__ (a NumPy integer too, not a
// bool), or nullptr for any other object.
py::object index_of(const py::handle& value) {
    // A null result without a Python error set means the wrong type; a null result with one set
    // means __index__ itself raised. Callers must look at PyErr_Occurred to tell them apart.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        return py::object();
    }
    return pyrundle::parked_if_ended(
        [&] { return py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())); });
}

py::object optional_integer(const char* name, const py::handle& value) {
    py::object number = index_of(value);
    if (!number) {
        // An exception raised by the object's own __index__ passes on unchanged instead of being
        // replaced by the type message.
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        throw py::type_error(std::string(name) + " must be an integer or None, got " +
                             type_name(value));
    }
    return number;
}

// The integer's value when it lies in [low, high], else nullopt.
std::optional<long long> in_range(const py::object& number, const long long low,
                                  const long long high) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // On overflow the call returns -1 and sets the flag without raising, so the flag has to be
    // tested too: -1 alone could be a real value.
    if (overflow != 0 || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

bool is_negative(const py::object& number) {
    // Compared as Python integers, so the answer holds for numbers of any size.
    return PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT) == 1;
}

unsigned count_cores() {
#if defined(__linux__)
    cpu_set_t cores;
    // The affinity mask counts only the cores this process may be scheduled on, which can be fewer
    // than the machine has. If the call fails, the general count below is used.
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cores));
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown; the result is kept at 1 or
    // more.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string type_name(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

unsigned available_cores() {
    // Initialised on the first call, thread-safely; a later change of the process's affinity is
    // not noticed.
    static const unsigned cores = count_cores();
    return cores;
}

unsigned thread_count(const py::handle& threads) {
    if (threads.is_none()) {
        return available_cores();
    }
    const py::object number = index_of(threads);
    if (!number) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        throw py::type_error("threads must be a positive integer or None, got " +
                             type_name(threads));
    }
    // Values below 1 must be refused before in_range is asked, because its nullopt is read below
    // as "too large": 0 raises here, while 5000 becomes 1024.
    if (PyObject_RichCompareBool(number.ptr(), py::int_(1).ptr(), Py_LT) == 1) {
        throw py::value_error("threads must be a positive integer or None, got " +
                              std::string(py::str(number)));
    }
    return static_cast<unsigned>(in_range(number, 1, MAX_THREADS).value_or(MAX_THREADS));
}

std::optional<uint64_t> pixel_limit(const py::handle& max_pixels) {
    if (max_pixels.is_none()) {
        return std::nullopt;
    }
    const py::object number = optional_integer("max_pixels", max_pixels);
    // This has to precede the unsigned conversion, which reports a negative number with the same
    // kind of error as one that is too large; -1 would otherwise turn into the largest limit.
    if (is_negative(number)) {
        throw py::value_error("max_pixels must be at least 0, got " +
                              std::string(py::str(number)));
    }
    // A limit beyond every mask's pixel count (a header's extents are 32-bit).
    const unsigned long long limit = PyLong_AsUnsignedLongLong(number.ptr());
    // 2**64 or more does not fit and raises OverflowError; the error is cleared so that it does
    // not surface in a later Python call.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return UINT64_MAX;
    }
    return limit;
}

void check_pixels(const uint64_t height, const uint64_t width,
                  const std::optional<uint64_t> limit) {
    // Two 32-bit extents cannot overflow the 64-bit product. The limit itself is allowed: a 4 x 5
    // mask passes with a limit of 20 and is refused with 19.
    if (limit && height * width > *limit) {
        throw py::value_error(rundle::pixel_limit_refusal(height, width, *limit));
    }
}

std::pair<uint32_t, uint32_t> RowSlice::clipped(const uint32_t height) const {
    Py_ssize_t first = start;
    Py_ssize_t end = stop;
    // Negative bounds count from the end and the rest are clamped: with 10 rows, -3 to an open end
    // gives 7 and 10. A reversed slice such as 8:2 gives 8 and 8, an empty band, so the end is
    // never below the first row.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(height), &first, &end, 1);
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(std::max(first, end))};
}

std::optional<RowSlice> row_slice(const py::handle& rows) {
    if (rows.is_none()) {
        return std::nullopt;
    }
    if (!PySlice_Check(rows.ptr())) {
        throw py::type_error("rows must be a slice, got " + type_name(rows));
    }
    RowSlice slice;
    Py_ssize_t step = 1;
    // The slice's bounds may be objects with an __index__ of their own.
    if (pyrundle::parked_if_ended([&] {
            return PySlice_Unpack(rows.ptr(), &slice.start, &slice.stop, &step);
        }) < 0) {
        // A step of 0 also ends here, since PySlice_Unpack raises for it.
        throw py::error_already_set();
    }
    if (step != 1) {
        // The step as given: PySlice_Unpack clips one past Py_ssize_t's range.
        const py::object given = pyrundle::parked_if_ended([&] {
            return py::reinterpret_steal<py::object>(PyNumber_Index(rows.attr("step").ptr()));
        });
        if (!given) {
            throw py::error_already_set();
        }
        throw py::value_error("rows must be a slice with step 1, got step " +
                              std::string(py::str(given)));
    }
    return slice;
}

uint8_t stream_version(const py::handle& version) {
    if (version.is_none()) {
        // 0 lies outside the accepted range, so it cannot be confused with a version that was
        // asked for.
        return 0;
    }
    const py::object number = optional_integer("version", version);
    const std::optional<long long> value = in_range(number, 1, rundle::NEWEST_VERSION);
    if (!value) {
        throw py::value_error("version must be 1, 2 or 3 (or None), got " +
                              std::string(py::str(number)));
    }
    return static_cast<uint8_t>(*value);
}

std::optional<uint32_t> key_row_interval(const py::handle& interval) {
    if (interval.is_none()) {
        // Absence is kept apart from 0, which is a valid interval of its own.
        return std::nullopt;
    }
    const py::object number = optional_integer("key_row_interval", interval);
    const std::optional<long long> value = in_range(number, 0, rundle::MAX_KEY_ROW_INTERVAL);
    if (!value) {
        throw py::value_error("key_row_interval must be 0 to 65535, got " +
                              std::string(py::str(number)));
    }
    return static_cast<uint32_t>(*value);
}

}  // namespace pyrundle_native
