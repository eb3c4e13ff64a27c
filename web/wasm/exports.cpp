// The WebAssembly module's exports: plain C functions over core/'s decoder
// for rundle.js. Every call that reads a stream runs the checks of the
// package's readers in their order (header, pixel limit, checksum, payload
// bounds) and returns a status; no C++ exception leaves the module. A
// refusal keeps its message, which rundle_error_message gives until the
// next call, so JavaScript raises it as an Error with the words the
// package's ValueError has (a stream's refusal reworded by
// core/decode/stream_faults.h, as the package rewords it). Results are
// allocated in the module's memory and released by the caller with
// rundle_release.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/label_statistics.h"
#include "decode/pixel_limit.h"
#include "decode/row_band.h"
#include "decode/stream_faults.h"
#include "decode/whole_raster.h"
#include "format/header.h"
#include "format/stream_layout.h"

#define RUNDLE_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

// What a call returns: the result is in place, the stream or an argument
// was refused (the package's ValueError), or memory ran out (its
// MemoryError).
enum Status : int32_t { done = 0, refused = 1, out_of_memory = 2 };

std::string last_message;

// The message of a refusal of the `size` bytes at `stream`: the words
// that name what the bytes show is wrong, as the package gives them
// (core/decode/stream_faults.h), or the refusal's own.
std::string refusal_message(const std::string& refusal, const uint8_t* stream,
                            const uint32_t size) {
    if (!rundle::is_stream_refusal(refusal)) {
        return refusal;
    }
    return rundle::stream_fault(stream, size, size, stream).value_or(refusal);
}

// Runs `call`, turning what it throws into a status and the message.
template <class Call>
int32_t guarded(Call&& call) {
    try {
        call();
        return done;
    } catch (const std::bad_alloc&) {
        last_message = "not enough memory";
        return out_of_memory;
    } catch (const std::length_error&) {
        // A vector longer than 32-bit memory can hold.
        last_message = "not enough memory";
        return out_of_memory;
    } catch (const std::exception& error) {
        last_message = error.what();
        return refused;
    }
}

// Runs `call` on the `size` bytes at `stream` (guarded), a refusal in the
// words of refusal_message. Naming the fault reads the streams that
// candidate ends would close, which may run out of memory too.
template <class Call>
int32_t reporting(const uint8_t* stream, const uint32_t size, Call&& call) {
    last_message.clear();
    const int32_t status = guarded(call);
    if (status != refused) {
        return status;
    }
    const int32_t naming =
        guarded([&] { last_message = refusal_message(last_message, stream, size); });
    return naming == done ? refused : naming;
}

// The package's refusal of a mask above max_pixels, in its words.
void check_pixel_limit(const rundle::Header& header, const bool limited, const uint64_t limit) {
    if (limited && uint64_t{header.mask_height} * header.mask_width > limit) {
        throw std::invalid_argument(
            rundle::pixel_limit_refusal(header.mask_height, header.mask_width, limit));
    }
}

// The checks every reader of pixels runs before its first record, in the
// package's order; returns the layout.
rundle::StreamLayout accepted(const uint8_t* stream, const uint32_t size, const bool limited,
                              const uint64_t limit) {
    const rundle::StreamLayout layout = rundle::accept_any_stream(
        stream, std::min<std::size_t>(size, rundle::HEADER_2_SIZE), size);
    check_pixel_limit(layout.header, limited, limit);
    rundle::check_checksum(layout, stream, size);
    rundle::check_payload_bounds(layout, stream);
    return layout;
}

uint64_t joined(const uint32_t low, const uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

// `count` items of `size` bytes from the module's allocator; bad_alloc
// when the product overflows or the memory cannot grow that far.
void* allocated(const uint64_t count, const uint64_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        throw std::bad_alloc();
    }
    void* const block = std::malloc(std::max<std::size_t>(static_cast<std::size_t>(count * size), 1));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// A row index clipped to a mask of `height` rows as a slice's bound is:
// negative counts from the end, and what lies outside goes to the nearer
// end.
uint32_t clipped_row(const double index, const uint32_t height) {
    const double row = index < 0 ? index + height : index;
    return row <= 0 ? 0 : row >= height ? height : static_cast<uint32_t>(row);
}

// The fields info() gives, in this order, as 32-bit words.
enum InfoField : unsigned {
    info_version,
    info_label_type,
    info_height,
    info_width,
    info_symbol_bit_width,
    info_count_bit_width,
    info_line_count_bit_width,
    info_unique_symbols_count,
    info_key_row_interval,
    info_field_count,
};

}  // namespace

RUNDLE_EXPORT(rundle_allocate) void* rundle_allocate(const uint32_t size) {
    return std::malloc(std::max<uint32_t>(size, 1));
}

