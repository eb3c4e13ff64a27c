// The extension module pyrundle._native: the codec's entry points that the
// package builds its functions on, beyond the six of _pyrundle, one call
// per package call, each checking its own arguments. Every one reads or
// writes pixels with the interpreter lock released, but for rasters of a
// few kilobytes, whose work is shorter than releasing it (unlocked.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "rundle.h"
#include "arguments.h"
#include "batch_functions.h"
#include "label_types.h"
#include "../module_exceptions.h"
#include "native_functions.h"

namespace py = pybind11;

// Runs when the module is imported. The py::arg names are matched to the C++ parameters by
// position, so reordering parameters in a header without reordering them here would make keywords
// fill the wrong ones.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Native entry points of the pyrundle package";
    pyrundle::translate_exceptions_in_this_module();

    // The version and interval are bound as plain objects, so None or a value of a wrong type
    // reaches the checks in prepared_mask instead of failing in pybind11's argument conversion.
    m.def("encode", &pyrundle_native::encode, py::arg("mask"), py::arg("version") = py::none(),
          py::arg("key_row_interval") = py::none(),
          "Encodes a 2-D mask of integer labels with the interpreter lock released");
    m.def("decode", &pyrundle_native::decode, py::arg("stream"), py::arg("out") = py::none(),
          py::arg("rows") = py::none(), py::arg("max_pixels") = py::none(),
          py::arg("threads") = py::none(),
          "Decodes a stream, whole or a slice of rows, into `out` or a new array");
    // Without noconvert, pybind11 could pass a converted copy, and the check would judge that copy
    // instead of the caller's array. The shape becomes a vector of uint64_t through
    // pybind11/stl.h, so a negative extent is refused before the function runs.
    m.def("check_output", &pyrundle_native::check_output, py::arg("out").noconvert(),
          py::arg("shape"), py::arg("label_type") = 1,
          "Checks that decoding may write into `out` of the given shape and label type");
    m.def("check_pixels", &pyrundle_native::check_pixel_count, py::arg("shape"),
          py::arg("max_pixels"),
          "Refuses a mask of the shape with more than max_pixels pixels (None: no limit)");
    m.def("labels", &pyrundle_native::labels, py::arg("stream"),
          py::arg("max_pixels") = py::none(),
          "The distinct labels of a stream's symbol table, ascending");
    m.def("label_summaries", &pyrundle_native::label_summaries, py::arg("stream"),
          py::arg("max_pixels") = py::none(),
          "(label, area, x, y, width, height) for every label with pixels, ascending");
    m.def("overlap", &pyrundle_native::overlap, py::arg("a"), py::arg("b"),
          py::arg("max_pixels") = py::none(), py::arg("threads") = py::none(),
          "(labels of a, labels of b, pixels) of every pair of labels sharing pixels");
    // The result is either bytes or a tuple, so the caller must look at its type before using it.
    // Both codes are uint8_t, and pybind11 refuses a number above 255 itself.
    m.def("remap", &pyrundle_native::remap, py::arg("stream"), py::arg("mapping"),
          py::arg("missing_is_error"), py::arg("label_type"), py::arg("version"),
          "The stream relabelled through a dict or lookup array, or what relabelling its "
          "raster needs");
    m.def("decode_window", &pyrundle_native::decode_window, py::arg("stream"),
          py::arg("out") = py::none(), py::arg("rows") = py::none(),
          py::arg("columns") = py::none(), py::arg("selected") = py::none(),
          py::arg("max_pixels") = py::none(), py::arg("threads") = py::none(),
          "Rows and columns of a stream, as labels or as a mask of the selected table entries");
    m.def("header_info", &pyrundle_native::header_info, py::arg("data"), py::arg("stream_size"),
          "The header of a stream of any version from its first bytes and its size");
    // The optional string comes back as a str or None through the casters of pybind11/stl.h.
    m.def("stream_fault", &pyrundle_native::stream_fault, py::arg("head"), py::arg("size"),
          py::arg("whole") = py::none(),
          "What refused bytes show is wrong with them (not a stream, cut short, followed by "
          "other bytes), or None");
    // Only the message's text is passed, not the exception, so the answer depends on how the
    // refusals are worded.
    m.def("is_stream_refusal", &rundle::is_stream_refusal, py::arg("message"),
          "Whether a ValueError's message is the reader's refusal of a stream's bytes");

    // The batch functions have no defaults: a call that leaves out an argument is refused with a
    // TypeError.
    m.def("encode_many", &pyrundle_native::encode_many, py::arg("masks"), py::arg("version"),
          py::arg("key_row_interval"), py::arg("threads"), py::arg("failure"),
          "Encodes masks on up to `threads` native threads with the interpreter lock released");
    m.def("decode_many", &pyrundle_native::decode_many, py::arg("streams"), py::arg("threads"),
          py::arg("failure"),
          "Decodes streams into new arrays on up to `threads` native threads");
    // The pixels must land in the caller's own array; written into a converted copy, they would be
    // lost to the caller.
    m.def("decode_many_into", &pyrundle_native::decode_many_into, py::arg("streams"),
          py::arg("out").noconvert(), py::arg("label_type"), py::arg("threads"),
          py::arg("failure"),
          "Decodes stream i into out[i] on up to `threads` native threads");

    // The argument checks themselves, for the package's calls that check
    // before they reach one of the functions above (a file before it is
    // opened, the codecs' configurations, the batches).
    m.def("thread_count", [](const py::object& threads) {
        return pyrundle_native::thread_count(threads);
    }, py::arg("threads"), "The threads a call may use: every core for None, else a positive count");
    m.def("pixel_limit", [](const py::object& max_pixels) {
        return pyrundle_native::pixel_limit(max_pixels);
    }, py::arg("max_pixels"), "max_pixels checked: None (no limit) or a count of at least 0");
    // The checked version 0 stands for None, as in prepared_mask, where it means choosing by the
    // label width; so None comes back as None and 2 as 2. Both branches are wrapped in py::object
    // because the conditional needs one common type.
    m.def("stream_version", [](const py::object& version) -> py::object {
        const uint8_t checked = pyrundle_native::stream_version(version);
        return checked == 0 ? py::object(py::none()) : py::object(py::int_(checked));
    }, py::arg("version"), "version checked: None, 1, 2 or 3");
    m.def("available_cores", &pyrundle_native::available_cores,
          "The cores this process may run on, counted once");

    // This call also builds the table behind label_type_name, while the import holds the
    // interpreter lock. Without it, the first later call that needs a name would run the NumPy
    // lookups. The dict is a separate copy, so changing it from Python leaves the table as it was.
    m.attr("LABEL_TYPES") = pyrundle_native::label_type_codes();
    // The most bytes header_info asks for: a caller that reads this many from the start of a
    // stream, or the whole of a shorter one, has enough for it.
    m.attr("HEADER_SIZE_MAX") = rundle::HEADER_2_SIZE;
}
