// Version-3 decoding: the stretches of a stream decoded row by row into
// boundaries and labels, checked as they are read: as symbol indices for
// the readers of runs (row bands, label statistics, overlaps, windows), or
// written as pixels straight into a whole raster.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/range_coder.h"
#include "../format/entropy_model.h"
#include "../format/stream_layout.h"
#include "entropy_rows.h"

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

// Decodes the rows of one stretch, each row's boundaries and then its
// labels, in two walks over flat arrays; `Rows` (entropy_rows.h) says what
// a label becomes. The symbol table, at the start of stretch 0, is decoded
// by the constructor.
template <class Rows>
class StretchDecoder {
public:
    using Symbol = typename Rows::Symbol;
    using Row = FlatRow<Symbol>;

    // `table` receives stretch 0's symbol table (it may be null to skip
    // it); it is not touched for later stretches.
    StretchDecoder(const StreamLayout& layout, const uint8_t* stream, uint64_t stretch,
                   std::vector<uint64_t>* table, const Rows& rows);
    StretchDecoder(const StretchDecoder&) = delete;
    StretchDecoder& operator=(const StretchDecoder&) = delete;

    // Decodes row `row_number`, the next row of the stretch. Returns true
    // when it equals the row above, whose runs row() then still gives.
    bool next_row(uint64_t row_number);

    // The last row decoded.
    const Row& row() const { return *above_; }

    // After next_row returned false: the row decoded before that one (no
    // runs for the stretch's first row). Its runs stay until the next call,
    // so a caller needs no copy of the rows it is still tallying.
    const Row& previous_row() const { return *current_; }

    // For a stretch decoded to its end (rows first to stop - 1): throws
    // unless its coded rows took exactly its bytes (the last stretch: up to
    // its fill).
    void check_whole_stretch_read(uint64_t first, uint64_t stop) const;

private:
    StretchDecoder(const StreamLayout& layout, const uint8_t* stream, uint64_t stretch,
                   StretchBytes bytes, std::vector<uint64_t>* table, const Rows& rows);
    // The walks over a row take a copy of the coder, kept in registers, and
    // store it back when the row is done.
    void decode_plain_boundaries(uint64_t row_number);
    void decode_later_boundaries(uint64_t row_number);
    int decode_shift(RangeDecoder& coder, uint8_t above_class);
    template <bool Plain>
    void decode_labels(uint64_t row_number);
    Symbol decode_new_label(RangeDecoder& coder, uint32_t run, uint64_t row_number,
                            const Symbol* symbols);
    void check_not_past_end(const RangeDecoder& coder, uint64_t row_number) const;
    void check_boundary(const RangeDecoder& coder, uint64_t boundary, uint64_t position,
                        uint64_t row_number) const;

    const uint8_t* const begin_;
    const uint64_t length_;
    const bool last_stretch_;
    const uint32_t width_;
    const uint32_t symbol_count_;
    const Rows& rows_;
    RangeDecoder coder_;
    StretchModels models_{};
    Row first_row_storage_;
    Row second_row_storage_;
    Row* current_ = &first_row_storage_;
    Row* above_ = &second_row_storage_;
    bool first_row_ = true;
    bool previous_equal_ = false;
    uint32_t last_new_ = 0;
};

// The symbol table of an accepted version-3 stream (decoded from stretch 0).
std::vector<uint64_t> decode_entropy_table(const StreamLayout& layout, const uint8_t* stream);

// Calls on_row(row_number, equal_to_above, decoder) for rows [first, stop) of an
// accepted version-3 stream (none without pixels), `first` being 0 or a key row,
// stretch by stretch, through stretch decoders of `rows`; a stretch decoded to
// its end is checked for its length. `table` (filled only when first is 0)
// receives the symbol table.
template <class Rows, class OnRow>
void for_each_entropy_row(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                          const uint64_t stop, std::vector<uint64_t>* table, const Rows& rows,
                          OnRow&& on_row) {
    if (!has_pixels(layout.header)) {
        return;  // no rows to decode, and an empty payload
    }
    const uint64_t height = layout.header.mask_height;
    const uint64_t interval = layout.key_row_interval == 0 ? height : layout.key_row_interval;
    uint64_t row_number = first;
    while (row_number < stop) {
        const uint64_t stretch = row_number / interval;
        const uint64_t stretch_stop = std::min(height, (stretch + 1) * interval);
        StretchDecoder<Rows> decoder(layout, stream, stretch, table, rows);
        const uint64_t stretch_first = row_number;
        const uint64_t last = std::min(stop, stretch_stop);
        for (; row_number < last; ++row_number) {
            const bool equal = decoder.next_row(row_number);
            on_row(row_number, equal, static_cast<const StretchDecoder<Rows>&>(decoder));
        }
        if (row_number == stretch_stop) {
            decoder.check_whole_stretch_read(stretch_first, stretch_stop);
        }
    }
}

}  // namespace rundle
