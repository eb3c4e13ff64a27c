// The batch functions of pyrundle._native: many masks encoded, or many
// streams decoded, on native threads (batch.h). Each takes its items from an
// iterable one at a time on the calling thread, which holds the interpreter
// lock, and holds every item's buffer until the call returns, so the caller
// may hand out one buffer again and again only if it copies it first.
//
// A failing item stops the batch (no item after it starts); its index is
// appended to `failure` and its error raised, the one of the lowest index.
// An error of the iterable itself is raised as it is, with nothing
// appended.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "output_array.h"

namespace pyrundle_native {

// The streams of the masks, in order, on up to `threads` threads, each
// checked and encoded as `encode` checks and encodes it with the same
// `version` and `key_row_interval`.
pybind11::list encode_many(const pybind11::iterable& masks, const pybind11::object& version,
                           const pybind11::object& key_row_interval, unsigned threads,
                           pybind11::list failure);

// New arrays of the streams' masks, in order, on up to `threads` threads;
// each stream is checked as `decode` checks it before its array is
// allocated.
pybind11::list decode_many(const pybind11::iterable& streams, unsigned threads,
                           pybind11::list failure);

// Decodes stream i into out[i] on up to `threads` threads. `out` is checked
// first (a C-contiguous, writable array of the label type coded
// `label_type`, of shape (count, height, width)), and each stream before
// any of its pixels is written: its mask must be height x width of that
// label type, and the stream must share no memory with `out`.
void decode_many_into(const pybind11::iterable& streams, OutputArray out, uint8_t label_type,
                      unsigned threads, pybind11::list failure);

}  // namespace pyrundle_native
