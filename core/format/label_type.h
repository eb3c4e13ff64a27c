// The element types a version-2 or version-3 stream can carry, as its header
// codes them. Signed labels are stored as their two's-complement bit
// patterns; booleans as one byte, 0 or 1. The code tells a reader which type
// to give the decoded mask.
#pragma once

#include <cstdint>

namespace rundle {

enum class LabelType : uint8_t {
    uint8 = 1,
    uint16 = 2,
    uint32 = 3,
    uint64 = 4,
    int8 = 5,
    int16 = 6,
    int32 = 7,
    int64 = 8,
    boolean = 9,
};

// The largest code above.
constexpr uint8_t LARGEST_LABEL_TYPE = 9;

// Whether `code` is one of the codes above.
inline bool is_label_type(const uint8_t code) {
    return code >= 1 && code <= LARGEST_LABEL_TYPE;
}

// Bytes per pixel of a label type: 1, 2, 4 or 8.
inline unsigned label_bytes(const LabelType type) {
    if (type == LabelType::boolean) {
        return 1;
    }
    const unsigned width_code = (static_cast<unsigned>(type) - 1) % 4;
    return 1u << width_code;
}

inline bool is_signed(const LabelType type) {
    const auto code = static_cast<uint8_t>(type);
    return code >= 5 && code <= 8;
}

// The largest stored label (bit pattern) of a type: 1 for booleans, else
// every bit of its width set.
inline uint64_t largest_label(const LabelType type) {
    if (type == LabelType::boolean) {
        return 1;
    }
    const unsigned bits = 8 * label_bytes(type);
    return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// The label type of pixels of `bytes` bytes (1, 2, 4 or 8).
inline LabelType label_type_of(const unsigned bytes, const bool is_signed_type) {
    unsigned width_code = 0;
    while ((1u << width_code) < bytes) {
        ++width_code;
    }
    return static_cast<LabelType>(1 + width_code + (is_signed_type ? 4 : 0));
}

// Calls `visit` with a value-initialized unsigned integer of the type's
// width (uint8_t, uint16_t, uint32_t or uint64_t), for code that is written
// once as a template over the pixel type.
template <class Visit>
decltype(auto) with_pixel_type(const LabelType type, Visit&& visit) {
    switch (label_bytes(type)) {
        case 1: return visit(uint8_t{});
        case 2: return visit(uint16_t{});
        case 4: return visit(uint32_t{});
        default: return visit(uint64_t{});
    }
}

}  // namespace rundle
