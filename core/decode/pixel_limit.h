// A reader's refusal of a mask larger than its caller allows, the limit a
// caller sets for streams from outside so that a header cannot make it
// allocate gigabytes.
#pragma once

#include <cstdint>
#include <string>

namespace rundle {

// "The mask of H x W = N pixels is larger than max_pixels (L).", counts
// of pixels written with commas between groups of three digits.
// `height` x `width` must fit in 64 bits (a header's extents are 32-bit).
std::string pixel_limit_refusal(uint64_t height, uint64_t width, uint64_t limit);

}  // namespace rundle
