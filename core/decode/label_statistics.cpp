/*
 * Measures each label's pixel count and bounding box by replaying the stream's runs, and lists the
 * labels its symbol table holds. For versions 1 and 2, label_statistics picks a key type, and
 * tally_labels has RasterDecoder drive a LabelTally, which updates one Tally per key as runs
 * arrive. LabelTally::finish must follow the complete run, because it reads the last row from the
 * row buffer to close the boxes. The tallies then become summaries, sorted by label with
 * duplicates merged. Version 3 streams go to the entropy decoder instead.
 */
#include "label_statistics.h"

#include <algorithm>

#include "../common/byte_compare.h"
#include "entropy_decoder.h"
#include "entropy_outputs.h"
#include "whole_raster.h"
#include "../common/little_endian.h"
#include "record_reader.h"

namespace rundle {

namespace {

// The position of the next pixel of row[begin, end) other than `value`.
inline uint64_t next_other(const uint8_t* row, const uint8_t value, const uint64_t begin,
                           const uint64_t end) {
    return first_other_than(row, value, static_cast<std::size_t>(begin),
                            static_cast<std::size_t>(end));
}

inline uint64_t next_other(const uint32_t* row, const uint32_t value, uint64_t begin,
                           const uint64_t end) {
    while (begin < end && row[begin] == value) {
        ++begin;
    }
    return begin;
}

// Calls visit(key, begin, end) for each span of equal keys of
// row[begin, end).
template <class Key, class Visit>
void for_each_span(const Key* row, const uint64_t begin, const uint64_t end, Visit&& visit) {
    for (uint64_t column = begin; column < end;) {
        const Key key = row[column];
        // The pixel at `column` matches itself, so the search starts one further on and each pass
        // advances. Keys 5 5 7 give visits (5, 0, 2) and (7, 2, 3).
        const uint64_t next = next_other(row, key, column + 1, end);
        visit(key, column, next);
        column = next;
    }
}

// The tally of one label slot.
struct Tally {
    uint64_t area = 0;
    // Tells an unwritten slot from one whose box really starts at row 0 or column 0; without it
    // the zero first_column would win every minimum.
    bool seen = false;
    uint64_t first_row = 0;
    // Inclusive, while end_column is one past the last column.
    uint64_t last_row = 0;
    uint64_t first_column = 0;
    uint64_t end_column = 0;
};

// The Rows policy that tallies areas and boxes while the rows are rebuilt in
// one row buffer. A row holds keys: the labels themselves when they are one
// byte (256 slots), else symbol indices (one slot per table entry).
template <class Key>
class LabelTally : public OneRow<Key> {
public:
    LabelTally(const Header& header, const std::size_t slots)
        : OneRow<Key>(header),
          height_(header.mask_height),
          width_(header.mask_width),
          tallies_(slots) {}

    void first_row_run(const uint64_t column, const uint64_t length, const Key key) {
        written(0, column, length, key);
    }

    // `row` must still hold the keys from before this run, since they say which labels lose
    // pixels. The row number must be at least 1, or row_number - 1 would wrap. With height 10, a
    // run of 3 pixels at row 4 takes 3 * 6 = 18 from the old labels and gives 18 to the new one.
    void changed_run(const uint64_t row_number, const Key* row, const uint64_t column,
                     const uint64_t length, const Key key) {
        const uint64_t rows_left = height_ - row_number;
        for_each_span(row, column, column + length,
                         [&](const Key old, const uint64_t begin, const uint64_t end) {
                             Tally& tally = tallies_[old];
                             tally.area -= (end - begin) * rows_left;
                             // The maximum matters when an earlier run of this same row already
                             // wrote the old label elsewhere: its last row must not fall back to
                             // the row above.
                             tally.last_row = std::max(tally.last_row, row_number - 1);
                         });
        written(row_number, column, length, key);
    }

    // Once every row is decoded: the labels of the last row reach it. Calls
    // visit(key, tally) for every key with pixels.
    template <class Visit>
    void finish(Visit&& visit) {
        // Labels still in the buffer were never overwritten there, so no changed run has recorded
        // how far down they reach. The height must not be 0 here.
        for_each_span(this->row(0), 0, width_, [&](const Key key, uint64_t, uint64_t) {
            tallies_[key].last_row = height_ - 1;
        });
        for (std::size_t key = 0; key < tallies_.size(); ++key) {
            // Skips table entries no run used, and labels whose pixels were all overwritten within
            // the row that wrote them.
            if (tallies_[key].area != 0) {
                visit(key, tallies_[key]);
            }
        }
    }

private:
    void written(const uint64_t row_number, const uint64_t column, const uint64_t length,
                 const Key key) {
        // An empty run covers no pixel, yet would otherwise mark the label as seen and stretch its
        // box.
        if (length == 0) {
            return;
        }
        Tally& tally = tallies_[key];
        tally.area += length * (height_ - row_number);
        if (!tally.seen) {
            tally.seen = true;
            // Set once, because rows arrive from top to bottom.
            tally.first_row = row_number;
            tally.first_column = column;
        }
        tally.first_column = std::min(tally.first_column, column);
        tally.end_column = std::max(tally.end_column, column + length);
        tally.last_row = std::max(tally.last_row, row_number);
    }

