// The 20-byte header every stream starts with, version 1's whole header and
// the first fields of version 2's, as a record and as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rundle {

inline constexpr std::size_t HEADER_SIZE = 20;
// "rndl" read as a little-endian 32-bit value.
inline constexpr uint32_t MAGIC = 0x6C646E72;
inline constexpr uint8_t VERSION = 1;

// The header fields in stream order. Multi-byte fields are little-endian in
// the stream whatever the host; parse_header and serialize_header convert
// field by field, so this record's own memory layout never reaches a stream.
struct Header {
    uint32_t magic = MAGIC;
    uint8_t version = VERSION;
    uint8_t symbol_bit_width = 0;      // width of a symbol index in the records
    uint8_t count_bit_width = 0;       // width of every run length and skip
    uint8_t line_count_bit_width = 0;  // width of the run count opening a record
    uint32_t unique_symbols_count = 0; // entries of the symbol table
    uint32_t mask_height = 0;
    uint32_t mask_width = 0;
};

// Reads the header from the first HEADER_SIZE bytes at `bytes`, which may sit
// at any alignment. Checks nothing.
Header parse_header(const uint8_t* bytes);

// The header's byte image as a stream carries it.
std::array<uint8_t, HEADER_SIZE> serialize_header(const Header& header);

// Whether the mask has any pixel: a mask with an extent of 0 has no rows to
// decode and no key rows.
inline bool has_pixels(const Header& header) {
    return header.mask_height != 0 && header.mask_width != 0;
}

}  // namespace rundle
