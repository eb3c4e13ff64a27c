#include "module_exceptions.h"

#include <pybind11/pybind11.h>

namespace pyrundle {

void translate_exceptions_in_this_module() {
    // The very translator pybind11 installs process-wide, compiled into
    // this module (it is inline), so the mapping cannot drift from it.
    pybind11::register_local_exception_translator(&pybind11::detail::translate_exception);
}

}  // namespace pyrundle
