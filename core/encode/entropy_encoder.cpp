#include "entropy_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "../common/bit_scan.h"
#include "../format/entropy_model.h"
#include "label_ids.h"
#include "mask_runs.h"
#include "row_masks.h"
#include "row_runs.h"
#include "../format/stream_layout.h"
#include "value_set.h"

namespace rundle {

namespace {

// Every row's runs from one scan of the raster, in flat arrays: a row equal
// to the row above keeps no runs. Symbols are table indices once the scan
// is done.
struct ScannedRows {
    std::vector<uint32_t> run_starts;
    std::vector<uint32_t> run_symbols;
    std::vector<uint64_t> row_begin;  // height + 1 offsets into the runs
    std::vector<uint8_t> equal_to_above;
    // The row whose runs each row has: its own, or for a row equal to the
    // row above that row's source.
    std::vector<uint32_t> source_row;
    std::vector<uint64_t> table;

    bool equal(const std::size_t row) const { return equal_to_above[row] != 0; }
};

// Calls on_boundary(column) for every column c >= 1 of the row where the
// label differs from the one at c - 1, ascending.
template <class T, class OnBoundary>
void for_each_boundary(const T* row, const std::size_t width, RowMasks<T>& masks,
                       OnBoundary&& on_boundary) {
    masks.find_value_changes(row, 0, false);
    const uint64_t* const changes = masks.value_changes();
    const std::size_t words = masks.words();
    const auto tail_bits = static_cast<unsigned>(width % 64);
    for (std::size_t k = 0; k < words; ++k) {
        uint64_t bits = changes[k];
        if (k == 0) {
            bits &= ~uint64_t{1};
        }
        if (k + 1 == words && tail_bits != 0) {
            bits &= (uint64_t{1} << tail_bits) - 1;
        }
        for (; bits != 0; bits &= bits - 1) {
            on_boundary(k * 64 + count_trailing_zeros(bits));
        }
    }
}

// The labels present, ascending, with each run's label turned into its
// table index: byte labels through a 256-entry map, wider ones through the
// first-appearance ids LabelIds gave them.
class SymbolNumbering {
public:
    template <class T>
    uint32_t provisional(const T label) {
        if constexpr (sizeof(T) == 1) {
            bytes_.add(label);
            return label;
        } else {
            return ids_.id_of(label);
        }
    }

    template <class T>
    void finish(ScannedRows& rows) {
        std::vector<uint32_t> index_of;
        if constexpr (sizeof(T) == 1) {
            index_of.assign(256, 0);
            bytes_.for_each([&](const uint8_t value) {
                index_of[value] = static_cast<uint32_t>(rows.table.size());
                rows.table.push_back(value);
            });
        } else {
            const std::vector<uint64_t>& labels = ids_.labels();
            std::vector<uint32_t> order(labels.size());
            for (uint32_t id = 0; id < order.size(); ++id) {
                order[id] = id;
            }
            std::sort(order.begin(), order.end(),
                      [&](const uint32_t a, const uint32_t b) { return labels[a] < labels[b]; });
            index_of.assign(labels.size(), 0);
            for (uint32_t position = 0; position < order.size(); ++position) {
                index_of[order[position]] = position;
                rows.table.push_back(labels[order[position]]);
            }
        }
        for (uint32_t& symbol : rows.run_symbols) {
            symbol = index_of[symbol];
        }
    }

private:
    ValueSet bytes_;
    LabelIds ids_;
};

// The last row that kept runs, as it was read from the mask, and the slot
// the next such row is copied into. A row equal to that copy keeps no runs
// (it reads as that row); any other row is copied once, and every step of
// its scan reads the copy. So a mask that another thread writes meanwhile
// changes which of its states a row is coded from, never whether the row's
// boundaries, labels and equality to the row above agree. A word of room on
// either side lets every 64-pixel word of either slot load in place.
template <class T>
class RowCopies {
public:
    explicit RowCopies(const std::size_t width)
        : width_(width),
          pixels_(2 * width + 2 * ROOM, T{}),
          masks_(pixels_.data(), pixels_.data() + pixels_.size(), width) {}
    RowCopies(const RowCopies&) = delete;
    RowCopies& operator=(const RowCopies&) = delete;

