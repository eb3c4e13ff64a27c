#include "stream_faults.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "../format/header.h"
#include "../format/label_type.h"
#include "../format/stream_layout.h"
#include "label_statistics.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// The first bytes `head` holds, as a view that knows its length.
struct Head {
    const uint8_t* bytes;
    std::size_t size;

    bool starts_with(const char* prefix, const std::size_t length) const {
        return size >= length && std::memcmp(bytes, prefix, length) == 0;
    }
};

constexpr char STREAM_MAGIC[] = "rndl";
constexpr std::size_t MAGIC_SIZE = 4;
// A stream's length is 4 more than a multiple of 8.
constexpr uint64_t WORD_SIZE = 8;

// The first bytes of the files users most often take for streams.
struct Signature {
    const char* bytes;
    std::size_t size;
    const char* kind;
};
constexpr Signature SIGNATURES[] = {
    {"\x89PNG\r\n\x1a\n", 8, "a PNG image"},
    {"II*\x00", 4, "a TIFF image"},
    {"MM\x00*", 4, "a TIFF image"},
    {"II+\x00", 4, "a BigTIFF image"},
    {"MM\x00+", 4, "a BigTIFF image"},
    {"\x93NUMPY", 6, "a NumPy .npy file"},
    {"PK\x03\x04", 4, "a zip archive (.npz, .zarr.zip)"},
    {"\xff\xd8\xff", 3, "a JPEG image"},
};

// How the refusals of format/stream_layout.cpp and the decoders begin.
constexpr const char* STREAM_REFUSALS[] = {
    "Data is not", "File is not a valid rundle file",
    "This file was created with a different version", "Corrupt stream: "};

// The header's size in a stream of a version this library reads, else 0.
std::size_t header_size_of(const uint8_t version) {
    if (version == VERSION) {
        return HEADER_SIZE;
    }
    return version == VERSION_2 || version == VERSION_3 ? HEADER_2_SIZE : 0;
}

