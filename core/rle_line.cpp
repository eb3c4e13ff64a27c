#include "rle_line.h"

#include <cassert>
#include <cstring>

namespace rundle {

PlainRLELine::PlainRLELine(const uint8_t* row, const int32_t width) {
    assert(width >= 1);
    uint32_t current = row[0];
    int32_t length = 1;
    for (int32_t column = 1; column < width; ++column) {
        if (row[column] == current) {
            ++length;
        } else {
            add_run(current, length);
            current = row[column];
            length = 1;
        }
    }
    add_run(current, length);
}

namespace {

uint32_t diff_symbol(const uint8_t pixel, const uint8_t above) {
    return pixel == above ? UNCHANGED_SYMBOL : pixel;
}

}  // namespace

DiffRLELine::DiffRLELine(const uint8_t* row, const uint8_t* above, const int32_t width) {
    assert(width >= 1);
    // Most rows of a label map repeat the row above; one memcmp settles them.
    if (std::memcmp(row, above, static_cast<std::size_t>(width)) == 0) {
        add_run(UNCHANGED_SYMBOL, width);
        return;
    }
    uint32_t current = diff_symbol(row[0], above[0]);
    int32_t length = 1;
    for (int32_t column = 1; column < width; ++column) {
        const uint32_t symbol = diff_symbol(row[column], above[column]);
        if (symbol == current) {
            ++length;
        } else {
            add_run(current, length);
            current = symbol;
            length = 1;
        }
    }
    add_run(current, length);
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
