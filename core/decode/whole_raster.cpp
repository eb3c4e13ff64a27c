#include "whole_raster.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../format/key_rows.h"
#include "entropy_decoder.h"
#include "entropy_outputs.h"
#include "record_reader.h"

namespace rundle {

namespace {

constexpr unsigned MAX_FIELD_WIDTH = 63;

std::string row_name(const uint64_t row) { return "row " + std::to_string(row); }

void check_width(const char* name, const unsigned width) {
    if (width > MAX_FIELD_WIDTH) {
        refuse_corrupt_stream(std::string(name) + " of " + std::to_string(width) +
                " bits exceeds the limit of 63 bits.");
    }
}

// The fewest payload bits any valid stream with this header can have. Each
// term is far below 2^64: 64U < 2^38, L*h < 2^38, runs*(S+C) < 2^39.
uint64_t minimum_payload_bits(const Header& header, const unsigned entry_bits) {
    const uint64_t table_bits = uint64_t{entry_bits} * header.unique_symbols_count;
    const uint64_t line_count_bits = header.line_count_bit_width;
    if (!has_pixels(header)) {
        return table_bits + line_count_bits;  // only row 0's run count is read
    }
    const uint64_t longest_run = (uint64_t{1} << header.count_bit_width) - 1;
    const uint64_t most_runs = (uint64_t{1} << header.line_count_bit_width) - 1;
    if (longest_run == 0 || most_runs == 0) {
        refuse_corrupt_stream("row 0 cannot cover " + std::to_string(header.mask_width) + " columns with " +
                std::to_string(header.line_count_bit_width) + "-bit run counts and " +
                std::to_string(header.count_bit_width) + "-bit run lengths.");
    }
    const uint64_t row0_runs = (header.mask_width + longest_run - 1) / longest_run;
    if (row0_runs > most_runs) {
        refuse_corrupt_stream("row 0 needs at least " + std::to_string(row0_runs) +
                " runs but its run count holds at most " + std::to_string(most_runs) + ".");
    }
    const uint64_t run_bits = uint64_t{header.symbol_bit_width} + header.count_bit_width;
    return table_bits + line_count_bits * header.mask_height + row0_runs * run_bits;
}

// The Rows policy of a whole raster, or of the rows of it below `stop_row`
// that one thread decodes: rows follow one another, so a later row starts as
// a copy of the row above, and a short run may be written with fixed stores
// up to the end of row stop_row - 1 (the decoder restores what lies past the
// run from the row above).
template <class T>
class WholeRaster : public NoRowHooks {
public:
    WholeRaster(T* raster, const Header& header, const uint64_t stop_row)
        : raster_(raster), width_(header.mask_width), end_(raster + header.mask_width * stop_row) {}

    T* row(const uint64_t row) const { return raster_ + row * width_; }
    uint64_t writable_after(const T* destination) const {
        return static_cast<uint64_t>(end_ - destination);
    }
    static void start_later_row(T* row, const uint64_t width) {
        std::memcpy(row, row - width, width * sizeof(T));
    }

private:
    T* const raster_;
    const uint64_t width_;
    const T* const end_;
};

}  // namespace

namespace decoder_faults {

void payload_ends_in(const uint64_t row) {
    refuse_corrupt_stream("the payload ends inside the record of " + row_name(row) + ".");
}

void bad_symbol(const uint64_t index, const uint64_t row, const uint64_t table_size) {
    refuse_corrupt_stream("the symbol index " + std::to_string(index) + " in " + row_name(row) +
            " is not below the symbol count " + std::to_string(table_size) + ".");
}

void negative_symbol(const int64_t index, const uint64_t row) {
    refuse_corrupt_stream("the symbol index " + std::to_string(index) + " in " + row_name(row) +
                          " is negative.");
}

void label_past_type(const uint64_t entry) {
    refuse_corrupt_stream("symbol table entry " + std::to_string(entry) +
                          " exceeds the largest label of the label type.");
}

void run_past_row(const uint64_t row, const uint64_t width) {
    refuse_corrupt_stream("a run in " + row_name(row) + " ends past the mask width " + std::to_string(width) +
            ".");
}

void too_many_runs(const uint64_t count, const uint64_t row, const uint64_t width) {
    refuse_corrupt_stream("the run count " + std::to_string(count) + " of " + row_name(row) +
            " exceeds the mask width " + std::to_string(width) + ".");
}

}  // namespace decoder_faults

void check_payload_bounds(const Header& header, const uint64_t payload_size,
                          const unsigned entry_bits) {
    check_width("symbol_bit_width", header.symbol_bit_width);
    check_width("count_bit_width", header.count_bit_width);
    check_width("line_count_bit_width", header.line_count_bit_width);
    const uint64_t needed_bits = minimum_payload_bits(header, entry_bits);
    // A payload of 2^61 bytes or more holds more bits than any header asks for.
    const bool large_enough = payload_size >= (uint64_t{1} << 61) || needed_bits <= payload_size * 8;
    if (!large_enough) {
        refuse_corrupt_stream("a payload of " + std::to_string(payload_size) + " bytes cannot describe a " +
                std::to_string(header.mask_height) + " x " + std::to_string(header.mask_width) +
                " mask with " + std::to_string(header.unique_symbols_count) + " symbols.");
    }
}

void check_payload_bounds(const StreamLayout& layout, const uint8_t* stream) {
    if (layout.header.version == VERSION_3) {
        check_entropy_payload_bounds(layout, stream);
        return;
    }
    check_payload_bounds(layout.header, layout.payload_size, 8 * label_bytes(layout.label_type));
}

StreamLayout accept_for_decoding(const uint8_t* stream, const uint64_t stream_size) {
    const std::size_t available = static_cast<std::size_t>(std::min<uint64_t>(stream_size, HEADER_2_SIZE));
    const StreamLayout layout = accept_any_stream(stream, available, stream_size);
    check_checksum(layout, stream, stream_size);
    check_payload_bounds(layout, stream);
    return layout;
}

void decode_mask(const uint8_t* payload, const std::size_t payload_size, const Header& header,
                 uint8_t* raster) {
    // Callers that allocate the raster run this check first; it runs again
    // here (constant time) because the loops rely on widths of at most 63
    // and on nonzero run-count and run-length widths, whoever the caller is.
    check_payload_bounds(header, payload_size);
    WholeRaster<uint8_t> rows(raster, header, header.mask_height);
    RasterDecoder<WholeRaster<uint8_t>, uint8_t>(payload, payload_size, header, KeyRows{},
                                                 LabelType::uint8, rows)
        .run();
}

void decode_stream_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                        const uint64_t stop, void* raster) {
    const Header& header = layout.header;
    if (first > stop || stop > header.mask_height || stretch_start_row(layout, first) != first) {
        throw std::out_of_range("rows to decode must start at row 0 or a key row");
    }
    check_payload_bounds(layout, stream);
    if (first == stop && has_pixels(header)) {
        return;
    }
    if (header.version == VERSION_3) {
        decode_entropy_rows(layout, stream, first, stop, raster);
        return;
    }
    const KeyRows key_rows = key_rows_of(layout, stream);
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        WholeRaster<Pixel> rows(static_cast<Pixel*>(raster), header, stop);
        RasterDecoder<WholeRaster<Pixel>, Pixel>(stream + layout.payload_offset(),
                                                 layout.payload_size, header, key_rows,
                                                 layout.label_type, rows)
            .run_rows(first, stop);
    });
}

void decode_stream(const StreamLayout& layout, const uint8_t* stream, void* raster) {
    decode_stream_rows(layout, stream, 0, layout.header.mask_height, raster);
}

}  // namespace rundle
