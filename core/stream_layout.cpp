/*
 * Turns the leading bytes of a stream into a StreamLayout that says where its payload, index and
 * checksum lie, or throws at the first check that fails. The payload size of version 2 is not
 * stored: it is what remains once the header, index and checksum are taken off the stream's
 * length. The checksum and index functions work from that layout and read near the stream's end,
 * so they need all of it in memory, where acceptance needs the header bytes alone.
 */
#include "stream_layout.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "crc32c.h"
#include "little_endian.h"

namespace rundle {

namespace {

[[noreturn]] void corrupt_header(const std::string& what) {
    throw std::invalid_argument("Corrupt stream: " + what);
}

std::string hex32(const uint32_t value) {
    // The prefix, eight digits and the terminating null fill these 11 bytes exactly.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

bool mask_has_pixels(const Header& header) {
    return header.mask_height != 0 && header.mask_width != 0;
}

void check_version_2_fields(StreamLayout& layout, const uint8_t* fields) {
    const uint8_t type_code = fields[0];
    if (!is_label_type(type_code)) {
        corrupt_header("the label type code " + std::to_string(type_code) +
                       " is not one of 1 to 8.");
    }
    if (fields[1] != 0) {
        corrupt_header("the reserved header byte holds " + std::to_string(fields[1]) +
                       ", not 0.");
    }
    layout.label_type = static_cast<LabelType>(type_code);
    // Low byte first: the bytes 0x2C 0x01 give 44 + 256 = 300.
    layout.key_row_interval = uint32_t{fields[2]} | uint32_t{fields[3]} << 8;
    if (layout.key_row_interval != 0 && !mask_has_pixels(layout.header)) {
        corrupt_header("a mask without pixels has no key rows, but the key row interval is " +
                       std::to_string(layout.key_row_interval) + ".");
    }
}

}  // namespace

// The other fields keep their defaults, which describe version 1: a 20-byte header, uint8 labels,
// no key rows and no checksum.
StreamLayout version_1_layout(const Header& header, const std::size_t payload_size) {
    StreamLayout layout;
    layout.header = header;
    layout.payload_size = payload_size;
    return layout;
}

// Row 0 is not counted, hence height - 1: with an interval of 3, height 10 gives 9 / 3 = 3 (rows
// 3, 6 and 9) and height 9 gives 8 / 3 = 2. The early return also avoids a division by 0 and the
// wrap of height 0.
uint64_t key_row_count(const Header& header, const uint32_t key_row_interval) {
    if (key_row_interval == 0 || !mask_has_pixels(header)) {
        return 0;
    }
    return (uint64_t{header.mask_height} - 1) / key_row_interval;
}

// The interval must not exceed MAX_KEY_ROW_INTERVAL, since its low 16 bits are all that is stored.
std::array<uint8_t, HEADER_2_SIZE - HEADER_SIZE> serialize_version_2_fields(
    const LabelType label_type, const uint32_t key_row_interval) {
    return {static_cast<uint8_t>(label_type), 0, static_cast<uint8_t>(key_row_interval),
            static_cast<uint8_t>(key_row_interval >> 8)};
}

StreamLayout accept_any_stream(const uint8_t* stream, const std::size_t available,
                               const uint64_t stream_size) {
    check_stream_size(stream_size);
    StreamLayout layout;
    layout.header = parse_header(stream);
    if (layout.header.magic != MAGIC) {
        throw std::invalid_argument("File is not a valid rundle file.");
    }
    if (layout.header.version == VERSION) {
        layout.payload_size = static_cast<std::size_t>(stream_size - HEADER_SIZE);
        return layout;
    }
    if (layout.header.version != VERSION_2) {
        throw std::invalid_argument("This file was created with a different version of rundle.");
    }
    // Must come before the four extra header bytes are read; a length of at least 28 also keeps
    // the subtractions below from wrapping.
    if (stream_size < HEADER_2_SIZE + CHECKSUM_SIZE || available < HEADER_2_SIZE) {
        throw std::invalid_argument("Data is not a valid rundle file. Header is missing.");
    }
    check_version_2_fields(layout, stream + HEADER_SIZE);
    layout.header_size = HEADER_2_SIZE;
    layout.has_checksum = true;
    layout.key_row_count = key_row_count(layout.header, layout.key_row_interval);
    // At most 2^32 entries of 8 bytes: no wrap.
    const uint64_t index_size = layout.key_row_count * INDEX_ENTRY_SIZE;
    if (stream_size - HEADER_2_SIZE - CHECKSUM_SIZE < index_size) {
        corrupt_header("a stream of " + std::to_string(stream_size) +
                       " bytes cannot hold the index of " + std::to_string(layout.key_row_count) +
                       " key rows and the checksum.");
    }
    // For example, 60 bytes with two key rows leave 60 - 24 - 4 - 16 = 16 for the payload.
    layout.payload_size =
        static_cast<std::size_t>(stream_size - HEADER_2_SIZE - CHECKSUM_SIZE - index_size);
    return layout;
}

void check_checksum(const StreamLayout& layout, const uint8_t* stream, const uint64_t stream_size) {
    if (!layout.has_checksum) {
        return;
    }
    const auto covered = static_cast<std::size_t>(stream_size - CHECKSUM_SIZE);
    const uint32_t stored = load_le32(stream + covered);
    const uint32_t computed = crc32c(stream, covered);
    if (stored != computed) {
        corrupt_header("the checksum " + hex32(stored) +
                       " stored in the stream does not match " + hex32(computed) +
                       " computed from its bytes.");
    }
}

// The caller keeps entry below layout.key_row_count. The position is returned as stored, without a
// comparison to the payload size.
uint64_t key_row_position(const StreamLayout& layout, const uint8_t* stream,
                          const uint64_t entry) {
    return load_le64(stream + layout.index_offset() + entry * INDEX_ENTRY_SIZE);
}

}  // namespace rundle
