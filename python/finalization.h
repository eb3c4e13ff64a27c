// A thread that CPython would end while the interpreter finalizes, parked
// instead. CPython (3.13 and older) ends a thread that asks for the
// interpreter lock back after finalization began with pthread_exit, whose
// forced unwinding runs the destructors and catch blocks of the C++ frames
// it passes: those release Python objects after they are gone, a noexcept
// destructor on the way aborts the process, and so does a catch block that
// ends without passing the unwinding on. A parked thread holds everything
// it holds until the process ends; the interpreter never waits for it.
#pragma once

#include <Python.h>

#include <chrono>
#include <thread>

namespace pyrundle {

[[noreturn]] inline void park_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace pyrundle
