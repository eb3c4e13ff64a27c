// The checks of streams in version 2's frame (versions 2 and 3), shared by
// each version's decode and round-trip targets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rundle_fuzz {

// Bytes as a stream: every decoding entry point must agree with a whole
// decoding (stream_checks.h), and a stream that decodes must re-encode, with
// its settings, to the same raster. A stream of `version` whose checksum
// does not match is checked again with its checksum made right, so that
// mutations reach the records.
void check_framed_stream(const uint8_t* data, std::size_t size, uint8_t version);

// Bytes as a mask of the label type data[0] picks, with the key row
// interval data[1] picks and data[2] % 64 rows, encoded in `version`:
// decoding by every entry point must give it back, and encoding again the
// same stream.
void roundtrip_framed(const uint8_t* data, std::size_t size, uint8_t version);

}  // namespace rundle_fuzz
