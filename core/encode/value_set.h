// A set of byte values as a 256-bit bitmap: one instruction to add a value,
// and counting or listing the members costs four words, not 256 flags.
#pragma once

#include <array>
#include <cstdint>

#include "../common/bit_scan.h"

namespace rundle {

class ValueSet {
public:
    void add(const uint8_t value) { words_[value / 64] |= uint64_t{1} << (value % 64); }

    unsigned size() const {
        unsigned count = 0;
        for (const uint64_t word : words_) {
            count += count_set_bits(word);
        }
        return count;
    }

    // Calls visit(value) for every member, ascending.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (unsigned word = 0; word < words_.size(); ++word) {
            for (uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
                visit(static_cast<uint8_t>(word * 64 + count_trailing_zeros(bits)));
            }
        }
    }

private:
    std::array<uint64_t, 4> words_{};
};

}  // namespace rundle
