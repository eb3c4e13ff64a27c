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

    // The completed bytes so far.
    const std::vector<uint8_t>& output() const { return output_; }

    // Hands the completed bytes over; the writer is not used afterwards.
    std::vector<uint8_t> take_output() { return std::move(output_); }

    // Reserves room for `bytes` more output bytes.
    void reserve(std::size_t bytes) { output_.reserve(output_.size() + bytes); }

private:
    uint8_t current_byte_ = 0;  // bits at and above bits_used_ are always 0
    int32_t bits_used_ = 0;     // 0 to 7 between calls
    std::vector<uint8_t> output_;
};

}  // namespace rundle
