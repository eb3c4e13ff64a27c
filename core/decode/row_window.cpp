#include "row_window.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../format/key_rows.h"
#include "record_reader.h"
#include "row_runs.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// Writes the window's columns of one row of runs, each run's value from
// `values` (one per table entry).
template <class T>
void fill_window_row(const RowRuns& runs, const std::vector<T>& values, const uint32_t begin,
                     const uint32_t end, T* out) {
    const std::size_t count = runs.ends.size();
    // The first run reaching past `begin`.
    std::size_t run = static_cast<std::size_t>(
        std::upper_bound(runs.ends.begin(), runs.ends.end(), begin) - runs.ends.begin());
    uint32_t column = begin;
    for (; run < count && column < end; ++run) {
        const uint32_t stop = std::min(runs.ends[run], end);
        fill_pixels(out + (column - begin), stop - column, values[runs.keys[run]]);
        column = stop;
    }
}

template <class T>
void decode_window(const StreamLayout& layout, const uint8_t* stream, const uint32_t first,
                   const uint32_t stop, const uint32_t column_first, const uint32_t column_stop,
                   const std::vector<T>& values, T* out) {
    const uint64_t window_width = column_stop - column_first;
    bool filled = false;
    for_each_row_runs(layout, stream, stretch_start_row(layout, first), stop,
                      [&](const uint64_t row_number, const bool equal, const RowRuns& runs) {
                          if (row_number < first) {
                              return;  // rows above the window need their runs only
                          }
                          T* const row = out + (row_number - first) * window_width;
                          if (equal && filled) {
                              std::memcpy(row, row - window_width, window_width * sizeof(T));
                          } else {
                              fill_window_row(runs, values, column_first, column_stop, row);
                          }
                          filled = true;
                      });
}

template <class T>
std::vector<T> pixel_values(const std::vector<uint64_t>& table) {
    std::vector<T> values(table.size());
    std::transform(table.begin(), table.end(), values.begin(),
                   [](const uint64_t label) { return static_cast<T>(label); });
    return values;
}

}  // namespace

void decode_stream_window(const StreamLayout& layout, const uint8_t* stream, const uint32_t first,
                          const uint32_t stop, const uint32_t column_first,
                          const uint32_t column_stop, const uint8_t* selected, void* out) {
    const Header& header = layout.header;
    if (first > stop || stop > header.mask_height || column_first > column_stop ||
        column_stop > header.mask_width) {
        throw std::out_of_range("window outside the mask");
    }
    if (first == stop || column_first == column_stop) {
        // As decode_stream_band: an empty window reads no record, but a mask
        // without pixels has its one run count checked.
        if (!has_pixels(header)) {
            for_each_row_runs(layout, stream, 0, 0, [](uint64_t, bool, const RowRuns&) {});
        }
        return;
    }
    const std::vector<uint64_t> table = symbol_table(layout, stream);
    if (selected != nullptr) {
        std::vector<uint8_t> values(selected, selected + table.size());
        decode_window(layout, stream, first, stop, column_first, column_stop, values,
                      static_cast<uint8_t*>(out));
        return;
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        decode_window(layout, stream, first, stop, column_first, column_stop,
                      pixel_values<Pixel>(table), static_cast<Pixel*>(out));
    });
}

}  // namespace rundle
