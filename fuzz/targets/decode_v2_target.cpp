#include <vector>

#include "common/little_endian.h"
#include "rundle.h"
#include "stream_checks.h"
#include "targets.h"

namespace rundle_fuzz {

namespace {

// A decoded mask must encode, in its own version, label type and key row
// interval, to a stream that decodes to it again.
void check_reencoding(const rundle::StreamLayout& layout, const Decoded& whole) {
    const rundle::Header& header = layout.header;
    const std::vector<int32_t> shape{static_cast<int32_t>(header.mask_height),
                                     static_cast<int32_t>(header.mask_width)};
    if (shape[0] < 0 || shape[1] < 0) {
        return;  // decodable but beyond what the encoder takes
    }
    rundle::StreamSettings settings;
    settings.version = header.version;
    settings.label_type = layout.label_type;
    settings.key_row_interval = layout.key_row_interval;
    const rundle::MaskEncoding encoding(whole.raster.data(), shape, settings);
    std::vector<uint8_t> again(encoding.stream_size());
    encoding.write(again.data());
    const rundle::StreamLayout again_layout = rundle::accept_for_decoding(again.data(), again.size());
    if (again_layout.key_row_interval != layout.key_row_interval) {
        throw CheckFailure("re-encoded stream has another key row interval");
    }
    const Decoded decoded_again = decode_whole(again_layout, again.data());
    if (!decoded_again.ok || decoded_again.raster != whole.raster) {
        throw CheckFailure("re-encoded stream does not decode to the same raster");
    }
}

void check_stream(const uint8_t* stream, const std::size_t size) {
    rundle::StreamLayout layout;
    try {
        layout = rundle::accept_for_decoding(stream, size);
    } catch (const std::invalid_argument&) {
        return;
    }
    if (!fits_fuzz_limit(layout)) {
        exercise_rows(layout, stream);
        return;
    }
    const Decoded whole = decode_whole(layout, stream);
    check_stretches(layout, stream, whole);
    check_bands(layout, stream, whole, rundle::crc32c(stream, size));
    check_statistics(layout, stream, whole);
    if (whole.ok) {
        check_reencoding(layout, whole);
    }
}

}  // namespace

void decode_v2_target(const uint8_t* data, const std::size_t size) {
    check_stream(data, size);
    // A mutated version-2 stream almost never keeps a valid checksum; with
    // the checksum made right again, the mutation reaches the records.
    if (size < rundle::HEADER_2_SIZE + rundle::CHECKSUM_SIZE || data[4] != rundle::VERSION_2) {
        return;
    }
    const std::size_t covered = size - rundle::CHECKSUM_SIZE;
    const uint32_t checksum = rundle::crc32c(data, covered);
    if (rundle::load_le32(data + covered) == checksum) {
        return;
    }
    std::vector<uint8_t> patched(data, data + size);
    rundle::store_le32(patched.data() + covered, checksum);
    check_stream(patched.data(), patched.size());
}

}  // namespace rundle_fuzz
