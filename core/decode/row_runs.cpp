/*
 * Turns a stream's rows into runs of symbol table entries and hands them to a callback one row at
 * a time. For versions 1 and 2 the record reader's changed runs are gathered until the row
 * finishes, then merged into the runs of the row above; for version 3 the runs are copied from the
 * stretch decoder's boundaries and symbols. Both paths keep the last row's runs and pass them
 * again for an equal row, overwriting them later, so a callback that needs a row afterwards has to
 * copy it.
 */
#include "row_runs.h"

#include <algorithm>

#include "entropy_decoder.h"
#include "record_reader.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// A changed run of a row as its record gives it.
struct Span {
    // Columns are half-open, [begin, end), so a span may begin exactly where the one before it
    // ended.
    uint32_t begin;
    uint32_t end;
    uint32_t key;
};

// The row above (`above`) with `spans` (ascending, apart) written over it,
// neighbouring runs of one entry joined. Written through pointers into
// room for every run it can have: the work is in the rows' runs.
void overwrite(const RowRuns& above, const std::vector<Span>& spans, const uint32_t width,
               RowRuns& row) {
    // A span adds its own run and can split one run above in two, so it costs at most two more.
    // The writes through the pointers are not checked against this size.
    const std::size_t most = above.ends.size() + 2 * spans.size() + 1;
    row.ends.resize(most);
    row.keys.resize(most);
    uint32_t* const ends = row.ends.data();
    uint32_t* const keys = row.keys.data();
    std::size_t count = 0;
    const auto append = [&](const uint32_t end, const uint32_t key) {
        if (count != 0 && keys[count - 1] == key) {
            ends[count - 1] = end;
        } else {
            ends[count] = end;
            keys[count] = key;
            ++count;
        }
    };
    const uint32_t* const above_ends = above.ends.data();
    const uint32_t* const above_keys = above.keys.data();
    std::size_t run = 0;
    uint32_t column = 0;
    // Copies the row above from `column` up to `stop`. Both loops end without a bounds check
    // because the last run above ends at the width, which `stop` never passes. With ends {4, 10},
    // keys {1, 2} above and a span [2, 6) of key 2, this gives (2, 1), the span gives (6, 2), and
    // the copy to 10 joins it: ends {2, 10}, keys {1, 2}.
    const auto copy_above_to = [&](const uint32_t stop) {
        while (above_ends[run] <= column) {
            ++run;
        }
        while (above_ends[run] < stop) {
            append(above_ends[run], above_keys[run]);
            ++run;
        }
        // The run is cut at `stop` but `run` does not advance, since its remainder may reappear
        // after the span.
        append(stop, above_keys[run]);
    };
    for (const Span& span : spans) {
        if (column < span.begin) {
            copy_above_to(span.begin);
        }
        append(span.end, span.key);
        column = span.end;
    }
    if (column < width) {
        copy_above_to(width);
    }
    row.ends.resize(count);
    row.keys.resize(count);
}

// The Rows policy that turns the record reader's runs into RowRuns: the
// reader still rebuilds the row's keys in one row buffer, which nothing
// reads, while each row's runs are the row above's with its changed runs
// written over them, in work proportional to its runs.
template <class Key>
class RunRows : public OneRow<Key> {
public:
    RunRows(const Header& header, const OnRowRuns& on_row)
        : OneRow<Key>(header), width_(header.mask_width), on_row_(on_row) {}

    void first_row_run(const uint64_t column, const uint64_t length, const Key key) {
        add(column, length, key);
    }

    void changed_run(uint64_t /*row_number*/, const Key* /*row*/, const uint64_t column,
                     const uint64_t length, const Key key) {
        add(column, length, key);
    }

