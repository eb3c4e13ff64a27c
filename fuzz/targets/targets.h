// The fuzz targets, one per entry point of the codec. Each takes arbitrary
// bytes and either returns normally (the input was handled correctly: decoded
// exactly or refused with std::invalid_argument) or throws CheckFailure
// (a broken property). Any other exception escaping is a bug as well.
// They are shared by the libFuzzer drivers and by the corpus replayer that
// runs in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace rundle_fuzz {

struct CheckFailure : std::logic_error {
    using std::logic_error::logic_error;
};

// Rasters larger than this are not allocated by the targets, so that a
// small input claiming a huge mask costs neither time nor memory.
inline constexpr uint64_t MAX_FUZZ_PIXELS = uint64_t{1} << 24;

// Bytes as a stream: acceptance checks, bounds check, decoder. A stream that
// decodes must re-encode to a stream that decodes to the same raster.
void decode_target(const uint8_t* data, std::size_t size);

// Bytes as a mask: data[0] picks the height (0 to 63), the rest are pixels
// in rows of as many columns as they fill. Encoding then decoding must give
// the mask back, and encoding again the same stream.
void roundtrip_target(const uint8_t* data, std::size_t size);

// Bytes as a stream of either version (a version-2 one also with its
// checksum made right, so that mutations reach the records): every decoding
// entry point must agree with decode_stream (see stream_checks.h), and a
// stream that decodes must re-encode, with its settings, to the same raster.
void decode_v2_target(const uint8_t* data, std::size_t size);

// decode_v2_target with the checksum of version-3 streams made right.
void decode_v3_target(const uint8_t* data, std::size_t size);

// Bytes as a version-2 mask: data[0] picks the label type, data[1] the key
// row interval, data[2] the height (0 to 63), the rest are pixels of that
// type in rows of as many columns as they fill. Encoding then decoding, by
// every entry point, must give the mask back, and encoding again the same
// stream.
void roundtrip_v2_target(const uint8_t* data, std::size_t size);

// roundtrip_v2_target writing version-3 streams.
void roundtrip_v3_target(const uint8_t* data, std::size_t size);

// Bytes as a stream, header only: the acceptance checks must agree with a
// direct reading of the four rules, and the header must survive a
// parse/serialize round trip.
void header_target(const uint8_t* data, std::size_t size);

}  // namespace rundle_fuzz
