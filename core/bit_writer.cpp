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

void BitWriter::write_bits(uint64_t value, const int32_t value_bits) {
    check_field(value, value_bits);  // before any change: a failed call leaves no trace
    int32_t remaining = value_bits;
    while (remaining > 0) {
        const int32_t free_bits = 8 - bits_used_;
        const int32_t taken = remaining < free_bits ? remaining : free_bits;
        const uint64_t low_bits = value & ((uint64_t{1} << taken) - 1);
        current_byte_ = static_cast<uint8_t>(current_byte_ | (low_bits << bits_used_));
        bits_used_ += taken;
        // taken is at most 8, so this shift stays below the word's width.
        value >>= taken;
        remaining -= taken;
        if (bits_used_ == 8) {
            output_.push_back(current_byte_);
            current_byte_ = 0;
            bits_used_ = 0;
        }
    }
    assert(bits_used_ >= 0 && bits_used_ < 8);
}

void BitWriter::flush() {
    if (bits_used_ > 0) {
        output_.push_back(current_byte_);
        current_byte_ = 0;
        bits_used_ = 0;
    }
}

}  // namespace rundle
