#include "encoder.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <set>
#include <stdexcept>

#include "bit_writer.h"
#include "header.h"
#include "symbol_index.h"

namespace rundle {

namespace {

LineList build_lines(const uint8_t* raster, const int32_t height, const int32_t width,
                     std::pmr::memory_resource* arena) {
    LineList lines;
    lines.reserve(static_cast<std::size_t>(height));
    lines.push_back(std::make_unique<PlainRLELine>(raster, width, arena));
    const auto row_bytes = static_cast<std::size_t>(width);
    for (int32_t row = 1; row < height; ++row) {
        const uint8_t* const current = raster + static_cast<std::size_t>(row) * row_bytes;
        lines.push_back(std::make_unique<DiffRLELine>(current, current - row_bytes, width, arena));
    }
    return lines;
}

// The widths are the smallest that hold the largest value over the whole
// mask. Unchanged runs count too although they are never written: a skip is
// the length of one unchanged run, and a line's run count bounds the number
// of changed runs its record announces.
Header choose_header(const LineList& lines, const std::size_t symbol_count, const int32_t height,
                     const int32_t width) {
    int32_t longest_run = 0;
    std::size_t most_runs = 0;
    for (const auto& line : lines) {
        most_runs = std::max(most_runs, line->counts.size());
        for (const int32_t count : line->counts) {
            longest_run = std::max(longest_run, count);
        }
    }
    Header header;
    header.symbol_bit_width = bit_width(static_cast<uint32_t>(symbol_count) - 1);
    header.count_bit_width = bit_width(static_cast<uint32_t>(longest_run));
    header.line_count_bit_width = bit_width(static_cast<uint32_t>(most_runs));
    header.unique_symbols_count = static_cast<uint32_t>(symbol_count);
    header.mask_height = static_cast<uint32_t>(height);
    header.mask_width = static_cast<uint32_t>(width);
    return header;
}

std::vector<uint8_t> assemble_stream(const Header& header, const std::vector<uint8_t>& payload) {
    const std::size_t padded_payload = (payload.size() + 7) / 8 * 8;
    std::vector<uint8_t> stream(HEADER_SIZE + padded_payload, 0);
    const auto header_bytes = serialize_header(header);
    std::copy(header_bytes.begin(), header_bytes.end(), stream.begin());
    std::copy(payload.begin(), payload.end(), stream.begin() + HEADER_SIZE);
    return stream;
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
        return assemble_stream(header, {});
    }

    // One arena holds every line's arrays and is released in one go after
    // the lines (declared first, destroyed last).
    std::pmr::monotonic_buffer_resource arena(static_cast<std::size_t>(height) * 64);
    const LineList lines = build_lines(raster, height, width, &arena);
    const std::vector<uint32_t> unique_symbols = collect_unique_symbols(lines);
    const Header header = choose_header(lines, unique_symbols.size(), height, width);

    BitWriter writer;
    // The table is written before the index is built: a symbol that does not
    // fit its 8-bit entry fails here with the writer's message.
    for (const uint32_t symbol : unique_symbols) {
        writer.write_bits(symbol, 8);
    }
    const SymbolIndex symbol_index(unique_symbols);
    for (const auto& line : lines) {
        line->write_line(writer, symbol_index, header);
    }
    writer.flush();
    return assemble_stream(header, writer.output());
}

}  // namespace rundle
