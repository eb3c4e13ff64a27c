// The record reader behind every decoding entry point: it walks a stream's
// payload row by row, checks every run, and writes each row where its Rows
// policy says. The whole-raster policy lives in whole_raster.cpp; policies that
// keep a single row (row ranges, label statistics) derive from OneRow below.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "../common/bit_reader.h"
#include "../common/little_endian.h"
#include "../format/header.h"
#include "../format/stream_layout.h"

namespace rundle {

namespace decoder_faults {

// The decoder's refusals, kept out of line so the loops stay small.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void payload_ends_in(uint64_t row);
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void bad_symbol(uint64_t index, uint64_t row,
                                                             uint64_t table_size);
// A version-3 label decoded as a step below symbol 0.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void negative_symbol(int64_t index, uint64_t row);
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void label_past_type(uint64_t entry);
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void run_past_row(uint64_t row, uint64_t width);
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void too_many_runs(uint64_t count, uint64_t row,
                                                                uint64_t width);

}  // namespace decoder_faults

// Stores 32 bytes of copies of `value` at `destination`: two 16-byte stores.
template <class T>
inline void store_32_bytes_of(T* destination, const T value) {
#if defined(__SSE2__) || defined(_M_X64)
    __m128i copies;
    if constexpr (sizeof(T) == 1) {
        copies = _mm_set1_epi8(static_cast<char>(value));
    } else if constexpr (sizeof(T) == 2) {
        copies = _mm_set1_epi16(static_cast<short>(value));
    } else if constexpr (sizeof(T) == 4) {
        copies = _mm_set1_epi32(static_cast<int>(value));
    } else {
        copies = _mm_set1_epi64x(static_cast<long long>(value));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), copies);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination) + 1, copies);
#else
    for (std::size_t k = 0; k < 32 / sizeof(T); ++k) {
        destination[k] = value;
    }
#endif
}

// Sets `length` pixels from `destination` on to `value`.
template <class T>
inline void fill_pixels(T* destination, const uint64_t length, const T value) {
    if constexpr (sizeof(T) == 1) {
        std::memset(destination, value, static_cast<std::size_t>(length));
    } else {
        std::fill_n(destination, static_cast<std::size_t>(length), value);
    }
}

// Where the key rows' records start: the interval K (0: none) and the
// stream's index of payload bit positions, 8 little-endian bytes per key
// row K, 2K, ...
struct KeyRows {
    uint32_t interval = 0;
    const uint8_t* index = nullptr;
    uint64_t count = 0;

    // The first key row after `row`; no row's number when there is none.
    uint64_t next_after(const uint64_t row) const {
        return interval == 0 ? ~uint64_t{0} : (row / interval + 1) * interval;
    }
    uint64_t position_of(const uint64_t key_row) const {
        return load_le64(index + (key_row / interval - 1) * INDEX_ENTRY_SIZE);
    }
};

// The record reader's view of an accepted stream's key rows.
inline KeyRows key_rows_of(const StreamLayout& layout, const uint8_t* stream) {
    KeyRows key_rows;
    key_rows.interval = layout.key_row_interval;
    key_rows.index = stream + layout.index_offset();
    key_rows.count = layout.key_row_count;
    return key_rows;
}

// The hooks a Rows policy offers the decoder, here doing nothing. A policy
// hides the ones it needs; the decoder calls them on the policy's own type,
// so the empty ones cost nothing.
struct NoRowHooks {
    // Whether the decoder writes the rows' pixels; a policy that only
    // follows the runs through its hooks says false, and the rows then hold
    // nothing the hooks may read.
    static constexpr bool WRITES_PIXELS = true;
    // A run of row 0, once checked and before it is written.
    template <class T>
    static void first_row_run(uint64_t /*column*/, uint64_t /*length*/, T /*value*/) {}
    // A changed run of a later row, or a run of a key row, once checked and
    // before it overwrites `row`, which (in a policy of one row buffer)
    // still holds the row above at the run's columns.
    template <class T>
    static void changed_run(uint64_t /*row_number*/, const T* /*row*/, uint64_t /*column*/,
                            uint64_t /*length*/, T /*value*/) {}
    // The row is complete; returning false stops decoding after it.
    template <class T>
    static bool finish_row(uint64_t /*row_number*/, const T* /*row*/) { return true; }
};

