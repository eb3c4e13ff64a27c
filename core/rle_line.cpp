#include "rle_line.h"

#include <cassert>
#include <cstring>

#include "little_endian.h"

namespace rundle {

namespace {

constexpr uint64_t BYTE_ONES = 0x0101010101010101;

// The number of equal low-order bytes of two words loaded little-endian,
// that is how many leading pixels of an 8-pixel block agree.
std::size_t equal_prefix(const uint64_t difference) {
    return static_cast<std::size_t>(__builtin_ctzll(difference)) / 8;
}

// The first column at or after `column` where `row` differs from `value`,
// or `width`. Eight pixels per step: long runs are the common case.
std::size_t end_of_value(const uint8_t* row, std::size_t column, const std::size_t width,
                         const uint8_t value) {
    const uint64_t pattern = BYTE_ONES * value;
    for (; column + 8 <= width; column += 8) {
        const uint64_t difference = load_le64(row + column) ^ pattern;
        if (difference != 0) {
            return column + equal_prefix(difference);
        }
    }
    while (column < width && row[column] == value) {
        ++column;
    }
    return column;
}

// The first column at or after `column` where `row` differs from `above`,
// or `width`.
std::size_t end_of_agreement(const uint8_t* row, const uint8_t* above, std::size_t column,
                             const std::size_t width) {
    for (; column + 8 <= width; column += 8) {
        const uint64_t difference = load_le64(row + column) ^ load_le64(above + column);
        if (difference != 0) {
            return column + equal_prefix(difference);
        }
    }
    while (column < width && row[column] == above[column]) {
        ++column;
    }
    return column;
}

}  // namespace

PlainRLELine::PlainRLELine(const uint8_t* row, const int32_t width) {
    assert(width >= 1);
    const auto end = static_cast<std::size_t>(width);
    std::size_t column = 0;
    while (column < end) {
        const std::size_t run_end = end_of_value(row, column, end, row[column]);
        add_run(row[column], static_cast<int32_t>(run_end - column));
        column = run_end;
    }
}

// Alternates between a stretch equal to the row above (one UNCHANGED_SYMBOL
// run, skipped word by word) and a changed stretch, which is cut wherever
// the value changes. This yields exactly the runs of the pixel-by-pixel rule:
// a run ends where the pixel's symbol (its value, or UNCHANGED_SYMBOL when it
// equals the pixel above) changes.
DiffRLELine::DiffRLELine(const uint8_t* row, const uint8_t* above, const int32_t width) {
    assert(width >= 1);
    const auto end = static_cast<std::size_t>(width);
    // Most rows of a label map repeat the row above; one memcmp settles them.
    if (std::memcmp(row, above, end) == 0) {
        add_run(UNCHANGED_SYMBOL, width);
        return;
    }
    // A changed row usually holds a handful of runs; room for them up front
    // spares the arrays their first reallocations.
    symbols.reserve(8);
    counts.reserve(8);
    std::size_t column = 0;
    while (column < end) {
        const std::size_t agreement_end = end_of_agreement(row, above, column, end);
        if (agreement_end > column) {
            add_run(UNCHANGED_SYMBOL, static_cast<int32_t>(agreement_end - column));
            column = agreement_end;
            if (column == end) {
                break;
            }
        }
        const uint8_t value = row[column];
        const std::size_t start = column;
        ++column;
        while (column < end && row[column] == value && above[column] != value) {
            ++column;
        }
        add_run(value, static_cast<int32_t>(column - start));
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
