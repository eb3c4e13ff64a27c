// The properties an accepted stream of either version must have across the
// decoding entry points, shared by the version-2 targets: decoding the whole
// stream, each stretch between key rows on its own, bands of rows and the
// label statistics must agree with one another, in the pixels they give and
// in the message of the fault they refuse the stream with. Each function
// throws CheckFailure when they disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rundle.h"

namespace rundle_fuzz {

// Raster bytes above this are not allocated by the version-2 targets, so
// that a small input claiming a huge mask costs neither time nor memory.
inline constexpr uint64_t MAX_FUZZ_RASTER_BYTES = uint64_t{1} << 22;

// For a mask too large to decode whole whose rows fit the limit: decodes
// its first and last rows alone and its label statistics, which work row by
// row. Nothing to compare with; they must return or refuse the stream.
void exercise_rows(const rundle::StreamLayout& layout, const uint8_t* stream);

// The outcome of one decoding: the pixels (as raw bytes of the label type)
// or the message of the std::invalid_argument that refused the stream.
struct Decoded {
    bool ok = false;
    std::string fault;
    std::vector<uint8_t> raster;
};

// Whether the layout's mask takes at most MAX_FUZZ_RASTER_BYTES; the
// functions below take only such layouts.
bool fits_fuzz_limit(const rundle::StreamLayout& layout);

// decode_stream into a raster filled with a marker byte.
Decoded decode_whole(const rundle::StreamLayout& layout, const uint8_t* stream);

// Decodes the stretches between key rows one by one with decode_stream_rows,
// then in two and three shares of whole stretches as threads split them
// (thread_share_bounds): each must write only its own rows, the shares must
// give the whole decoding's raster, and the first failing share must fail
// with the whole decoding's message (and one must fail exactly when it
// fails).
void check_stretches(const rundle::StreamLayout& layout, const uint8_t* stream,
                     const Decoded& whole);

// Decodes a few bands of rows, picked by `choice`, with decode_stream_band:
// each must equal its slice of the whole decoding when that succeeded, and
// the band of every row must fail with the same message when it failed.
void check_bands(const rundle::StreamLayout& layout, const uint8_t* stream, const Decoded& whole,
                 uint64_t choice);

// label_statistics must fail with the whole decoding's message, or give
// each label's area and box as counted in its raster; listed_labels must
// list every label present.
void check_statistics(const rundle::StreamLayout& layout, const uint8_t* stream,
                      const Decoded& whole);

}  // namespace rundle_fuzz
