// Version-3 decoding: the stretches of a stream decoded row by row into
// boundaries and symbol indices, checked as they are read, for the writers
// of whole rasters, row bands and label statistics to turn into pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../format/entropy_model.h"
#include "../common/range_coder.h"
#include "../format/stream_layout.h"

namespace rundle {

// Payload byte offsets of a stretch: [begin, end), the last one's end
// including the fill.
struct StretchBytes {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Stretch `stretch` (0 for the rows from row 0, k for key row k·K on) of an
// accepted version-3 stream, its index entries read once and checked as
// the payload-bounds check below checks them (the same refusals).
StretchBytes stretch_bytes(const StreamLayout& layout, const uint8_t* stream, uint64_t stretch);

// The payload-bounds check of version 3: an empty payload for a mask
// without pixels; otherwise index entries that are multiples of 8 and
// stretches of at least 4 bytes. Throws std::invalid_argument("Corrupt
// stream: ...").
void check_entropy_payload_bounds(const StreamLayout& layout, const uint8_t* stream);

// Decodes the rows of one stretch. The symbol table, at the start of
// stretch 0, is decoded by the constructor.
class StretchDecoder {
public:
    // `table` receives stretch 0's symbol table (it may be null to skip
    // it); it is not touched for later stretches.
    StretchDecoder(const StreamLayout& layout, const uint8_t* stream, uint64_t stretch,
                   std::vector<uint64_t>* table);

    // Decodes row `row_number`, the next row of the stretch. Returns true
    // when it equals the row above, whose runs row() then still gives.
    bool next_row(uint64_t row_number);

    // The last row decoded.
    const CodedRow& row() const { return above_; }

    // After next_row returned false: the row decoded before that one (no
    // runs for the stretch's first row). Its runs stay until the next call,
    // so a caller needs no copy of the rows it is still tallying.
    const CodedRow& previous_row() const { return current_; }

    // For a stretch decoded to its end (rows first to stop - 1): throws
    // unless its coded rows took exactly its bytes (the last stretch: up to
    // its fill).
    void check_whole_stretch_read(uint64_t first, uint64_t stop) const;

private:
    StretchDecoder(const StreamLayout& layout, const uint8_t* stream, uint64_t stretch,
                   StretchBytes bytes, std::vector<uint64_t>* table);
    std::vector<uint64_t> decode_table(uint64_t largest_label);
    void decode_plain_boundaries(uint64_t row_number);
    void decode_later_boundaries(uint64_t row_number);
    int decode_shift(uint8_t above_class);
    void decode_labels(uint64_t row_number, bool plain);
    void check_not_past_end(uint64_t row_number) const;
    void add_boundary(uint64_t boundary, uint8_t boundary_class, uint64_t position,
                      uint64_t row_number);

    const uint8_t* const begin_;
    const uint64_t length_;
    const bool last_stretch_;
    const uint32_t width_;
    const uint32_t symbol_count_;
    RangeDecoder coder_;
    StretchModels models_{};
    CodedRow current_;
    CodedRow above_;
    bool first_row_ = true;
    bool previous_equal_ = false;
    uint32_t last_new_ = 0;
};

// The symbol table of an accepted version-3 stream (decoded from stretch 0).
std::vector<uint64_t> decode_entropy_table(const StreamLayout& layout, const uint8_t* stream);

// Calls on_row(row_number, equal_to_above, decoder) for rows [first, stop) of an
// accepted version-3 stream (none without pixels), `first` being 0 or a key row,
// stretch by stretch; a stretch decoded to its end is checked for its
// length. `table` (filled only when first is 0) receives the symbol table.
template <class OnRow>
void for_each_entropy_row(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                          const uint64_t stop, std::vector<uint64_t>* table, OnRow&& on_row) {
    if (!has_pixels(layout.header)) {
        return;  // no rows to decode, and an empty payload
    }
    const uint64_t height = layout.header.mask_height;
    const uint64_t interval = layout.key_row_interval == 0 ? height : layout.key_row_interval;
    uint64_t row_number = first;
    while (row_number < stop) {
        const uint64_t stretch = row_number / interval;
        const uint64_t stretch_stop = std::min(height, (stretch + 1) * interval);
        StretchDecoder decoder(layout, stream, stretch, table);
        const uint64_t stretch_first = row_number;
        const uint64_t last = std::min(stop, stretch_stop);
        for (; row_number < last; ++row_number) {
            const bool equal = decoder.next_row(row_number);
            on_row(row_number, equal, static_cast<const StretchDecoder&>(decoder));
        }
        if (row_number == stretch_stop) {
            decoder.check_whole_stretch_read(stretch_first, stretch_stop);
        }
    }
}

}  // namespace rundle
