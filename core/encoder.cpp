#include "encoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>

#include "bit_packer.h"
#include "header.h"
#include "row_masks.h"
#include "row_runs.h"

namespace rundle {

namespace {

// Everything the stream needs from one scan of the raster, in flat arrays:
// no object per row and no second look at a pixel.
struct MaskRuns {
    // Per row, the run count its record announces: all runs of row 0, the
    // changed runs of a later row.
    std::vector<uint32_t> record_runs;
    // Per written run, in stream order: the unchanged stretch before it
    // (always 0 in row 0) in the low 32 bits, its length in the high 32.
    std::vector<uint64_t> skips_and_lengths;
    // Per written run, its pixel value.
    std::vector<uint8_t> values;
    std::array<bool, 256> value_seen{};
    // Over all runs, unchanged ones included: a skip is the length of one
    // unchanged run, and a record's run count is bounded by the row's runs.
    std::size_t longest_run = 0;
    std::size_t most_runs = 0;
};

void add_written_run(MaskRuns& runs, const std::size_t skip, const std::size_t length,
                     const uint8_t value) {
    runs.skips_and_lengths.push_back(skip | static_cast<uint64_t>(length) << 32);
    runs.values.push_back(value);
    runs.value_seen[value] = true;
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
MaskRuns scan_mask(const uint8_t* raster, const std::size_t height, const std::size_t width) {
    MaskRuns runs;
    runs.record_runs.reserve(height);
    RowMasks masks(raster, raster + height * width, width);
    scan_first_row(raster, width, masks, runs);
    std::size_t row = 1;
    while (row < height) {
        const uint8_t* const current = raster + row * width;
        const std::size_t first_change =
            first_difference(current, current - width, 0, (height - row) * width);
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

std::vector<uint32_t> symbol_table(const MaskRuns& runs) {
    std::vector<uint32_t> table;
    for (uint32_t value = 0; value < runs.value_seen.size(); ++value) {
        if (runs.value_seen[value]) {
            table.push_back(value);
        }
    }
    return table;
}

// The widths are the smallest that hold the largest value over the whole mask.
Header choose_header(const MaskRuns& runs, const std::size_t symbol_count, const int32_t height,
                     const int32_t width) {
    Header header;
    header.symbol_bit_width = bit_width(static_cast<uint32_t>(symbol_count) - 1);
    header.count_bit_width = bit_width(static_cast<uint32_t>(runs.longest_run));
    header.line_count_bit_width = bit_width(static_cast<uint32_t>(runs.most_runs));
    header.unique_symbols_count = static_cast<uint32_t>(symbol_count);
    header.mask_height = static_cast<uint32_t>(height);
    header.mask_width = static_cast<uint32_t>(width);
    return header;
}

// Payload bits: the table, every record's run count, row 0's (symbol,
// length) pairs and the later rows' (skip, symbol, length) triples. Far
// below 2^64: fewer than 2^62 runs of at most 94 bits.
uint64_t payload_bits(const Header& header, const MaskRuns& runs) {
    const uint64_t symbol_bits = header.symbol_bit_width;
    const uint64_t count_bits = header.count_bit_width;
    const uint64_t first_row_runs = runs.record_runs[0];
    const uint64_t later_runs = runs.values.size() - first_row_runs;
    return 8 * uint64_t{header.unique_symbols_count} +
           uint64_t{header.line_count_bit_width} * header.mask_height +
           first_row_runs * (symbol_bits + count_bits) +
           later_runs * (symbol_bits + 2 * count_bits);
}

std::vector<uint8_t> header_only_stream(const Header& header, const std::size_t payload_bytes) {
    std::vector<uint8_t> stream(HEADER_SIZE + payload_bytes, 0);
    const auto header_bytes = serialize_header(header);
    std::copy(header_bytes.begin(), header_bytes.end(), stream.begin());
    return stream;
}

void write_records(const Header& header, const MaskRuns& runs, const std::vector<uint32_t>& table,
                   BitPacker& packer) {
    std::array<uint8_t, 256> index_of{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        packer.put(table[i], 8);
        index_of[table[i]] = static_cast<uint8_t>(i);
    }
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    const unsigned line_bits = header.line_count_bit_width;
    std::size_t run = 0;
    packer.put(runs.record_runs[0], line_bits);
    for (const std::size_t end = runs.record_runs[0]; run < end; ++run) {
        const uint64_t length = runs.skips_and_lengths[run] >> 32;
        packer.put(index_of[runs.values[run]] | length << symbol_bits, symbol_bits + count_bits);
    }
    // A later run's three fields go in one call while they fit a word, which
    // they do unless rows are hundreds of millions of pixels wide.
    const unsigned triple_bits = symbol_bits + 2 * count_bits;
    const bool one_field = triple_bits <= 64;
    for (std::size_t row = 1; row < runs.record_runs.size(); ++row) {
        packer.put(runs.record_runs[row], line_bits);
        for (const std::size_t end = run + runs.record_runs[row]; run < end; ++run) {
            const uint64_t skip = runs.skips_and_lengths[run] & 0xFFFFFFFF;
            const uint64_t length = runs.skips_and_lengths[run] >> 32;
            const uint64_t index = index_of[runs.values[run]];
            if (one_field) {
                packer.put(skip | index << count_bits | length << (count_bits + symbol_bits),
                           triple_bits);
            } else {
                packer.put(skip, count_bits);
                packer.put(index, symbol_bits);
                packer.put(length, count_bits);
            }
        }
    }
    packer.finish();
}

}  // namespace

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
    unique_symbols.insert(unique_symbols.end(), large.begin(), large.end());
    return unique_symbols;
}

uint8_t bit_width(uint32_t x) {
    uint8_t n = 0;
    while (x != 0) {
        ++n;
        x >>= 1;
    }
    return n;
}

std::vector<uint8_t> encode_mask(const uint8_t* raster, const std::vector<int32_t>& shape) {
    if (shape.size() != 2) {
        throw std::invalid_argument("Mask must be 2D");
    }
    const int32_t height = shape[0];
    const int32_t width = shape[1];
    if (height < 0 || width < 0) {
        throw std::invalid_argument("Mask dimensions must not be negative");
    }
    if (height == 0 || width == 0) {
        Header header;
        header.mask_height = static_cast<uint32_t>(height);
        header.mask_width = static_cast<uint32_t>(width);
        return header_only_stream(header, 0);
    }
    const MaskRuns runs =
        scan_mask(raster, static_cast<std::size_t>(height), static_cast<std::size_t>(width));
    const std::vector<uint32_t> table = symbol_table(runs);
    const Header header = choose_header(runs, table.size(), height, width);
    // The stream is allocated once at its final size (payload zero-filled to
    // whole 8-byte words) and the records are packed straight into it.
    const uint64_t payload_bytes = (payload_bits(header, runs) + 63) / 64 * 8;
    if (payload_bytes > std::numeric_limits<std::size_t>::max() - HEADER_SIZE) {
        throw std::length_error("the stream would not fit in memory");
    }
    std::vector<uint8_t> stream = header_only_stream(header, static_cast<std::size_t>(payload_bytes));
    BitPacker packer(stream.data() + HEADER_SIZE);
    write_records(header, runs, table, packer);
    return stream;
}

}  // namespace rundle