    // Whether `row` equals the last row taken (false before the first).
    bool equals_last(const T* row) const {
        return last_ != nullptr && first_pixel_difference(row, last_, width_) == width_;
    }
    // Copies `row` into the slot the last row taken does not hold, and
    // returns the copy, which becomes the last row taken.
    const T* take(const T* row) {
        T* const copy = last_ == slot(0) ? slot(1) : slot(0);
        std::memcpy(copy, row, width_ * sizeof(T));
        last_ = copy;
        return copy;
    }
    RowMasks<T>& masks() { return masks_; }

private:
    static constexpr std::size_t ROOM = 64;

    T* slot(const std::size_t index) { return pixels_.data() + ROOM + index * width_; }

    const std::size_t width_;
    std::vector<T> pixels_;
    RowMasks<T> masks_;
    const T* last_ = nullptr;
};

template <class T>
ScannedRows scan_rows(const T* raster, const std::size_t height, const std::size_t width) {
    ScannedRows rows;
    rows.row_begin.reserve(height + 1);
    rows.equal_to_above.assign(height, 0);
    rows.source_row.assign(height, 0);
    RowCopies<T> copies(width);
    SymbolNumbering numbering;
    for (std::size_t r = 0; r < height; ++r) {
        const T* const in_mask = raster + r * width;
        rows.row_begin.push_back(rows.run_starts.size());
        if (copies.equals_last(in_mask)) {
            rows.equal_to_above[r] = 1;
            rows.source_row[r] = rows.source_row[r - 1];
            continue;
        }
        const T* const row = copies.take(in_mask);
        rows.source_row[r] = static_cast<uint32_t>(r);
        rows.run_starts.push_back(0);
        rows.run_symbols.push_back(numbering.provisional(row[0]));
        for_each_boundary(row, width, copies.masks(), [&](const std::size_t column) {
            rows.run_starts.push_back(static_cast<uint32_t>(column));
            rows.run_symbols.push_back(numbering.provisional(row[column]));
        });
    }
    rows.row_begin.push_back(rows.run_starts.size());
    numbering.finish<T>(rows);
    return rows;
}

// Codes the rows of one stretch, keeping the row above and the models.
class StretchEncoder {
public:
    StretchEncoder(std::vector<uint8_t>& out, const uint32_t width)
        : coder_(out), first_row_storage_(width - 1), second_row_storage_(width - 1) {}
    StretchEncoder(const StretchEncoder&) = delete;
    StretchEncoder& operator=(const StretchEncoder&) = delete;

    void encode_table(const std::vector<uint64_t>& table) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (i == 0) {
                models_.table_first.encode(coder_, table[0]);
            } else {
                models_.table_gap.encode(coder_, table[i] - table[i - 1] - 1);
            }
        }
    }

    // The row the next encode_row codes, for its boundaries and symbols.
    FlatRow<uint32_t>& next_row() { return *current_; }

    // Codes the next row (its boundaries and symbols; the classes are set
    // here), the first of its stretch when `plain`; a row equal to the row
    // above is not loaded.
    void encode_row(const bool plain, const bool equal_to_above) {
        FlatRow<uint32_t>& row = *current_;
        if (plain) {
            encode_plain_boundaries(row);
            previous_equal_ = false;
        } else {
            coder_.encode(models_.equal[previous_equal_ ? 1 : 0], equal_to_above ? 1 : 0);
            previous_equal_ = equal_to_above;
            if (equal_to_above) {
                return;
            }
            encode_later_boundaries(row);
        }
        encode_labels(row, plain);
        std::swap(current_, above_);
    }

    void finish() { coder_.finish(); }

private:
    void encode_plain_boundaries(FlatRow<uint32_t>& row) {
        const uint32_t* const bounds = row.bounds();
        uint8_t* const classes = row.classes();
        const uint32_t count = row.boundary_count();
        RangeEncoder coder = coder_;
        for (uint32_t k = 1; k <= count; ++k) {
            coder.encode(models_.plain_end, 0);
            models_.plain_distance.encode(coder, bounds[k] - bounds[k - 1] - 1);
            classes[k] = NEW_BOUNDARY;
        }
        coder.encode(models_.plain_end, 1);
        coder_ = coder;
    }

