// The extension module pyrundle._native: the codec's entry points that the
// package builds its functions on, beyond the six of _pyrundle. Every one
// reads or writes pixels with the interpreter lock released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "functions.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native entry points of the pyrundle package";

    m.def("encode", &pyrundle_native::encode, py::arg("mask"),
          "Encodes a mask into a stream with the interpreter lock released");
    m.def("decode_into", &pyrundle_native::decode_into, py::arg("stream"),
          py::arg("out").noconvert(), "Decodes a stream into a caller's array");
    m.def("decode_rows_into", &pyrundle_native::decode_rows_into, py::arg("stream"),
          py::arg("first"), py::arg("stop"), py::arg("out").none(true),
          "Decodes a range of rows, into a caller's array or a new one, with one row of working memory");
    m.def("check_output", &pyrundle_native::check_output, py::arg("out").noconvert(),
          py::arg("shape"), "Checks that decoding may write into `out` of the given shape");
    m.def("labels", &pyrundle_native::labels, py::arg("stream"),
          "The distinct values of a stream's symbol table, ascending");
    m.def("label_summaries", &pyrundle_native::label_summaries, py::arg("stream"),
          "(label, area, x, y, width, height) for every label with pixels, ascending");
}
