#include "entropy_outputs.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "../format/key_rows.h"
#include "entropy_decoder.h"
#include "record_reader.h"

namespace rundle {

namespace {

// The table for a decoding that starts at `first`: read with the rows from
// row 0, or on its own from stretch 0 for a start at a key row.
std::vector<uint64_t> table_unless_from_row_0(const StreamLayout& layout, const uint8_t* stream,
                                              const uint64_t first) {
    return first == 0 ? std::vector<uint64_t>{} : decode_entropy_table(layout, stream);
}

// Rows [first, stop) of 1-, 2- or 4-byte pixels into their place in a whole
// raster, `out` holding row `first`, which is 0 or a key row: the decoder
// writes each run as its label is decoded and reads the labels above from
// the row written before. A row equal to the row above is copied from it.
template <class T>
void write_raster_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                       const uint64_t stop, T* out) {
    const uint32_t width = layout.header.mask_width;
    std::vector<uint64_t> table = table_unless_from_row_0(layout, stream, first);
    const PixelRows<T> rows(table, out, first, width, out + (stop - first) * width);
    for_each_entropy_row(layout, stream, first, stop, &table, rows,
                         [&](const uint64_t row_number, const bool equal,
                             const StretchDecoder<PixelRows<T>>& /*decoder*/) {
                             if (equal) {
                                 T* const row_out = rows.row(row_number);
                                 std::memcpy(row_out, row_out - width, width * sizeof(T));
                             }
                         });
}

// Writes a row's runs as pixels, with wide stores below `limit`.
template <class T>
void fill_row(const FlatRow<uint32_t>& row, const std::vector<uint64_t>& table, T* const out,
              const T* const limit) {
    const uint32_t* const bounds = row.bounds();
    const uint32_t* const symbols = row.symbols();
    const uint32_t runs = row.boundary_count() + 1;
    for (uint32_t run = 0; run < runs; ++run) {
        fill_run(out + bounds[run], bounds[run + 1] - bounds[run],
                 static_cast<T>(table[symbols[run]]), limit);
    }
}

// Rows [first, stop) into `out`, row `first` at its start, decoding from
// `start` (0 or a key row at or before `first`) as runs of symbol indices
// written out once each row is decoded. A row equal to the row above is
// copied from the row written before it; the only working memory is the
// decoder's runs.
template <class T>
void write_rows_from_runs(const StreamLayout& layout, const uint8_t* stream, const uint64_t start,
                          const uint64_t first, const uint64_t stop, T* out) {
    const uint32_t width = layout.header.mask_width;
    std::vector<uint64_t> table = table_unless_from_row_0(layout, stream, start);
    const T* const limit = out + (stop - first) * width;
    for_each_entropy_row(layout, stream, start, stop, &table, SymbolRows{},
                         [&](const uint64_t row_number, const bool equal,
                             const StretchDecoder<SymbolRows>& decoder) {
                             if (row_number < first) {
                                 return;  // rows above the band need their runs only
                             }
                             T* const row_out = out + (row_number - first) * width;
                             if (equal && row_number > first) {
                                 std::memcpy(row_out, row_out - width, width * sizeof(T));
                                 return;
                             }
                             fill_row(decoder.row(), table, row_out, limit);
                         });
}

// What the tally keeps of a symbol: its pixels and its box (one past the
// right and bottom), valid once the area is not 0.
struct SymbolTally {
    uint64_t area = 0;
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
};

// Areas and boxes by symbol index, from each row's runs; a row equal to
// the row above repeats its runs, so rows are tallied once per stretch of
// equal rows.
class RunTally {
public:
    explicit RunTally(const std::size_t symbols) : symbols_(symbols) {}

    void add(const FlatRow<uint32_t>& row, const uint64_t first_row, const uint64_t rows) {
        const uint32_t* const bounds = row.bounds();
        const uint32_t* const symbols = row.symbols();
        const uint32_t runs = row.boundary_count() + 1;
        for (uint32_t run = 0; run < runs; ++run) {
            add_run(symbols[run], bounds[run], bounds[run + 1], first_row, rows);
        }
    }

