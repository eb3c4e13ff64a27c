#include "mask_runs.h"

#include <algorithm>
#include <cstring>

#include "../common/byte_compare.h"
#include "row_masks.h"
#include "row_runs.h"

namespace rundle {

namespace {

template <class T>
void add_written_run(MaskRuns& runs, const std::size_t skip, const std::size_t length,
                     const T value) {
    uint32_t label = 0;
    if constexpr (sizeof(T) == 1) {
        runs.values.add(value);
        label = value;
    } else {
        label = runs.ids.id_of(value);
    }
    runs.written.push_back({static_cast<uint32_t>(skip), static_cast<uint32_t>(length), label});
}

// Row 0 or a key row: every run is written.
template <class T>
void scan_plain_row(const T* row, const std::size_t width, RowMasks<T>& masks, MaskRuns& runs) {
    std::size_t row_runs = 0;
    for_each_first_row_run(row, width, masks,
                           [&](const std::size_t start, const std::size_t length, bool) {
                               runs.longest_run = std::max(runs.longest_run, length);
                               add_written_run(runs, 0, length, row[start]);
                               ++row_runs;
                           });
    runs.record_runs.push_back(static_cast<uint32_t>(row_runs));
    runs.most_runs = std::max(runs.most_runs, row_runs);
    runs.plain_runs += row_runs;
}

template <class T>
void scan_changed_row(const T* row, const std::size_t width, const std::size_t first_change,
                      RowMasks<T>& masks, MaskRuns& runs) {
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

// The row after `row` where a plain record is due: the next key row, or
// `height` when none follows.
std::size_t next_plain_row(const std::size_t row, const std::size_t height,
                           const std::size_t key_row_interval) {
    if (key_row_interval == 0) {
        return height;
    }
    return std::min(height, (row / key_row_interval + 1) * key_row_interval);
}

// Rows equal to the row above are found many rows per scan: comparing the
// raster from a row on with itself one row earlier, the first difference
// names the next changed row, and every row before it is one unchanged run.
// The comparison stops at the next key row, which is cut on its own.
// `masks` may load anywhere in its span, which holds the raster.
template <class T>
MaskRuns scan_rows(const T* raster, const std::size_t height, const std::size_t width,
                   const std::size_t key_row_interval, RowMasks<T>& masks) {
    MaskRuns runs;
    runs.record_runs.reserve(height);
    // Label maps average a few runs per row; the arrays grow past that.
    runs.written.reserve(std::min(height * width, 4 * height + 64));
    scan_plain_row(raster, width, masks, runs);
    std::size_t row = 1;
    while (row < height) {
        const T* const current = raster + row * width;
        if (is_key_row(row, key_row_interval)) {
            scan_plain_row(current, width, masks, runs);
            ++row;
            continue;
        }
        const std::size_t stop = next_plain_row(row, height, key_row_interval);
        const std::size_t first_change =
            first_pixel_difference(current, current - width, (stop - row) * width);
        const std::size_t unchanged_rows = first_change / width;
        if (unchanged_rows > 0) {
            runs.record_runs.insert(runs.record_runs.end(), unchanged_rows, 0);
            runs.longest_run = std::max(runs.longest_run, width);
            runs.most_runs = std::max(runs.most_runs, std::size_t{1});
            row += unchanged_rows;
        }
        if (row < stop) {
            scan_changed_row(raster + row * width, width, first_change % width, masks, runs);
            ++row;
        }
    }
    return runs;
}

// Masks up to this many bytes are scanned from a copy with a word of room
// on either side, where every 64-pixel word loads in place; in the raster
// itself, a row whose word would reach past the end goes through a copy of
// its own, which would be most rows of a small mask.
constexpr std::size_t SMALL_MASK_BYTES = 4096;

}  // namespace

template <class T>
MaskRuns scan_mask(const T* raster, const std::size_t height, const std::size_t width,
                   const std::size_t key_row_interval) {
    const std::size_t pixels = height * width;
    constexpr std::size_t small_pixels = SMALL_MASK_BYTES / sizeof(T);
    if (pixels <= small_pixels) {
        T padded[64 + small_pixels + 64];
        std::memset(padded, 0, 64 * sizeof(T));
        std::memcpy(padded + 64, raster, pixels * sizeof(T));
        std::memset(padded + 64 + pixels, 0, 64 * sizeof(T));
        RowMasks<T> masks(padded, padded + 64 + pixels + 64, width);
        return scan_rows(padded + 64, height, width, key_row_interval, masks);
    }
    RowMasks<T> masks(raster, raster + pixels, width);
    return scan_rows(raster, height, width, key_row_interval, masks);
}

template MaskRuns scan_mask(const uint8_t*, std::size_t, std::size_t, std::size_t);
template MaskRuns scan_mask(const uint16_t*, std::size_t, std::size_t, std::size_t);
template MaskRuns scan_mask(const uint32_t*, std::size_t, std::size_t, std::size_t);
template MaskRuns scan_mask(const uint64_t*, std::size_t, std::size_t, std::size_t);

}  // namespace rundle
