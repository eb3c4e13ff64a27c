/*
 * Moves packed bits from the accumulator to the output by two routes: write_bits passes on full
 * 64-bit words, while flush and output take out whole bytes early. Both send the lowest bits
 * first, so calling output between fields leaves the stream unchanged.
 */
#include "bit_writer.h"

#include <stdexcept>
#include <string>

#include "common/little_endian.h"

namespace rundle {

void BitWriter::refuse_field(const uint64_t value, const int32_t value_bits) {
    if (value_bits > 64) {
        throw std::invalid_argument("value_bits must be less than or equal to 64, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 0) {
        throw std::invalid_argument("value_bits must not be negative, got " +
                                    std::to_string(value_bits));
    }
    // The width is valid by now, so the value is too large: 8 in 3 bits is refused because 8 >> 3
    // is 1.
    throw std::invalid_argument("Value " + std::to_string(value) + " does not fit in " +
                                std::to_string(value_bits) + " bits.");
}

void BitWriter::emit_word(const uint64_t word) {
    uint8_t bytes[8];
    store_le64(bytes, word);
    output_.insert(output_.end(), bytes, bytes + 8);
}

void BitWriter::drain_whole_bytes() {
    while (accumulator_.filled() >= 8) {
        output_.push_back(static_cast<uint8_t>(accumulator_.pending()));
        accumulator_.drop_low_bits(8);
    }
}

void BitWriter::flush() {
    drain_whole_bytes();
    // Fewer than 8 bits can remain here, so one byte holds them.
    if (accumulator_.filled() > 0) {
        output_.push_back(static_cast<uint8_t>(accumulator_.pending()));
        accumulator_.drop_low_bits(accumulator_.filled());
    }
}

const std::vector<uint8_t>& BitWriter::output() {
    drain_whole_bytes();
    return output_;
}

}  // namespace rundle
