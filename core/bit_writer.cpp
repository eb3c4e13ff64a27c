#include "bit_writer.h"

#include <cassert>
#include <stdexcept>
#include <string>

namespace rundle {

namespace {

void check_field(const uint64_t value, const int32_t value_bits) {
    if (value_bits > 64) {
        throw std::invalid_argument("value_bits must be less than or equal to 64, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 0) {
        throw std::invalid_argument("value_bits must not be negative, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 64 && (value >> value_bits) != 0) {
        throw std::invalid_argument("Value " + std::to_string(value) + " does not fit in " +
                                    std::to_string(value_bits) + " bits.");
    }
}

}  // namespace

void BitWriter::write_bits(const uint64_t value, const int32_t value_bits) {
    check_field(value, value_bits);  // before any change: a failed call leaves no trace
    if (value_bits == 0) {
        return;
    }
    pending_ |= value << pending_bits_;
    const int32_t total = pending_bits_ + value_bits;
    if (total < 64) {
        pending_bits_ = total;
        return;
    }
    // The accumulator is full: emit its 8 bytes, least significant first, and
    // keep the field's bits that did not fit.
    uint8_t word[8];
    for (int byte = 0; byte < 8; ++byte) {
        word[byte] = static_cast<uint8_t>(pending_ >> (8 * byte));
    }
    output_.insert(output_.end(), word, word + 8);
    const int32_t used = 64 - pending_bits_;
    pending_ = used == 64 ? 0 : value >> used;
    pending_bits_ = total - 64;
    assert(pending_bits_ >= 0 && pending_bits_ < 64);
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