    void encode_shift(RangeEncoder& coder, const uint8_t above_class, const int shift) {
        coder.encode(models_.zero[above_class], shift != 0 ? 1 : 0);
        if (shift == 0) {
            return;
        }
        const unsigned negative = shift < 0 ? 1 : 0;
        const unsigned magnitude = static_cast<unsigned>(shift < 0 ? -shift : shift);
        coder.encode(models_.negative[above_class], negative);
        coder.encode(models_.beyond_one[above_class][negative], magnitude > 1 ? 1 : 0);
        if (magnitude > 1) {
            coder.encode(models_.beyond_two[above_class][negative], magnitude > 2 ? 1 : 0);
        }
    }

    void encode_later_boundaries(FlatRow<uint32_t>& row) {
        const uint32_t* const above = above_->bounds();
        const uint8_t* const above_classes = above_->classes();
        const uint32_t above_count = above_->boundary_count();
        const uint32_t* const bounds = row.bounds();
        uint8_t* const classes = row.classes();
        const uint32_t count = row.boundary_count();
        uint32_t i = 1;  // the next above boundary; its class is NO_BOUNDARY past the last
        unsigned mode = ROW_START;
        RangeEncoder coder = coder_;
        // The decisions that say "not a match, not a pass" while above
        // boundaries are left, then "the end" or "a new boundary".
        const auto no_match_no_pass_then_end = [&](const unsigned is_end) {
            if (i <= above_count) {
                coder.encode(models_.match[mode][above_classes[i]], 0);
                coder.encode(models_.pass[mode][above_classes[i]], 0);
            }
            coder.encode(models_.end[mode][above_classes[i]], is_end);
        };
        for (uint32_t k = 1; k <= count; ++k) {
            const uint32_t boundary = bounds[k];
            while (i <= above_count && above[i] + MAX_SHIFT < boundary) {
                coder.encode(models_.match[mode][above_classes[i]], 0);
                coder.encode(models_.pass[mode][above_classes[i]], 1);
                mode = PASSED;
                ++i;
            }
            if (i <= above_count && above[i] <= boundary + MAX_SHIFT) {
                const uint8_t above_class = above_classes[i];
                coder.encode(models_.match[mode][above_class], 1);
                const int shift = static_cast<int>(static_cast<int64_t>(boundary) - above[i]);
                encode_shift(coder, above_class, shift);
                classes[k] = static_cast<uint8_t>(shift + 3);
                mode = mode_after_match(classes[k]);
                ++i;
            } else {
                no_match_no_pass_then_end(0);
                models_.distance.encode(coder, boundary - bounds[k - 1] - 1);
                classes[k] = NEW_BOUNDARY;
                mode = ADDED;
            }
        }
        no_match_no_pass_then_end(1);
        coder_ = coder;
    }

    void encode_labels(const FlatRow<uint32_t>& row, const bool plain) {
        const uint32_t* const bounds = row.bounds();
        const uint8_t* const classes = row.classes();
        const uint32_t* const symbols = row.symbols();
        const uint32_t runs = row.boundary_count() + 1;
        AboveCursor above(*above_);
        RangeEncoder coder = coder_;
        for (uint32_t run = 0; run < runs; ++run) {
            uint32_t above_first = 0;
            uint32_t above_last = 0;
            unsigned context = PLAIN_LABEL_CONTEXT;
            if (!plain) {
                above_first = above.symbol_at(bounds[run]);
                above_last = above.symbol_at(bounds[run + 1] - 1);
                context = later_label_context(above_first == above_last, classes[run],
                                              classes[run + 1]);
            }
            const LabelCandidates<uint32_t> candidates =
                label_candidates(!plain, above_first, above_last, run, symbols);
            const uint32_t symbol = symbols[run];
            bool found = false;
            for (unsigned k = 0; k < 3 && !found; ++k) {
                if ((candidates.coded >> k & 1u) != 0) {
                    found = candidates.symbols[k] == symbol;
                    coder.encode(models_.hit[k][context], found ? 1 : 0);
                }
            }
            if (!found) {
                const int64_t difference = static_cast<int64_t>(symbol) - static_cast<int64_t>(last_new_);
                models_.new_label.encode(coder, zigzag(difference));
                last_new_ = symbol;
            }
        }
        coder_ = coder;
    }