// A Rows policy that decodes every row in place into one buffer of one row:
// a later row starts as the row above because it is the same memory, and
// every run is written exactly (no fixed store past a run). A mask without
// pixels gets no buffer: its stream writes no row, however wide its header
// says the rows are.
template <class T>
class OneRow : public NoRowHooks {
public:
    explicit OneRow(const Header& header)
        : buffer_(has_pixels(header) ? header.mask_width : 0) {}

    T* row(uint64_t /*row_number*/) { return buffer_.data(); }
    static uint64_t writable_after(const T* /*destination*/) { return 0; }
    static void start_later_row(T* /*row*/, uint64_t /*width*/) {}

private:
    std::vector<T> buffer_;
};

// Reads the records of one stream. Every run is checked against the payload,
// the symbol table and its row before a pixel is written, and a fault is
// reported exactly as a field-by-field reading would meet it.
//
// The fast path: when a row's whole record lies inside the payload with a
// word to spare, each run's fields come from one unaligned 64-bit load, and
// one branch per run covers every check (the slow refusal path then finds
// which one failed). Where the policy allows it (a whole raster, rows one
// after another), runs of up to 32 bytes are written with a 32-byte store of
// the value and a 32-byte copy that restores, from the row above, the pixels
// after the run that the store overwrote.
//
// T is the pixel type written (uint8_t to uint64_t). The table's entries
// are labels of `label_type`, 8 times its bytes wide in the payload, and
// none above its largest label (1 for booleans); with
// `symbol_indices` the rows receive each run's symbol index instead of its
// table entry (T must then hold every index).
//
// `Rows` gives row(r) (where row r is written), writable_after(p) (how many
// pixels after p a fixed store may overwrite; 0 means exact writes only),
// start_later_row(row, width) (makes a later row equal the row above) and the
// hooks of NoRowHooks.
template <class Rows, class T>
class RasterDecoder {
public:
    RasterDecoder(const uint8_t* payload, const std::size_t payload_size, const Header& header,
                  const KeyRows& key_rows, const LabelType label_type, Rows& rows,
                  const bool symbol_indices = false)
        : reader_(payload, payload_size),
          header_(header),
          key_rows_(key_rows),
          entry_bits_(8 * label_bytes(label_type)),
          largest_label_(largest_label(label_type)),
          symbol_indices_(symbol_indices),
          width_(header.mask_width),
          rows_(rows),
          symbol_bits_(header.symbol_bit_width),
          count_bits_(header.count_bit_width),
          pair_bits_(symbol_bits_ + count_bits_),
          triple_bits_(symbol_bits_ + 2 * count_bits_),
          symbol_mask_(low_mask(symbol_bits_)),
          count_mask_(low_mask(count_bits_)) {}

    // Decodes every row.
    void run() { run_rows(0, header_.mask_height); }

    // Decodes rows [first, stop), where `first` is row 0 or a key row whose
    // record the index locates, and checks that the record after them starts
    // where the index says when it belongs to a key row. Stops early when
    // the policy's finish_row says so.
    void run_rows(const uint64_t first, const uint64_t stop) {
        read_symbol_table();
        if (!has_pixels(header_)) {
            need_bits(header_.line_count_bit_width, 0);
            if (reader_.read_bits_unchecked(header_.line_count_bit_width) != 0) {
                refuse_corrupt_stream("row 0 holds runs although the mask has no pixels.");
            }
            return;
        }
        if (first != 0) {
            seek_key_row(first);
        }
        decode_plain_row(first);
        if (!rows_.finish_row(first, rows_.row(first))) {
            return;
        }
        // The rows between two key rows go through a loop of their own.
        uint64_t next_key_row = key_rows_.next_after(first);
        uint64_t row = first + 1;
        while (row < stop) {
            const uint64_t stretch_end = std::min(stop, next_key_row);
            for (; row < stretch_end; ++row) {
                decode_later_row(row);
                if (!rows_.finish_row(row, rows_.row(row))) {
                    return;
                }
            }
            if (row < stop) {
                check_key_row_position(row);
                decode_plain_row(row);
                if (!rows_.finish_row(row, rows_.row(row))) {
                    return;
                }
                next_key_row = key_rows_.next_after(row);
                ++row;
            }
        }
        if (stop < header_.mask_height && stop == next_key_row) {
            check_key_row_position(stop);
        }
    }

private:
    // One load yields at least 57 bits at any bit position.
    static constexpr unsigned ONE_LOAD_BITS = 57;
    // Pixels in the 32 bytes a short run's store covers.
    static constexpr uint64_t SHORT_RUN = 32 / sizeof(T);

