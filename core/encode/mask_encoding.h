// Turns a mask raster into a complete stream: header, symbol table, one
// record per row, zero fill to a multiple of 8 payload bytes; in version 2
// also the key row index and the checksum.
#pragma once

#include <cstdint>
#include <vector>

#include "../format/header.h"
#include "../format/label_type.h"
#include "../format/stream_layout.h"
#include "entropy_encoder.h"
#include "mask_runs.h"

namespace rundle {

// How a mask becomes a stream. Version 1 holds one-byte labels only and has
// no key rows; version 2 holds any LabelType.
struct StreamSettings {
    uint8_t version = VERSION;
    LabelType label_type = LabelType::uint8;
    // Rows between key rows (version 2 only; at most 65535, 0 for none), or
    // CHOOSE_KEY_ROWS to let the encoder choose from the mask's size.
    int64_t key_row_interval = 0;
};

inline constexpr int64_t CHOOSE_KEY_ROWS = -1;

// The key row interval the encoder chooses for a mask: none for a small
// mask, else about 32 stretches, so that a reader can start near
// any row and several threads can share the decoding, for a few plain
// records more.
uint32_t chosen_key_row_interval(uint64_t height, uint64_t width, unsigned label_bytes);

// A mask scanned and ready to be written as a stream: the size is known
// before a byte is written, so callers can write the stream straight into
// memory of their own (a Python bytes object, say).
class MaskEncoding {
public:
    // Scans the raster of shape[0] rows by shape[1] columns at `raster`, row
    // after row with no gap; the raster is not read again. Throws
    // std::invalid_argument with "Mask must be 2D" unless `shape` has exactly
    // two entries (before reading anything), and when an extent is negative.
    // A mask without pixels (an extent of 0) becomes a header-only stream:
    // widths 0, no symbols, the shape as given.
    MaskEncoding(const uint8_t* raster, const std::vector<int32_t>& shape);
    // As above for a raster of pixels of settings.label_type (stored with
    // the machine's byte order) in the stream version the settings give.
    // Also throws std::invalid_argument for settings that do not fit
    // (a version other than 1 or 2, a wider label type or key rows in
    // version 1, an interval above 65535).
    MaskEncoding(const void* raster, const std::vector<int32_t>& shape,
                 const StreamSettings& settings);
    MaskEncoding(const MaskEncoding&) = delete;
    MaskEncoding& operator=(const MaskEncoding&) = delete;

    // The whole stream's size in bytes: header, table, records, zero fill.
    std::size_t stream_size() const { return stream_size_; }

    // Writes all stream_size() bytes of the stream to `out`.
    void write(uint8_t* out) const;

private:
    void scan(const void* raster);
    void code_entropy(const void* raster);
    bool has_checksum() const { return settings_.version != VERSION; }
    std::size_t header_size() const;

    StreamSettings settings_;
    uint32_t key_row_interval_ = 0;
    MaskRuns runs_;
    // Version 3: the coded stretches.
    EntropyPayload entropy_;
    // The symbol table of a mask of wider labels, ascending, and the table
    // position of each LabelIds id.
    std::vector<uint64_t> wide_table_;
    std::vector<uint32_t> wide_index_of_;
    Header header_;
    uint64_t payload_bytes_ = 0;
    std::size_t stream_size_ = HEADER_SIZE;
};

// The stream of a mask, as MaskEncoding describes it, in a new vector.
std::vector<uint8_t> encode_mask(const uint8_t* raster, const std::vector<int32_t>& shape);

}  // namespace rundle
