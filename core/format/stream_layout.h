// Where the parts of a stream of each version lie, and the acceptance checks
// a reader runs before it trusts them. Version 1: a 20-byte header, then the
// payload. Version 2: a 24-byte header (version 1's fields, then the label
// type, a reserved zero byte and the key row interval), the payload, an
// index of the key rows' bit positions (8 bytes each) and a CRC-32C of
// everything before it (4 bytes). Both lengths are 4 more than a multiple
// of 8, so a reader of version 1 alone refuses a version-2 stream by its
// version byte. Version 3 has version 2's frame; its header's three field
// widths are reserved zero bytes, and its payload is range-coded stretches.
//
// Acceptance, in order: (1) the stream holds a header, (2) the payload is
// whole 8-byte words, (3) the magic number, (4) a version the reader knows;
// then the fields of the version's own header and room for its index and
// checksum. Every refusal is a std::invalid_argument whose message is
// written once, below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "header.h"
#include "label_type.h"

namespace rundle {

inline constexpr uint8_t VERSION_2 = 2;
// Version 3: version 2's frame around records coded by an adaptive range
// coder (entropy_model.h).
inline constexpr uint8_t VERSION_3 = 3;
// The newest version this library reads and writes.
inline constexpr uint8_t NEWEST_VERSION = VERSION_3;
inline constexpr std::size_t HEADER_2_SIZE = 24;
inline constexpr std::size_t CHECKSUM_SIZE = 4;
inline constexpr std::size_t INDEX_ENTRY_SIZE = 8;
// The key row interval is a 16-bit header field.
inline constexpr uint32_t MAX_KEY_ROW_INTERVAL = 65535;

// A stream whose header has passed the checks of accept_any_stream.
struct StreamLayout {
    Header header;  // version 1's fields; header.version is 1, 2 or 3
    LabelType label_type = LabelType::uint8;
    uint32_t key_row_interval = 0;
    std::size_t header_size = HEADER_SIZE;
    std::size_t payload_size = 0;        // a multiple of 8
    uint64_t key_row_count = 0;          // entries of the index
    bool has_checksum = false;

    std::size_t payload_offset() const { return header_size; }
    std::size_t index_offset() const { return header_size + payload_size; }
};

// Throws std::invalid_argument("Corrupt stream: " + what).
[[noreturn]] void refuse_corrupt_stream(const std::string& what);

// Acceptance checks 1 and 2, on the stream's total length in bytes.
void check_stream_size(uint64_t stream_size);

// Acceptance checks 3 and 4 on a parsed header, for a reader of versions 1
// to `newest_version`.
void check_stream_identity(const Header& header, uint8_t newest_version = VERSION);

// Checks 1 to 4 for a reader of version 1 alone, on a stream of
// `stream_size` bytes at `stream`. Returns the header once they pass; reads
// no byte before check 1 has made sure the header is there.
Header accept_stream(const uint8_t* stream, uint64_t stream_size);

// The acceptance checks of a stream of any version up to NEWEST_VERSION, of
// `stream_size` bytes of which the first `available` (at least
// min(stream_size, 24)) are at `stream`: checks 1 to 4, then for versions 2
// and 3 the header's own fields (a known label type, a zero reserved byte, no
// key rows in a mask without pixels; in version 3 zero bytes 5 to 7 and a
// symbol count of 1 to the pixel count and the label type's patterns, 0 for
// a mask without pixels) and room for the index and the checksum.
// Reads no byte past the header and does not verify the checksum.
StreamLayout accept_any_stream(const uint8_t* stream, std::size_t available,
                               uint64_t stream_size);

// Throws std::invalid_argument unless the last four bytes of the version-2
// stream hold the CRC-32C of all bytes before them. Does nothing for
// version 1, which has no checksum.
void check_checksum(const StreamLayout& layout, const uint8_t* stream, uint64_t stream_size);

// The four bytes that follow version 1's fields in a version-2 header.
std::array<uint8_t, HEADER_2_SIZE - HEADER_SIZE> serialize_version_2_fields(
    LabelType label_type, uint32_t key_row_interval);

}  // namespace rundle
