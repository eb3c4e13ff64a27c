#include "entropy_outputs.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "../format/key_rows.h"
#include "entropy_decoder.h"
#include "record_reader.h"

namespace rundle {

namespace {

// The table's labels as pixels of type T.
template <class T>
std::vector<T> pixel_table(const std::vector<uint64_t>& table) {
    std::vector<T> pixels(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        pixels[i] = static_cast<T>(table[i]);
    }
    return pixels;
}

// Writes a row's runs as pixels.
template <class T>
void fill_row(const CodedRow& row, const std::vector<T>& labels, const uint32_t width, T* out) {
    uint32_t start = 0;
    const std::size_t runs = row.symbols.size();
    for (std::size_t run = 0; run < runs; ++run) {
        const uint32_t stop = run + 1 < runs ? row.boundaries[run] : width;
        fill_pixels(out + start, stop - start, labels[row.symbols[run]]);
        start = stop;
    }
}

// The table for a decoding that starts at `first`: read with the rows from
// row 0, or on its own from stretch 0 for a start at a key row.
std::vector<uint64_t> table_unless_from_row_0(const StreamLayout& layout, const uint8_t* stream,
                                              const uint64_t first) {
    return first == 0 ? std::vector<uint64_t>{} : decode_entropy_table(layout, stream);
}

template <class T>
void decode_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                 const uint64_t stop, T* raster) {
    const uint32_t width = layout.header.mask_width;
    std::vector<uint64_t> table = table_unless_from_row_0(layout, stream, first);
    std::vector<T> labels;
    for_each_entropy_row(layout, stream, first, stop, &table,
                         [&](const uint64_t row_number, const bool equal, const CodedRow& row) {
                             T* const out = raster + row_number * width;
                             if (equal) {
                                 std::memcpy(out, out - width, width * sizeof(T));
                                 return;
                             }
                             if (labels.size() != table.size()) {
                                 labels = pixel_table<T>(table);
                             }
                             fill_row(row, labels, width, out);
                         });
}

template <class T>
void decode_band(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                 const uint64_t stop, T* out) {
    const uint32_t width = layout.header.mask_width;
    const uint64_t start = stretch_start_row(layout, first);
    std::vector<uint64_t> table = table_unless_from_row_0(layout, stream, start);
    std::vector<T> labels;
    std::vector<T> pixels(width);
    bool filled = false;
    for_each_entropy_row(layout, stream, start, stop, &table,
                         [&](const uint64_t row_number, const bool equal, const CodedRow& row) {
                             if (row_number < first) {
                                 return;  // rows above the band need their runs only
                             }
                             if (!equal || !filled) {
                                 if (labels.size() != table.size()) {
                                     labels = pixel_table<T>(table);
                                 }
                                 fill_row(row, labels, width, pixels.data());
                                 filled = true;
                             }
                             std::memcpy(out + (row_number - first) * width, pixels.data(),
                                         width * sizeof(T));
                         });
}

// Areas and boxes by symbol index, from each row's runs; a row equal to
// the row above repeats its runs, so rows are tallied once per stretch of
// equal rows.
class RunTally {
public:
    explicit RunTally(const std::size_t symbols)
        : area_(symbols, 0), summaries_(symbols) {}

    void add(const CodedRow& row, const uint64_t first_row, const uint64_t rows,
             const uint32_t width) {
        uint32_t start = 0;
        const std::size_t runs = row.symbols.size();
        for (std::size_t run = 0; run < runs; ++run) {
            const uint32_t stop = run + 1 < runs ? row.boundaries[run] : width;
            add_run(row.symbols[run], start, stop, first_row, rows);
            start = stop;
        }
    }

    std::vector<LabelSummary> summaries(const std::vector<uint64_t>& table) const {
        std::vector<LabelSummary> present;
        for (std::size_t symbol = 0; symbol < area_.size(); ++symbol) {
            if (area_[symbol] == 0) {
                continue;
            }
            LabelSummary summary = summaries_[symbol];
            summary.label = table[symbol];
            summary.area = area_[symbol];
            present.push_back(summary);
        }
        return present;
    }

private:
    void add_run(const uint32_t symbol, const uint32_t start, const uint32_t stop,
                 const uint64_t first_row, const uint64_t rows) {
        LabelSummary& box = summaries_[symbol];
        const auto top = static_cast<uint32_t>(first_row);
        const auto bottom = static_cast<uint32_t>(first_row + rows);  // one past
        if (area_[symbol] == 0) {
            box.x = start;
            box.y = top;
            box.width = stop - start;
            box.height = bottom - top;
        } else {
            const uint32_t left = std::min(box.x, start);
            const uint32_t right = std::max(box.x + box.width, stop);
            const uint32_t upper = std::min(box.y, top);
            const uint32_t lower = std::max(box.y + box.height, bottom);
            box.x = left;
            box.width = right - left;
            box.y = upper;
            box.height = lower - upper;
        }
        area_[symbol] += uint64_t{stop - start} * rows;
    }

    std::vector<uint64_t> area_;
    std::vector<LabelSummary> summaries_;
};

}  // namespace

void decode_entropy_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                         const uint64_t stop, void* raster) {
    if (!has_pixels(layout.header)) {
        return;  // no rows; the header may still name a huge width
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        decode_rows(layout, stream, first, stop, static_cast<Pixel*>(raster));
    });
}

void decode_entropy_band(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                         const uint64_t stop, void* out) {
    if (!has_pixels(layout.header)) {
        return;  // no rows; the header may still name a huge width
    }
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        decode_band(layout, stream, first, stop, static_cast<Pixel*>(out));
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
    // The runs of the last row that was not equal to the row above, and the
    // rows (from `repeated_from`) that share them.
    CodedRow pending;
    uint64_t repeated_from = 0;
    for_each_entropy_row(layout, stream, 0, height, &table,
                         [&](const uint64_t row_number, const bool equal, const CodedRow& row) {
                             if (equal) {
                                 return;
                             }
                             if (!tally) {
                                 tally.emplace(table.size());
                             }
                             if (row_number > 0) {
                                 tally->add(pending, repeated_from, row_number - repeated_from,
                                            width);
                             }
                             pending = row;
                             repeated_from = row_number;
                         });
    tally->add(pending, repeated_from, height - repeated_from, width);
    return tally->summaries(table);
}

}  // namespace rundle
