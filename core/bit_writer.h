// Packs unsigned fields of 0 to 64 bits into bytes, least significant bit
// first: bit i of a field that starts at stream bit p lands in bit (p+i) % 8
// of byte (p+i) / 8.
#pragma once

#include <cstdint>
#include <vector>

namespace rundle {

class BitWriter {
public:
    BitWriter() = default;

    // Appends `value` as a field of `value_bits` bits. Throws
    // std::invalid_argument, leaving the writer untouched, when `value_bits`
    // is negative or above 64, or when `value` does not fit in `value_bits`
    // bits (a width of 0 holds only 0, a width of 64 holds every value).
    void write_bits(uint64_t value, int32_t value_bits);

    // Appends the partly filled byte, if any; its unused high bits are zero.
    // Call once, after the last field.
    void flush();

    // The completed bytes so far: every byte whose 8 bits have been written.
    const std::vector<uint8_t>& output();

private:
    // Moves every complete byte of the pending bits into the output.
    void drain_whole_bytes();

    // Fields collect in a 64-bit accumulator and leave it eight bytes at a
    // time, which is what keeps a field to a few instructions.
    uint64_t pending_ = 0;      // bits at and above pending_bits_ are always 0
    int32_t pending_bits_ = 0;  // 0 to 63 between calls
    std::vector<uint8_t> output_;
};

}  // namespace rundle
