// The extension module pyrundle._native: the codec's entry points that the
// package builds its functions on, beyond the six of _pyrundle. Every one
// reads or writes pixels with the interpreter lock released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "batch_functions.h"
#include "native_functions.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native entry points of the pyrundle package";

    m.def("encode", &pyrundle_native::encode, py::arg("mask"),
          "Encodes a one-byte mask into a version-1 stream with the interpreter lock released");
    m.def("encode_labels", &pyrundle_native::encode_labels, py::arg("mask"),
          py::arg("label_type"), py::arg("version"), py::arg("key_row_interval"),
          "Encodes a C-contiguous label image of the coded type with the interpreter lock released");
    m.def("decode", &pyrundle_native::decode, py::arg("stream"), py::arg("threads"),
          "Decodes a stream of either version into a new array");
    m.def("decode_into", &pyrundle_native::decode_into, py::arg("stream"),
          py::arg("out").noconvert(), py::arg("threads") = 1,
          "Decodes a stream into a caller's array");
    m.def("decode_rows_into", &pyrundle_native::decode_rows_into, py::arg("stream"),
          py::arg("first"), py::arg("stop"), py::arg("out").none(true), py::arg("threads") = 1,
          "Decodes a range of rows, into a caller's array or a new one, on up to `threads` threads");
    m.def("check_output", &pyrundle_native::check_output, py::arg("out").noconvert(),
          py::arg("shape"), py::arg("label_type") = 1,
          "Checks that decoding may write into `out` of the given shape and label type");
    m.def("labels", &pyrundle_native::labels, py::arg("stream"),
          "The distinct labels of a stream's symbol table, ascending");
    m.def("label_summaries", &pyrundle_native::label_summaries, py::arg("stream"),
          "(label, area, x, y, width, height) for every label with pixels, ascending");
    m.def("header_info", &pyrundle_native::header_info, py::arg("data"), py::arg("stream_size"),
          "The header of a stream of either version from its first bytes and its size");
    m.def("encode_many", &pyrundle_native::encode_many, py::arg("items"), py::arg("threads"),
          py::arg("failure"),
          "Encodes masks on up to `threads` native threads with the interpreter lock released");
    m.def("decode_many", &pyrundle_native::decode_many, py::arg("streams"), py::arg("threads"),
          py::arg("failure"),
          "Decodes streams into new arrays on up to `threads` native threads");
    m.def("decode_many_into", &pyrundle_native::decode_many_into, py::arg("streams"),
          py::arg("out").noconvert(), py::arg("label_type"), py::arg("threads"),
          py::arg("failure"),
          "Decodes stream i into out[i] on up to `threads` native threads");
}