RUNDLE_EXPORT(rundle_release) void rundle_release(void* const block) {
    std::free(block);
}

RUNDLE_EXPORT(rundle_error_message) const char* rundle_error_message() {
    return last_message.c_str();
}

// The header's fields (InfoField order) into `fields`, after the acceptance
// checks of its version (the checksum is not checked).
RUNDLE_EXPORT(rundle_info) int32_t rundle_info(const uint8_t* stream, const uint32_t size,
                                               uint32_t* const fields) {
    return reporting(stream, size, [&] {
        const rundle::StreamLayout layout = rundle::accept_any_stream(stream, size, size);
        const rundle::Header& header = layout.header;
        fields[info_version] = header.version;
        fields[info_label_type] = static_cast<uint32_t>(layout.label_type);
        fields[info_height] = header.mask_height;
        fields[info_width] = header.mask_width;
        fields[info_symbol_bit_width] = header.symbol_bit_width;
        fields[info_count_bit_width] = header.count_bit_width;
        fields[info_line_count_bit_width] = header.line_count_bit_width;
        fields[info_unique_symbols_count] = header.unique_symbols_count;
        fields[info_key_row_interval] = layout.key_row_interval;
    });
}

// Decodes the rows of the slice [start, stop) of the stream (step 1, bounds
// clipped as a slice's; whole integers or infinities) into a new block at
// *raster, of the rows taken (rows[0] to rows[1]) x width pixels of the
// stream's label type; `whole` decodes every row, without the band's row
// buffer. A mask of more than the limit (low and high words) is refused
// before any memory is taken for it.
RUNDLE_EXPORT(rundle_decode) int32_t rundle_decode(
    const uint8_t* stream, const uint32_t size, const int32_t whole, const double start,
    const double stop, const int32_t limited, const uint32_t limit_low, const uint32_t limit_high,
    void** const raster, uint32_t* const rows) {
    *raster = nullptr;
    return reporting(stream, size, [&] {
        const rundle::StreamLayout layout =
            accepted(stream, size, limited != 0, joined(limit_low, limit_high));
        const uint32_t height = layout.header.mask_height;
        const uint32_t first = whole ? 0 : clipped_row(start, height);
        const uint32_t last = whole ? height : std::max(first, clipped_row(stop, height));
        const uint64_t pixels = uint64_t{last - first} * layout.header.mask_width;
        void* const block = allocated(pixels, rundle::label_bytes(layout.label_type));
        try {
            if (whole) {
                rundle::decode_stream(layout, stream, block);
            } else {
                rundle::decode_stream_band(layout, stream, first, last, block);
            }
        } catch (...) {
            std::free(block);
            throw;
        }
        *raster = block;
        rows[0] = first;
        rows[1] = last;
    });
}

// The stream's labels as stored bit patterns, ascending, from its symbol
// table: a new block of 64-bit words at *labels, their number at *count.
RUNDLE_EXPORT(rundle_labels) int32_t rundle_labels(const uint8_t* stream, const uint32_t size,
                                                   uint64_t** const labels,
                                                   uint32_t* const count) {
    *labels = nullptr;
    return reporting(stream, size, [&] {
        const rundle::StreamLayout layout = accepted(stream, size, false, 0);
        const std::vector<uint64_t> listed = rundle::listed_labels(layout, stream);
        auto* const block = static_cast<uint64_t*>(allocated(listed.size(), sizeof(uint64_t)));
        std::copy(listed.begin(), listed.end(), block);
        *labels = block;
        *count = static_cast<uint32_t>(listed.size());
    });
}

// Every label with pixels, ascending by bit pattern, as six 64-bit words
// each (label, area, x, y, width, height) in a new block at *summaries,
// their number at *count; the limit as in rundle_decode.
RUNDLE_EXPORT(rundle_summaries) int32_t rundle_summaries(
    const uint8_t* stream, const uint32_t size, const int32_t limited, const uint32_t limit_low,
    const uint32_t limit_high, uint64_t** const summaries, uint32_t* const count) {
    *summaries = nullptr;
    return reporting(stream, size, [&] {
        const rundle::StreamLayout layout =
            accepted(stream, size, limited != 0, joined(limit_low, limit_high));
        const std::vector<rundle::LabelSummary> found = rundle::label_statistics(layout, stream);
        constexpr unsigned words = 6;
        auto* const block =
            static_cast<uint64_t*>(allocated(uint64_t{found.size()} * words, sizeof(uint64_t)));
        uint64_t* next = block;
        for (const rundle::LabelSummary& summary : found) {
            *next++ = summary.label;
            *next++ = summary.area;
            *next++ = summary.x;
            *next++ = summary.y;
            *next++ = summary.width;
            *next++ = summary.height;
        }
        *summaries = block;
        *count = static_cast<uint32_t>(found.size());
    });
}
