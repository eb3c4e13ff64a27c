// Key rows and stretches. A version-2 stream with key row interval K > 0
// starts a plain record at rows K, 2K, ... below the height, and its index
// gives where each such record starts. A stretch is the rows from row 0 or
// a key row up to the next key row (or the end): it decodes on its own, so
// a reader can start at any stretch and threads can share a stream's
// stretches.
#pragma once

#include <cstdint>
#include <vector>

#include "header.h"
#include "stream_layout.h"

namespace rundle {

// The number of key rows of a mask: none when K is 0 or the mask has no
// pixels.
uint64_t key_row_count(const Header& header, uint32_t key_row_interval);

// The number of stretches of an accepted stream: one more than its key rows.
uint64_t stretch_count(const StreamLayout& layout);

// The first row of the stretch holding `row`: where a decoding that must
// reach `row` starts.
uint64_t stretch_start_row(const StreamLayout& layout, uint64_t row);

// The split of the stretches among up to `threads` threads: min(threads,
// stretch count) shares (at least one) of consecutive whole stretches,
// about equally many each. Returns the first row of each share, then the
// height, so share i is rows [bounds[i], bounds[i + 1]).
std::vector<uint64_t> thread_share_bounds(const StreamLayout& layout, uint64_t threads);

}  // namespace rundle
