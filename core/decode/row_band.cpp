#include "row_band.h"

#include <cstring>
#include <stdexcept>

#include "../format/key_rows.h"
#include "entropy_outputs.h"
#include "record_reader.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// One row buffer; rows [first, stop) are copied to `out` as they complete.
// The reader reads up to the band's end and, when a key row follows it,
// checks that its record starts where the index says, as a decoding of the
// whole mask would: so threads may each decode a band ending at a key row.
template <class T>
class RowBand : public OneRow<T> {
public:
    RowBand(const Header& header, const uint32_t first, const uint32_t stop, T* out)
        : OneRow<T>(header), width_(header.mask_width), first_(first), stop_(stop), out_(out) {}

    bool finish_row(const uint64_t row_number, const T* row) const {
        if (row_number >= first_ && row_number < stop_) {
            std::memcpy(out_ + (row_number - first_) * width_, row, width_ * sizeof(T));
        }
        return true;  // the reader stops at the band's end itself
    }

private:
    const uint64_t width_;
    const uint64_t first_;
    const uint64_t stop_;
    T* const out_;
};

}  // namespace

void decode_stream_band(const StreamLayout& layout, const uint8_t* stream, const uint32_t first,
                        const uint32_t stop, void* out) {
    const Header& header = layout.header;
    if (first > stop || stop > header.mask_height) {
        throw std::out_of_range("row range outside the mask");
    }
    check_payload_bounds(layout, stream);
    // An empty band of a mask with pixels needs no record; a mask without
    // pixels has its one run count checked as decode_mask checks it.
    if (first == stop && has_pixels(header)) {
        return;
    }
    if (header.version == VERSION_3) {
        decode_entropy_band(layout, stream, first, stop, out);
        return;
    }
    const KeyRows key_rows = key_rows_of(layout, stream);
    const uint64_t start = stretch_start_row(layout, first);
    with_pixel_type(layout.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        RowBand<Pixel> rows(header, first, stop, static_cast<Pixel*>(out));
        RasterDecoder<RowBand<Pixel>, Pixel>(stream + layout.payload_offset(),
                                             layout.payload_size, header, key_rows,
                                             layout.label_type, rows)
            .run_rows(start, stop);
    });
}

}  // namespace rundle
