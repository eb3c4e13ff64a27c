/*
 * Builds the refusal text only; it compares nothing, so deciding that a mask is too large is left
 * to the caller.
 */
#include "pixel_limit.h"

#include <cstddef>

namespace rundle {

namespace {

// 1234567 as "1,234,567".
std::string with_commas(const uint64_t value) {
    std::string digits = std::to_string(value);
    // Signed, so short numbers start at or below zero and get no comma; working leftwards keeps
    // later positions valid: 1234567 takes commas at 4, then 1.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

}  // namespace

std::string pixel_limit_refusal(const uint64_t height, const uint64_t width,
                                const uint64_t limit) {
    return "The mask of " + std::to_string(height) + " x " + std::to_string(width) + " = " +
           with_commas(height * width) + " pixels is larger than max_pixels (" +
           with_commas(limit) + ").";
}

}  // namespace rundle
