#include "decoder.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster_decoder.h"

namespace rundle {

using decoder_faults::corrupt;

namespace {

constexpr unsigned MAX_FIELD_WIDTH = 63;

std::string row_name(const uint64_t row) { return "row " + std::to_string(row); }

void check_width(const char* name, const unsigned width) {
    if (width > MAX_FIELD_WIDTH) {
        corrupt(std::string(name) + " of " + std::to_string(width) +
                " bits exceeds the limit of 63 bits.");
    }
}

// The fewest payload bits any valid stream with this header can have. Each
// term is far below 2^64: 8U < 2^35, L*h < 2^38, runs*(S+C) < 2^39.
uint64_t minimum_payload_bits(const Header& header) {
    const uint64_t table_bits = uint64_t{8} * header.unique_symbols_count;
    const uint64_t line_count_bits = header.line_count_bit_width;
    if (!has_pixels(header)) {
        return table_bits + line_count_bits;  // only row 0's run count is read
    }
    const uint64_t longest_run = (uint64_t{1} << header.count_bit_width) - 1;
    const uint64_t most_runs = (uint64_t{1} << header.line_count_bit_width) - 1;
    if (longest_run == 0 || most_runs == 0) {
        corrupt("row 0 cannot cover " + std::to_string(header.mask_width) + " columns with " +
                std::to_string(header.line_count_bit_width) + "-bit run counts and " +
                std::to_string(header.count_bit_width) + "-bit run lengths.");
    }
    const uint64_t row0_runs = (header.mask_width + longest_run - 1) / longest_run;
    if (row0_runs > most_runs) {
        corrupt("row 0 needs at least " + std::to_string(row0_runs) +
                " runs but its run count holds at most " + std::to_string(most_runs) + ".");
    }
    const uint64_t run_bits = uint64_t{header.symbol_bit_width} + header.count_bit_width;
    return table_bits + line_count_bits * header.mask_height + row0_runs * run_bits;
}

// The Rows policy of a whole raster: rows follow one another, so a later row
// starts as a copy of the row above, and a short run may be written with
// fixed stores up to the raster's end (the decoder restores what lies past
// the run from the row above).
class WholeRaster : public NoRowHooks {
public:
    WholeRaster(uint8_t* raster, const Header& header)
        : raster_(raster),
          width_(header.mask_width),
          end_(raster + header.mask_width * uint64_t{header.mask_height}) {}

    uint8_t* row(const uint64_t row) const { return raster_ + row * width_; }
    uint64_t writable_after(const uint8_t* destination) const {
        return static_cast<uint64_t>(end_ - destination);
    }
    static void start_later_row(uint8_t* row, const uint64_t width) {
        std::memcpy(row, row - width, width);
    }

private:
    uint8_t* const raster_;
    const uint64_t width_;
    const uint8_t* const end_;
};

}  // namespace

namespace decoder_faults {

void corrupt(const std::string& what) {
    throw std::invalid_argument("Corrupt stream: " + what);
}

void payload_ends_in(const uint64_t row) {
    corrupt("the payload ends inside the record of " + row_name(row) + ".");
}

void bad_symbol(const uint64_t index, const uint64_t row, const uint64_t table_size) {
    corrupt("the symbol index " + std::to_string(index) + " in " + row_name(row) +
            " is not below the symbol count " + std::to_string(table_size) + ".");
}

void run_past_row(const uint64_t row, const uint64_t width) {
    corrupt("a run in " + row_name(row) + " ends past the mask width " + std::to_string(width) +
            ".");
}

void too_many_runs(const uint64_t count, const uint64_t row, const uint64_t width) {
    corrupt("the run count " + std::to_string(count) + " of " + row_name(row) +
            " exceeds the mask width " + std::to_string(width) + ".");
}

}  // namespace decoder_faults

void check_payload_bounds(const Header& header, const uint64_t payload_size) {
    check_width("symbol_bit_width", header.symbol_bit_width);
    check_width("count_bit_width", header.count_bit_width);
    check_width("line_count_bit_width", header.line_count_bit_width);
    const uint64_t needed_bits = minimum_payload_bits(header);
    // A payload of 2^61 bytes or more holds more bits than any header asks for.
    const bool large_enough = payload_size >= (uint64_t{1} << 61) || needed_bits <= payload_size * 8;
    if (!large_enough) {
        corrupt("a payload of " + std::to_string(payload_size) + " bytes cannot describe a " +
                std::to_string(header.mask_height) + " x " + std::to_string(header.mask_width) +
                " mask with " + std::to_string(header.unique_symbols_count) + " symbols.");
    }
}

void decode_mask(const uint8_t* payload, const std::size_t payload_size, const Header& header,
                 uint8_t* raster) {
    // Callers that allocate the raster run this check first; it runs again
    // here (constant time) because the loops rely on widths of at most 63
    // and on nonzero run-count and run-length widths, whoever the caller is.
    check_payload_bounds(header, payload_size);
    WholeRaster rows(raster, header);
    RasterDecoder<WholeRaster>(payload, payload_size, header, rows).run();
}

}  // namespace rundle
