// What the version-3 stretch decoder makes of each run's label: a symbol
// index kept with the row's runs (the labels above a run found in the above
// row's runs), or a pixel value written into a raster (the labels above a
// run read from the raster's row above, already decoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/force_inline.h"
#include "../common/run_fill.h"
#include "../format/entropy_model.h"

namespace rundle {

// Rows as runs of symbol indices, for the readers of runs.
class SymbolRows {
public:
    using Symbol = uint32_t;

    // Writes nothing: the runs are the row.
    struct NoPixels {
        RUNDLE_FORCE_INLINE void write(uint32_t /*start*/, uint32_t /*stop*/,
                                       uint32_t /*symbol*/) const {}
    };

    AboveCursor above(uint64_t /*row_number*/, const FlatRow<Symbol>& above_row) const {
        return AboveCursor(above_row);
    }
    Symbol symbol(const uint32_t index) const { return index; }
    NoPixels pixels(uint64_t /*row_number*/) const { return {}; }
};

// Rows written into a raster of pixels of type T (1, 2 or 4 bytes, so that
// a row's labels take no more room than its symbol indices would): row
// `first` at `out`, nothing written at or past `limit`, the table's labels
// as T.
template <class T>
class PixelRows {
public:
    using Symbol = T;

    // The labels of the row above a row, as its pixels; asked only for a
    // later row, whose row above is in the raster.
    struct PixelsAbove {
        const T* row;
        std::size_t width;
        RUNDLE_FORCE_INLINE T symbol_at(const uint32_t column) const {
            return *(row + column - width);
        }
    };

    // A row's runs written with wide stores that stay below `limit`.
    struct RowPixels {
        T* row;
        const T* limit;
        RUNDLE_FORCE_INLINE void write(const uint32_t start, const uint32_t stop,
                                       const T value) const {
            fill_run(row + start, stop - start, value, limit);
        }
    };

    PixelRows(const std::vector<uint64_t>& table, T* const out, const uint64_t first,
              const uint32_t width, const T* const limit)
        : table_(table), out_(out), first_(first), width_(width), limit_(limit) {}

    PixelsAbove above(const uint64_t row_number, const FlatRow<Symbol>& /*above_row*/) const {
        return {row(row_number), width_};
    }
    Symbol symbol(const uint32_t index) const { return static_cast<T>(table_[index]); }
    RowPixels pixels(const uint64_t row_number) const { return {row(row_number), limit_}; }

    T* row(const uint64_t row_number) const {
        return out_ + static_cast<std::size_t>(row_number - first_) * width_;
    }

private:
    const std::vector<uint64_t>& table_;
    T* const out_;
    const uint64_t first_;
    const std::size_t width_;
    const T* const limit_;
};

}  // namespace rundle