    static uint64_t low_mask(const unsigned width) {
        return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    }

    void read_symbol_table() {
        if (reader_.bits_remaining() / entry_bits_ < header_.unique_symbols_count) {
            refuse_corrupt_stream("the payload ends inside the symbol table of " +
                                    std::to_string(header_.unique_symbols_count) + " entries.");
        }
        // Tables of up to 256 entries need no allocation; a longer one is
        // bounded by the payload's size.
        table_size_ = header_.unique_symbols_count;
        if (table_size_ > small_table_.size()) {
            large_table_.resize(table_size_);
            table_ = large_table_.data();
        }
        for (uint64_t entry = 0; entry < table_size_; ++entry) {
            const uint64_t label = read_table_entry();
            if (label > largest_label_) {
                decoder_faults::label_past_type(entry);
            }
            table_[entry] = static_cast<T>(symbol_indices_ ? entry : label);
        }
    }

    // An entry of up to 64 bits, in fields of at most 32 (read_bits takes 63).
    uint64_t read_table_entry() {
        if (entry_bits_ <= 32) {
            return reader_.read_bits_unchecked(entry_bits_);
        }
        const uint64_t low = reader_.read_bits_unchecked(32);
        return low | reader_.read_bits_unchecked(entry_bits_ - 32) << 32;
    }

    // Moves the reader to the record of key row `row`, as the index gives it.
    void seek_key_row(const uint64_t row) {
        const uint64_t position = key_rows_.position_of(row);
        if (position > reader_.total_bits()) {
            refuse_corrupt_stream("the key row index places row " + std::to_string(row) +
                                    " at payload bit " + std::to_string(position) +
                                    ", past the payload's " +
                                    std::to_string(reader_.total_bits()) + " bits.");
        }
        reader_.seek(position);
    }

    void check_key_row_position(const uint64_t row) const {
        const uint64_t indexed = key_rows_.position_of(row);
        if (indexed != reader_.position()) {
            refuse_corrupt_stream("the key row index places row " + std::to_string(row) +
                                    " at payload bit " + std::to_string(indexed) +
                                    ", but its record starts at bit " +
                                    std::to_string(reader_.position()) + ".");
        }
    }

    // Makes sure the next `bits` bits lie inside the payload.
    void need_bits(const uint64_t bits, const uint64_t row) const {
        if (reader_.bits_remaining() < bits) {
            decoder_faults::payload_ends_in(row);
        }
    }

    uint64_t read_run_count(const uint64_t row) {
        need_bits(header_.line_count_bit_width, row);
        const uint64_t count = reader_.read_bits_unchecked(header_.line_count_bit_width);
        if (count > width_) {
            decoder_faults::too_many_runs(count, row, width_);
        }
        return count;
    }

    T symbol_value(const uint64_t index, const uint64_t row) const {
        if (index >= table_size_) {
            decoder_faults::bad_symbol(index, row, table_size_);
        }
        return table_[index];
    }

    // Checks that a span of `length` pixels starting at `column` ends
    // within the row; written so that no sum can wrap.
    void check_fits(const uint64_t column, const uint64_t length, const uint64_t row) const {
        if (length > width_ - column) {
            decoder_faults::run_past_row(row, width_);
        }
    }

