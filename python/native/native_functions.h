// The bodies of the functions of the extension module pyrundle._native.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_array.h"

namespace pyrundle_native {

// The version-1 stream of a one-byte `mask`, byte for byte what
// _pyrundle.encode makes, encoded with the interpreter lock released.
pybind11::bytes encode(const pybind11::buffer& mask);

// The stream of a C-contiguous `mask` whose elements are of the label type
// coded `label_type`, in stream `version` 1 or 2, with `key_row_interval`
// rows between key rows (-1: chosen by the encoder), encoded with the
// interpreter lock released.
pybind11::bytes encode_labels(const pybind11::buffer& mask, uint8_t label_type, uint8_t version,
                              int64_t key_row_interval);

// Decodes the stream into a new array of its label type, on up to
// `threads` threads; every check runs before the array is allocated.
OutputArray decode(const pybind11::buffer& stream, unsigned threads);

// Decodes the stream in `stream` into `out`, checked first; returns `out`.
OutputArray decode_into(const pybind11::buffer& stream, OutputArray out, unsigned threads);

// Decodes rows [first, stop) of the stream, with one row of working memory
// per thread, into `out` of shape (stop - first, width), or a new array when
// `out` is None, on up to `threads` threads (one per stretch the band
// touches at most); returns the array.
OutputArray decode_rows_into(const pybind11::buffer& stream, uint32_t first, uint32_t stop,
                             const pybind11::object& out, unsigned threads);

// Checks `out` as decode_into does, against `shape` and a label type code.
void check_output(OutputArray out, const std::vector<uint64_t>& shape, uint8_t label_type);

// The distinct labels of the stream's symbol table, ascending.
pybind11::list labels(const pybind11::buffer& stream);

// (label, area, x, y, width, height) for each label with pixels, ascending.
pybind11::list label_summaries(const pybind11::buffer& stream);

// The header of a stream of `stream_size` bytes whose first bytes (at least
// its header) are `data`, after its version's acceptance checks: version 1's
// fields, the version, the dtype name and the key row interval.
pybind11::dict header_info(const pybind11::buffer& data, uint64_t stream_size);

}  // namespace pyrundle_native
