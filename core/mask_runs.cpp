#include "mask_runs.h"

#include <algorithm>
#include <cstring>

#include "byte_compare.h"
#include "row_masks.h"
#include "row_runs.h"

namespace rundle {

namespace {

inline void add_written_run(MaskRuns& runs, const std::size_t skip, const std::size_t length,
                     const uint8_t value) {
    runs.written.push_back(
        {static_cast<uint32_t>(skip), static_cast<uint32_t>(length), uint32_t{value}});
    runs.values.add(value);
}

void scan_first_row(const uint8_t* row, const std::size_t width, RowMasks& masks,
                    MaskRuns& runs) {
    std::size_t row_runs = 0;
    for_each_first_row_run(row, width, masks,
                           [&](const std::size_t start, const std::size_t length, bool) {
                               runs.longest_run = std::max(runs.longest_run, length);
                               add_written_run(runs, 0, length, row[start]);
                               ++row_runs;
                           });
    runs.record_runs.push_back(static_cast<uint32_t>(row_runs));
    runs.most_runs = std::max(runs.most_runs, row_runs);
}

void scan_changed_row(const uint8_t* row, const std::size_t width, const std::size_t first_change,
                      RowMasks& masks, MaskRuns& runs) {
    std::size_t row_runs = 0;
    std::size_t changed_runs = 0;
    std::size_t skip = 0;
    for_each_changed_row_run(
        row, width, first_change, masks,
        [&](const std::size_t start, const std::size_t length, const bool unchanged) {
            runs.longest_run = std::max(runs.longest_run, length);
            ++row_runs;
            if (unchanged) {
                skip = length;  // unchanged runs never touch each other
                return;
            }
            add_written_run(runs, skip, length, row[start]);
            skip = 0;
            ++changed_runs;
        });
    runs.record_runs.push_back(static_cast<uint32_t>(changed_runs));
    runs.most_runs = std::max(runs.most_runs, row_runs);
}

// Rows equal to the row above are found many rows per scan: comparing the
// raster from a row on with itself one row earlier, the first difference
// names the next changed row, and every row before it is one unchanged run.
// `masks` may load anywhere in its span, which holds the raster.
MaskRuns scan_rows(const uint8_t* raster, const std::size_t height, const std::size_t width,
                   RowMasks& masks) {
    MaskRuns runs;
    runs.record_runs.reserve(height);
    // Label maps average a few runs per row; the arrays grow past that.
    runs.written.reserve(std::min(height * width, 4 * height + 64));
    scan_first_row(raster, width, masks, runs);
    std::size_t row = 1;
    while (row < height) {
        const uint8_t* const current = raster + row * width;
        const std::size_t first_change =
            first_difference(current, current - width, (height - row) * width);
        const std::size_t unchanged_rows = first_change / width;
        if (unchanged_rows > 0) {
            runs.record_runs.insert(runs.record_runs.end(), unchanged_rows, 0);
            runs.longest_run = std::max(runs.longest_run, width);
            runs.most_runs = std::max(runs.most_runs, std::size_t{1});
            row += unchanged_rows;
        }
        if (row < height) {
            scan_changed_row(raster + row * width, width, first_change % width, masks, runs);
            ++row;
        }
    }
    return runs;
}

// Masks up to this many pixels are scanned from a copy with a word of room
// on either side, where every 64-pixel word loads in place; in the raster
// itself, a row whose word would reach past the end goes through a copy of
// its own, which would be most rows of a small mask.
constexpr std::size_t SMALL_MASK_PIXELS = 4096;

}  // namespace

MaskRuns scan_mask(const uint8_t* raster, const std::size_t height, const std::size_t width) {
    const std::size_t pixels = height * width;
    if (pixels <= SMALL_MASK_PIXELS) {
        uint8_t padded[64 + SMALL_MASK_PIXELS + 64];
        std::memset(padded, 0, 64);
        std::memcpy(padded + 64, raster, pixels);
        std::memset(padded + 64 + pixels, 0, 64);
        RowMasks masks(padded, padded + 64 + pixels + 64, width);
        return scan_rows(padded + 64, height, width, masks);
    }
    RowMasks masks(raster, raster + pixels, width);
    return scan_rows(raster, height, width, masks);
}

}  // namespace rundle
