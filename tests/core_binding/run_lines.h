// The run-line model of a version-1 record, which the tests speak in: one
// mask row cut into runs. Row 0 becomes a PlainRLELine (runs of equal
// pixels); every later row a DiffRLELine, whose pixels equal to the pixel
// directly above become UNCHANGED_SYMBOL before the row is cut into runs.
// The cutting is the encoder's own (core/encode/row_runs.h).
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "bit_writer.h"
#include "format/header.h"
#include "symbol_index.h"

namespace rundle {

// Marks, in a later row, pixels equal to the pixel directly above. No byte
// pixel can take this value.
inline constexpr uint32_t UNCHANGED_SYMBOL = 0xFFFFFFFF;

// Runs as two parallel arrays, left to right. For a line built from a row of
// width w >= 1: 1 <= runs <= w, every run length >= 1, the lengths add up to
// w, and neighbouring runs never share a symbol.
class BaseRLELine {
public:
    virtual ~BaseRLELine() = default;

    // Appends a run as given: no check, no merge with the previous run.
    void add_run(uint32_t symbol, int32_t count) {
        symbols.push_back(symbol);
        counts.push_back(count);
    }

    // Appends this line's record to `writer`, with symbol indices from
    // `symbol_index` and the field widths of `header`. Every symbol other
    // than UNCHANGED_SYMBOL must be in `symbol_index`.
    virtual void write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                            const Header& header) const = 0;

    // The arrays draw on the memory resource the line was built with: the
    // encoder passes one arena for all lines of a mask, which spares a heap
    // allocation per row and array.
    std::pmr::vector<uint32_t> symbols;
    std::pmr::vector<int32_t> counts;

protected:
    explicit BaseRLELine(std::pmr::memory_resource* memory) : symbols(memory), counts(memory) {}
};

// Row 0: its record is the run count, then (symbol index, run length) per run.
class PlainRLELine final : public BaseRLELine {
public:
    // `row` holds `width` >= 1 pixels.
    PlainRLELine(const uint8_t* row, int32_t width,
                 std::pmr::memory_resource* memory = std::pmr::get_default_resource());

    void write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                    const Header& header) const override;
};

// A later row against the row above: its record is the number of changed
// runs, then (skip, symbol index, run length) per changed run, where the skip
// is the unchanged span before it. A trailing unchanged run is not written.
class DiffRLELine final : public BaseRLELine {
public:
    // `row` and `above` hold `width` >= 1 pixels each.
    DiffRLELine(const uint8_t* row, const uint8_t* above, int32_t width,
                std::pmr::memory_resource* memory = std::pmr::get_default_resource());

    void write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                    const Header& header) const override;
};

// Row 0's PlainRLELine, then one DiffRLELine per later row, in row order.
using LineList = std::vector<std::unique_ptr<BaseRLELine>>;

// Every symbol of every line except UNCHANGED_SYMBOL, once each, ascending.
std::vector<uint32_t> collect_unique_symbols(const LineList& lines);

}  // namespace rundle