// Bytes as Python's repr() writes a bytes object: b'...' (or b"..." when
// only that avoids escaping a quote), \t \n \r \\ and the quote escaped,
// other bytes outside printable ASCII as \xhh.
std::string bytes_literal(const uint8_t* bytes, const std::size_t size) {
    const uint8_t* const end = bytes + size;
    const bool double_quoted =
        std::find(bytes, end, '\'') != end && std::find(bytes, end, '"') == end;
    const char quote = double_quoted ? '"' : '\'';
    std::string text = std::string("b") + quote;
    for (const uint8_t* at = bytes; at != end; ++at) {
        const uint8_t byte = *at;
        if (byte == quote || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text + quote;
}

std::string not_a_stream(const Head& head) {
    for (const Signature& signature : SIGNATURES) {
        if (head.starts_with(signature.bytes, signature.size)) {
            return std::string("not a rundle stream (it looks like ") + signature.kind +
                   "; a stream starts with b'rndl')";
        }
    }
    return "not a rundle stream (it starts with " +
           bytes_literal(head.bytes, std::min<std::size_t>(head.size, 8)) +
           "; a stream starts with b'rndl')";
}

uint64_t divided_up(const uint64_t value, const uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The fewest bytes of a stream with this header (the head holds all of
// it): its header, the payload's least bits (the symbol table, a run count
// per row and the fewest runs of row 0; version 3's coded rows have no
// such floor), the key row index and the checksum. nullopt when the header
// is itself refused (another check names that).
std::optional<uint64_t> shortest_stream(const Head& head) {
    const Header header = parse_header(head.bytes);
    const uint8_t version = header.version;
    uint32_t key_row_interval = 0;
    unsigned entry_bytes = 1;
    if (version != VERSION) {
        const uint8_t type_code = head.bytes[HEADER_SIZE];
        if (!is_label_type(type_code)) {
            return std::nullopt;
        }
        entry_bytes = label_bytes(static_cast<LabelType>(type_code));
        key_row_interval = uint32_t{head.bytes[HEADER_SIZE + 2]} |
                           uint32_t{head.bytes[HEADER_SIZE + 3]} << 8;
    }
    const uint64_t height = header.mask_height;
    const uint64_t width = header.mask_width;
    const bool has_any_pixel = height * width != 0;
    const uint64_t key_rows =
        key_row_interval != 0 && has_any_pixel ? (height - 1) / key_row_interval : 0;
    const uint64_t frame =
        header_size_of(version) +
        (version != VERSION ? INDEX_ENTRY_SIZE * key_rows + CHECKSUM_SIZE : 0);
    if (version == VERSION_3) {
        return frame;
    }
    const uint64_t table_bits = uint64_t{8} * entry_bytes * header.unique_symbols_count;
    const unsigned count_bits = header.count_bit_width;
    const unsigned line_bits = header.line_count_bit_width;
    uint64_t bits = 0;
    if (!has_any_pixel) {
        bits = table_bits + line_bits;
    } else if (count_bits == 0 || count_bits > 63 || line_bits == 0) {
        return std::nullopt;
    } else {
        const uint64_t longest_run = (uint64_t{1} << count_bits) - 1;
        bits = table_bits + line_bits * height +
               divided_up(width, longest_run) * (header.symbol_bit_width + count_bits);
    }
    return frame + WORD_SIZE * divided_up(bits, 64);
}

// Whether the `size` bytes at `stream` hold one acceptable stream,
// checksum included (version 1: every record read).
bool is_whole_stream(const uint8_t* stream, const uint64_t size) {
    try {
        const StreamLayout layout = accept_for_decoding(stream, size);
        const Header& header = layout.header;
        if (header.version != VERSION) {
            listed_labels(layout, stream);
        } else if (uint64_t{header.mask_height} * header.mask_width <= RUNS_CHECK_PIXELS) {
            label_statistics(layout, stream);
        } else {
            return false;
        }
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// Where a stream that other bytes follow ends: the longest of the few
// lengths a stream may have below `size` whose bytes form one.
std::optional<uint64_t> stream_end(const uint8_t* whole, const uint64_t size,
                                   const uint64_t shortest) {
    const uint64_t misaligned = (size - HEADER_SIZE) % WORD_SIZE;
    const uint64_t first = misaligned != 0 ? size - misaligned : size - WORD_SIZE;
    const uint64_t reach = WORD_SIZE * TRAILING_WORDS;
    const uint64_t last = std::max(shortest, first >= reach ? first - reach : 0);
    // `last` is at least a header's 20 bytes: no step wraps below 0.
    for (uint64_t end = first; end >= last; end -= WORD_SIZE) {
        if (is_whole_stream(whole, end)) {
            return end;
        }
    }
    return std::nullopt;
}

std::string cut_short(const uint8_t version, const uint64_t size,
                      const std::size_t header_size) {
    return "a version-" + std::to_string(version) + " rundle stream cut short: " +
           std::to_string(size) + " bytes, fewer than the " + std::to_string(header_size) +
           " of its header" + (version != VERSION ? " and checksum" : "");
}

// stream_fault for a head that holds a whole header of a known version.
std::optional<std::string> length_fault(const Head& head, const uint64_t size,
                                        const uint8_t* whole) {
    const uint8_t version = head.bytes[4];
    const std::optional<uint64_t> shortest = shortest_stream(head);
    const bool aligned = (size - HEADER_SIZE) % WORD_SIZE == 0;
    if (whole != nullptr && shortest && (!aligned || !is_whole_stream(whole, size))) {
        if (const std::optional<uint64_t> end = stream_end(whole, size, *shortest)) {
            return std::to_string(size - *end) + " bytes after the end of a " +
                   std::to_string(*end) + "-byte rundle stream (of version " +
                   std::to_string(version) + ")";
        }
    }
    const std::string name = "a version-" + std::to_string(version) + " rundle stream cut short";
    if (shortest && size < *shortest) {
        return name + " (or with a broken header): it has " + std::to_string(size) +
               " bytes, its header asks for at least " + std::to_string(*shortest);
    }
    if (!aligned) {
        return name + " or followed by other bytes: its " + std::to_string(size) +
               " bytes are not 4 more than a multiple of 8, as a stream's are";
    }
    return std::nullopt;
}

}  // namespace

bool is_stream_refusal(const std::string& message) {
    return std::any_of(std::begin(STREAM_REFUSALS), std::end(STREAM_REFUSALS),
                       [&](const char* start) { return message.rfind(start, 0) == 0; });
}

std::optional<std::string> stream_fault(const uint8_t* head_bytes, const std::size_t head_size,
                                        const uint64_t size, const uint8_t* whole) {
    const Head head{head_bytes, head_size};
    if (size == 0) {
        return "not a rundle stream (no bytes at all)";
    }
    // Fewer bytes than the magic number's must be its first ones.
    const std::size_t magic_bytes = size < MAGIC_SIZE ? static_cast<std::size_t>(size) : MAGIC_SIZE;
    if (!head.starts_with(STREAM_MAGIC, magic_bytes)) {
        return not_a_stream(head);
    }
    if (size <= MAGIC_SIZE || head.size <= MAGIC_SIZE) {
        return "a rundle stream cut short: " + std::to_string(size) +
               " bytes, fewer than its header's 20";
    }
    const uint8_t version = head.bytes[4];
    const std::size_t header_size = header_size_of(version);
    if (header_size == 0) {
        return "a rundle stream of version " + std::to_string(version) +
               ", which this reader does not read (it reads versions 1 to 3)";
    }
    const std::size_t framed_size = header_size + (version != VERSION ? CHECKSUM_SIZE : 0);
    if (size < framed_size || head.size < header_size) {
        return cut_short(version, size, framed_size);
    }
    return length_fault(head, size, whole);
}

}  // namespace rundle
