// C++ exceptions raised as Python exceptions by the module that threw them.
#pragma once

namespace pyrundle {

// Registers, for the calling extension module, pybind11's own mapping of
// C++ exceptions to Python ones (std::invalid_argument to ValueError,
// std::bad_alloc to MemoryError, ...), the types and messages every build
// gets. pybind11 keeps that mapping once per process, in whichever module
// loaded first, and it catches by type: where each module carries its own
// copy of the C++ library (LLVM's libc++, linked statically with hidden
// symbols, as in the manylinux wheels), the exception types of one module
// are not those of another, so the second module's exceptions would reach
// Python as "unknown exception". A module-local copy of the mapping, tried
// first, catches them with the module's own types. It also parks a thread
// that CPython ends during finalization inside a bound function, which
// pybind11 would otherwise catch for good (module_exceptions.cpp). Called
// once, from the module's initialisation.
void translate_exceptions_in_this_module();

}  // namespace pyrundle
