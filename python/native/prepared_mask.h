// A mask checked and made ready for the encoder on the calling thread,
// with the interpreter lock held, so that the encoding itself can run
// without it: `encode` and the batches of `encode_many` take masks alike.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "rundle.h"
#include "../label_raster.h"

namespace pyrundle_native {

struct PreparedMask {
    pyrundle::LabelRaster raster;  // holds the buffer while the lock is released
    uint64_t raster_bytes = 0;
    rundle::StreamSettings settings;
};

// Every check of `encode` (the mask's type and dtype, the version and key
// row interval, the extents), in its words and with its exceptions.
PreparedMask prepared_mask(const pybind11::object& mask, const pybind11::object& version,
                           const pybind11::object& key_row_interval);

}  // namespace pyrundle_native
