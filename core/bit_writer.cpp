/*
 * Turns a 64-bit accumulator of pending bits into output bytes, lowest byte first, and builds the
 * error messages for fields that are refused.
 */
#include "bit_writer.h"

#include <stdexcept>
#include <string>

namespace rundle {

// Throws on every path. The width is tested first, so the last message is reached only with a
// width from 0 to 64.
void BitWriter::refuse_field(const uint64_t value, const int32_t value_bits) {
    if (value_bits > 64) {
        throw std::invalid_argument("value_bits must be less than or equal to 64, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 0) {
        throw std::invalid_argument("value_bits must not be negative, got " +
                                    std::to_string(value_bits));
    }
    throw std::invalid_argument("Value " + std::to_string(value) + " does not fit in " +
                                std::to_string(value_bits) + " bits.");
}

// Leaves pending_ and pending_bits_ as they are, so resetting them is up to the caller. Shifting
// rather than copying memory keeps the byte order the same on any host.
void BitWriter::emit_pending_word() {
    uint8_t word[8];
    for (int byte = 0; byte < 8; ++byte) {
        word[byte] = static_cast<uint8_t>(pending_ >> (8 * byte));
    }
    output_.insert(output_.end(), word, word + 8);
}

void BitWriter::drain_whole_bytes() {
    while (pending_bits_ >= 8) {
        output_.push_back(static_cast<uint8_t>(pending_));
        pending_ >>= 8;
        pending_bits_ -= 8;
    }
}

void BitWriter::flush() {
    drain_whole_bytes();
    // With 13 bits pending, the drain emits one byte and this adds a second holding the last 5
    // bits.
    if (pending_bits_ > 0) {
        output_.push_back(static_cast<uint8_t>(pending_));
        pending_ = 0;
        pending_bits_ = 0;
    }
}

const std::vector<uint8_t>& BitWriter::output() {
    drain_whole_bytes();
    return output_;
}

}  // namespace rundle