    std::vector<LabelSummary> summaries(const std::vector<uint64_t>& table) const {
        std::vector<LabelSummary> present;
        present.reserve(static_cast<std::size_t>(
            std::count_if(symbols_.begin(), symbols_.end(),
                          [](const SymbolTally& counted) { return counted.area != 0; })));
        for (std::size_t symbol = 0; symbol < symbols_.size(); ++symbol) {
            const SymbolTally& counted = symbols_[symbol];
            if (counted.area == 0) {
                continue;
            }
            LabelSummary summary;
            summary.label = table[symbol];
            summary.area = counted.area;
            summary.x = counted.left;
            summary.y = counted.top;
            summary.width = counted.right - counted.left;
            summary.height = counted.bottom - counted.top;
            present.push_back(summary);
        }
        return present;
    }

private:
    void add_run(const uint32_t symbol, const uint32_t start, const uint32_t stop,
                 const uint64_t first_row, const uint64_t rows) {
        SymbolTally& counted = symbols_[symbol];
        const auto top = static_cast<uint32_t>(first_row);
        const auto bottom = static_cast<uint32_t>(first_row + rows);  // one past
        if (counted.area == 0) {
            counted.left = start;
            counted.top = top;
            counted.right = stop;
            counted.bottom = bottom;
        } else {
            counted.left = std::min(counted.left, start);
            counted.right = std::max(counted.right, stop);
            counted.top = std::min(counted.top, top);
            counted.bottom = std::max(counted.bottom, bottom);
        }
        counted.area += uint64_t{stop - start} * rows;
    }

    std::vector<SymbolTally> symbols_;
};

// One past the last row of the stretch that holds `row`.
uint64_t stretch_stop_row(const StreamLayout& layout, const uint64_t row) {
    const uint64_t height = layout.header.mask_height;
    const uint64_t interval = layout.key_row_interval == 0 ? height : layout.key_row_interval;
    return std::min(height, (row / interval + 1) * interval);
}

}  // namespace

void decode_entropy_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                         const uint64_t stop, void* raster) {
    if (!has_pixels(layout.header)) {
        return;  // no rows; the header may still name a huge width
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        Pixel* const out = static_cast<Pixel*>(raster) + first * layout.header.mask_width;
        if constexpr (sizeof(Pixel) <= 4) {
            write_raster_rows(layout, stream, first, stop, out);
        } else {
            write_rows_from_runs(layout, stream, first, first, stop, out);
        }
    });
}

void decode_entropy_band(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                         const uint64_t stop, void* out) {
    if (!has_pixels(layout.header)) {
        return;  // no rows; the header may still name a huge width
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        write_rows_from_runs(layout, stream, stretch_start_row(layout, first), first, stop,
                             static_cast<Pixel*>(out));
    });
}

std::vector<LabelSummary> entropy_label_statistics(const StreamLayout& layout,
                                                   const uint8_t* stream) {
    const uint64_t height = layout.header.mask_height;
    const uint32_t width = layout.header.mask_width;
    std::vector<uint64_t> table;
    if (height == 0 || width == 0) {
        return {};
    }
    // Sized once the table is decoded: its entries were read from the
    // stream, while the header's count was not.
    std::optional<RunTally> tally;
    // Rows from `repeated_from` on share the runs of the last row that was
    // not equal to the row above; they are tallied once that row is
    // replaced (its runs are then the decoder's previous row) or its
    // stretch ends.
    uint64_t repeated_from = 0;
    uint64_t stretch_stop = 0;
    for_each_entropy_row(layout, stream, 0, height, &table, SymbolRows{},
                         [&](const uint64_t row_number, const bool equal,
                             const StretchDecoder<SymbolRows>& decoder) {
                             if (!tally) {
                                 tally.emplace(table.size());
                             }
                             if (!equal) {
                                 if (row_number > repeated_from) {
                                     tally->add(decoder.previous_row(), repeated_from,
                                                row_number - repeated_from);
                                 }
                                 repeated_from = row_number;
                             }
                             if (row_number >= stretch_stop) {
                                 stretch_stop = stretch_stop_row(layout, row_number);
                             }
                             if (row_number + 1 == stretch_stop) {
                                 tally->add(decoder.row(), repeated_from,
                                            stretch_stop - repeated_from);
                                 repeated_from = stretch_stop;
                             }
                         });
    return tally->summaries(table);
}

}  // namespace rundle
