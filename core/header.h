// The 20-byte stream header and the four acceptance checks every reader runs
// before it trusts a header field.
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
    uint32_t unique_symbols_count = 0; // entries of the symbol table, 8 bits each
    uint32_t mask_height = 0;
    uint32_t mask_width = 0;
};

// Reads the header from the first HEADER_SIZE bytes at `bytes`, which may sit
// at any alignment. Checks nothing.
Header parse_header(const uint8_t* bytes);

// The header's byte image as a stream carries it.
std::array<uint8_t, HEADER_SIZE> serialize_header(const Header& header);

// Acceptance checks 1 and 2, on the stream's total length in bytes. Throws
// std::invalid_argument with the check's message.
void check_stream_size(uint64_t stream_size);

// Acceptance checks 3 and 4, on a parsed header. Throws std::invalid_argument.
void check_stream_identity(const Header& header);

// All four acceptance checks, in order, on a stream of `stream_size` bytes at
// `stream`. Returns the header once they pass; reads no byte before check 1
// has made sure the header is there.
Header accept_stream(const uint8_t* stream, uint64_t stream_size);

}  // namespace rundle