    // Whether a record of `runs` runs of `run_bits` bits each, starting at
    // the read position, can take the fast path. `runs` <= width < 2^32 and
    // run_bits < 2^8, so the product cannot wrap.
    bool record_is_fast(const uint64_t runs, const unsigned run_bits) const {
        return run_bits <= ONE_LOAD_BITS && reader_.bits_remaining() >= runs * run_bits + 64;
    }

    // The bits at bit `position` of `payload`, at least ONE_LOAD_BITS of
    // them valid.
    static uint64_t bits_at(const uint8_t* payload, const uint64_t position) {
        return load_le64(payload + position / 8) >> (position % 8);
    }

    // Row 0 or a key row: runs of symbols covering the row.
    void decode_plain_row(const uint64_t row_number) {
        const uint64_t runs = read_run_count(row_number);
        if (record_is_fast(runs, pair_bits_)) {
            decode_plain_row_fast(runs, row_number);
        } else {
            decode_plain_row_checked(runs, row_number);
        }
    }

    void plain_run_hook(const uint64_t row_number, const T* row, const uint64_t column,
                        const uint64_t length, const T value) {
        if (row_number == 0) {
            rows_.first_row_run(column, length, value);
        } else {
            rows_.changed_run(row_number, row, column, length, value);
        }
    }

    // The fast loops copy what they use into locals: a pixel store may
    // alias any byte, so members would be loaded again after every store.
    void decode_plain_row_fast(const uint64_t runs, const uint64_t row_number) {
        const uint8_t* const payload = reader_.payload();
        const T* const table = table_;
        const uint64_t table_size = table_size_;
        const uint64_t width = width_;
        const uint64_t symbol_mask = symbol_mask_;
        const uint64_t count_mask = count_mask_;
        const unsigned symbol_bits = symbol_bits_;
        const unsigned pair_bits = pair_bits_;
        T* const row = rows_.row(row_number);
        const uint64_t writable = rows_.writable_after(row);
        uint64_t position = reader_.position();
        uint64_t column = 0;
        for (uint64_t run = 0; run < runs; ++run) {
            const uint64_t fields = bits_at(payload, position);
            position += pair_bits;
            const uint64_t index = fields & symbol_mask;
            const uint64_t length = (fields >> symbol_bits) & count_mask;
            if (index >= table_size || length > width - column) {
                symbol_value(index, row_number);
                decoder_faults::run_past_row(row_number, width);
            }
            const T value = table[index];
            plain_run_hook(row_number, row, column, length, value);
            if constexpr (Rows::WRITES_PIXELS) {
                // Later runs overwrite what a short run's store writes past it.
                if (length <= SHORT_RUN && column + SHORT_RUN <= writable) {
                    store_32_bytes_of(row + column, value);
                } else {
                    fill_pixels(row + column, length, value);
                }
            }
            column += length;
        }
        reader_.seek(position);
        check_plain_row_covered(column, row_number);
    }

    void decode_plain_row_checked(const uint64_t runs, const uint64_t row_number) {
        T* const row = rows_.row(row_number);
        uint64_t column = 0;
        for (uint64_t run = 0; run < runs; ++run) {
            need_bits(pair_bits_, row_number);
            const T value =
                symbol_value(reader_.read_bits_unchecked(symbol_bits_), row_number);
            const uint64_t length = reader_.read_bits_unchecked(count_bits_);
            check_fits(column, length, row_number);
            plain_run_hook(row_number, row, column, length, value);
            if constexpr (Rows::WRITES_PIXELS) {
                fill_pixels(row + column, length, value);
            }
            column += length;
        }
        check_plain_row_covered(column, row_number);
    }

    void check_plain_row_covered(const uint64_t column, const uint64_t row_number) const {
        if (column != width_) {
            refuse_corrupt_stream("the runs of row " + std::to_string(row_number) + " cover " +
                                    std::to_string(column) + " of " + std::to_string(width_) +
                                    " columns.");
        }
    }