    RangeEncoder coder_;
    StretchModels models_{};
    FlatRow<uint32_t> first_row_storage_;
    FlatRow<uint32_t> second_row_storage_;
    FlatRow<uint32_t>* current_ = &first_row_storage_;
    FlatRow<uint32_t>* above_ = &second_row_storage_;
    bool previous_equal_ = false;
    uint32_t last_new_ = 0;
};

// Row `r`'s runs into `row`: its own, or for a row equal to the row above
// those of the last row that kept runs.
void load_row(const ScannedRows& rows, const std::size_t row_number, const uint32_t width,
              FlatRow<uint32_t>& row) {
    const std::size_t r = rows.source_row[row_number];
    const uint64_t begin = rows.row_begin[r];
    const auto count = static_cast<uint32_t>(rows.row_begin[r + 1] - begin - 1);
    if (count > row.room()) {
        row.grow(count);
    }
    // The row's run starts are column 0 and then its boundaries.
    std::copy_n(rows.run_starts.data() + begin, count + 1, row.bounds());
    std::copy_n(rows.run_symbols.data() + begin, count + 1, row.symbols());
    row.finish(count, width);
}

constexpr uint64_t KEY_ROWS_FROM_BYTES = uint64_t{1} << 22;
constexpr uint64_t RUNS_PER_STRETCH = uint64_t{1} << 18;
constexpr uint64_t MOST_STRETCHES = 32;
// Enough stretches that two or more threads can be given about equal work
// even where the mask's detail gathers in a few rows.
constexpr uint64_t FEWEST_STRETCHES = 8;

}  // namespace

uint32_t chosen_entropy_key_row_interval(const uint64_t height, const uint64_t width,
                                         const unsigned label_bytes, const uint64_t coded_runs) {
    const bool small = height * width < KEY_ROWS_FROM_BYTES / label_bytes;
    if (small || height < 64) {
        return 0;
    }
    const uint64_t wanted = (coded_runs + RUNS_PER_STRETCH - 1) / RUNS_PER_STRETCH;
    const uint64_t stretches = std::min(MOST_STRETCHES, std::max(FEWEST_STRETCHES, wanted));
    const uint64_t interval = (height + stretches - 1) / stretches;
    return static_cast<uint32_t>(std::min<uint64_t>(interval, MAX_KEY_ROW_INTERVAL));
}

EntropyPayload encode_entropy_payload(const void* raster, const LabelType type,
                                      const uint32_t height, const uint32_t width,
                                      const int64_t key_row_interval) {
    ScannedRows rows = with_pixel_type(type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        return scan_rows(static_cast<const Pixel*>(raster), height, width);
    });
    EntropyPayload payload;
    payload.symbol_count = static_cast<uint32_t>(rows.table.size());
    payload.key_row_interval =
        key_row_interval < 0
            ? chosen_entropy_key_row_interval(height, width, label_bytes(type), rows.run_starts.size())
            : static_cast<uint32_t>(key_row_interval);
    const uint64_t interval = payload.key_row_interval == 0 ? height : payload.key_row_interval;
    for (uint64_t first = 0; first < height; first += interval) {
        if (first > 0) {
            payload.stretch_offsets.push_back(payload.bytes.size());
        }
        StretchEncoder stretch(payload.bytes, width);
        if (first == 0) {
            stretch.encode_table(rows.table);
        }
        const uint64_t stop = std::min<uint64_t>(height, first + interval);
        for (uint64_t r = first; r < stop; ++r) {
            const bool plain = r == first;
            const bool equal = !plain && rows.equal(r);
            if (!equal) {
                load_row(rows, r, width, stretch.next_row());
            }
            stretch.encode_row(plain, equal);
        }
        stretch.finish();
    }
    return payload;
}

}  // namespace rundle