    bool finish_row(const uint64_t row_number, const Key* /*row*/) {
        // The first row is never equal, as the callback has seen no row before it. There `above_`
        // is still empty, so the spans must cover the whole width.
        const bool equal = spans_.empty() && started_;
        if (!equal) {
            overwrite(above_, spans_, width_, current_);
            // The finished row becomes the row above for the next one, and the old vectors are
            // kept as room to write it.
            std::swap(above_, current_);
            spans_.clear();
        }
        started_ = true;
        on_row_(row_number, equal, above_);
        return true;
    }

private:
    void add(const uint64_t column, const uint64_t length, const Key key) {
        // An empty run changes no pixel; kept, it would make an unchanged row count as different.
        if (length != 0) {
            spans_.push_back({static_cast<uint32_t>(column), static_cast<uint32_t>(column + length),
                              static_cast<uint32_t>(key)});
        }
    }

    const uint32_t width_;
    const OnRowRuns& on_row_;
    std::vector<Span> spans_;
    RowRuns above_;
    RowRuns current_;
    bool started_ = false;
};

template <class Key>
void read_record_runs(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                      const uint64_t stop, const OnRowRuns& on_row) {
    RunRows<Key> rows(layout.header, on_row);
    RasterDecoder<RunRows<Key>, Key>(stream + layout.payload_offset(), layout.payload_size,
                                     layout.header, key_rows_of(layout, stream),
                                     layout.label_type, rows, true)
        .run_rows(first, stop);
}

void read_entropy_runs(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                       const uint64_t stop, const OnRowRuns& on_row) {
    std::vector<uint64_t> table;
    RowRuns runs;
    for_each_entropy_row(layout, stream, first, stop, &table, SymbolRows{},
                         [&](const uint64_t row_number, const bool equal,
                             const StretchDecoder<SymbolRows>& decoder) {
                             // An equal row leaves `runs` as it is, except at the first call, when
                             // there is nothing to reuse yet.
                             if (!equal || runs.keys.empty()) {
                                 const FlatRow<uint32_t>& row = decoder.row();
                                 const uint32_t count = row.boundary_count();
                                 // `count` boundaries separate count + 1 runs. The first bound is
                                 // skipped because it is a start, not an end: bounds 0, 3, 7, 10
                                 // with a count of 2 give ends 3, 7, 10.
                                 runs.ends.assign(row.bounds() + 1, row.bounds() + count + 2);
                                 runs.keys.assign(row.symbols(), row.symbols() + count + 1);
                             }
                             on_row(row_number, equal && row_number != first, runs);
                         });
}

}  // namespace

std::vector<uint64_t> symbol_table(const StreamLayout& layout, const uint8_t* stream) {
    check_payload_bounds(layout, stream);
    if (layout.header.version == VERSION_3) {
        return has_pixels(layout.header) ? decode_entropy_table(layout, stream)
                                         : std::vector<uint64_t>{};
    }
    const unsigned bytes = label_bytes(layout.label_type);
    const uint64_t largest = largest_label(layout.label_type);
    const uint8_t* const at = stream + layout.payload_offset();
    std::vector<uint64_t> table(layout.header.unique_symbols_count);
    for (uint64_t entry = 0; entry < table.size(); ++entry) {
        uint64_t label = 0;
        for (unsigned byte = 0; byte < bytes; ++byte) {
            // Labels are stored lowest byte first: bytes 0x34, 0x12 give 0x1234. Widening before
            // the shift keeps the upper bytes of an 8-byte label.
            label |= uint64_t{at[entry * bytes + byte]} << (8 * byte);
        }
        if (label > largest) {
            decoder_faults::label_past_type(entry);
        }
        table[entry] = label;
    }
    return table;
}

void for_each_row_runs(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                       const uint64_t stop, const OnRowRuns& on_row) {
    check_payload_bounds(layout, stream);
    if (layout.header.version == VERSION_3) {
        read_entropy_runs(layout, stream, first, stop, on_row);
    } else if (layout.header.unique_symbols_count <= 256) {
        // With at most 256 entries the largest key is 255, which fits a byte; the callback
        // receives 32-bit keys either way.
        read_record_runs<uint8_t>(layout, stream, first, stop, on_row);
    } else {
        read_record_runs<uint32_t>(layout, stream, first, stop, on_row);
    }
}

}  // namespace rundle
