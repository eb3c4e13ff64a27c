// The two-dimensional model of version-3 streams: the contexts every stretch
// starts afresh with, and the rules both the encoder and the decoder use to
// pick a context. A row is its run boundaries, each with the class of how it
// was coded, and its runs' symbol indices; a later row's boundaries are
// coded against the row above's, its labels predicted from the labels above
// and to the left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/force_inline.h"
#include "../common/range_coder.h"

namespace rundle {

// A matched boundary moves by at most this many columns from its partner
// above; farther ones are coded as new boundaries.
inline constexpr uint32_t MAX_SHIFT = 3;
// A boundary's class: shift + 3 for a match, NEW_BOUNDARY otherwise (new
// boundaries of later rows and every boundary of a plain row).
inline constexpr uint8_t UNMOVED = 3;
inline constexpr uint8_t NEW_BOUNDARY = 7;
// The class slot of the mode contexts when no above boundary is left.
inline constexpr unsigned NO_ABOVE_BOUNDARY = 8;

// The last mode of a row's boundary walk, the first index of the mode contexts.
enum WalkMode : unsigned { ROW_START = 0, MATCHED = 1, SHIFTED = 2, PASSED = 3, ADDED = 4 };

// The label context of runs in a plain row.
inline constexpr unsigned PLAIN_LABEL_CONTEXT = 16;

// A row of a version-3 stream: boundaries b_1 < ... < b_M (columns where the
// label changes), their classes, and the M + 1 runs' symbol indices.
struct CodedRow {
    std::vector<uint32_t> boundaries;
    std::vector<uint8_t> classes;
    std::vector<uint32_t> symbols;

    void clear() {
        boundaries.clear();
        classes.clear();
        symbols.clear();
    }
};

// Every context of a stretch, in its initial state.
struct StretchModels {
    NumberModel<64> table_first;
    NumberModel<64> table_gap;
    Probability plain_end;
    NumberModel<32> plain_distance;
    Probability equal[2];
    Probability match[5][9];
    Probability pass[5][9];
    Probability end[5][9];
    Probability zero[8];
    Probability negative[8];
    Probability beyond_one[8][2];
    Probability beyond_two[8][2];
    NumberModel<32> distance;
    Probability hit[3][17];
    NumberModel<33> new_label;
};

inline uint64_t zigzag(const int64_t difference) {
    return difference >= 0 ? static_cast<uint64_t>(difference) * 2
                           : static_cast<uint64_t>(-(difference + 1)) * 2 + 1;
}

inline int64_t unzigzag(const uint64_t value) {
    return (value & 1) == 0 ? static_cast<int64_t>(value >> 1)
                            : -static_cast<int64_t>(value >> 1) - 1;
}

// The mode a match with this class leaves behind.
inline WalkMode mode_after_match(const uint8_t boundary_class) {
    return boundary_class == UNMOVED ? MATCHED : SHIFTED;
}

// 0 for the first run, else by how the boundary opening the run was coded:
// 1 unmoved, 2 shifted, 3 new.
inline unsigned start_kind(const CodedRow& row, const std::size_t run) {
    if (run == 0) {
        return 0;
    }
    const uint8_t opening = row.classes[run - 1];
    if (opening == UNMOVED) {
        return 1;
    }
    return opening == NEW_BOUNDARY ? 3 : 2;
}

// The label context of run `run` of a later row, whose candidates above its
// first and last pixel are `above_first` and `above_last`.
inline unsigned later_label_context(const CodedRow& row, const std::size_t run,
                                    const uint32_t above_first, const uint32_t above_last) {
    const bool closes_unmoved = run < row.classes.size() && row.classes[run] == UNMOVED;
    return (above_first == above_last ? 1u : 0u) + 2 * start_kind(row, run) +
           (closes_unmoved ? 8u : 0u);
}

// The symbol index of the above row's run holding a column, for columns
// asked in ascending order: a cursor over the above row's runs.
class AboveCursor {
public:
    explicit AboveCursor(const CodedRow& above) : above_(above) {}

    uint32_t symbol_at(const uint32_t column) {
        const std::vector<uint32_t>& boundaries = above_.boundaries;
        while (run_ < boundaries.size() && boundaries[run_] <= column) {
            ++run_;
        }
        return above_.symbols[run_];
    }

private:
    const CodedRow& above_;
    std::size_t run_ = 0;
};

// The candidates of a run's label, in order, with the ones to skip already
// dropped: a candidate equal to the left neighbour's label (which a run
// never has) or to an earlier candidate is not coded.
struct LabelCandidates {
    uint32_t symbols[3];
    unsigned slots[3];  // the candidate number k of each, for HIT[k][x]
    unsigned count = 0;

    void offer(const unsigned slot, const uint32_t symbol, const bool has_left,
               const uint32_t left) {
        if (has_left && symbol == left) {
            return;
        }
        for (unsigned k = 0; k < count; ++k) {
            if (symbols[k] == symbol) {
                return;
            }
        }
        symbols[count] = symbol;
        slots[count] = slot;
        ++count;
    }
};

// Gathers the candidates of run `run` of `row` (a plain row when `above` is
// null) into `candidates` and returns the run's label context. The row's
// boundaries must be complete and its symbols known up to the run before;
// the cursors walk the row above and are asked in ascending column order.
// Inlined into the label loops, which then keep the cursors in registers.
RUNDLE_FORCE_INLINE unsigned gather_candidates(const CodedRow& row, const std::size_t run,
                                  const uint32_t width, const bool plain,
                                  AboveCursor& first_cursor, AboveCursor& last_cursor,
                                  LabelCandidates& candidates) {
    const bool has_left = run > 0;
    const uint32_t left = has_left ? row.symbols[run - 1] : 0;
    unsigned context = PLAIN_LABEL_CONTEXT;
    if (!plain) {
        const uint32_t start = run == 0 ? 0 : row.boundaries[run - 1];
        const uint32_t stop = run < row.boundaries.size() ? row.boundaries[run] : width;
        const uint32_t above_first = first_cursor.symbol_at(start);
        const uint32_t above_last = last_cursor.symbol_at(stop - 1);
        context = later_label_context(row, run, above_first, above_last);
        candidates.offer(0, above_first, has_left, left);
        candidates.offer(1, above_last, has_left, left);
    }
    if (run >= 2) {
        candidates.offer(2, row.symbols[run - 2], has_left, left);
    }
    return context;
}

}  // namespace rundle
