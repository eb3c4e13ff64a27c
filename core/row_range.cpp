#include "row_range.h"

#include <cstring>
#include <stdexcept>

#include "decoder.h"
#include "raster_decoder.h"

namespace rundle {

namespace {

// One row buffer; rows [first, stop) are copied to `out` as they complete.
class RowBand : public OneRow {
public:
    RowBand(const uint32_t width, const uint32_t first, const uint32_t stop, uint8_t* out)
        : OneRow(width), width_(width), first_(first), stop_(stop), out_(out) {}

    bool finish_row(const uint64_t row_number, const uint8_t* row) const {
        if (row_number >= first_ && row_number < stop_) {
            std::memcpy(out_ + (row_number - first_) * width_, row, width_);
        }
        return row_number + 1 < stop_;
    }

private:
    const uint64_t width_;
    const uint64_t first_;
    const uint64_t stop_;
    uint8_t* const out_;
};

}  // namespace

void decode_rows(const uint8_t* payload, const std::size_t payload_size, const Header& header,
                 const uint32_t first, const uint32_t stop, uint8_t* out) {
    if (first > stop || stop > header.mask_height) {
        throw std::out_of_range("row range outside the mask");
    }
    check_payload_bounds(header, payload_size);
    // An empty band of a mask with pixels needs no record; a mask without
    // pixels has its one run count checked as decode_mask checks it.
    if (first == stop && has_pixels(header)) {
        return;
    }
    RowBand rows(header.mask_width, first, stop, out);
    RasterDecoder<RowBand>(payload, payload_size, header, rows).run();
}

}  // namespace rundle
