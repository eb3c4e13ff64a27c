// The package's arguments as the native entry points take them, by the
// rules of python/pyrundle/arguments.py and in its words: a value of the
// wrong type is a TypeError naming the argument and the value's type, one
// of the right type out of range a ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "rundle.h"

namespace pyrundle_native {

// The most threads one decoding is handed (arguments.MAX_THREADS): a stream
// is split into no more stretches than it has key rows.
inline constexpr unsigned MAX_THREADS = 1024;

// The cores this process may run on, counted once.
unsigned available_cores();

// threads: None (every core) or a positive integer, at most MAX_THREADS.
unsigned thread_count(const pybind11::handle& threads);

// max_pixels: None (no limit) or a count of at least 0.
std::optional<uint64_t> pixel_limit(const pybind11::handle& max_pixels);

// Throws ValueError("The mask of H x W = N pixels is larger than
// max_pixels (L).") when the mask has more pixels than `limit`.
void check_pixels(uint64_t height, uint64_t width, std::optional<uint64_t> limit);

// rows: None or a slice with step 1, unpacked (not yet clipped).
struct RowSlice {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    // The first row and the end, clipped to `height` rows as NumPy clips.
    std::pair<uint32_t, uint32_t> clipped(uint32_t height) const;
};
std::optional<RowSlice> row_slice(const pybind11::handle& rows);

// version: None (0 here) or 1, 2 or 3.
uint8_t stream_version(const pybind11::handle& version);

// key_row_interval: None (nullopt) or 0 to 65535.
std::optional<uint32_t> key_row_interval(const pybind11::handle& interval);

// The name of the value's type, as type(value).__name__ gives it.
std::string type_name(const pybind11::handle& value);

}  // namespace pyrundle_native
