#include "key_rows.h"

#include <algorithm>

namespace rundle {

uint64_t key_row_count(const Header& header, const uint32_t key_row_interval) {
    if (key_row_interval == 0 || !has_pixels(header)) {
        return 0;
    }
    return (uint64_t{header.mask_height} - 1) / key_row_interval;
}

uint64_t stretch_count(const StreamLayout& layout) { return layout.key_row_count + 1; }

uint64_t stretch_start_row(const StreamLayout& layout, const uint64_t row) {
    if (layout.key_row_interval == 0) {
        return 0;
    }
    return row / layout.key_row_interval * layout.key_row_interval;
}

std::vector<uint64_t> thread_share_bounds(const StreamLayout& layout, const uint64_t threads) {
    const uint64_t stretches = stretch_count(layout);
    const uint64_t shares = std::max<uint64_t>(1, std::min(threads, stretches));
    std::vector<uint64_t> bounds;
    bounds.reserve(shares + 1);
    for (uint64_t share = 0; share < shares; ++share) {
        bounds.push_back(stretches * share / shares * layout.key_row_interval);
    }
    bounds.push_back(layout.header.mask_height);
    return bounds;
}

}  // namespace rundle