    const uint64_t height_;
    const uint64_t width_;
    std::vector<Tally> tallies_;
};

// Entry `entry` of the symbol table, `bytes` wide, little-endian.
uint64_t table_entry(const StreamLayout& layout, const uint8_t* stream, const uint64_t entry) {
    const unsigned bytes = label_bytes(layout.label_type);
    const uint8_t* const at = stream + layout.payload_offset() + entry * bytes;
    uint64_t label = 0;
    for (unsigned byte = 0; byte < bytes; ++byte) {
        // Widened before the shift, as an 8-byte label shifts by up to 56 bits. Bytes 0x34 0x12
        // give 0x1234.
        label |= uint64_t{at[byte]} << (8 * byte);
    }
    return label;
}

LabelSummary summary_of(const uint64_t label, const Tally& tally) {
    LabelSummary result;
    result.label = label;
    result.area = tally.area;
    result.x = static_cast<uint32_t>(tally.first_column);
    result.y = static_cast<uint32_t>(tally.first_row);
    result.width = static_cast<uint32_t>(tally.end_column - tally.first_column);
    // Rows 2 to 5 give a height of 4.
    result.height = static_cast<uint32_t>(tally.last_row - tally.first_row + 1);
    return result;
}

// Two summaries of one label (a table may list a label twice): the sum of
// the areas and the box around both boxes.
void merge_into(LabelSummary& kept, const LabelSummary& other) {
    // Both far edges are taken before `kept` changes, in 64 bits so the sums cannot wrap. Boxes at
    // x 2, width 3 and x 7, width 2 end at 5 and 9, giving x 2, width 7.
    const uint64_t x_end = std::max<uint64_t>(uint64_t{kept.x} + kept.width,
                                              uint64_t{other.x} + other.width);
    const uint64_t y_end = std::max<uint64_t>(uint64_t{kept.y} + kept.height,
                                              uint64_t{other.y} + other.height);
    kept.area += other.area;
    kept.x = std::min(kept.x, other.x);
    kept.y = std::min(kept.y, other.y);
    kept.width = static_cast<uint32_t>(x_end - kept.x);
    kept.height = static_cast<uint32_t>(y_end - kept.y);
}

std::vector<LabelSummary> sorted_and_merged(std::vector<LabelSummary> summaries) {
    // Brings equal labels together, so comparing with the last result is enough to find
    // duplicates. Their order among themselves does not matter to the merge.
    std::sort(summaries.begin(), summaries.end(),
              [](const LabelSummary& a, const LabelSummary& b) { return a.label < b.label; });
    std::vector<LabelSummary> result;
    for (const LabelSummary& summary : summaries) {
        if (!result.empty() && result.back().label == summary.label) {
            merge_into(result.back(), summary);
        } else {
            result.push_back(summary);
        }
    }
    return result;
}

template <class Key>
std::vector<LabelSummary> tally_labels(const StreamLayout& layout, const uint8_t* stream) {
    const Header& header = layout.header;
    const bool byte_labels = sizeof(Key) == 1;
    LabelTally<Key> tally(header, byte_labels ? 256 : header.unique_symbols_count);
    // The last argument must agree with the meaning of the keys: true keeps symbol indices in the
    // row, false the one-byte labels themselves.
    RasterDecoder<LabelTally<Key>, Key>(stream + layout.payload_offset(), layout.payload_size,
                                        header, key_rows_of(layout, stream),
                                        layout.label_type, tally, !byte_labels)
        .run();
    std::vector<LabelSummary> summaries;
    // Tested only after the decoder has run, so a stream without pixels still passes through its
    // checks. finish would wrap height - 1 here.
    if (!has_pixels(header)) {
        return summaries;
    }
    tally.finish([&](const std::size_t key, const Tally& counted) {
        const uint64_t label = byte_labels ? key : table_entry(layout, stream, key);
        summaries.push_back(summary_of(label, counted));
    });
    return sorted_and_merged(std::move(summaries));
}

}  // namespace

std::vector<uint64_t> listed_labels(const StreamLayout& layout, const uint8_t* stream) {
    check_payload_bounds(layout, stream);
    if (layout.header.version == VERSION_3) {
        // Strictly ascending by construction.
        return has_pixels(layout.header) ? decode_entropy_table(layout, stream)
                                         : std::vector<uint64_t>{};
    }
    const uint64_t largest = largest_label(layout.label_type);
    std::vector<uint64_t> table(layout.header.unique_symbols_count);
    for (uint64_t entry = 0; entry < table.size(); ++entry) {
        table[entry] = table_entry(layout, stream, entry);
        // Checked before sorting, while `entry` is still the label's position in the stream's
        // table.
        if (table[entry] > largest) {
            decoder_faults::label_past_type(entry);
        }
    }
    std::sort(table.begin(), table.end());
    // std::unique drops only neighbouring duplicates, so it relies on the sort above.
    table.erase(std::unique(table.begin(), table.end()), table.end());
    return table;
}

std::vector<LabelSummary> label_statistics(const StreamLayout& layout, const uint8_t* stream) {
    check_payload_bounds(layout, stream);
    if (layout.header.version == VERSION_3) {
        return entropy_label_statistics(layout, stream);
    }
    // The choice follows the label's width, not the number of symbols: a one-byte label indexes
    // its slot directly, so duplicate table entries share a tally. Wider labels are counted per
    // table entry and merged afterwards.
    if (label_bytes(layout.label_type) == 1) {
        return tally_labels<uint8_t>(layout, stream);
    }
    return tally_labels<uint32_t>(layout, stream);
}

}  // namespace rundle
