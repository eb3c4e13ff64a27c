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

uint64_t index_entry(const StreamLayout& layout, const uint8_t* stream, const uint64_t entry) {
    return load_le64(stream + layout.index_offset() + entry * INDEX_ENTRY_SIZE);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void payload_ends_in_row(const uint64_t row_number) {
    refuse_corrupt_stream("the payload ends inside the record of row " +
                          std::to_string(row_number) + ".");
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void misplaced_boundary(const uint64_t row_number) {
    refuse_corrupt_stream("a run boundary of row " + std::to_string(row_number) +
            " is not inside the row or not after the one before it.");
}

std::string rows_name(const uint64_t first, const uint64_t stop) {
    return "rows " + std::to_string(first) + " to " + std::to_string(stop - 1);
}

// Index entry `entry`, refused unless it is a whole byte.
uint64_t checked_index_entry(const StreamLayout& layout, const uint8_t* stream,
                             const uint64_t entry) {
    const uint64_t position = index_entry(layout, stream, entry);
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
    bytes.begin = stretch == 0 ? 0 : checked_index_entry(layout, stream, stretch - 1) / 8;
    bytes.end = stretch < layout.key_row_count ? checked_index_entry(layout, stream, stretch) / 8
                                               : layout.payload_size;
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
    for (uint64_t stretch = 0; stretch <= layout.key_row_count; ++stretch) {
        stretch_bytes(layout, stream, stretch);
    }
}

StretchDecoder::StretchDecoder(const StreamLayout& layout, const uint8_t* stream,
                               const uint64_t stretch, std::vector<uint64_t>* table)
    : StretchDecoder(layout, stream, stretch, stretch_bytes(layout, stream, stretch), table) {}

StretchDecoder::StretchDecoder(const StreamLayout& layout, const uint8_t* stream,
                               const uint64_t stretch, const StretchBytes bytes,
                               std::vector<uint64_t>* table)
    : begin_(stream + layout.payload_offset() + bytes.begin),
      length_(bytes.end - bytes.begin),
      last_stretch_(stretch == layout.key_row_count),
      width_(layout.header.mask_width),
      symbol_count_(layout.header.unique_symbols_count),
      coder_(begin_, begin_ + length_) {
    if (stretch == 0) {
        std::vector<uint64_t> decoded = decode_table(largest_label(layout.label_type));
        if (table != nullptr) {
            *table = std::move(decoded);
        }
    }
}

std::vector<uint64_t> StretchDecoder::decode_table(const uint64_t largest) {
    // The table grows as entries are decoded, and decoding stops once the
    // coder reads past the stretch: a header announcing billions of labels
    // in a short stream costs memory in proportion to the stream, not to
    // the announcement.
    std::vector<uint64_t> table;
    for (uint64_t i = 0; i < symbol_count_; ++i) {
        uint64_t entry = 0;
        if (i == 0) {
            entry = models_.table_first.decode(coder_);
        } else {
            const uint64_t gap = models_.table_gap.decode(coder_);
            if (gap >= largest - table.back()) {
                decoder_faults::label_past_type(i);
            }
            entry = table.back() + gap + 1;
        }
        if (entry > largest) {
            decoder_faults::label_past_type(i);
        }
        if (coder_.bytes_read(begin_) > length_) {
            refuse_corrupt_stream("the payload ends inside the symbol table.");
        }
        table.push_back(entry);
    }
    return table;
}

bool StretchDecoder::next_row(const uint64_t row_number) {
    const bool plain = first_row_;
    first_row_ = false;
    if (plain) {
        decode_plain_boundaries(row_number);
        previous_equal_ = false;
    } else {
        const bool equal = coder_.decode(models_.equal[previous_equal_ ? 1 : 0]) != 0;
        previous_equal_ = equal;
        if (equal) {
            check_not_past_end(row_number);
            return true;
        }
        decode_later_boundaries(row_number);
    }
    decode_labels(row_number, plain);
    std::swap(current_, above_);
    check_not_past_end(row_number);
    return false;
}

void StretchDecoder::check_not_past_end(const uint64_t row_number) const {
    // A valid stretch is read exactly to its end, so a read past it is a
    // fault now, before more rows are decoded from the zeros beyond.
    if (coder_.bytes_read(begin_) > length_) {
        payload_ends_in_row(row_number);
    }
}

inline void StretchDecoder::add_boundary(const uint64_t boundary, const uint8_t boundary_class,
                                  const uint64_t position, const uint64_t row_number) {
    if (boundary <= position || boundary >= width_) {
        misplaced_boundary(row_number);
    }
    // Past its end a stretch reads as zeros, which decode as a boundary on
    // every column: refused here, so a short stream cannot make a row of
    // billions of boundaries.
    check_not_past_end(row_number);
    current_.boundaries.push_back(static_cast<uint32_t>(boundary));
    current_.classes.push_back(boundary_class);
}

void StretchDecoder::decode_plain_boundaries(const uint64_t row_number) {
    current_.clear();
    uint64_t position = 0;
    while (coder_.decode(models_.plain_end) == 0) {
        const uint64_t boundary = position + 1 + models_.plain_distance.decode(coder_);
        add_boundary(boundary, NEW_BOUNDARY, position, row_number);
        position = boundary;
    }
}

inline int StretchDecoder::decode_shift(const uint8_t above_class) {
    if (coder_.decode(models_.zero[above_class]) == 0) {
        return 0;
    }
    const unsigned negative = coder_.decode(models_.negative[above_class]);
    int magnitude = 1 + static_cast<int>(coder_.decode(models_.beyond_one[above_class][negative]));
    if (magnitude > 1) {
        magnitude += static_cast<int>(coder_.decode(models_.beyond_two[above_class][negative]));
    }
    return negative != 0 ? -magnitude : magnitude;
}

void StretchDecoder::decode_later_boundaries(const uint64_t row_number) {
    current_.clear();
    const std::vector<uint32_t>& above = above_.boundaries;
    const std::vector<uint8_t>& above_classes = above_.classes;
    const std::size_t above_count = above.size();
    std::size_t i = 0;
    uint64_t position = 0;
    unsigned mode = ROW_START;
    // Each turn passes an above boundary, places a boundary further right
    // or ends the row, so the loop ends within (above boundaries + width)
    // turns whatever the bits say.
    for (;;) {
        if (i < above_count) {
            const uint8_t above_class = above_classes[i];
            if (coder_.decode(models_.match[mode][above_class]) != 0) {
                const int shift = decode_shift(above_class);
                const int64_t boundary = static_cast<int64_t>(above[i]) + shift;
                add_boundary(boundary < 0 ? 0 : static_cast<uint64_t>(boundary),
                             static_cast<uint8_t>(shift + 3), position, row_number);
                position = static_cast<uint64_t>(boundary);
                mode = mode_after_match(static_cast<uint8_t>(shift + 3));
                ++i;
                continue;
            }
            if (coder_.decode(models_.pass[mode][above_class]) != 0) {
                mode = PASSED;
                ++i;
                continue;
            }
        }
        const unsigned end_context = i < above_count ? above_classes[i] : NO_ABOVE_BOUNDARY;
        if (coder_.decode(models_.end[mode][end_context]) != 0) {
            return;
        }
        const uint64_t boundary = position + 1 + models_.distance.decode(coder_);
        add_boundary(boundary, NEW_BOUNDARY, position, row_number);
        position = boundary;
        mode = ADDED;
    }
}

void StretchDecoder::decode_labels(const uint64_t row_number, const bool plain) {
    AboveCursor first_cursor(above_);
    AboveCursor last_cursor(above_);
    const std::size_t runs = current_.boundaries.size() + 1;
    current_.symbols.clear();
    current_.symbols.reserve(runs);  // at once, without the copies of growing
    for (std::size_t run = 0; run < runs; ++run) {
        LabelCandidates candidates;
        const unsigned context =
            gather_candidates(current_, run, width_, plain, first_cursor, last_cursor, candidates);
        bool found = false;
        uint32_t symbol = 0;
        for (unsigned k = 0; k < candidates.count && !found; ++k) {
            found = coder_.decode(models_.hit[candidates.slots[k]][context]) != 0;
            symbol = candidates.symbols[k];
        }
        if (!found) {
            const int64_t value = int64_t{last_new_} + unzigzag(models_.new_label.decode(coder_));
            if (value < 0 || value >= int64_t{symbol_count_}) {
                decoder_faults::bad_symbol(static_cast<uint64_t>(value), row_number, symbol_count_);
            }
            symbol = static_cast<uint32_t>(value);
            if (run > 0 && symbol == current_.symbols[run - 1]) {
                refuse_corrupt_stream("run " + std::to_string(run) + " of row " +
                                      std::to_string(row_number) +
                                      " has the label of the run to its left.");
            }
            last_new_ = symbol;
        }
        current_.symbols.push_back(symbol);
    }
}

void StretchDecoder::check_whole_stretch_read(const uint64_t first, const uint64_t stop) const {
    const uint64_t read = coder_.bytes_read(begin_);
    const bool exact = last_stretch_ ? read <= length_ && length_ - read < 8 : read == length_;
    if (!exact) {
        refuse_corrupt_stream("the stretch of " + rows_name(first, stop) + " holds " + std::to_string(length_) +
                " bytes, but its coded rows take " + std::to_string(read) + ".");
    }
}

std::vector<uint64_t> decode_entropy_table(const StreamLayout& layout, const uint8_t* stream) {
    std::vector<uint64_t> table;
    StretchDecoder decoder(layout, stream, 0, &table);
    return table;
}

}  // namespace rundle
