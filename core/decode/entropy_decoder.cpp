/*
 * Finds where each stretch of the payload lies and decodes it with one range coder and one set of
 * models, throwing on a corrupt stream. The constructor reads the symbol table in stretch 0, then
 * next_row must be called once per row, in order, because the coder and last_new_ carry over from
 * row to row. Within a row the boundaries are decoded first and the labels second, since a label's
 * context needs the run's extent. Two row buffers swap roles, so the row just decoded is the
 * reference for the next. check_whole_stretch_read is meant for the end of a stretch.
 */
#include "entropy_decoder.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "../common/little_endian.h"
#include "record_reader.h"

namespace rundle {

namespace {

// Every stretch holds at least the coder's four closing bytes.
constexpr uint64_t SMALLEST_STRETCH = 4;

// Reads without a bounds check: `entry` must be below key_row_count.
uint64_t index_entry(const StreamLayout& layout, const uint8_t* stream, const uint64_t entry) {
    return load_le64(stream + layout.index_offset() + entry * INDEX_ENTRY_SIZE);
}

// Kept cold and out of line, like the other refusals here, so that building the message adds no
// code to the decoding loops.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void payload_ends_in_row(const uint64_t row_number) {
    refuse_corrupt_stream("the payload ends inside the record of row " +
                          std::to_string(row_number) + ".");
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void misplaced_boundary(const uint64_t row_number) {
    refuse_corrupt_stream("a run boundary of row " + std::to_string(row_number) +
            " is not inside the row or not after the one before it.");
}

// `stop` is one past the last row, so (8, 16) gives "rows 8 to 15".
std::string rows_name(const uint64_t first, const uint64_t stop) {
    return "rows " + std::to_string(first) + " to " + std::to_string(stop - 1);
}

// Index entry `entry`, refused unless it is a whole byte.
uint64_t checked_index_entry(const StreamLayout& layout, const uint8_t* stream,
                             const uint64_t entry) {
    const uint64_t position = index_entry(layout, stream, entry);
    // Entries count bits and the caller divides by 8: 80 becomes byte 10, while 83 would silently
    // round down to it.
    if (position % 8 != 0) {
        refuse_corrupt_stream("the key row index entry " + std::to_string(entry) + " (" +
                std::to_string(position) + ") is not a whole byte.");
    }
    return position;
}

}  // namespace

StretchBytes stretch_bytes(const StreamLayout& layout, const uint8_t* stream,
                           const uint64_t stretch) {
    // Each entry is read once and checked here, where it is used: the
    // stream may lie in memory another thread writes, so a check made
    // earlier on the same bytes says nothing about this read.
    StretchBytes bytes;
    // Entry k - 1 starts stretch k and entry k ends it. With two key rows, stretch 0 runs from
    // byte 0 to entry 0, stretch 1 from entry 0 to entry 1, and stretch 2 from entry 1 to the
    // payload's end.
    bytes.begin = stretch == 0 ? 0 : checked_index_entry(layout, stream, stretch - 1) / 8;
    bytes.end = stretch < layout.key_row_count ? checked_index_entry(layout, stream, stretch) / 8
                                               : layout.payload_size;
    // The order is tested before the length, because the unsigned subtraction would wrap if the
    // end came before the beginning.
    if (bytes.end < bytes.begin || bytes.end - bytes.begin < SMALLEST_STRETCH ||
        bytes.end > layout.payload_size) {
        refuse_corrupt_stream("stretch " + std::to_string(stretch) + " of the payload (bytes " +
                std::to_string(bytes.begin) + " to " + std::to_string(bytes.end) + " of " +
                std::to_string(layout.payload_size) + ") cannot hold its rows.");
    }
    return bytes;
}

void check_entropy_payload_bounds(const StreamLayout& layout, const uint8_t* stream) {
    if (!has_pixels(layout.header)) {
        if (layout.payload_size != 0) {
            refuse_corrupt_stream("a mask without pixels has an empty payload, not " +
                    std::to_string(layout.payload_size) + " bytes.");
        }
        return;
    }
    // Inclusive, since key_row_count key rows split the payload into key_row_count + 1 stretches.
    // The returned offsets are dropped; the call matters for what it refuses.
    for (uint64_t stretch = 0; stretch <= layout.key_row_count; ++stretch) {
        stretch_bytes(layout, stream, stretch);
    }
}

namespace {

// Stretch 0's symbol table. It grows as entries are decoded, and decoding
// stops once the coder reads past the stretch: a header announcing billions
// of labels in a short stream costs memory in proportion to the stream, not
// to the announcement.
std::vector<uint64_t> decode_table(RangeDecoder& coder, StretchModels& models,
                                   const uint64_t count, const uint64_t largest,
                                   const uint64_t length) {
    std::vector<uint64_t> table;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t entry = 0;
        if (i == 0) {
            entry = models.table_first.decode(coder);
        } else {
            // Entries strictly ascend, so the gap is stored less one: after 250, a gap of 4 gives
            // 255.
            const uint64_t gap = models.table_gap.decode(coder);
            // Compared by subtraction so that the sum cannot overflow. With a largest label of 255
            // and 250 before it, a gap of 5 is refused. The subtraction cannot wrap, as each entry
            // kept is at most `largest`.
            if (gap >= largest - table.back()) {
                decoder_faults::label_past_type(i);
            }
            entry = table.back() + gap + 1;
        }
        // Matters for the first entry, which has no gap test; later ones are already within the
        // limit.
        if (entry > largest) {
            decoder_faults::label_past_type(i);
        }
        if (coder.bytes_read() > length) {
            refuse_corrupt_stream("the payload ends inside the symbol table.");
        }
        table.push_back(entry);
    }
    return table;
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void label_of_left_run(const uint32_t run,
                                                                    const uint64_t row_number) {
    refuse_corrupt_stream("run " + std::to_string(run) + " of row " + std::to_string(row_number) +
                          " has the label of the run to its left.");
}

}  // namespace

// Delegates so that the offsets are read from the stream once, and the start and length both come
// from that one checked pair.
template <class Rows>
StretchDecoder<Rows>::StretchDecoder(const StreamLayout& layout, const uint8_t* stream,
                                     const uint64_t stretch, std::vector<uint64_t>* table,
                                     const Rows& rows)
    : StretchDecoder(layout, stream, stretch, stretch_bytes(layout, stream, stretch), table,
                     rows) {}

// The initializers depend on the members' declaration order: begin_ and length_ before coder_,
// width_ before the two rows. A boundary can lie on columns 1 to width_ - 1, hence the size passed
// to the rows. The width must not be 0, or that size would wrap.
template <class Rows>
StretchDecoder<Rows>::StretchDecoder(const StreamLayout& layout, const uint8_t* stream,
                                     const uint64_t stretch, const StretchBytes bytes,
                                     std::vector<uint64_t>* table, const Rows& rows)
    : begin_(stream + layout.payload_offset() + bytes.begin),
      length_(bytes.end - bytes.begin),
      last_stretch_(stretch == layout.key_row_count),
      width_(layout.header.mask_width),
      symbol_count_(layout.header.unique_symbols_count),
      rows_(rows),
      coder_(begin_, length_),
      first_row_storage_(width_ - 1),
      second_row_storage_(width_ - 1) {
    // Decoded even when the caller wants no table, because the rows follow it in the same coder.
    if (stretch == 0) {
        std::vector<uint64_t> decoded = decode_table(coder_, models_, symbol_count_,
                                                     largest_label(layout.label_type), length_);
        if (table != nullptr) {
            *table = std::move(decoded);
        }
    }
}

// The first row of a stretch has no equality bit and is decoded without reference to a row above,
// which lets a stretch be decoded on its own. Each later row starts with that bit, whose model
// depends on whether the row before was itself a repeat.
template <class Rows>
bool StretchDecoder<Rows>::next_row(const uint64_t row_number) {
    const bool plain = first_row_;
    first_row_ = false;
    if (plain) {
        decode_plain_boundaries(row_number);
        previous_equal_ = false;
        decode_labels<true>(row_number);
    } else {
        const bool equal = coder_.decode(models_.equal[previous_equal_ ? 1 : 0]) != 0;
        previous_equal_ = equal;
        if (equal) {
            // A repeated row reaches no other check, so without this one a short stretch could go
            // on yielding repeats from beyond its end.
            check_not_past_end(coder_, row_number);
            return true;
        }
        decode_later_boundaries(row_number);
        decode_labels<false>(row_number);
    }
    // The new row becomes the one above, and the older buffer will be overwritten by the next row
    // that differs. A repeated row returns before this, leaving both buffers as they were.
    std::swap(current_, above_);
    // Covers the labels, whose loop has no end check of its own; it is bounded by the run count.
    check_not_past_end(coder_, row_number);
    return false;
}

template <class Rows>
RUNDLE_FORCE_INLINE void StretchDecoder<Rows>::check_not_past_end(const RangeDecoder& coder,
                                                                  const uint64_t row_number) const {
    // A valid stretch is read exactly to its end, so a read past it is a
    // fault now, before more rows are decoded from the zeros beyond.
    if (coder.bytes_read() > length_) {
        payload_ends_in_row(row_number);
    }
}

template <class Rows>
RUNDLE_FORCE_INLINE void StretchDecoder<Rows>::check_boundary(const RangeDecoder& coder,
                                                              const uint64_t boundary,
                                                              const uint64_t position,
                                                              const uint64_t row_number) const {
    // Boundaries must ascend strictly within 1 to width_ - 1. This leaves no run empty, keeps the
    // row within its storage and makes the callers' casts to 32 bits lossless.
    if (boundary <= position || boundary >= width_) {
        misplaced_boundary(row_number);
    }
    // Past its end a stretch reads as zeros, which decode as a boundary on
    // every column: refused here, so a short stream cannot make a row of
    // billions of boundaries.
    check_not_past_end(coder, row_number);
}

// A bit before each boundary says whether the row ends. Distances are stored less one: in a row 10
// wide, 4 and then 0 give boundaries 5 and 6, so the runs cover columns 0 to 4, 5, and 6 to 9.
template <class Rows>
void StretchDecoder<Rows>::decode_plain_boundaries(const uint64_t row_number) {
    typename Row::Appender row(*current_);
    RangeDecoder coder = coder_;
    uint64_t position = 0;
    while (coder.decode(models_.plain_end) == 0) {
        const uint64_t boundary = position + 1 + models_.plain_distance.decode(coder);
        check_boundary(coder, boundary, position, row_number);
        row.add(static_cast<uint32_t>(boundary), NEW_BOUNDARY);
        position = boundary;
    }
    row.finish(width_);
    // The labels continue from coder_; without this store they would be decoded from where the
    // boundaries began.
    coder_ = coder;
}

// Yields a shift from -3 to 3: a zero flag, a sign, then up to two bits that each add one to a
// magnitude of 1. The last bit is present only if the one before it was set, so negative, 1, 0
// gives -2.
template <class Rows>
RUNDLE_FORCE_INLINE int StretchDecoder<Rows>::decode_shift(RangeDecoder& coder,
                                                           const uint8_t above_class) {
    if (coder.decode(models_.zero[above_class]) == 0) {
        return 0;
    }
    const unsigned negative = coder.decode(models_.negative[above_class]);
    int magnitude = 1 + static_cast<int>(coder.decode(models_.beyond_one[above_class][negative]));
    if (magnitude > 1) {
        magnitude += static_cast<int>(coder.decode(models_.beyond_two[above_class][negative]));
    }
    return negative != 0 ? -magnitude : magnitude;
}

// Walks the boundaries above from left to right; each is matched with a small shift or passed, and
// new boundaries may be added between. With 5 and 9 above, matching 5 at shift 1 gives 6, passing
// 9 gives nothing, and adding at distance 1 gives 6 + 1 + 1 = 8. `mode` records the last step and
// selects the models for the next.
template <class Rows>
void StretchDecoder<Rows>::decode_later_boundaries(const uint64_t row_number) {
    typename Row::Appender row(*current_);
    const uint32_t* const above = above_->bounds();
    const uint8_t* const above_classes = above_->classes();
    const uint32_t above_count = above_->boundary_count();
    RangeDecoder coder = coder_;
    uint32_t i = 1;  // the next above boundary; its class is NO_BOUNDARY past the last
    uint64_t position = 0;
    unsigned mode = ROW_START;
    // Each turn passes an above boundary, places a boundary further right
    // or ends the row, so the loop ends within (above boundaries + width)
    // turns whatever the bits say.
    for (;;) {
        const uint8_t above_class = above_classes[i];
        uint64_t boundary = 0;
        uint8_t boundary_class = NEW_BOUNDARY;
        // The tests follow the order of the bits in the stream. Once the boundaries above are used
        // up, no match or pass bit is read, only the end bit.
        if (i <= above_count && coder.decode(models_.match[mode][above_class]) != 0) {
            const int shift = decode_shift(coder, above_class);
            const int64_t shifted = static_cast<int64_t>(above[i]) + shift;
            // A boundary at 2 shifted by -3 would be negative; as 0 it is refused by
            // check_boundary, since 0 is never past `position`.
            boundary = shifted < 0 ? 0 : static_cast<uint64_t>(shifted);
            // Maps shifts -3 to 3 onto classes 0 to 6, which the next row and this row's labels
            // use as context.
            boundary_class = static_cast<uint8_t>(shift + 3);
            mode = mode_after_match(boundary_class);
            ++i;
        } else if (i <= above_count && coder.decode(models_.pass[mode][above_class]) != 0) {
            mode = PASSED;
            ++i;
            continue;
        } else if (coder.decode(models_.end[mode][above_class]) != 0) {
            break;
        } else {
            // `i` stays put, so the same boundary above can still be matched or passed after an
            // addition.
            boundary = position + 1 + models_.distance.decode(coder);
            mode = ADDED;
        }
        check_boundary(coder, boundary, position, row_number);
        row.add(static_cast<uint32_t>(boundary), boundary_class);
        position = boundary;
    }
    row.finish(width_);
    coder_ = coder;
}

// Gives each run a label from up to three candidates, one bit each, taking the first hit; if none
// hits, the label is decoded explicitly. In later rows the context comes from whether the labels
// above the run's first and last pixels agree, and from the classes of its two ends.
template <class Rows>
template <bool Plain>
void StretchDecoder<Rows>::decode_labels(const uint64_t row_number) {
    Row& row = *current_;
    const uint32_t* const bounds = row.bounds();
    const uint8_t* const classes = row.classes();
    Symbol* const symbols = row.symbols();
    const uint32_t runs = row.boundary_count() + 1;
    // Queried at columns that never move left: a run's first, its last, then the next run's first.
    auto above = rows_.above(row_number, *above_);
    const auto pixels = rows_.pixels(row_number);
    RangeDecoder coder = coder_;
    for (uint32_t run = 0; run < runs; ++run) {
        const uint32_t start = bounds[run];
        const uint32_t stop = bounds[run + 1];
        Symbol above_first{};
        Symbol above_last{};
        unsigned context = PLAIN_LABEL_CONTEXT;
        if (!Plain) {
            above_first = above.symbol_at(start);
            above_last = above.symbol_at(stop - 1);
            context = later_label_context(above_first == above_last, classes[run], classes[run + 1]);
        }
        const LabelCandidates<Symbol> candidates =
            label_candidates(!Plain, above_first, above_last, run, symbols);
        Symbol symbol{};
        bool found = false;
        for (unsigned k = 0; k < 3 && !found; ++k) {
            // A candidate whose bit in `coded` is clear has no bit in the stream: a mask of binary
            // 101 reads bits for candidates 0 and 2 only. Reading one for candidate 1 would put
            // the coder out of step.
            if ((candidates.coded >> k & 1u) != 0) {
                found = coder.decode(models_.hit[k][context]) != 0;
                symbol = candidates.symbols[k];
            }
        }
        if (!found) {
            symbol = decode_new_label(coder, run, row_number, symbols);
        }
        // Stored before the next run is decoded, because its candidates and the check against its
        // left neighbour read this array.
        symbols[run] = symbol;
        pixels.write(start, stop, symbol);
    }
    coder_ = coder;
}

// A new label is a signed difference from the last label decoded this way in the stretch, starting
// from 0. After index 7, a difference of -2 gives 5, and -8 gives -1, which is refused.
template <class Rows>
RUNDLE_FORCE_INLINE typename Rows::Symbol StretchDecoder<Rows>::decode_new_label(
    RangeDecoder& coder, const uint32_t run, const uint64_t row_number,
    const Symbol* const symbols) {
    const int64_t value = int64_t{last_new_} + unzigzag(models_.new_label.decode(coder));
    if (value < 0) {
        decoder_faults::negative_symbol(value, row_number);
    }
    // Keeps the index within the symbol table, which holds symbol_count_ entries once decoded.
    if (value >= int64_t{symbol_count_}) {
        decoder_faults::bad_symbol(static_cast<uint64_t>(value), row_number, symbol_count_);
    }
    const auto index = static_cast<uint32_t>(value);
    const Symbol symbol = rows_.symbol(index);
    if (run > 0 && symbol == symbols[run - 1]) {
        label_of_left_run(run, row_number);
    }
    // Keeps the index, not the symbol, which may be a pixel value depending on `Rows`. Candidate
    // hits leave it unchanged.
    last_new_ = index;
    return symbol;
}

template <class Rows>
void StretchDecoder<Rows>::check_whole_stretch_read(const uint64_t first,
                                                    const uint64_t stop) const {
    const uint64_t read = coder_.bytes_read();
    // The last stretch may leave up to 7 bytes of fill unread: of 48 bytes, reading 41 passes and
    // 40 does not. The first comparison keeps the subtraction from wrapping. Other stretches must
    // match exactly.
    const bool exact = last_stretch_ ? read <= length_ && length_ - read < 8 : read == length_;
    if (!exact) {
        refuse_corrupt_stream("the stretch of " + rows_name(first, stop) + " holds " +
                              std::to_string(length_) + " bytes, but its coded rows take " +
                              std::to_string(read) + ".");
    }
}

// The member templates are defined in this source file, so each `Rows` used elsewhere needs a line
// here to link. 8-byte pixels go through SymbolRows.
template class StretchDecoder<SymbolRows>;
template class StretchDecoder<PixelRows<uint8_t>>;
template class StretchDecoder<PixelRows<uint16_t>>;
template class StretchDecoder<PixelRows<uint32_t>>;

std::vector<uint64_t> decode_entropy_table(const StreamLayout& layout, const uint8_t* stream) {
    std::vector<uint64_t> table;
    const SymbolRows rows;
    // Constructing the decoder fills the table; no row is decoded. The mask must have pixels, as
    // the constructor needs a width above 0.
    StretchDecoder<SymbolRows> decoder(layout, stream, 0, &table, rows);
    return table;
}

}  // namespace rundle
