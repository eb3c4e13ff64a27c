// The encoder's field writer: packs fields through a BitAccumulator into an
// output buffer sized in advance, one 64-bit store per completed word, with no
// checks. The caller guarantees that every value fits its width and that
// the buffer holds every word the fields complete plus the final one.
#pragma once

#include <cstdint>

#include "bit_accumulator.h"
#include "little_endian.h"

namespace rundle {

class BitPacker {
public:
    explicit BitPacker(uint8_t* out) : begin_(out), out_(out) {}

    // Bits put so far.
    uint64_t bits_written() const {
        return static_cast<uint64_t>(out_ - begin_) * 8 + accumulator_.filled();
    }

    // A field of `bits` <= 64 bits; `value` must be below 2^bits.
    void put(const uint64_t value, const unsigned bits) {
        uint64_t full_word = 0;
        if (accumulator_.add(value, bits, full_word)) {
            store_le64(out_, full_word);
            out_ += 8;
        }
    }

    // Stores the incomplete last word, if any (its unused bits are 0).
    void finish() {
        if (accumulator_.filled() > 0) {
            store_le64(out_, accumulator_.pending());
            out_ += 8;
        }
    }

private:
    uint8_t* const begin_;
    uint8_t* out_;
    BitAccumulator accumulator_;
};

}  // namespace rundle
