#include "encoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>

#include "bit_packer.h"
#include "header.h"
#include "mask_runs.h"

namespace rundle {

namespace {

// The widths are the smallest that hold the largest value over the whole mask.
Header choose_header(const MaskRuns& runs, const int32_t height, const int32_t width) {
    const unsigned symbol_count = runs.values.size();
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
    const uint64_t later_runs = runs.written.size() - first_row_runs;
    return 8 * uint64_t{header.unique_symbols_count} +
           uint64_t{header.line_count_bit_width} * header.mask_height +
           first_row_runs * (symbol_bits + count_bits) +
           later_runs * (symbol_bits + 2 * count_bits);
}

// The symbol table (the values present, ascending), then every record.
void write_payload(const Header& header, const MaskRuns& runs, BitPacker& packer) {
    std::array<uint8_t, 256> index_of{};
    unsigned next_index = 0;
    runs.values.for_each([&](const uint8_t value) {
        packer.put(value, 8);
        index_of[value] = static_cast<uint8_t>(next_index++);
    });
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    const unsigned line_bits = header.line_count_bit_width;
    std::size_t run = 0;
    packer.put(runs.record_runs[0], line_bits);
    for (const std::size_t end = runs.record_runs[0]; run < end; ++run) {
        const WrittenRun& written = runs.written[run];
        packer.put(index_of[written.value] | uint64_t{written.length} << symbol_bits,
                   symbol_bits + count_bits);
    }
    // A later run's three fields go in one call while they fit a word, which
    // they do unless rows are hundreds of millions of pixels wide.
    const unsigned triple_bits = symbol_bits + 2 * count_bits;
    const bool one_field = triple_bits <= 64;
    for (std::size_t row = 1; row < runs.record_runs.size(); ++row) {
        packer.put(runs.record_runs[row], line_bits);
        for (const std::size_t end = run + runs.record_runs[row]; run < end; ++run) {
            const uint64_t skip = runs.written[run].skip;
            const uint64_t length = runs.written[run].length;
            const uint64_t index = index_of[runs.written[run].value];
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

MaskEncoding::MaskEncoding(const uint8_t* raster, const std::vector<int32_t>& shape) {
    if (shape.size() != 2) {
        throw std::invalid_argument("Mask must be 2D");
    }
    const int32_t height = shape[0];
    const int32_t width = shape[1];
    if (height < 0 || width < 0) {
        throw std::invalid_argument("Mask dimensions must not be negative");
    }
    header_.mask_height = static_cast<uint32_t>(height);
    header_.mask_width = static_cast<uint32_t>(width);
    if (height == 0 || width == 0) {
        return;  // a header-only stream: widths 0, no symbols
    }
    runs_ = scan_mask(raster, static_cast<std::size_t>(height), static_cast<std::size_t>(width));
    header_ = choose_header(runs_, height, width);
    // The payload is zero-filled to whole 8-byte words.
    const uint64_t payload_bytes = (payload_bits(header_, runs_) + 63) / 64 * 8;
    if (payload_bytes > std::numeric_limits<std::size_t>::max() - HEADER_SIZE) {
        throw std::length_error("the stream would not fit in memory");
    }
    stream_size_ = HEADER_SIZE + static_cast<std::size_t>(payload_bytes);
}

void MaskEncoding::write(uint8_t* out) const {
    const auto header_bytes = serialize_header(header_);
    std::copy(header_bytes.begin(), header_bytes.end(), out);
    if (stream_size_ > HEADER_SIZE) {
        BitPacker packer(out + HEADER_SIZE);
        write_payload(header_, runs_, packer);
    }
}

std::vector<uint8_t> encode_mask(const uint8_t* raster, const std::vector<int32_t>& shape) {
    const MaskEncoding encoding(raster, shape);
    std::vector<uint8_t> stream(encoding.stream_size());
    encoding.write(stream.data());
    return stream;
}

}  // namespace rundle
