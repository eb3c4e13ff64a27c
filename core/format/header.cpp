/*
 * Converts between a Header and its 20 bytes at fixed offsets; the two functions mirror each
 * other, so an offset or width changed in one must change in the other or streams stop reading
 * back.
 */
#include "header.h"

#include "../common/little_endian.h"

namespace rundle {

Header parse_header(const uint8_t* bytes) {
    Header header;
    header.magic = load_le32(bytes + 0);
    header.version = bytes[4];
    header.symbol_bit_width = bytes[5];
    header.count_bit_width = bytes[6];
    header.line_count_bit_width = bytes[7];
    header.unique_symbols_count = load_le32(bytes + 8);
    header.mask_height = load_le32(bytes + 12);
    header.mask_width = load_le32(bytes + 16);
    return header;
}

std::array<uint8_t, HEADER_SIZE> serialize_header(const Header& header) {
    // The stores below cover bytes 0 to 19 without a gap: 4 + 4 * 1 + 3 * 4.
    std::array<uint8_t, HEADER_SIZE> bytes{};
    store_le32(bytes.data() + 0, header.magic);
    bytes[4] = header.version;
    bytes[5] = header.symbol_bit_width;
    bytes[6] = header.count_bit_width;
    bytes[7] = header.line_count_bit_width;
    store_le32(bytes.data() + 8, header.unique_symbols_count);
    store_le32(bytes.data() + 12, header.mask_height);
    store_le32(bytes.data() + 16, header.mask_width);
    return bytes;
}

}  // namespace rundle
