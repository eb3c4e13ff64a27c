/*
 * Decodes arbitrary bytes as a stream and, when the codec takes them, encodes the raster again and
 * decodes that result, which must give the same pixels. Both decodings go through one helper that
 * turns a refusal into false, so the first refusal ends the run quietly while the second is a
 * failure.
 */
#include <stdexcept>
#include <vector>

#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

namespace {

// Decodes an accepted stream; returns false when the codec refuses it.
bool try_decode(const uint8_t* stream, std::size_t size, std::vector<uint8_t>& raster) {
    try {
        const rundle::Header header = rundle::accept_stream(stream, size);
        const std::size_t payload_size = size - rundle::HEADER_SIZE;
        rundle::check_payload_bounds(header, payload_size);
        const uint64_t pixels = uint64_t{header.mask_height} * header.mask_width;
        // Tested before the raster is allocated; the 64-bit product keeps two large sides from
        // wrapping to a small count.
        if (pixels > MAX_FUZZ_PIXELS) {
            return false;
        }
        raster.assign(pixels, 0xAB);
        rundle::decode_mask(stream + rundle::HEADER_SIZE, payload_size, header, raster.data());
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

void decode_target(const uint8_t* data, const std::size_t size) {
    std::vector<uint8_t> raster;
    if (!try_decode(data, size, raster)) {
        return;
    }
    const rundle::Header header = rundle::parse_header(data);
    const std::vector<int32_t> shape{static_cast<int32_t>(header.mask_height),
                                     static_cast<int32_t>(header.mask_width)};
    // A side of 2^31 or more turns negative in the cast. It can pass the pixel limit when the
    // other side is 0.
    if (shape[0] < 0 || shape[1] < 0) {
        return;  // decodable but beyond what the encoder takes
    }
    const std::vector<uint8_t> again = rundle::encode_mask(raster.data(), shape);
    std::vector<uint8_t> raster_again;
    if (!try_decode(again.data(), again.size(), raster_again)) {
        throw CheckFailure("re-encoded stream was refused");
    }
    if (raster_again != raster) {
        throw CheckFailure("re-encoded stream decodes to another raster");
    }
}

}  // namespace rundle_fuzz
