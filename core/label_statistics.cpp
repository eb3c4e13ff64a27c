/*
 * Computes each label's area and bounding box straight from a mask's coded runs, with one row of
 * pixels in memory instead of the raster. The decoder hands runs to a tally, which credits a new
 * run with its pixels down to the bottom of the mask and takes back the remainder when a later row
 * overwrites them. A last pass over the final row settles the labels still present there, so
 * summaries are collected after decoding has ended. The plain list of labels comes from the symbol
 * table alone and decodes no record.
 */
#include "label_statistics.h"

#include <algorithm>
#include <array>

#include "byte_compare.h"
#include "decoder.h"
#include "raster_decoder.h"

namespace rundle {

namespace {

constexpr std::size_t LABELS = 256;

// Calls visit(value, begin, end) for each stretch of equal bytes of
// row[begin, end).
template <class Visit>
void for_each_stretch(const uint8_t* row, const uint64_t begin, const uint64_t end,
                      Visit&& visit) {
    // The search starts one past column, whose value is already known, so each step advances by at
    // least one; an empty range visits nothing.
    for (uint64_t column = begin; column < end;) {
        const uint8_t value = row[column];
        const uint64_t next = first_other_than(row, value, column + 1, end);
        visit(value, column, next);
        column = next;
    }
}

// The Rows policy that tallies areas and boxes while the rows are rebuilt in
// one row buffer.
class LabelTally : public OneRow {
public:
    explicit LabelTally(const Header& header)
        : OneRow(header.mask_width), height_(header.mask_height), width_(header.mask_width) {}

    void first_row_run(const uint64_t column, const uint64_t length, const uint8_t value) {
        written(0, column, length, value);
    }

    // Must run while row still holds the pixels of the row above, because the replaced values are
    // read from it, and needs row_number >= 1. With height 4, three pixels of 7 written in row 0
    // count 12; when 9 replaces them in row 2, 7 gives back 3 * 2 and keeps 6, and 9 gains 6.
    void changed_run(const uint64_t row_number, const uint8_t* row, const uint64_t column,
                     const uint64_t length, const uint8_t value) {
        const uint64_t rows_left = height_ - row_number;
        for_each_stretch(row, column, column + length,
                         [&](const uint8_t old, const uint64_t begin, const uint64_t end) {
                             area_[old] -= (end - begin) * rows_left;
                             last_row_[old] = std::max(last_row_[old], row_number - 1);
                         });
        written(row_number, column, length, value);
    }

    // Once every row is decoded: the labels of the last row reach it.
    std::vector<LabelSummary> summaries() {
        for_each_stretch(row(0), 0, width_, [&](const uint8_t value, uint64_t, uint64_t) {
            last_row_[value] = height_ - 1;
        });
        std::vector<LabelSummary> result;
        for (std::size_t label = 0; label < LABELS; ++label) {
            if (area_[label] != 0) {
                result.push_back(summary(static_cast<uint8_t>(label)));
            }
        }
        return result;
    }

private:
    void written(const uint64_t row_number, const uint64_t column, const uint64_t length,
                 const uint8_t value) {
        if (length == 0) {
            return;
        }
        area_[value] += length * (height_ - row_number);
        // Rows arrive from top to bottom, so the first write fixes the top row. first_column_ is
        // seeded here because its initial 0 would win every min.
        if (!seen_[value]) {
            seen_[value] = true;
            first_row_[value] = row_number;
            first_column_[value] = column;
        }
        first_column_[value] = std::min(first_column_[value], column);
        end_column_[value] = std::max(end_column_[value], column + length);
        last_row_[value] = std::max(last_row_[value], row_number);
    }

    LabelSummary summary(const uint8_t label) const {
        LabelSummary result;
        result.label = label;
        result.area = area_[label];
        result.x = static_cast<uint32_t>(first_column_[label]);
        result.y = static_cast<uint32_t>(first_row_[label]);
        // end_column_ is exclusive but last_row_ is inclusive, hence the + 1 for the height alone.
        result.width = static_cast<uint32_t>(end_column_[label] - first_column_[label]);
        result.height = static_cast<uint32_t>(last_row_[label] - first_row_[label] + 1);
        return result;
    }

    const uint64_t height_;
    const uint64_t width_;
    std::array<uint64_t, LABELS> area_{};
    std::array<bool, LABELS> seen_{};
    std::array<uint64_t, LABELS> first_row_{};
    std::array<uint64_t, LABELS> last_row_{};
    std::array<uint64_t, LABELS> first_column_{};
    std::array<uint64_t, LABELS> end_column_{};
};

}  // namespace

std::vector<uint8_t> listed_labels(const uint8_t* payload, const std::size_t payload_size,
                                   const Header& header) {
    check_payload_bounds(header, payload_size);
    std::vector<uint8_t> table(payload, payload + header.unique_symbols_count);
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    return table;
}

std::vector<LabelSummary> label_statistics(const uint8_t* payload, const std::size_t payload_size,
                                           const Header& header) {
    check_payload_bounds(header, payload_size);
    LabelTally tally(header);
    // Decoding runs for a mask without pixels too, so that its run count is still checked.
    // summaries is then skipped, as height_ - 1 would wrap at height 0.
    RasterDecoder<LabelTally>(payload, payload_size, header, tally).run();
    if (!has_pixels(header)) {
        return {};
    }
    return tally.summaries();
}

}  // namespace rundle
