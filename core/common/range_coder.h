// The adaptive binary range coder of version-3 streams: probabilities that
// learn from the bits they code, an encoder that appends a stretch's bytes
// to a vector, and a decoder that never reads outside its stretch. The
// arithmetic is the format document's, step for step, so that both sides
// and every other implementation agree on every bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "force_inline.h"

namespace rundle {

// The probability that the next bit is 0, in units of 1/4096, and the count
// of bits coded with it (saturating at 2): the first updates move it a
// quarter and an eighth of the way, later ones a sixteenth, so a context
// learns quickly from its first bits and then settles.
struct Probability {
    uint16_t zero = 2048;
    uint16_t updates = 0;

    void update(const unsigned bit) {
        const unsigned shift = 2u + updates;
        if (bit == 0) {
            zero = static_cast<uint16_t>(zero + ((4096u - zero) >> shift));
        } else {
            zero = static_cast<uint16_t>(zero - (zero >> shift));
        }
        updates = static_cast<uint16_t>(updates < 2 ? updates + 1 : 2);
    }
};

inline constexpr unsigned PROBABILITY_BITS = 12;
inline constexpr uint32_t NORMALIZE_BELOW = uint32_t{1} << 24;

// Appends the coded bytes of one stretch to `out`. The encoder's first
// output byte is always 0 (the coded number lies below 1 in the scale of
// the first byte), so it is dropped; finish() flushes the rest. A copy
// codes on into the same output, so a loop can keep one in registers and
// store it back.
class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t>& out) : out_(&out) {}

    RUNDLE_FORCE_INLINE void encode(Probability& probability, const unsigned bit) {
        const uint32_t bound = (range_ >> PROBABILITY_BITS) * probability.zero;
        if (bit == 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        probability.update(bit);
        normalize();
    }

    // A bit with probability one half, for the low bits of large numbers.
    RUNDLE_FORCE_INLINE void encode_direct(const unsigned bit) {
        range_ >>= 1;
        if (bit != 0) {
            low_ += range_;
        }
        normalize();
    }

    void finish() {
        for (int k = 0; k < 5; ++k) {
            shift_low();
        }
    }

private:
    // At most two shifts: a decision leaves a range of at least 2^12, a
    // direct bit one of at least 2^23 (as the decoder's normalize).
    RUNDLE_FORCE_INLINE void normalize() {
        if (range_ < NORMALIZE_BELOW) {
            range_ <<= 8;
            shift_low();
            if (range_ < NORMALIZE_BELOW) {
                range_ <<= 8;
                shift_low();
            }
        }
    }

    // Moves the top byte of `low` out, holding back a run of 0xFF bytes
    // until a later carry (or its absence) settles them.
    [[gnu::noinline]] void shift_low() {
        if (low_ < 0xFF000000u || low_ >= (uint64_t{1} << 32)) {
            const auto carry = static_cast<uint8_t>(low_ >> 32);
            put(static_cast<uint8_t>(cache_ + carry));
            for (; pending_ > 1; --pending_) {
                put(static_cast<uint8_t>(0xFF + carry));
            }
            pending_ = 0;
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    void put(const uint8_t byte) {
        if (dropped_first_) {
            out_->push_back(byte);
        }
        dropped_first_ = true;
    }

    std::vector<uint8_t>* out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t pending_ = 1;
    bool dropped_first_ = false;
};

// Decodes the bits of one stretch held in [begin, begin + length). Past the
// end it reads zero bytes without touching memory, and counts them, so a
// damaged stretch can drive the decoder anywhere without a read outside the
// stream; bytes_read() then tells the reader that the stretch did not hold
// its bits. A decision is taken with selects rather than branches on its
// bit, and renormalizes with at most two byte reads: a decision leaves a
// range of at least 2^12 (bound >= 2^12 and range - bound >= range >> 12),
// a direct bit one of at least 2^23.
class RangeDecoder {
public:
    RangeDecoder(const uint8_t* begin, const uint64_t length) : begin_(begin), length_(length) {
        for (int k = 0; k < 4; ++k) {
            code_ = (code_ << 8) | next_byte();
        }
    }

    RUNDLE_FORCE_INLINE unsigned decode(Probability& probability) {
        const uint32_t bound = (range_ >> PROBABILITY_BITS) * probability.zero;
        const unsigned bit = code_ >= bound ? 1u : 0u;
        code_ -= bit != 0 ? bound : 0;
        range_ = bit != 0 ? range_ - bound : bound;
        probability.update(bit);
        normalize();
        return bit;
    }

    RUNDLE_FORCE_INLINE unsigned decode_direct() {
        range_ >>= 1;
        const unsigned bit = code_ >= range_ ? 1u : 0u;
        code_ -= bit != 0 ? range_ : 0;
        normalize();
        return bit;
    }

    // Bytes taken so far, those read as zeros past the end included.
    uint64_t bytes_read() const { return position_; }

private:
    void normalize() {
        if (range_ < NORMALIZE_BELOW) {
            shift_in();
            if (range_ < NORMALIZE_BELOW) {
                shift_in();
            }
        }
    }

    void shift_in() {
        range_ <<= 8;
        code_ = (code_ << 8) | next_byte();
    }

    uint32_t next_byte() {
        const uint32_t byte = position_ < length_ ? begin_[position_] : 0u;
        ++position_;
        return byte;
    }

    const uint8_t* begin_;
    uint64_t length_;
    uint64_t position_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
};

// Codes unsigned values below 2^Bits: the value's bit count in unary with a
// context per position, the bit below the leading 1 with a context per bit
// count, and the rest as direct bits. Small values, the common ones, cost a
// few well-predicted decisions.
template <unsigned Bits>
struct NumberModel {
    Probability length[Bits];
    Probability mantissa[Bits + 1];

    RUNDLE_FORCE_INLINE void encode(RangeEncoder& coder, const uint64_t value) {
        unsigned count = 0;
        while (count < 64 && (value >> count) != 0) {
            ++count;
        }
        for (unsigned k = 0; k < count; ++k) {
            coder.encode(length[k], 1);
        }
        if (count < Bits) {
            coder.encode(length[count], 0);
        }
        if (count >= 2) {
            coder.encode(mantissa[count], static_cast<unsigned>((value >> (count - 2)) & 1));
            for (unsigned k = count - 2; k-- > 0;) {
                coder.encode_direct(static_cast<unsigned>((value >> k) & 1));
            }
        }
    }

    RUNDLE_FORCE_INLINE uint64_t decode(RangeDecoder& coder) {
        unsigned count = 0;
        while (count < Bits && coder.decode(length[count]) != 0) {
            ++count;
        }
        if (count < 2) {
            return count;
        }
        uint64_t value = 2 | coder.decode(mantissa[count]);
        for (unsigned k = count - 2; k-- > 0;) {
            value = (value << 1) | coder.decode_direct();
        }
        return value;
    }
};

}  // namespace rundle
