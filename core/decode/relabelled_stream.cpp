#include "relabelled_stream.h"

#include <algorithm>
#include <stdexcept>

#include "../common/bit_packer.h"
#include "../common/bit_scan.h"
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

    // The records are written from the runs alone.
    static constexpr bool WRITES_PIXELS = false;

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
        const unsigned symbol_bits = header_.symbol_bit_width;
        const unsigned count_bits = header_.count_bit_width;
        const uint32_t* const index_of = index_of_.data();
        const ReadRun* const runs = runs_.data();
        // A run's fields go in as one when they fit a word: each field is
        // below 2^width, as the reader read it (a new index below the
        // table's size).
        const unsigned run_bits = symbol_bits + count_bits * (plain ? 1 : 2);
        uint64_t end = 0;
        for (std::size_t at = 0; at < run_count_; ++at) {
            const ReadRun& run = runs[at];
            const uint64_t skip = run.column - end;
            const uint64_t index = index_of[run.key];
            if (run_bits <= 64) {
                const uint64_t symbol_and_length = index | run.length << symbol_bits;
                packer_.put(plain ? symbol_and_length : skip | symbol_and_length << count_bits,
                            run_bits);
            } else {
                if (!plain) {
                    packer_.put(skip, count_bits);
                }
                packer_.put(index, symbol_bits);
                packer_.put(run.length, count_bits);
            }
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
    if (table.empty() || table.size() > symbols || index_of.size() != symbols) {
        throw std::invalid_argument("the new table must have at most one entry per symbol");
    }
    for (const uint32_t index : index_of) {
        if (index >= table.size()) {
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


// Where a run stands for pixels equal to the row above.
constexpr uint32_t UNCHANGED = ~uint32_t{0};

// A run as a record writes it: the unchanged pixels before it (0 in plain
// records), its new symbol index and its length.
struct WrittenRun {
    uint64_t skip;
    uint32_t index;
    uint64_t length;
};

// Every record of the relabelled mask, and the longest run and most runs of
// any line (unchanged runs included), which give the header's widths.
struct MergedRecords {
    std::vector<uint32_t> record_runs;
    std::vector<WrittenRun> runs;
    uint64_t longest_run = 0;
    uint64_t most_runs = 0;
};

// The Rows policy that cuts each row's line again as the encoder cuts the
// relabelled row, where the mapping may make neighbouring runs, or a run
// and the pixels above it, equal. It keeps the relabelled row above (new
// symbol indices) and visits only the pixels of the stream's changed runs:
// a pixel no changed run covers equals the pixel above before and after
// relabelling.
template <class Key>
class MergingRows : public OneRow<Key> {
public:
    MergingRows(const StreamLayout& layout, const std::vector<uint32_t>& index_of,
                MergedRecords& records)
        : OneRow<Key>(layout.header),
          interval_(layout.key_row_interval),
          width_(layout.header.mask_width),
          index_of_(index_of),
          records_(records),
          relabelled_(layout.header.mask_width) {}

    // The relabelled row is kept here, from the runs alone.
    static constexpr bool WRITES_PIXELS = false;

    void first_row_run(const uint64_t column, const uint64_t length, const Key key) {
        plain_run(column, length, index_of_[key]);
    }

    void changed_run(const uint64_t row_number, const Key* /*row*/, const uint64_t column,
                     const uint64_t length, const Key key) {
        const uint32_t index = index_of_[key];
        if (is_key_row(row_number)) {
            plain_run(column, length, index);
            return;
        }
        add(UNCHANGED, column - end_);
        uint32_t* const above = relabelled_.data();
        const uint64_t stop = column + length;
        for (uint64_t start = column; start < stop;) {
            const bool same = above[start] == index;
            uint64_t next = start + 1;
            while (next < stop && (above[next] == index) == same) {
                ++next;
            }
            add(same ? UNCHANGED : index, next - start);
            start = next;
        }
        std::fill(above + column, above + stop, index);
        end_ = stop;
    }

    bool finish_row(const uint64_t row_number, const Key* /*row*/) {
        if (row_number != 0 && !is_key_row(row_number)) {
            add(UNCHANGED, width_ - end_);
        }
        close_run();
        records_.record_runs.push_back(written_);
        records_.most_runs = std::max(records_.most_runs, line_runs_);
        written_ = 0;
        line_runs_ = 0;
        skip_ = 0;
        end_ = 0;
        return true;
    }

private:
    bool is_key_row(const uint64_t row_number) const {
        return interval_ != 0 && row_number != 0 && row_number % interval_ == 0;
    }

    void plain_run(const uint64_t column, const uint64_t length, const uint32_t index) {
        add(index, length);
        std::fill(relabelled_.data() + column, relabelled_.data() + column + length, index);
    }

    // Adds `length` pixels of `index` (or UNCHANGED) to the line: they
    // lengthen its last run, or start a new one.
    void add(const uint32_t index, const uint64_t length) {
        if (length == 0) {
            return;
        }
        if (open_length_ > 0 && open_index_ == index) {
            open_length_ += length;
            return;
        }
        close_run();
        open_index_ = index;
        open_length_ = length;
    }

    // The line's last run is complete: an unchanged one is the next
    // written run's skip.
    void close_run() {
        if (open_length_ == 0) {
            return;
        }
        records_.longest_run = std::max(records_.longest_run, open_length_);
        ++line_runs_;
        if (open_index_ == UNCHANGED) {
            skip_ = open_length_;
        } else {
            records_.runs.push_back({skip_, open_index_, open_length_});
            ++written_;
            skip_ = 0;
        }
        open_length_ = 0;
    }

    const uint64_t interval_;
    const uint64_t width_;
    const std::vector<uint32_t>& index_of_;
    MergedRecords& records_;
    std::vector<uint32_t> relabelled_;
    uint32_t open_index_ = 0;
    uint64_t open_length_ = 0;
    uint64_t skip_ = 0;
    uint64_t end_ = 0;
    uint32_t written_ = 0;
    uint64_t line_runs_ = 0;
};

MergedRecords merged_records(const StreamLayout& layout, const uint8_t* stream,
                             const std::vector<uint32_t>& index_of) {
    MergedRecords records;
    records.record_runs.reserve(layout.header.mask_height);
    const auto cut = [&](auto key) {
        using Key = decltype(key);
        MergingRows<Key> rows(layout, index_of, records);
        RasterDecoder<MergingRows<Key>, Key>(stream + layout.payload_offset(),
                                             layout.payload_size, layout.header,
                                             key_rows_of(layout, stream), layout.label_type, rows,
                                             true)
            .run();
    };
    if (layout.header.unique_symbols_count <= 256) {
        cut(uint8_t{});
    } else {
        cut(uint32_t{});
    }
    return records;
}

// The payload of the merged records under `header`, and the key rows' bit
// positions in it.
std::vector<uint8_t> merged_payload(const Header& header, const uint64_t interval,
                                    const MergedRecords& records,
                                    const std::vector<uint64_t>& table,
                                    const LabelType label_type,
                                    std::vector<uint64_t>& key_row_positions) {
    const unsigned entry_bits = 8 * label_bytes(label_type);
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    // At most a table, a run count per row and three fields per run.
    const uint64_t bits = uint64_t{entry_bits} * table.size() +
                          uint64_t{header.line_count_bit_width} * header.mask_height +
                          uint64_t{symbol_bits + 2 * count_bits} * records.runs.size();
    std::vector<uint8_t> payload((bits + 63) / 64 * 8 + 8);
    BitPacker packer(payload.data());
    for (const uint64_t label : table) {
        packer.put(label, entry_bits);
    }
    std::size_t next = 0;
    for (uint64_t row = 0; row < header.mask_height; ++row) {
        const bool key_row = interval != 0 && row != 0 && row % interval == 0;
        if (key_row) {
            key_row_positions.push_back(packer.bits_written());
        }
        const uint32_t count = records.record_runs[row];
        packer.put(count, header.line_count_bit_width);
        const bool plain = row == 0 || key_row;
        for (const std::size_t stop = next + count; next < stop; ++next) {
            const WrittenRun& run = records.runs[next];
            if (!plain) {
                packer.put(run.skip, count_bits);
            }
            packer.put(run.index, symbol_bits);
            packer.put(run.length, count_bits);
        }
    }
    const uint64_t written = packer.bits_written();
    packer.finish();
    payload.resize((written + 63) / 64 * 8);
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
    std::vector<uint8_t> payload;
    Header header = layout.header;
    header.version = version;
    if (table.size() == layout.header.unique_symbols_count) {
        payload = rewritten_payload(layout, stream, table, index_of, label_type,
                                    key_row_positions);
    } else {
        const MergedRecords records = merged_records(layout, stream, index_of);
        header.symbol_bit_width = bit_width(table.size() - 1);
        header.count_bit_width = bit_width(records.longest_run);
        header.line_count_bit_width = bit_width(records.most_runs);
        header.unique_symbols_count = static_cast<uint32_t>(table.size());
        payload = merged_payload(header, layout.key_row_interval, records, table, label_type,
                                 key_row_positions);
    }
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
