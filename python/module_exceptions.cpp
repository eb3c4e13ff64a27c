#include "module_exceptions.h"

#include <pybind11/pybind11.h>

#include <exception>

#include "finalization.h"

namespace pyrundle {

namespace {

// pybind11 catches whatever leaves a bound function with catch (...) and
// hands the translators std::current_exception(), which is null for an
// unwinding that is no C++ exception. Such is the one with which CPython
// ends a thread during finalization, met where the function ran Python
// code (an argument's __index__, say) outside the places that park a
// thread themselves. Under libstdc++ pybind11 lets it pass on by its name;
// under libc++ (the manylinux wheels) it has none, and glibc aborts the
// process when the catch block ends: the thread is parked there instead.
void translate_exception(const std::exception_ptr fault) {
    if (!fault && interpreter_finalizing()) {
        park_forever();
    }
    // The very translator pybind11 installs process-wide, compiled into
    // this module (it is inline), so the mapping cannot drift from it.
    pybind11::detail::translate_exception(fault);
}

}  // namespace

void translate_exceptions_in_this_module() {
    pybind11::register_local_exception_translator(&translate_exception);
}

}  // namespace pyrundle
