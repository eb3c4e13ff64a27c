#include "framed_checks.h"

#include <algorithm>
#include <cstring>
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

// Checks the stream and, when it is of `version` with a checksum that does
// not match, the stream with its checksum made right: a mutated stream
// almost never keeps a valid checksum, and so the mutation reaches the
// records.
}  // namespace

void check_framed_stream(const uint8_t* data, const std::size_t size, const uint8_t version) {
    check_stream(data, size);
    if (size < rundle::HEADER_2_SIZE + rundle::CHECKSUM_SIZE || data[4] != version) {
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

namespace {

// The key row interval byte: 0 to 19 as it is, 200 to 254 as it is (more
// than the height of any mask here: no key rows), 255 the encoder's choice.
int64_t key_row_interval_from(const uint8_t code) {
    if (code == 255) {
        return rundle::CHOOSE_KEY_ROWS;
    }
    return code >= 200 ? code : code % 20;
}

// The distinct labels of the raster, ascending by bit pattern.
std::vector<uint64_t> distinct_labels(const std::vector<uint8_t>& raster, const unsigned bytes) {
    std::vector<uint64_t> labels;
    for (std::size_t at = 0; at < raster.size(); at += bytes) {
        uint64_t label = 0;
        std::memcpy(&label, raster.data() + at, bytes);  // little-endian hosts, as the fuzzer's
        labels.push_back(label);
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& raster, const std::vector<int32_t>& shape,
                            const rundle::StreamSettings& settings) {
    const rundle::MaskEncoding encoding(raster.data(), shape, settings);
    std::vector<uint8_t> stream(encoding.stream_size());
    encoding.write(stream.data());
    return stream;
}

}  // namespace

void roundtrip_framed(const uint8_t* data, const std::size_t size, const uint8_t version) {
    if (size < 3) {
        return;
    }
    rundle::StreamSettings settings;
    settings.version = version;
    settings.label_type = static_cast<rundle::LabelType>(1 + data[0] % rundle::LARGEST_LABEL_TYPE);
    settings.key_row_interval = key_row_interval_from(data[1]);
    const unsigned bytes = rundle::label_bytes(settings.label_type);
    const std::size_t pixels_available = (size - 3) / bytes;
    const int32_t height = data[2] % 64;
    const int32_t width = height == 0 ? static_cast<int32_t>(pixels_available % 7)
                                      : static_cast<int32_t>(pixels_available / height);
    const std::vector<int32_t> shape{height, width};
    std::vector<uint8_t> raster(data + 3, data + 3 + std::size_t(height) * width * bytes);
    if (settings.label_type == rundle::LabelType::boolean) {
        for (uint8_t& value : raster) {
            value &= 1;  // a boolean raster holds 0 and 1 only
        }
    }

    const std::vector<uint8_t> stream = encode(raster, shape, settings);
    if (stream.size() % 8 != 4) {
        throw CheckFailure("stream length is not 4 more than a multiple of 8");
    }
    const rundle::StreamLayout layout = rundle::accept_for_decoding(stream.data(), stream.size());
    // Masks here have under 64 rows, for which both versions' encoders
    // choose no key rows.
    const uint32_t expected_interval =
        height == 0 || width == 0 || settings.key_row_interval == rundle::CHOOSE_KEY_ROWS
            ? 0
            : static_cast<uint32_t>(settings.key_row_interval);
    if (layout.header.mask_height != static_cast<uint32_t>(height) ||
        layout.header.mask_width != static_cast<uint32_t>(width) ||
        layout.label_type != settings.label_type || layout.key_row_interval != expected_interval) {
        throw CheckFailure("header differs from the mask's shape and the settings");
    }
    const Decoded whole = decode_whole(layout, stream.data());
    if (!whole.ok || whole.raster != raster) {
        throw CheckFailure("decoded mask differs from the input: " + whole.fault);
    }
    check_stretches(layout, stream.data(), whole);
    check_bands(layout, stream.data(), whole, size * 2654435761u);
    check_statistics(layout, stream.data(), whole);
    if (rundle::listed_labels(layout, stream.data()) != distinct_labels(raster, bytes)) {
        throw CheckFailure("the symbol table is not the mask's labels, ascending");
    }
    if (encode(whole.raster, shape, settings) != stream) {
        throw CheckFailure("encoding the decoded mask gives other bytes");
    }
}

}  // namespace rundle_fuzz
