// Releasing the interpreter lock around native work so that interpreter
// shutdown is harmless. A thread that asks for the lock back after the
// interpreter began to finalize would be ended by CPython (3.13 and older)
// with pthread_exit, whose forced unwinding aborts the process when it
// meets a noexcept destructor such as pybind11's gil_scoped_release, and
// otherwise runs destructors that release Python objects after they are
// gone. Such a thread is parked here instead (../finalization.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "../finalization.h"

namespace pyrundle_native {

using pyrundle::interpreter_finalizing;
using pyrundle::park_forever;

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
