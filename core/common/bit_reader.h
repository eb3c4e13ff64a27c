// Reads unsigned fields of 0 to 63 bits back from a payload of 64-bit
// little-endian words, least significant bit first, in the order
// BitAccumulator packs them. The payload may sit at any alignment.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "little_endian.h"

namespace rundle {

class BitReader {
public:
    // `payload` holds `size_bytes` bytes, a multiple of 8; the reader borrows
    // it and never touches a byte outside it.
    BitReader(const uint8_t* payload, std::size_t size_bytes)
        : payload_(payload), total_bits_(static_cast<uint64_t>(size_bytes) * 8) {
        assert(size_bytes % 8 == 0);
    }

    // Bits between the read position and the payload's end.
    uint64_t bits_remaining() const { return total_bits_ - position(); }

    // Returns the next field of `width` bits (0 to 63) and moves past it. A
    // width of 0 returns 0 and loads nothing. Throws std::out_of_range when
    // the width is above 63 or the field would end past the payload; callers
    // that want their own message test bits_remaining() first.
    uint64_t read_bits(const unsigned width) {
        if (width > 63 || width > bits_remaining()) {
            throw std::out_of_range("field past the end of the payload");
        }
        return read_bits_unchecked(width);
    }

    // read_bits for callers that have already made sure that `width` is at
    // most 63 and that bits_remaining() >= width (a decoder checks once per
    // run rather than once per field).
    uint64_t read_bits_unchecked(const unsigned width) {
        assert(width <= 63 && width <= bits_remaining());
        if (width == 0) {
            return 0;  // loads nothing: the reader may stand at the payload's end
        }
        const uint64_t low = (load_word(word_index_) >> bit_position_) & low_mask(width);
        const unsigned end = bit_position_ + width;
        if (end < 64) {
            bit_position_ = end;
            return low;
        }
        // The field reaches the end of the current word; its remaining high
        // bits, if any, open the next word, which the check above proved is
        // inside the payload.
        const unsigned high_width = end - 64;
        const unsigned low_width = 64 - bit_position_;
        ++word_index_;
        bit_position_ = high_width;
        if (high_width == 0) {
            return low;
        }
        const uint64_t high = load_word(word_index_) & low_mask(high_width);
        return low | (high << low_width);
    }

    // Bits read so far.
    uint64_t position() const { return static_cast<uint64_t>(word_index_) * 64 + bit_position_; }

    // Moves the read position to bit `bits` (at most the payload's size),
    // for callers that decoded fields on their own from `payload()`.
    void seek(const uint64_t bits) {
        assert(bits <= total_bits_);
        word_index_ = static_cast<std::size_t>(bits / 64);
        bit_position_ = static_cast<unsigned>(bits % 64);
    }

    const uint8_t* payload() const { return payload_; }
    uint64_t total_bits() const { return total_bits_; }

private:

    uint64_t load_word(const std::size_t index) const { return load_le64(payload_ + index * 8); }

    static uint64_t low_mask(const unsigned width) { return (uint64_t{1} << width) - 1; }

    const uint8_t* payload_;
    uint64_t total_bits_;
    std::size_t word_index_ = 0;   // word holding the next unread bit
    unsigned bit_position_ = 0;    // next unread bit within that word, 0 to 63
};

}  // namespace rundle
