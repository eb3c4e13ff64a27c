/*
 * Decides whether bytes form an acceptable stream and works out how its header, index, payload and
 * checksum divide them. The checks build on each other: size first, then magic and version, then
 * the fields of the later versions, whose results size the index and the payload. A refusal is a
 * thrown std::invalid_argument, so a returned layout has passed these checks. Comparing the
 * checksum is a separate step that takes the finished layout and reads the whole stream.
 */
#include "stream_layout.h"

#include <cstdio>
#include <stdexcept>

#include "../common/crc32c.h"
#include "../common/little_endian.h"
#include "key_rows.h"

namespace rundle {

namespace {

[[noreturn]] void refuse_missing_header() {
    throw std::invalid_argument("Data is not a valid rundle file. Header is missing.");
}

// The buffer holds exactly "0x", eight digits and the terminating zero.
std::string hex32(const uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// Needs layout.header parsed already, as the interval is checked against the mask's extents. The
// label type and interval it stores are what the index size and the version-3 checks rely on.
void check_version_2_fields(StreamLayout& layout, const uint8_t* fields) {
    const uint8_t type_code = fields[0];
    if (!is_label_type(type_code)) {
        refuse_corrupt_stream("the label type code " + std::to_string(type_code) +
                              " is not one of 1 to " + std::to_string(LARGEST_LABEL_TYPE) + ".");
    }
    if (fields[1] != 0) {
        refuse_corrupt_stream("the reserved header byte holds " + std::to_string(fields[1]) +
                              ", not 0.");
    }
    layout.label_type = static_cast<LabelType>(type_code);
    // Little-endian, so bytes 0x2C 0x01 give 44 + 256 = 300; the largest interval is 65535.
    layout.key_row_interval = uint32_t{fields[2]} | uint32_t{fields[3]} << 8;
    if (layout.key_row_interval != 0 && !has_pixels(layout.header)) {
        refuse_corrupt_stream(
            "a mask without pixels has no key rows, but the key row interval is " +
            std::to_string(layout.key_row_interval) + ".");
    }
}

// The header fields version 3 gives other meanings: the three field widths
// are reserved, and the symbol count is bounded by the pixels and by the
// distinct patterns of the label type (which bounds the table a reader
// allocates by the raster's size).
void check_version_3_fields(const StreamLayout& layout) {
    const Header& header = layout.header;
    if (header.symbol_bit_width != 0 || header.count_bit_width != 0 ||
        header.line_count_bit_width != 0) {
        refuse_corrupt_stream("the reserved header bytes 5 to 7 of a version-3 stream are not 0.");
    }
    const uint64_t symbols = header.unique_symbols_count;
    // Widened before multiplying, so the product of two 32-bit extents cannot wrap.
    const uint64_t pixels = uint64_t{header.mask_height} * header.mask_width;
    const uint64_t largest = largest_label(layout.label_type);
    // The first test keeps largest + 1 from wrapping to 0 for 64-bit labels; a 32-bit count cannot
    // exceed the patterns of such wide types anyway. One-byte integers allow 256 symbols, booleans
    // 2.
    const bool within_patterns = largest >= UINT32_MAX || symbols <= largest + 1;
    // A 2 x 3 mask must have 1 to 6 symbols, an empty mask none.
    const bool fits = pixels == 0 ? symbols == 0 : symbols >= 1 && symbols <= pixels;
    if (!fits || !within_patterns) {
        const std::string kind = layout.label_type == LabelType::boolean
                                     ? "bool"
                                     : std::to_string(8 * label_bytes(layout.label_type)) + "-bit";
        refuse_corrupt_stream("a " + std::to_string(header.mask_height) + " x " +
                              std::to_string(header.mask_width) + " mask of " + kind +
                              " labels cannot have " + std::to_string(symbols) +
                              " distinct labels.");
    }
}

// The version-2 part of accept_any_stream, once checks 1 to 4 have passed.
void accept_version_2(StreamLayout& layout, const uint8_t* stream, const std::size_t available,
                      const uint64_t stream_size) {
    // `stream_size` is the size of the whole stream, `available` bounds the bytes that may be read
    // here. This test also keeps the subtractions below from going under zero.
    if (stream_size < HEADER_2_SIZE + CHECKSUM_SIZE || available < HEADER_2_SIZE) {
        refuse_missing_header();
    }
    // Must come before key_row_count, which uses the interval this call stores.
    check_version_2_fields(layout, stream + HEADER_SIZE);
    layout.header_size = HEADER_2_SIZE;
    layout.has_checksum = true;
    layout.key_row_count = key_row_count(layout.header, layout.key_row_interval);
    // At most 2^32 entries of 8 bytes: no wrap.
    const uint64_t index_size = layout.key_row_count * INDEX_ENTRY_SIZE;
    if (stream_size - HEADER_2_SIZE - CHECKSUM_SIZE < index_size) {
        refuse_corrupt_stream("a stream of " + std::to_string(stream_size) +
                              " bytes cannot hold the index of " +
                              std::to_string(layout.key_row_count) +
                              " key rows and the checksum.");
    }
    // The payload is what remains after the header, index and checksum; the test above ensures
    // this is not negative.
    layout.payload_size =
        static_cast<std::size_t>(stream_size - HEADER_2_SIZE - CHECKSUM_SIZE - index_size);
}

}  // namespace

void refuse_corrupt_stream(const std::string& what) {
    throw std::invalid_argument("Corrupt stream: " + what);
}

// Accepts 20, 28, 36 and so on. The first test has to come first, since the unsigned subtraction
// would wrap for a shorter stream.
void check_stream_size(const uint64_t stream_size) {
    if (stream_size < HEADER_SIZE) {
        refuse_missing_header();
    }
    if ((stream_size - HEADER_SIZE) % 8 != 0) {
        throw std::invalid_argument("Data is not aligned.");
    }
}

// The magic is tested before the version, so foreign data is not reported as a version mismatch.
void check_stream_identity(const Header& header, const uint8_t newest_version) {
    if (header.magic != MAGIC) {
        throw std::invalid_argument("File is not a valid rundle file.");
    }
    if (header.version < VERSION || header.version > newest_version) {
        throw std::invalid_argument("This file was created with a different version of rundle.");
    }
}

// Accepts version 1 only; accept_any_stream takes the later ones too.
Header accept_stream(const uint8_t* stream, const uint64_t stream_size) {
    check_stream_size(stream_size);
    const Header header = parse_header(stream);
    check_stream_identity(header, VERSION);
    return header;
}

// The first HEADER_SIZE bytes at `stream` must be readable whatever `available` says, as it is
// consulted only for the longer header of later versions.
StreamLayout accept_any_stream(const uint8_t* stream, const std::size_t available,
                               const uint64_t stream_size) {
    check_stream_size(stream_size);
    StreamLayout layout;
    layout.header = parse_header(stream);
    check_stream_identity(layout.header, NEWEST_VERSION);
    if (layout.header.version == VERSION) {
        // In version 1 the payload runs from the header to the stream's end, with no index or
        // checksum to subtract.
        layout.payload_size = static_cast<std::size_t>(stream_size - HEADER_SIZE);
    } else {
        accept_version_2(layout, stream, available, stream_size);
    }
    // Version 3 shares the version-2 layout, so this runs after accept_version_2, which sets the
    // label type that bounds the symbol count.
    if (layout.header.version == VERSION_3) {
        check_version_3_fields(layout);
    }
    return layout;
}

// Reads all `stream_size` bytes, so the whole stream must be in memory. The checksum covers
// everything before it, header and index included; a layout without one passes unread.
void check_checksum(const StreamLayout& layout, const uint8_t* stream, const uint64_t stream_size) {
    if (!layout.has_checksum) {
        return;
    }
    const auto covered = static_cast<std::size_t>(stream_size - CHECKSUM_SIZE);
    const uint32_t stored = load_le32(stream + covered);
    const uint32_t computed = crc32c(stream, covered);
    if (stored != computed) {
        refuse_corrupt_stream("the checksum " + hex32(stored) +
                              " stored in the stream does not match " + hex32(computed) +
                              " computed from its bytes.");
    }
}

// The inverse of check_version_2_fields, with the reserved byte written as 0. Only the low 16 bits
// of the interval are stored, so it must not exceed 65535 to read back unchanged.
std::array<uint8_t, HEADER_2_SIZE - HEADER_SIZE> serialize_version_2_fields(
    const LabelType label_type, const uint32_t key_row_interval) {
    return {static_cast<uint8_t>(label_type), 0, static_cast<uint8_t>(key_row_interval),
            static_cast<uint8_t>(key_row_interval >> 8)};
}

}  // namespace rundle
