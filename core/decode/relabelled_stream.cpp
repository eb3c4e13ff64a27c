#include "relabelled_stream.h"

#include <stdexcept>

#include "../common/bit_packer.h"
#include "../common/crc32c.h"
#include "../common/little_endian.h"
#include "record_reader.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// A run as the record reader hands it over.
struct ReadRun {
    uint64_t column;
    uint64_t length;
    uint32_t key;
};

// The Rows policy that writes each record again as it was read, the symbol
// indices mapped: a row's runs are gathered as the reader checks them and
// written once the row is complete, a plain record (row 0, key rows) as
// (symbol, length) pairs, any other as (skip, symbol, length) triples.
template <class Key>
class RecordRewriter : public OneRow<Key> {
public:
    RecordRewriter(const StreamLayout& layout, const std::vector<uint32_t>& index_of,
                   BitPacker& packer, std::vector<uint64_t>& key_row_positions)
        : OneRow<Key>(layout.header),
          header_(layout.header),
          interval_(layout.key_row_interval),
          index_of_(index_of),
          packer_(packer),
          key_row_positions_(key_row_positions),
          runs_(layout.header.mask_width) {}

    // A row has at most one run per column: runs_ never fills up.
    void first_row_run(const uint64_t column, const uint64_t length, const Key key) {
        runs_[run_count_++] = {column, length, key};
    }

    void changed_run(uint64_t /*row_number*/, const Key* /*row*/, const uint64_t column,
                     const uint64_t length, const Key key) {
        runs_[run_count_++] = {column, length, key};
    }

    bool finish_row(const uint64_t row_number, const Key* /*row*/) {
        const bool key_row = interval_ != 0 && row_number != 0 && row_number % interval_ == 0;
        if (key_row) {
            key_row_positions_.push_back(packer_.bits_written());
        }
        packer_.put(run_count_, header_.line_count_bit_width);
        const bool plain = row_number == 0 || key_row;
        uint64_t end = 0;
        for (std::size_t at = 0; at < run_count_; ++at) {
            const ReadRun& run = runs_[at];
            if (!plain) {
                packer_.put(run.column - end, header_.count_bit_width);
            }
            packer_.put(index_of_[run.key], header_.symbol_bit_width);
            packer_.put(run.length, header_.count_bit_width);
            end = run.column + run.length;
        }
        run_count_ = 0;
        return true;
    }

private:
    const Header& header_;
    const uint64_t interval_;
    const std::vector<uint32_t>& index_of_;
    BitPacker& packer_;
    std::vector<uint64_t>& key_row_positions_;
    std::vector<ReadRun> runs_;
    std::size_t run_count_ = 0;
};

void check_relabelling(const StreamLayout& layout, const std::vector<uint64_t>& table,
                       const std::vector<uint32_t>& index_of, const LabelType label_type,
                       const uint8_t version) {
    const uint64_t symbols = layout.header.unique_symbols_count;
    if (layout.header.version == VERSION_3 || (version != VERSION && version != VERSION_2)) {
        throw std::invalid_argument("records are rewritten in versions 1 and 2 only");
    }
    if (version == VERSION && (label_type != LabelType::uint8 || layout.key_row_interval != 0)) {
        throw std::invalid_argument("version-1 streams hold one-byte labels and no key rows");
    }
    if (!has_pixels(layout.header)) {
        throw std::invalid_argument("a mask without pixels has no records to rewrite");
    }
    if (table.size() != symbols || index_of.size() != symbols) {
        throw std::invalid_argument("the new table must have one entry per symbol");
    }
    for (const uint32_t index : index_of) {
        if (index >= symbols) {
            throw std::invalid_argument("a symbol index past the new table");
        }
    }
    for (const uint64_t label : table) {
        if (label > largest_label(label_type)) {
            throw std::invalid_argument("a label past the new label type");
        }
    }
}

// The payload: the new table, then every record rewritten; and the key
// rows' bit positions in it.
std::vector<uint8_t> rewritten_payload(const StreamLayout& layout, const uint8_t* stream,
                                       const std::vector<uint64_t>& table,
                                       const std::vector<uint32_t>& index_of,
                                       const LabelType label_type,
                                       std::vector<uint64_t>& key_row_positions) {
    const unsigned entry_bits = 8 * label_bytes(label_type);
    // The records take no more bits than the stream's payload holds: room
    // for them, the new table and the last word.
    std::vector<uint8_t> payload(layout.payload_size + table.size() * (entry_bits / 8) + 16);
    BitPacker packer(payload.data());
    for (const uint64_t label : table) {
        packer.put(label, entry_bits);
    }
    const auto rewrite = [&](auto key) {
        using Key = decltype(key);
        RecordRewriter<Key> rows(layout, index_of, packer, key_row_positions);
        RasterDecoder<RecordRewriter<Key>, Key>(stream + layout.payload_offset(),
                                                layout.payload_size, layout.header,
                                                key_rows_of(layout, stream), layout.label_type,
                                                rows, true)
            .run();
    };
    if (layout.header.unique_symbols_count <= 256) {
        rewrite(uint8_t{});
    } else {
        rewrite(uint32_t{});
    }
    const uint64_t bits = packer.bits_written();
    packer.finish();
    payload.resize((bits + 63) / 64 * 8);
    return payload;
}

}  // namespace

std::vector<uint8_t> relabelled_stream(const StreamLayout& layout, const uint8_t* stream,
                                       const std::vector<uint64_t>& table,
                                       const std::vector<uint32_t>& index_of,
                                       const LabelType label_type, const uint8_t version) {
    check_payload_bounds(layout, stream);
    check_relabelling(layout, table, index_of, label_type, version);
    std::vector<uint64_t> key_row_positions;
    const std::vector<uint8_t> payload =
        rewritten_payload(layout, stream, table, index_of, label_type, key_row_positions);
    Header header = layout.header;
    header.version = version;
    const auto header_bytes = serialize_header(header);
    std::vector<uint8_t> out(header_bytes.begin(), header_bytes.end());
    if (version == VERSION_2) {
        const auto fields = serialize_version_2_fields(label_type, layout.key_row_interval);
        out.insert(out.end(), fields.begin(), fields.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    if (version == VERSION_2) {
        for (const uint64_t position : key_row_positions) {
            uint8_t entry[INDEX_ENTRY_SIZE];
            store_le64(entry, position);
            out.insert(out.end(), entry, entry + INDEX_ENTRY_SIZE);
        }
        const uint32_t checksum = crc32c(out.data(), out.size());
        uint8_t bytes[CHECKSUM_SIZE];
        store_le32(bytes, checksum);
        out.insert(out.end(), bytes, bytes + CHECKSUM_SIZE);
    }
    return out;
}

}  // namespace rundle
