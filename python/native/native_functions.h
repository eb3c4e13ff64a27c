// The bodies of the functions of the extension module pyrundle._native.
// Their arguments are taken as Python objects and checked here, by the
// rules and in the words of python/pyrundle/arguments.py (arguments.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_array.h"

namespace pyrundle_native {

// The stream of `mask`, any 2-D buffer of integer labels (the label type
// read from its format: width, signedness, bool) in any layout and either
// byte order, in stream `version` (None: 1 for one-byte labels, 2 for
// wider ones) with `key_row_interval` rows between key rows (None: chosen
// by the encoder); encoded with the interpreter lock released (UnlockedFor). A version-1
// stream of a uint8 mask is byte for byte what _pyrundle.encode makes.
// Raises pyrundle.MaskTypeError for a mask of other elements.
pybind11::bytes encode(const pybind11::object& mask, const pybind11::object& version,
                       const pybind11::object& key_row_interval);

// Decodes the stream, whole or the rows of the slice `rows` (step 1,
// clipped as NumPy clips), into `out` (checked first, returned) or a new
// array of the stream's label type, on up to `threads` threads (None:
// every core); a mask of more than `max_pixels` pixels (None: no limit) is
// refused before anything is allocated. Every check runs before a byte is
// written, and the pixels are decoded without the lock (UnlockedFor).
OutputArray decode(const pybind11::buffer& stream, const pybind11::object& out,
                   const pybind11::object& rows, const pybind11::object& max_pixels,
                   const pybind11::object& threads);

// Checks `out` as decode does, against `shape` and a label type code.
void check_output(OutputArray out, const std::vector<uint64_t>& shape, uint8_t label_type);

// Refuses a mask of `shape` (height, width) with more than `max_pixels`
// pixels (None: no limit), in decode's words.
void check_pixel_count(const std::vector<uint64_t>& shape, const pybind11::object& max_pixels);

// The distinct labels of the stream's symbol table, ascending; a mask of
// more than `max_pixels` pixels is refused as decode refuses it.
pybind11::list labels(const pybind11::buffer& stream, const pybind11::object& max_pixels);

// (label, area, x, y, width, height) for each label with pixels, ascending;
// a mask of more than `max_pixels` pixels is refused as decode refuses it.
pybind11::list label_summaries(const pybind11::buffer& stream,
                               const pybind11::object& max_pixels);

// The header of a stream of `stream_size` bytes whose first bytes (at least
// its header) are `data`, after its version's acceptance checks: version 1's
// fields, the version, the dtype name and the key row interval.
pybind11::dict header_info(const pybind11::buffer& data, uint64_t stream_size);

// The contingency table of two streams of one shape: (labels of a, labels
// of b, pixel counts) as three uint64 arrays of bit patterns ascending by
// pair, then both label type codes; on up to `threads` threads.
pybind11::tuple overlap(const pybind11::buffer& stream_a, const pybind11::buffer& stream_b,
                        const pybind11::object& max_pixels, const pybind11::object& threads);

// The stream relabelled through `mapping` (a dict, or a one-dimensional
// integer lookup array indexed by label), each table entry looked up once:
// a label the mapping lacks is kept, or refused with KeyError when
// `missing_is_error`; one that does not fit the result's type (header code
// `label_type`, 0 for the stream's) is refused with ValueError. `version`
// 0 keeps the stream's, or 2 for labels wider than a byte from version 1.
// Returns the stream's bytes where its records are rewritten without a
// raster; otherwise (old table, its type code, new table's bit patterns in
// stored order, their type code, version, key row interval) for the caller
// to relabel the raster.
pybind11::object remap(const pybind11::buffer& stream, const pybind11::object& mapping,
                       bool missing_is_error, uint8_t label_type, uint8_t version);

// Rows `rows` and columns `columns` (slices with step 1, clipped as NumPy
// clips; None: all) of the stream into `out` or a new array: labels, or
// with `selected` (a sequence of labels) a bool array of whether each
// pixel's label is one of them. Checked as decode checks.
OutputArray decode_window(const pybind11::buffer& stream, const pybind11::object& out,
                          const pybind11::object& rows, const pybind11::object& columns,
                          const pybind11::object& selected, const pybind11::object& max_pixels,
                          const pybind11::object& threads);

// What is wrong with refused bytes whose first bytes (all of them, or at
// least a header's) are `head` and whose length is `size`, in the words of
// rundle::stream_fault, or nullopt; `whole` is None or all `size` bytes,
// read with the interpreter lock released to tell a stream followed by
// other bytes from one cut short.
std::optional<std::string> stream_fault(const pybind11::buffer& head, uint64_t size,
                                        const pybind11::object& whole);

}  // namespace pyrundle_native
