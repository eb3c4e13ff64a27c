#include "mask_encoding.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <stdexcept>

#include "../common/bit_packer.h"
#include "../common/bit_scan.h"
#include "../common/crc32c.h"
#include "../format/header.h"
#include "../common/little_endian.h"
#include "mask_runs.h"
#include "../format/key_rows.h"
#include "../format/stream_layout.h"

namespace rundle {

namespace {

// The widths are the smallest that hold the largest value over the whole mask.
Header choose_header(const MaskRuns& runs, const uint64_t symbol_count, const uint8_t version,
                     const int32_t height, const int32_t width) {
    Header header;
    header.version = version;
    header.symbol_bit_width = bit_width(static_cast<uint32_t>(symbol_count) - 1);
    header.count_bit_width = bit_width(static_cast<uint32_t>(runs.longest_run));
    header.line_count_bit_width = bit_width(static_cast<uint32_t>(runs.most_runs));
    header.unique_symbols_count = static_cast<uint32_t>(symbol_count);
    header.mask_height = static_cast<uint32_t>(height);
    header.mask_width = static_cast<uint32_t>(width);
    return header;
}

// Payload bits: the table, every record's run count, the plain records'
// (symbol, length) pairs and the other records' (skip, symbol, length)
// triples. Far below 2^64: fewer than 2^62 runs of at most 96 bits, and
// fewer than 2^32 table entries of at most 64 bits.
uint64_t payload_bits(const Header& header, const MaskRuns& runs, const unsigned entry_bits) {
    const uint64_t symbol_bits = header.symbol_bit_width;
    const uint64_t count_bits = header.count_bit_width;
    const uint64_t plain_runs = runs.plain_runs;
    const uint64_t later_runs = runs.written.size() - plain_runs;
    return uint64_t{entry_bits} * header.unique_symbols_count +
           uint64_t{header.line_count_bit_width} * header.mask_height +
           plain_runs * (symbol_bits + count_bits) +
           later_runs * (symbol_bits + 2 * count_bits);
}

// A plain record's runs (row 0 and key rows): (symbol, length) pairs.
template <class IndexOf>
void write_plain_runs(const WrittenRun* runs, const std::size_t count, const Header& header,
                      const IndexOf& index_of, BitPacker& packer) {
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    const unsigned pair_bits = symbol_bits + count_bits;
    for (std::size_t run = 0; run < count; ++run) {
        const uint64_t index = index_of(runs[run].value);
        const uint64_t length = runs[run].length;
        if (pair_bits <= 64) {
            packer.put(index | length << symbol_bits, pair_bits);
        } else {
            packer.put(index, symbol_bits);
            packer.put(length, count_bits);
        }
    }
}

// A later record's changed runs: (skip, symbol, length) triples, in one
// call while they fit a word, which they do unless rows are hundreds of
// millions of pixels wide or the labels many.
template <class IndexOf>
void write_changed_runs(const WrittenRun* runs, const std::size_t count, const Header& header,
                        const IndexOf& index_of, BitPacker& packer) {
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    const unsigned triple_bits = symbol_bits + 2 * count_bits;
    for (std::size_t run = 0; run < count; ++run) {
        const uint64_t skip = runs[run].skip;
        const uint64_t length = runs[run].length;
        const uint64_t index = index_of(runs[run].value);
        if (triple_bits <= 64) {
            packer.put(skip | index << count_bits | length << (count_bits + symbol_bits),
                       triple_bits);
        } else {
            packer.put(skip, count_bits);
            packer.put(index, symbol_bits);
            packer.put(length, count_bits);
        }
    }
}

// Writes the records of every row, each run's label through index_of, and
// returns the payload bit position of each key row's record.
template <class IndexOf>
std::vector<uint64_t> write_records(const Header& header, const MaskRuns& runs,
                                    const uint32_t key_row_interval, const IndexOf& index_of,
                                    BitPacker& packer) {
    std::vector<uint64_t> key_row_positions;
    const unsigned line_bits = header.line_count_bit_width;
    const WrittenRun* run = runs.written.data();
    const uint32_t* const counts = runs.record_runs.data();
    const std::size_t rows = runs.record_runs.size();
    const auto write_plain_record = [&](const std::size_t row) {
        packer.put(counts[row], line_bits);
        write_plain_runs(run, counts[row], header, index_of, packer);
        run += counts[row];
    };
    write_plain_record(0);
    // The rows between two key rows (all later rows when there are none)
    // go through a loop of their own: most of them are a bare run count.
    std::size_t row = 1;
    while (row < rows) {
        const std::size_t key_row = key_row_interval == 0
                                        ? rows
                                        : std::min<std::size_t>(rows, row + key_row_interval - 1);
        for (; row < key_row; ++row) {
            packer.put(counts[row], line_bits);
            write_changed_runs(run, counts[row], header, index_of, packer);
            run += counts[row];
        }
        if (row < rows) {
            key_row_positions.push_back(packer.bits_written());
            write_plain_record(row);
            ++row;
        }
    }
    packer.finish();
    return key_row_positions;
}

void check_settings(const StreamSettings& settings) {
    if (settings.version < VERSION || settings.version > NEWEST_VERSION) {
        throw std::invalid_argument("the stream version must be 1, 2 or 3, got " +
                                    std::to_string(settings.version));
    }
    if (settings.version == VERSION && settings.label_type != LabelType::uint8) {
        throw std::invalid_argument("version-1 streams hold one-byte labels only");
    }
    if (settings.version == VERSION && settings.key_row_interval > 0) {
        throw std::invalid_argument("version-1 streams have no key rows");
    }
    if (settings.key_row_interval < CHOOSE_KEY_ROWS ||
        settings.key_row_interval > int64_t{MAX_KEY_ROW_INTERVAL}) {
        throw std::invalid_argument("the key row interval must be 0 to 65535, got " +
                                    std::to_string(settings.key_row_interval));
    }
}

// A boolean raster's bytes are 0 and 1: a stream of the boolean type holds
// no other label, and a reader refuses one that does.
void check_booleans(const uint8_t* raster, const uint64_t pixels) {
    const uint8_t* const end = raster + pixels;
    if (std::find_if(raster, end, [](const uint8_t value) { return value > 1; }) != end) {
        throw std::invalid_argument("a bool mask must hold only the bytes 0 and 1");
    }
}

// Raster bytes from which the encoder chooses key rows, and the stretches
// it aims for.
constexpr uint64_t KEY_ROWS_FROM_BYTES = uint64_t{1} << 22;
constexpr uint64_t KEY_ROW_STRETCHES = 32;

}  // namespace

uint32_t chosen_key_row_interval(const uint64_t height, const uint64_t width,
                                 const unsigned label_bytes) {
    // The raster's bytes need not fit 64 bits (extents below 2^31, pixels of
    // up to 8 bytes), so the pixels meet the threshold divided by their size.
    const uint64_t pixels = height * width;
    const bool small = pixels < KEY_ROWS_FROM_BYTES / label_bytes;
    if (small || height < 2 * KEY_ROW_STRETCHES) {
        return 0;
    }
    const uint64_t interval = (height + KEY_ROW_STRETCHES - 1) / KEY_ROW_STRETCHES;
    return static_cast<uint32_t>(std::min<uint64_t>(interval, MAX_KEY_ROW_INTERVAL));
}

MaskEncoding::MaskEncoding(const uint8_t* raster, const std::vector<int32_t>& shape)
    : MaskEncoding(raster, shape, StreamSettings{}) {}

MaskEncoding::MaskEncoding(const void* raster, const std::vector<int32_t>& shape,
                           const StreamSettings& settings)
    : settings_(settings) {
    if (shape.size() != 2) {
        throw std::invalid_argument("Mask must be 2D");
    }
    check_settings(settings);
    const int32_t height = shape[0];
    const int32_t width = shape[1];
    if (height < 0 || width < 0) {
        throw std::invalid_argument("Mask dimensions must not be negative");
    }
    header_.version = settings.version;
    header_.mask_height = static_cast<uint32_t>(height);
    header_.mask_width = static_cast<uint32_t>(width);
    const unsigned bytes = label_bytes(settings.label_type);
    if (height != 0 && width != 0) {
        // Version 1 has no key rows, whatever the settings leave to choose.
        if (settings.version == VERSION) {
            key_row_interval_ = 0;
        } else if (settings.key_row_interval == CHOOSE_KEY_ROWS) {
            key_row_interval_ = chosen_key_row_interval(static_cast<uint64_t>(height),
                                                        static_cast<uint64_t>(width), bytes);
        } else {
            key_row_interval_ = static_cast<uint32_t>(settings.key_row_interval);
        }
        if (settings.label_type == LabelType::boolean) {
            check_booleans(static_cast<const uint8_t*>(raster),
                           static_cast<uint64_t>(height) * static_cast<uint64_t>(width));
        }
        if (settings.version == VERSION_3) {
            code_entropy(raster);
        } else {
            scan(raster);
        }
    }
    // A mask without pixels is a header-only stream (plus the checksum):
    // widths 0, no symbols, no key rows.
    const uint64_t index_bytes =
        key_row_count(header_, key_row_interval_) * INDEX_ENTRY_SIZE;  // < 2^35
    const uint64_t checksum_bytes = has_checksum() ? CHECKSUM_SIZE : 0;
    const uint64_t limit = std::numeric_limits<std::size_t>::max() - HEADER_2_SIZE - index_bytes -
                           checksum_bytes;
    if (payload_bytes_ > limit) {
        throw std::length_error("the stream would not fit in memory");
    }
    stream_size_ = header_size() + static_cast<std::size_t>(payload_bytes_ + index_bytes +
                                                            checksum_bytes);
}

void MaskEncoding::scan(const void* raster) {
    const std::size_t height = header_.mask_height;
    const std::size_t width = header_.mask_width;
    uint64_t symbol_count = 0;
    with_pixel_type(settings_.label_type, [&](auto pixel) {
        using Pixel = decltype(pixel);
        runs_ = scan_mask(static_cast<const Pixel*>(raster), height, width, key_row_interval_);
    });
    if (label_bytes(settings_.label_type) == 1) {
        symbol_count = runs_.values.size();
    } else {
        // The table lists the labels ascending; the runs hold ids in the
        // order the labels first appeared.
        const std::vector<uint64_t>& labels = runs_.ids.labels();
        std::vector<uint32_t> order(labels.size());
        for (uint32_t id = 0; id < order.size(); ++id) {
            order[id] = id;
        }
        std::sort(order.begin(), order.end(),
                  [&](const uint32_t a, const uint32_t b) { return labels[a] < labels[b]; });
        wide_table_.resize(labels.size());
        wide_index_of_.resize(labels.size());
        for (uint32_t position = 0; position < order.size(); ++position) {
            wide_table_[position] = labels[order[position]];
            wide_index_of_[order[position]] = position;
        }
        symbol_count = labels.size();
    }
    header_ = choose_header(runs_, symbol_count, settings_.version,
                            static_cast<int32_t>(height), static_cast<int32_t>(width));
    // The payload is zero-filled to whole 8-byte words.
    const unsigned entry_bits = 8 * label_bytes(settings_.label_type);
    payload_bytes_ = (payload_bits(header_, runs_, entry_bits) + 63) / 64 * 8;
}

void MaskEncoding::code_entropy(const void* raster) {
    // The interval was chosen for version 2's records above; version 3
    // chooses from the runs it finds unless the caller set one.
    const int64_t interval = settings_.key_row_interval == CHOOSE_KEY_ROWS
                                 ? CHOOSE_KEY_ROWS
                                 : int64_t{key_row_interval_};
    entropy_ = encode_entropy_payload(raster, settings_.label_type, header_.mask_height,
                                      header_.mask_width, interval);
    key_row_interval_ = entropy_.key_row_interval;
    header_.unique_symbols_count = entropy_.symbol_count;
    payload_bytes_ = (entropy_.bytes.size() + 7) / 8 * 8;
}

std::size_t MaskEncoding::header_size() const {
    return settings_.version == VERSION ? HEADER_SIZE : HEADER_2_SIZE;
}

void MaskEncoding::write(uint8_t* out) const {
    const auto header_bytes = serialize_header(header_);
    std::copy(header_bytes.begin(), header_bytes.end(), out);
    if (settings_.version != VERSION) {
        const auto fields = serialize_version_2_fields(settings_.label_type, key_row_interval_);
        std::copy(fields.begin(), fields.end(), out + HEADER_SIZE);
    }
    std::vector<uint64_t> key_row_positions;
    if (settings_.version == VERSION_3) {
        uint8_t* const payload = out + header_size();
        std::copy(entropy_.bytes.begin(), entropy_.bytes.end(), payload);
        std::fill(payload + entropy_.bytes.size(), payload + payload_bytes_, uint8_t{0});
        for (const uint64_t offset : entropy_.stretch_offsets) {
            key_row_positions.push_back(offset * 8);
        }
    } else if (payload_bytes_ > 0) {
        BitPacker packer(out + header_size());
        if (label_bytes(settings_.label_type) == 1) {
            std::array<uint8_t, 256> index_of{};
            unsigned next_index = 0;
            runs_.values.for_each([&](const uint8_t value) {
                packer.put(value, 8);
                index_of[value] = static_cast<uint8_t>(next_index++);
            });
            key_row_positions = write_records(
                header_, runs_, key_row_interval_,
                [&](const uint32_t value) { return index_of[value]; }, packer);
        } else {
            const unsigned entry_bits = 8 * label_bytes(settings_.label_type);
            for (const uint64_t label : wide_table_) {
                packer.put(label, entry_bits);
            }
            key_row_positions = write_records(
                header_, runs_, key_row_interval_,
                [&](const uint32_t id) { return wide_index_of_[id]; }, packer);
        }
    }
    uint8_t* index = out + header_size() + payload_bytes_;
    for (const uint64_t position : key_row_positions) {
        store_le64(index, position);
        index += INDEX_ENTRY_SIZE;
    }
    if (has_checksum()) {
        const std::size_t covered = stream_size_ - CHECKSUM_SIZE;
        store_le32(out + covered, crc32c(out, covered));
    }
}

std::vector<uint8_t> encode_mask(const uint8_t* raster, const std::vector<int32_t>& shape) {
    const MaskEncoding encoding(raster, shape);
    std::vector<uint8_t> stream(encoding.stream_size());
    encoding.write(stream.data());
    return stream;
}

}  // namespace rundle
