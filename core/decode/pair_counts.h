// Pixel counts of pairs of symbol table entries (one of each of two
// streams): in a dense table of every pair when the two tables are small,
// else in an open-addressing table that grows as pairs arrive, a pair being
// two 32-bit keys in one 64-bit word. Counts add modulo 2^64, so pixels may
// be taken away again by adding their negation; a pair whose count comes
// back to 0 is not visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rundle {

class PairCounts {
public:
    PairCounts(const uint64_t keys_a, const uint64_t keys_b)
        : keys_b_(keys_b),
          dense_(keys_a * keys_b <= MOST_DENSE_PAIRS ? keys_a * keys_b : 0),
          slots_(dense_.empty() ? INITIAL_SLOTS : 0) {}

    void add(const uint32_t key_a, const uint32_t key_b, const uint64_t pixels) {
        if (!dense_.empty()) {
            dense_[key_a * keys_b_ + key_b] += pixels;
            return;
        }
        const uint64_t pair = uint64_t{key_a} << 32 | key_b;
        Slot& slot = find(pair);
        if (slot.pair == EMPTY) {
            slot.pair = pair;
            if (++used_ * 2 > slots_.size()) {
                slot.pixels = pixels;
                grow();
                return;
            }
        }
        slot.pixels += pixels;
    }

    // Calls visit(key_a, key_b, pixels) for every pair counted, in no order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t pair = 0; pair < dense_.size(); ++pair) {
            if (dense_[pair] != 0) {
                visit(static_cast<uint32_t>(pair / keys_b_), static_cast<uint32_t>(pair % keys_b_),
                      dense_[pair]);
            }
        }
        for (const Slot& slot : slots_) {
            if (slot.pair != EMPTY && slot.pixels != 0) {
                visit(static_cast<uint32_t>(slot.pair >> 32), static_cast<uint32_t>(slot.pair),
                      slot.pixels);
            }
        }
    }

private:
    // No pair: keys are below 2^32 - 1, as table entries are counted in 32 bits.
    static constexpr uint64_t EMPTY = ~uint64_t{0};

    struct Slot {
        uint64_t pair = EMPTY;
        uint64_t pixels = 0;
    };

    static constexpr std::size_t INITIAL_SLOTS = 1024;
    // 512 KiB of counts: every pair of two one-byte label sets.
    static constexpr uint64_t MOST_DENSE_PAIRS = 1 << 16;

    Slot& find(const uint64_t pair) {
        const std::size_t mask = slots_.size() - 1;
        // Fibonacci hashing spreads keys that differ in their low bits.
        std::size_t at = static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
        while (slots_[at].pair != EMPTY && slots_[at].pair != pair) {
            at = (at + 1) & mask;
        }
        return slots_[at];
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.pair != EMPTY) {
                find(slot.pair) = slot;
            }
        }
    }

    const uint64_t keys_b_;
    std::vector<uint64_t> dense_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace rundle
