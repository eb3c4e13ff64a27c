// Packs unsigned fields of 0 to 64 bits into bytes, least significant bit
// first: bit i of a field that starts at stream bit p lands in bit (p+i) % 8
// of byte (p+i) / 8.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bit_accumulator.h"

namespace rundle {

class BitWriter {
public:
    BitWriter() = default;

    // Appends `value` as a field of `value_bits` bits. Throws
    // std::invalid_argument, leaving the writer untouched, when `value_bits`
    // is negative or above 64, or when `value` does not fit in `value_bits`
    // bits (a width of 0 holds only 0, a width of 64 holds every value).
    void write_bits(uint64_t value, int32_t value_bits) {
        // Checked before any change: a failed call leaves no trace.
        if (value_bits < 0 || value_bits > 64 || (value_bits < 64 && (value >> value_bits) != 0)) {
            refuse_field(value, value_bits);
        }
        uint64_t full_word = 0;
        if (accumulator_.add(value, static_cast<unsigned>(value_bits), full_word)) {
            emit_word(full_word);
        }
    }

    // Appends the partly filled byte, if any; its unused high bits are zero.
    // Call once, after the last field.
    void flush();

    // The completed bytes so far: every byte whose 8 bits have been written.
    const std::vector<uint8_t>& output();

private:
    // Throws the std::invalid_argument that write_bits documents.
    [[noreturn]] static void refuse_field(uint64_t value, int32_t value_bits);

    // Appends a completed word as 8 bytes, least significant first.
    void emit_word(uint64_t word);

    // Moves every complete byte of the pending bits into the output.
    void drain_whole_bytes();

    BitAccumulator accumulator_;
    std::vector<uint8_t> output_;
};

}  // namespace rundle
