// Releasing the interpreter lock around native work so that interpreter
// shutdown is harmless. A thread that asks for the lock back after the
// interpreter began to finalize is ended by CPython (3.13 and older) with
// pthread_exit, whose forced unwinding aborts the process when it meets a
// noexcept destructor such as pybind11's gil_scoped_release, and otherwise
// runs destructors that release Python objects after they are gone. Such a
// thread is parked here instead, holding everything it holds, until the
// process ends; the interpreter never waits for it.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace pyrundle_native {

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

class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    ~Unlocked() {
        if (interpreter_finalizing()) {
            park_forever();
        }
        // Finalization may begin between the check and the request: the
        // forced unwinding CPython then starts (the only exception that can
        // leave PyEval_RestoreThread) is stopped here, for good. It is
        // caught as `...`: a forced unwind carries no object to bind a
        // reference to.
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {
            park_forever();
        }
    }

private:
    PyThreadState* state_;
};

// The interpreter lock released for work on a raster of `raster_bytes`
// bytes, or kept for a small one: releasing and taking it back costs about
// as much as decoding a few hundred pixels, and work that short blocks no
// other thread for long.
class UnlockedFor {
public:
    explicit UnlockedFor(const uint64_t raster_bytes) {
        if (raster_bytes >= MIN_UNLOCKED_BYTES) {
            unlocked_.emplace();
        }
    }

    static constexpr uint64_t MIN_UNLOCKED_BYTES = 4096;

private:
    std::optional<Unlocked> unlocked_;
};

}  // namespace pyrundle_native