    void decode_later_row(const uint64_t row_number) {
        T* const row = rows_.row(row_number);
        rows_.start_later_row(row, width_);
        const uint64_t runs = read_run_count(row_number);
        if (runs == 0) {
            return;
        }
        if (record_is_fast(runs, triple_bits_)) {
            decode_later_row_fast(row, runs, row_number);
        } else {
            decode_later_row_checked(row, runs, row_number);
        }
    }

    void decode_later_row_fast(T* const row, const uint64_t runs, const uint64_t row_number) {
        Rows& rows = rows_;
        const uint8_t* const payload = reader_.payload();
        const T* const table = table_;
        const uint64_t table_size = table_size_;
        const uint64_t width = width_;
        const uint64_t symbol_mask = symbol_mask_;
        const uint64_t count_mask = count_mask_;
        const unsigned count_bits = count_bits_;
        const unsigned length_shift = count_bits_ + symbol_bits_;
        const unsigned triple_bits = triple_bits_;
        // The restoring copy reads the row above at the columns it writes,
        // which must not overlap: rows of at least 32 bytes.
        const uint64_t writable = width >= SHORT_RUN ? rows.writable_after(row) : 0;
        uint64_t position = reader_.position();
        uint64_t column = 0;
        for (uint64_t run = 0; run < runs; ++run) {
            const uint64_t fields = bits_at(payload, position);
            position += triple_bits;
            const uint64_t skip = fields & count_mask;
            const uint64_t index = (fields >> count_bits) & symbol_mask;
            const uint64_t length = (fields >> length_shift) & count_mask;
            // skip and length are below 2^57 and column at most 2^32: no wrap.
            if (column + skip + length > width || index >= table_size) {
                refuse_run(column, skip, index, row_number);
            }
            column += skip;
            T* const destination = row + column;
            const T value = table[index];
            rows.changed_run(row_number, static_cast<const T*>(row), column, length, value);
            if constexpr (Rows::WRITES_PIXELS) {
                if (length <= SHORT_RUN && column + length + SHORT_RUN <= writable) {
                    store_32_bytes_of(destination, value);
                    std::memcpy(destination + length, destination + length - width, 32);
                } else {
                    fill_pixels(destination, length, value);
                }
            }
            column += length;
        }
        reader_.seek(position);
    }

    // Reports the first fault of a run in the order a field-by-field
    // reading meets them: the skip, the symbol index, then the length.
    [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void refuse_run(const uint64_t column,
                                                                 const uint64_t skip,
                                                                 const uint64_t index,
                                                                 const uint64_t row) const {
        check_fits(column, skip, row);
        symbol_value(index, row);
        decoder_faults::run_past_row(row, width_);
    }

    void decode_later_row_checked(T* const row, const uint64_t runs, const uint64_t row_number) {
        for (uint64_t run = 0, column = 0; run < runs; ++run) {
            need_bits(triple_bits_, row_number);
            const uint64_t skip = reader_.read_bits_unchecked(count_bits_);
            check_fits(column, skip, row_number);
            column += skip;
            const T value = symbol_value(reader_.read_bits_unchecked(symbol_bits_), row_number);
            const uint64_t length = reader_.read_bits_unchecked(count_bits_);
            check_fits(column, length, row_number);
            rows_.changed_run(row_number, static_cast<const T*>(row), column, length, value);
            if constexpr (Rows::WRITES_PIXELS) {
                fill_pixels(row + column, length, value);
            }
            column += length;
        }
    }

    BitReader reader_;
    const Header& header_;
    const KeyRows key_rows_;
    const unsigned entry_bits_;
    const uint64_t largest_label_;
    const bool symbol_indices_;
    const uint64_t width_;
    Rows& rows_;
    const unsigned symbol_bits_;
    const unsigned count_bits_;
    const unsigned pair_bits_;
    const unsigned triple_bits_;
    const uint64_t symbol_mask_;
    const uint64_t count_mask_;
    std::array<T, 256> small_table_{};
    std::vector<T> large_table_;
    T* table_ = small_table_.data();
    uint64_t table_size_ = 0;
};

}  // namespace rundle
