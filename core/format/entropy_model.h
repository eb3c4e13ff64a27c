// The two-dimensional model of version-3 streams: the contexts every stretch
// starts afresh with, and the rules both the encoder and the decoder use to
// pick a context. A row is its run boundaries, each with the class of how it
// was coded, and its runs' symbol indices; a later row's boundaries are
// coded against the row above's, its labels predicted from the labels above
// and to the left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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
// The class slot of the mode contexts when no above boundary is left, and
// the class a flat row gives the places before its first boundary and after
// its last.
inline constexpr uint8_t NO_BOUNDARY = 8;

// The last mode of a row's boundary walk, the first index of the mode contexts.
enum WalkMode : unsigned { ROW_START = 0, MATCHED = 1, SHIFTED = 2, PASSED = 3, ADDED = 4 };

// The label context of runs in a plain row.
inline constexpr unsigned PLAIN_LABEL_CONTEXT = 16;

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

// The label context of a run of a later row: whether the candidates above
// its first and last pixel are one label, the kind of the boundary opening
// the run (none for the first run; unmoved, shifted or new) and whether the
// boundary closing it is unmoved. Classes are NO_BOUNDARY where there is no
// boundary.
inline unsigned later_label_context(const bool same_above, const uint8_t opening,
                                    const uint8_t closing) {
    // By the opening boundary's class: 1 unmoved, 2 shifted, 3 new, 0 none.
    static constexpr uint8_t opening_kind[NO_BOUNDARY + 1] = {2, 2, 2, 1, 2, 2, 2, 3, 0};
    return (same_above ? 1u : 0u) + 2u * opening_kind[opening] + (closing == UNMOVED ? 8u : 0u);
}

// The candidates of a run's label: in a later row k = 0 the label above its
// first pixel and k = 1 the one above its last, in any row k = 2 the label
// two runs to the left. Bit k of `coded` is set when candidate k is coded;
// the others are the left neighbour's label (which a run never has) or an
// earlier candidate.
template <class Symbol>
struct LabelCandidates {
    Symbol symbols[3];
    unsigned coded;
};

// The candidates of run `run` whose labels to its left are `symbols[0 ..
// run - 1]`, found with a few comparisons.
template <class Symbol>
RUNDLE_FORCE_INLINE LabelCandidates<Symbol> label_candidates(const bool later,
                                                            const Symbol above_first,
                                                            const Symbol above_last,
                                                            const std::size_t run,
                                                            const Symbol* const symbols) {
    const bool has_left = run > 0;
    const Symbol left = has_left ? symbols[run - 1] : Symbol{};
    const Symbol second = run >= 2 ? symbols[run - 2] : Symbol{};
    unsigned coded = 0;
    if (later) {
        const bool first_fresh = !has_left || above_first != left;
        const bool last_fresh = (!has_left || above_last != left) && above_last != above_first;
        coded = (first_fresh ? 1u : 0u) | (last_fresh ? 2u : 0u);
    }
    if (run >= 2 && second != left &&
        (!later || (second != above_first && second != above_last))) {
        coded |= 4u;
    }
    return {{above_first, above_last, second}, coded};
}

// A row in flat arrays with sentinels, so that walks over it need no bounds
// checks: bound 0 is column 0, bounds 1 to M the boundaries and bound M + 1
// the width; class 0 and class M + 1 are NO_BOUNDARY, classes 1 to M the
// boundaries'; symbols 0 to M the runs'. Its room grows with the
// boundaries it is given (a row costs what its runs need), never past
// `most` boundaries.
template <class Symbol>
class FlatRow {
public:
    explicit FlatRow(const std::size_t most) : most_(most) { grow(std::min<std::size_t>(most, 256)); }

    uint32_t boundary_count() const { return count_; }
    std::size_t room() const { return room_; }
    const uint32_t* bounds() const { return bounds_.get(); }
    const uint8_t* classes() const { return classes_.get(); }
    const Symbol* symbols() const { return symbols_.get(); }
    uint32_t* bounds() { return bounds_.get(); }
    uint8_t* classes() { return classes_.get(); }
    Symbol* symbols() { return symbols_.get(); }

    // Room for at least `boundaries` boundaries (at most `most`), the
    // boundaries and classes stored kept.
    void grow(const std::size_t boundaries) {
        const std::size_t room = std::min(most_, std::max(boundaries, 2 * room_));
        // One array at a time, so that only one old array is held meanwhile.
        bounds_ = moved(std::move(bounds_), room_ + 2, room + 2);
        classes_ = moved(std::move(classes_), room_ + 2, room + 2);
        symbols_ = moved(std::move(symbols_), room_ + 1, room + 1);
        room_ = room;
    }

    // Ends the row after `count` boundaries stored from bound 1 on.
    void finish(const uint32_t count, const uint32_t width) {
        count_ = count;
        bounds_[0] = 0;
        bounds_[count + 1] = width;
        classes_[0] = NO_BOUNDARY;
        classes_[count + 1] = NO_BOUNDARY;
    }

    // Stores a row's boundaries one after another from bound 1 on, the
    // arrays and their room held where a decoding loop keeps them in
    // registers; finish() ends the row.
    class Appender {
    public:
        explicit Appender(FlatRow& row)
            : row_(row), bounds_(row.bounds()), classes_(row.classes()), room_(row.room()) {}

        // `boundary` must be above the one before and below the width, so
        // that the row has room for it.
        RUNDLE_FORCE_INLINE void add(const uint32_t boundary, const uint8_t boundary_class) {
            if (count_ == room_) {
                grow();
            }
            ++count_;
            bounds_[count_] = boundary;
            classes_[count_] = boundary_class;
        }

        void finish(const uint32_t width) { row_.finish(count_, width); }

    private:
        [[gnu::noinline]] void grow() {
            row_.grow(count_ + std::size_t{1});
            bounds_ = row_.bounds();
            classes_ = row_.classes();
            room_ = row_.room();
        }

        FlatRow& row_;
        uint32_t* bounds_;
        uint8_t* classes_;
        std::size_t room_;
        uint32_t count_ = 0;
    };

private:
    template <class T>
    static std::unique_ptr<T[]> moved(std::unique_ptr<T[]> old, const std::size_t old_size,
                                      const std::size_t size) {
        std::unique_ptr<T[]> grown(new T[size]);
        if (old) {
            std::memcpy(grown.get(), old.get(), old_size * sizeof(T));
        }
        return grown;
    }

    const std::size_t most_;
    std::size_t room_ = 0;
    uint32_t count_ = 0;
    std::unique_ptr<uint32_t[]> bounds_;
    std::unique_ptr<uint8_t[]> classes_;
    std::unique_ptr<Symbol[]> symbols_;
};

// The symbol index of the above row's run holding a column, for columns
// asked in ascending order: a cursor over the above row's runs.
class AboveCursor {
public:
    explicit AboveCursor(const FlatRow<uint32_t>& above)
        : bounds_(above.bounds()), symbols_(above.symbols()) {}

    RUNDLE_FORCE_INLINE uint32_t symbol_at(const uint32_t column) {
        while (bounds_[run_ + 1] <= column) {
            ++run_;
        }
        return symbols_[run_];
    }

private:
    const uint32_t* const bounds_;
    const uint32_t* const symbols_;
    std::size_t run_ = 0;
};

}  // namespace rundle
