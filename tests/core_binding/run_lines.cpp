/*
 * Cuts mask rows into runs and writes those runs as bit fields. The constructors fill the parallel
 * arrays symbols and counts; collect_unique_symbols then gathers the symbols of all lines, and a
 * SymbolIndex built from such a table lets write_line replace each symbol by its position. The
 * table must therefore be complete before the first record is written.
 */
#include "run_lines.h"

#include <array>
#include <cassert>
#include <set>

#include "encode/row_runs.h"

namespace rundle {

PlainRLELine::PlainRLELine(const uint8_t* row, const int32_t width,
                           std::pmr::memory_resource* memory)
    : BaseRLELine(memory) {
    assert(width >= 1);
    const auto columns = static_cast<std::size_t>(width);
    RowMasks<uint8_t> masks(row, row + columns, columns);
    for_each_first_row_run(row, columns, masks,
                           [&](const std::size_t start, const std::size_t length, bool) {
                               // All pixels of a run are equal, so its first one gives the symbol.
                               add_run(row[start], static_cast<int32_t>(length));
                           });
}

// The row and the row above are copied next to each other, as they lie in a
// raster, so that the encoder's run cutting applies unchanged.
DiffRLELine::DiffRLELine(const uint8_t* row, const uint8_t* above, const int32_t width,
                         std::pmr::memory_resource* memory)
    : BaseRLELine(memory) {
    assert(width >= 1);
    const auto columns = static_cast<std::size_t>(width);
    // The pointers below are taken after the insert, which may move the storage. The line keeps
    // only symbols and lengths, so this copy can go when the constructor ends.
    std::vector<uint8_t> two_rows(above, above + columns);
    two_rows.insert(two_rows.end(), row, row + columns);
    const uint8_t* const copied_row = two_rows.data() + columns;
    RowMasks<uint8_t> masks(two_rows.data(), two_rows.data() + two_rows.size(), columns);
    for_each_later_row_run(
        copied_row, columns, masks,
        [&](const std::size_t start, const std::size_t length, const bool unchanged) {
            // Unchanged pixels form one run even where their values differ: row 5 5 7 9 under 5 5
            // 7 7 gives (UNCHANGED_SYMBOL, 3), (9, 1).
            add_run(unchanged ? UNCHANGED_SYMBOL : copied_row[start], static_cast<int32_t>(length));
        });
}

void PlainRLELine::write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                              const Header& header) const {
    // With the table {3, 8}, the row 3 3 8 is written as 2, then (0, 2) and (1, 1). A number too
    // large for its header width makes write_bits throw, with the earlier fields already in the
    // writer.
    writer.write_bits(symbols.size(), header.line_count_bit_width);
    for (std::size_t run = 0; run < symbols.size(); ++run) {
        writer.write_bits(static_cast<uint32_t>(symbol_index.at(symbols[run])),
                          header.symbol_bit_width);
        writer.write_bits(static_cast<uint32_t>(counts[run]), header.count_bit_width);
    }
}

void DiffRLELine::write_line(BitWriter& writer, const SymbolIndex& symbol_index,
                             const Header& header) const {
    // Counted in a pass of its own because the number precedes the runs in the record.
    uint64_t changed_runs = 0;
    for (const uint32_t symbol : symbols) {
        changed_runs += symbol != UNCHANGED_SYMBOL;
    }
    writer.write_bits(changed_runs, header.line_count_bit_width);
    // Columns passed over since the last changed run. Runs (unchanged, 3), (9, 1), (4, 2),
    // (unchanged, 5) give the count 2, then skip 3 for the 9 and skip 0 for the 4; the last 5
    // columns stay in `skip` and are never written.
    uint64_t skip = 0;
    for (std::size_t run = 0; run < symbols.size(); ++run) {
        if (symbols[run] == UNCHANGED_SYMBOL) {
            // Adding rather than assigning joins neighbouring unchanged runs, which add_run
            // permits.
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

std::vector<uint32_t> collect_unique_symbols(const LineList& lines) {
    // Byte pixels are all below 256; a bitmap marks them without a tree
    // insertion per run. Any larger symbol (none comes from a byte raster)
    // goes through the ordered set so that it still reaches the table.
    std::array<bool, 256> seen{};
    std::set<uint32_t> large;
    for (const auto& line : lines) {
        for (const uint32_t symbol : line->symbols) {
            if (symbol < seen.size()) {
                seen[symbol] = true;
            } else if (symbol != UNCHANGED_SYMBOL) {
                large.insert(symbol);
            }
        }
    }
    std::vector<uint32_t> unique_symbols;
    for (uint32_t symbol = 0; symbol < seen.size(); ++symbol) {
        if (seen[symbol]) {
            unique_symbols.push_back(symbol);
        }
    }
    // Everything in `large` is 256 or more, so appending it keeps the list ascending.
    unique_symbols.insert(unique_symbols.end(), large.begin(), large.end());
    return unique_symbols;
}

}  // namespace rundle
