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

// Versions 1 and 2: the record reader follows every run without writing a
// row, and each run's part inside the window's columns is written into a
// buffer of the window's width. Row 0 and key rows cover those columns, and
// a later row starts as the row above because it is the same buffer, so the
// buffer holds each row's window columns; those of the rows [first, stop)
// are copied out, or compared with the selected labels (`chosen`,
// ascending); a null `out` reads and checks the rows only.
template <class T>
class WindowRows : public OneRow<T> {
public:
    static constexpr bool WRITES_PIXELS = false;

    WindowRows(const Header& header, const uint32_t first, const uint32_t stop,
               const uint32_t column_first, const uint32_t column_stop,
               const std::vector<T>* chosen, void* out)
        : OneRow<T>(header),
          first_(first),
          stop_(stop),
          column_first_(column_first),
          column_stop_(column_stop),
          width_(column_stop - column_first),
          window_(width_),
          chosen_(chosen),
          out_(out) {}

    void first_row_run(const uint64_t column, const uint64_t length, const T value) {
        write_window_part(column, length, value);
    }
    void changed_run(uint64_t /*row_number*/, const T* /*row*/, const uint64_t column,
                     const uint64_t length, const T value) {
        write_window_part(column, length, value);
    }

    bool finish_row(const uint64_t row_number, const T* /*row*/) const {
        if (row_number < first_ || row_number >= stop_ || out_ == nullptr) {
            return true;
        }
        const uint64_t offset = (row_number - first_) * width_;
        if (chosen_ == nullptr) {
            std::memcpy(static_cast<T*>(out_) + offset, window_.data(), width_ * sizeof(T));
        } else {
            select(window_.data(), static_cast<uint8_t*>(out_) + offset);
        }
        return true;
    }

private:
    void select(const T* labels, uint8_t* out) const {
        if (chosen_->size() == 1) {
            const T label = chosen_->front();
            uint64_t column = 0;
#if defined(__SSE2__) || defined(_M_X64)
            if constexpr (sizeof(T) == 1) {
                const __m128i wanted = _mm_set1_epi8(static_cast<char>(label));
                const __m128i ones = _mm_set1_epi8(1);
                for (; column + 16 <= width_; column += 16) {
                    const __m128i pixels =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + column));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + column),
                                     _mm_and_si128(_mm_cmpeq_epi8(pixels, wanted), ones));
                }
            }
#endif
            for (; column < width_; ++column) {
                out[column] = labels[column] == label;
            }
            return;
        }
        for (uint64_t column = 0; column < width_; ++column) {
            out[column] = std::binary_search(chosen_->begin(), chosen_->end(), labels[column]);
        }
    }

    // The columns of a checked run that lie in the window.
    void write_window_part(const uint64_t column, const uint64_t length, const T value) {
        const uint64_t begin = std::max(column, column_first_);
        const uint64_t end = std::min(column + length, column_stop_);
        if (begin < end) {
            fill_pixels(window_.data() + (begin - column_first_), end - begin, value);
        }
    }

    const uint64_t first_;
    const uint64_t stop_;
    const uint64_t column_first_;
    const uint64_t column_stop_;
    const uint64_t width_;
    std::vector<T> window_;
    const std::vector<T>* const chosen_;
    void* const out_;
};

template <class T>
void decode_record_window(const StreamLayout& layout, const uint8_t* stream, const uint32_t first,
                          const uint32_t stop, const uint32_t column_first,
                          const uint32_t column_stop, const std::vector<T>* chosen, void* out) {
    WindowRows<T> rows(layout.header, first, stop, column_first, column_stop, chosen, out);
    RasterDecoder<WindowRows<T>, T>(stream + layout.payload_offset(), layout.payload_size,
                                    layout.header, key_rows_of(layout, stream), layout.label_type,
                                    rows)
        .run_rows(stretch_start_row(layout, first), stop);
}

// The labels of the selected entries as pixels, ascending and distinct.
template <class T>
std::vector<T> chosen_labels(const std::vector<uint64_t>& table, const uint8_t* selected) {
    std::vector<T> chosen;
    for (std::size_t entry = 0; entry < table.size(); ++entry) {
        if (selected[entry] != 0) {
            chosen.push_back(static_cast<T>(table[entry]));
        }
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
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
    if (header.version == VERSION_3) {
        const std::vector<uint64_t> table = symbol_table(layout, stream);
        if (selected != nullptr) {
            decode_window(layout, stream, first, stop, column_first, column_stop,
                          std::vector<uint8_t>(selected, selected + table.size()),
                          static_cast<uint8_t*>(out));
            return;
        }
        with_pixel_type(layout.label_type, [&](auto pixel) {
            using Pixel = decltype(pixel);
            decode_window(layout, stream, first, stop, column_first, column_stop,
                          pixel_values<Pixel>(table), static_cast<Pixel*>(out));
        });
        return;
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        if (selected == nullptr) {
            decode_record_window<Pixel>(layout, stream, first, stop, column_first, column_stop,
                                        nullptr, out);
            return;
        }
        const std::vector<Pixel> chosen =
            chosen_labels<Pixel>(symbol_table(layout, stream), selected);
        if (chosen.empty()) {
            // Nothing is selected; the records are still read and checked.
            std::memset(out, 0, uint64_t{stop - first} * (column_stop - column_first));
        }
        decode_record_window<Pixel>(layout, stream, first, stop, column_first, column_stop,
                                    chosen.empty() ? nullptr : &chosen,
                                    chosen.empty() ? nullptr : out);
    });
}

}  // namespace rundle
