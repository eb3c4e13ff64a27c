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
#include <exception>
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

// What `call()` returns, where the call runs Python code that is not ours
// (an argument's __index__, a mapping's lookup, NumPy's text of a dtype):
// Python code may give up the interpreter lock and ask for it back, and
// the thread that CPython ends there during finalization is parked, before
// the forced unwinding reaches the caller's frames, whose destructors would
// release Python objects without the lock. A C++ exception passes on.
template <class Call>
decltype(auto) parked_if_ended(Call&& call) {
    try {
        return call();
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        park_forever();
    }
}

}  // namespace pyrundle
