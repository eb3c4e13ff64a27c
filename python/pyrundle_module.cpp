// The extension module _pyrundle: six functions and the Header type.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "rundle.h"
#include "module_exceptions.h"
#include "pyrundle_functions.h"

namespace py = pybind11;

// PYBIND11_MODULE checks the running interpreter against the one compiled
// for, raising ImportError on a mismatch, and creates the module with
// single-phase initialisation.
PYBIND11_MODULE(_pyrundle, m) {
    m.doc() = "Rundle module";
    pyrundle::translate_exceptions_in_this_module();

    m.def("write", &pyrundle::write, py::arg("filename"), py::arg("mask"), "Write mask to file");
    m.def("encode", &pyrundle::encode, py::arg("mask"), "Encodes mask into bytes object");
    m.def("read", &pyrundle::read, py::arg("filename"), "Read mask from file");
    m.def("decode", &pyrundle::decode, py::arg("buffer"), "Decodes mask from buffer");
    m.def("info", &pyrundle::info, py::arg("filename"), "Read mask header from file");
    m.def("info_buffer", &pyrundle::info_buffer, py::arg("buffer"), "Read mask header from buffer");

    py::class_<rundle::Header>(m, "Header")
        .def_readonly("symbol_bit_width", &rundle::Header::symbol_bit_width)
        .def_readonly("count_bit_width", &rundle::Header::count_bit_width)
        .def_readonly("unique_symbols_count", &rundle::Header::unique_symbols_count)
        .def_readonly("line_count_bit_width", &rundle::Header::line_count_bit_width)
        .def_readonly("mask_height", &rundle::Header::mask_height)
        .def_readonly("mask_width", &rundle::Header::mask_width);
}
