// Gathers fields of 0 to 64 bits into 64-bit words, least significant bit
// first: bit i of a field that starts at stream bit p lands in bit (p+i) % 64
// of word (p+i) / 64. The encoder's BitPacker packs through it, as does any
// other writer of the same bit order.
#pragma once

#include <cstdint>

namespace rundle {

class BitAccumulator {
public:
    // Adds a field of `bits` <= 64 bits whose value is below 2^bits. Returns
    // true when that completes a word, which is then in `full_word`; the
    // field's bits that did not fit start the next one.
    bool add(const uint64_t value, const unsigned bits, uint64_t& full_word) {
        pending_ |= value << filled_;
        const unsigned total = filled_ + bits;
        if (total < 64) {
            filled_ = total;
            return false;
        }
        full_word = pending_;
        filled_ = total - 64;
        pending_ = filled_ == 0 ? 0 : value >> (bits - filled_);
        return true;
    }

    // Bits of the incomplete word, 0 to 63, and the word itself (its bits at
    // and above filled() are 0).
    unsigned filled() const { return filled_; }
    uint64_t pending() const { return pending_; }

    // Drops the lowest `bits` (at most filled()) bits.
    void drop_low_bits(const unsigned bits) {
        pending_ = bits == 64 ? 0 : pending_ >> bits;
        filled_ -= bits;
    }

private:
    uint64_t pending_ = 0;
    unsigned filled_ = 0;
};

}  // namespace rundle
