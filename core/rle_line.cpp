#include "rle_line.h"

#include <cassert>

#include "byte_scan.h"

namespace rundle {

PlainRLELine::PlainRLELine(const uint8_t* row, const int32_t width,
                           std::pmr::memory_resource* memory)
    : BaseRLELine(memory) {
    assert(width >= 1);
    const auto end = static_cast<std::size_t>(width);
    std::size_t column = 0;
    while (column < end) {
        const std::size_t run_end = first_other_than(row, row[column], column, end);
        add_run(row[column], static_cast<int32_t>(run_end - column));
        column = run_end;
    }
}

// Alternates between a stretch equal to the row above (one UNCHANGED_SYMBOL
// run, scanned many bytes per step) and a changed stretch, which is cut wherever
// the value changes. This yields exactly the runs of the pixel-by-pixel rule:
// a run ends where the pixel's symbol (its value, or UNCHANGED_SYMBOL when it
// equals the pixel above) changes.
DiffRLELine::DiffRLELine(const uint8_t* row, const uint8_t* above, const int32_t width,
                         std::pmr::memory_resource* memory)
    : BaseRLELine(memory) {
    assert(width >= 1);
    const auto end = static_cast<std::size_t>(width);
    std::size_t column = first_difference(row, above, 0, end);
    if (column == end) {
        add_run(UNCHANGED_SYMBOL, width);  // the most common row of a label map
        return;
    }
    // A changed row usually holds a handful of runs; room for them up front
    // spares the arrays their first reallocations.
    symbols.reserve(8);
    counts.reserve(8);
    if (column > 0) {
        add_run(UNCHANGED_SYMBOL, static_cast<int32_t>(column));
    }
    while (column < end) {
        const uint8_t value = row[column];
        const std::size_t start = column;
        ++column;
        while (column < end && row[column] == value && above[column] != value) {
            ++column;
        }
        add_run(value, static_cast<int32_t>(column - start));
        const std::size_t agreement_end = first_difference(row, above, column, end);
        if (agreement_end > column) {
            add_run(UNCHANGED_SYMBOL, static_cast<int32_t>(agreement_end - column));
            column = agreement_end;
        }
    }
}

void PlainRLELine::write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                              const Header& header) const {
    writer.write_bits(symbols.size(), header.line_count_bit_width);
    for (std::size_t run = 0; run < symbols.size(); ++run) {
        writer.write_bits(static_cast<uint32_t>(symbol_index.at(symbols[run])),
                          header.symbol_bit_width);
        writer.write_bits(static_cast<uint32_t>(counts[run]), header.count_bit_width);
    }
}

void DiffRLELine::write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                             const Header& header) const {
    uint64_t changed_runs = 0;
    for (const uint32_t symbol : symbols) {
        changed_runs += symbol != UNCHANGED_SYMBOL;
    }
    writer.write_bits(changed_runs, header.line_count_bit_width);
    uint64_t skip = 0;
    for (std::size_t run = 0; run < symbols.size(); ++run) {
        if (symbols[run] == UNCHANGED_SYMBOL) {
            skip += static_cast<uint32_t>(counts[run]);
            continue;
        }
        writer.write_bits(skip, header.count_bit_width);
        writer.write_bits(static_cast<uint32_t>(symbol_index.at(symbols[run])),
                          header.symbol_bit_width);
        writer.write_bits(static_cast<uint32_t>(counts[run]), header.count_bit_width);
        skip = 0;
    }
}

}  // namespace rundle
