/*
 * Cuts a small mask out of the input, encodes it, and checks the stream's length, its header, the
 * decoded pixels and a second encoding in turn. The header that accept_stream returns is what
 * drives the decoding, so its shape is compared before a raster of the mask's own size is handed
 * over.
 */
#include <algorithm>
#include <vector>

#include "rundle.h"
#include "targets.h"

namespace rundle_fuzz {

void roundtrip_target(const uint8_t* data, const std::size_t size) {
    if (size < 1) {
        return;
    }
    const std::size_t pixels_available = size - 1;
    const int32_t height = data[0] % 64;
    // With data[0] = 10 and 134 pixel bytes the width is 13 and the last 4 bytes go unused. Height
    // 0 would divide by zero, so it takes a width of 0 to 6 instead, which also covers empty masks
    // that have columns.
    const int32_t width = height == 0 ? static_cast<int32_t>(pixels_available % 7)
                                      : static_cast<int32_t>(pixels_available / height);
    const uint8_t* const raster = data + 1;
    const std::vector<int32_t> shape{height, width};

    const std::vector<uint8_t> stream = rundle::encode_mask(raster, shape);
    if (stream.size() < rundle::HEADER_SIZE || (stream.size() - rundle::HEADER_SIZE) % 8 != 0) {
        throw CheckFailure("stream length is not 20 plus a multiple of 8");
    }
    const rundle::Header header = rundle::accept_stream(stream.data(), stream.size());
    if (header.mask_height != static_cast<uint32_t>(height) ||
        header.mask_width != static_cast<uint32_t>(width)) {
        throw CheckFailure("header shape differs from the mask's");
    }
    const std::size_t pixel_count = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    // The nonzero fill keeps a pixel the decoder never writes from passing as a 0.
    std::vector<uint8_t> decoded(pixel_count, 0xAB);
    rundle::decode_mask(stream.data() + rundle::HEADER_SIZE, stream.size() - rundle::HEADER_SIZE,
                        header, decoded.data());
    if (!std::equal(decoded.begin(), decoded.end(), raster)) {
        throw CheckFailure("decoded mask differs from the input");
    }
    if (rundle::encode_mask(decoded.data(), shape) != stream) {
        throw CheckFailure("encoding the decoded mask gives other bytes");
    }
}

}  // namespace rundle_fuzz
