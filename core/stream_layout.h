// Where the parts of a stream of either version lie, and the checks a reader
// runs before it trusts them. Version 1: a 20-byte header, then the payload.
// Version 2: a 24-byte header (version 1's fields, then the label type, a
// reserved zero byte and the key row interval), the payload, an index of the
// key rows' bit positions (8 bytes each) and a CRC-32C of everything before
// it (4 bytes). Both lengths are 4 more than a multiple of 8, so a reader of
// version 1 alone refuses a version-2 stream by its version byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "header.h"
#include "label_type.h"

namespace rundle {

inline constexpr uint8_t VERSION_2 = 2;
inline constexpr std::size_t HEADER_2_SIZE = 24;
inline constexpr std::size_t CHECKSUM_SIZE = 4;
inline constexpr std::size_t INDEX_ENTRY_SIZE = 8;
// The key row interval is a 16-bit header field.
inline constexpr uint32_t MAX_KEY_ROW_INTERVAL = 65535;

// A stream whose header has passed the checks of accept_any_stream.
struct StreamLayout {
    Header header;  // version 1's fields; header.version is 1 or 2
    LabelType label_type = LabelType::uint8;
    uint32_t key_row_interval = 0;
    std::size_t header_size = HEADER_SIZE;
    std::size_t payload_size = 0;        // a multiple of 8
    uint64_t key_row_count = 0;          // entries of the index
    bool has_checksum = false;

    std::size_t payload_offset() const { return header_size; }
    std::size_t index_offset() const { return header_size + payload_size; }
};

// The version-1 view of a payload that the version-1 entry points receive.
StreamLayout version_1_layout(const Header& header, std::size_t payload_size);

// The number of key rows of a mask: rows K, 2K, ... below the height, none
// when K is 0 or the mask has no pixels.
uint64_t key_row_count(const Header& header, uint32_t key_row_interval);

// The four bytes that follow version 1's fields in a version-2 header.
std::array<uint8_t, HEADER_2_SIZE - HEADER_SIZE> serialize_version_2_fields(
    LabelType label_type, uint32_t key_row_interval);

// Runs the acceptance checks of a stream of `stream_size` bytes of which the
// first `available` (at least min(stream_size, 24)) are at `stream`: version
// 1's four checks, with the version byte 1 or 2; for version 2 also the
// header's own fields (a known label type, a zero reserved byte, no key rows
// in a mask without pixels) and room for the index and the checksum. Throws
// std::invalid_argument with the first failing check's message. Reads no
// byte past the header and does not verify the checksum.
StreamLayout accept_any_stream(const uint8_t* stream, std::size_t available,
                               uint64_t stream_size);

// Throws std::invalid_argument unless the last four bytes of the version-2
// stream hold the CRC-32C of all bytes before them. Does nothing for
// version 1, which has no checksum.
void check_checksum(const StreamLayout& layout, const uint8_t* stream, uint64_t stream_size);

// The payload bit position the index gives for key row number `entry`
// (0 for row K, 1 for row 2K, ...), read from the whole stream at `stream`.
uint64_t key_row_position(const StreamLayout& layout, const uint8_t* stream, uint64_t entry);

}  // namespace rundle
