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

// The split of stretches [first, stop) (first < stop) among up to `threads`
// threads: min(threads, stop - first) shares of consecutive whole stretches,
// each at least one, weighted by the stretches' coded sizes in the key row
// index of `stream` and the pixels they write (decoding time follows those,
// not the count of stretches), so the shares take about equally long.
// Returns the first stretch of each share.
// The index is only weighed here: entries that do not ascend give a poorer
// split, never a wrong one, and the decoding checks its own entries.
std::vector<uint64_t> weighted_share_starts(const StreamLayout& layout, const uint8_t* stream,
                                            uint64_t first, uint64_t stop, uint64_t threads);

// The split of all stretches (weighted_share_starts) as rows: the first row
// of each share, then the height, so share i is rows [bounds[i], bounds[i + 1]).
std::vector<uint64_t> thread_share_bounds(const StreamLayout& layout, const uint8_t* stream,
                                          uint64_t threads);

}  // namespace rundle
