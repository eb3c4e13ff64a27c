#include "label_overlap.h"

#include <algorithm>
#include <numeric>

#include "../format/key_rows.h"
#include "pair_counts.h"
#include "record_reader.h"
#include "row_runs.h"
#include "whole_raster.h"

namespace rundle {

namespace {

// Rows between stretch starts of both streams: a multiple of both key row
// intervals, 0 when either stream has none.
uint64_t shared_interval(const StreamLayout& a, const StreamLayout& b) {
    const uint64_t ka = a.key_row_interval;
    const uint64_t kb = b.key_row_interval;
    if (ka == 0 || kb == 0) {
        return 0;
    }
    return ka / std::gcd(ka, kb) * kb;
}

// The distinct rows of one stream's rows [first, stop): each row's runs
// index, the runs of all of them in flat arrays.
struct StoredRows {
    std::vector<uint32_t> row_runs;  // per row, its index into `starts`
    std::vector<std::size_t> starts;  // per distinct row, its first run; then the total
    std::vector<uint32_t> ends;
    std::vector<uint32_t> keys;
};

StoredRows stored_rows(const StreamLayout& layout, const uint8_t* stream, const uint64_t first,
                       const uint64_t stop) {
    StoredRows stored;
    stored.row_runs.reserve(static_cast<std::size_t>(stop - first));
    for_each_row_runs(layout, stream, first, stop,
                      [&](uint64_t, const bool equal, const RowRuns& runs) {
                          if (!equal) {
                              stored.starts.push_back(stored.ends.size());
                              stored.ends.insert(stored.ends.end(), runs.ends.begin(),
                                                 runs.ends.end());
                              stored.keys.insert(stored.keys.end(), runs.keys.begin(),
                                                 runs.keys.end());
                          }
                          stored.row_runs.push_back(
                              static_cast<uint32_t>(stored.starts.size() - 1));
                      });
    stored.starts.push_back(stored.ends.size());
    return stored;
}

// Adds `rows` times the pixels each pair of keys shares in one row of a
// (runs [a_first, a_stop) of `a`) and one row of b.
void count_pairs(const StoredRows& a, const std::size_t a_row, const RowRuns& b,
                 const uint64_t rows, PairCounts& counts) {
    std::size_t i = a.starts[a_row];
    std::size_t j = 0;
    uint32_t column = 0;
    const std::size_t b_runs = b.ends.size();
    while (j < b_runs) {
        const uint32_t end = std::min(a.ends[i], b.ends[j]);
        counts.add(a.keys[i], b.keys[j], uint64_t{end - column} * rows);
        column = end;
        i += a.ends[i] == end;
        j += b.ends[j] == end;
    }
}

// Versions 1 and 2: the counts follow the pixels that change. Each pair of
// the first row is counted for every row left in the share; where a later
// row of either stream changes a span against the row above, the old pairs
// of the span are taken away for the rows left and the new ones added.
// Rows equal to the row above in both streams cost nothing.

// A span a record writes: columns [begin, end) now hold entry `key`.
struct WrittenSpan {
    uint32_t begin;
    uint32_t end;
    uint32_t key;
};

// One stream's rows [first, stop): the first row's entries, then each
// later row as the spans its record writes over the row above.
struct RowChanges {
    std::vector<uint32_t> first_row;
    std::vector<std::size_t> row_ends;  // per later row, the end of its spans
    std::vector<WrittenSpan> spans;
};

// The Rows policy that records stream a's rows from their runs alone.
template <class Key>
class ChangeRecorder : public OneRow<Key> {
public:
    static constexpr bool WRITES_PIXELS = false;

    ChangeRecorder(const Header& header, const uint64_t first, RowChanges& changes)
        : OneRow<Key>(header), first_(first), changes_(changes) {
        changes_.first_row.resize(has_pixels(header) ? header.mask_width : 0);
    }

    void first_row_run(const uint64_t column, const uint64_t length, const Key key) {
        std::fill_n(changes_.first_row.begin() + static_cast<std::ptrdiff_t>(column), length,
                    static_cast<uint32_t>(key));
    }

    void changed_run(const uint64_t row_number, const Key* /*row*/, const uint64_t column,
                     const uint64_t length, const Key key) {
        if (row_number == first_) {
            first_row_run(column, length, key);
        } else if (length != 0) {
            // Field by field: a span built whole and copied in stalls on
            // the copy's load of the two stores just made.
            std::vector<WrittenSpan>& spans = changes_.spans;
            spans.emplace_back();
            WrittenSpan& span = spans.back();
            span.begin = static_cast<uint32_t>(column);
            span.end = static_cast<uint32_t>(column + length);
            span.key = static_cast<uint32_t>(key);
        }
    }

    bool finish_row(const uint64_t row_number, const Key* /*row*/) {
        if (row_number != first_) {
            changes_.row_ends.push_back(changes_.spans.size());
        }
        return true;
    }

private:
    const uint64_t first_;
    RowChanges& changes_;
};

template <class Key>
RowChanges recorded_changes(const StreamLayout& layout, const uint8_t* stream,
                            const uint64_t first, const uint64_t stop) {
    RowChanges changes;
    changes.row_ends.reserve(static_cast<std::size_t>(stop - first));
    ChangeRecorder<Key> rows(layout.header, first, changes);
    RasterDecoder<ChangeRecorder<Key>, Key>(stream + layout.payload_offset(),
                                            layout.payload_size, layout.header,
                                            key_rows_of(layout, stream), layout.label_type, rows,
                                            true)
        .run_rows(first, stop);
    return changes;
}

// Calls visit(x, y, begin, end) for each span of [begin, end) where x[c]
// and y[c] stay the same.
template <class X, class Y, class Visit>
void for_each_pair_span(const X* x, const Y* y, const uint64_t begin, const uint64_t end,
                        Visit&& visit) {
    for (uint64_t column = begin; column < end;) {
        const X key_x = x[column];
        const Y key_y = y[column];
        uint64_t next = column + 1;
        while (next < end && x[next] == key_x && y[next] == key_y) {
            ++next;
        }
        visit(key_x, key_y, column, next);
        column = next;
    }
}

// The Rows policy of stream b that keeps stream a's current row beside the
// record reader's row of b and counts the pairs as both change.
template <class Key>
class ChangeCounter : public OneRow<Key> {
public:
    ChangeCounter(const Header& header, const uint64_t first, const uint64_t stop,
                  const RowChanges& a, PairCounts& counts)
        : OneRow<Key>(header),
          first_(first),
          stop_(stop),
          width_(header.mask_width),
          a_changes_(a),
          a_row_(a.first_row),
          counts_(counts) {}

    void changed_run(const uint64_t row_number, const Key* row, const uint64_t column,
                     const uint64_t length, const Key key) {
        if (row_number == first_) {
            return;
        }
        change_a(row_number, row);
        const uint64_t left = stop_ - row_number;
        for_each_pair_span(a_row_.data(), row, column, column + length,
                           [&](const uint32_t a_key, const Key old, const uint64_t begin,
                               const uint64_t end) {
                               counts_.add(a_key, old, uint64_t{0} - (end - begin) * left);
                               counts_.add(a_key, key, (end - begin) * left);
                           });
    }

    bool finish_row(const uint64_t row_number, const Key* row) {
        if (row_number == first_) {
            const uint64_t left = stop_ - first_;
            for_each_pair_span(a_row_.data(), row, 0, width_,
                               [&](const uint32_t a_key, const Key b_key, const uint64_t begin,
                                   const uint64_t end) {
                                   counts_.add(a_key, b_key, (end - begin) * left);
                               });
        } else {
            change_a(row_number, row);
            a_changed_ = false;
        }
        return true;
    }

private:
    // Writes stream a's spans of the row over its row above, once per row,
    // against b's pixels of the row above (or of this row where b keeps
    // them): the pairs move either way.
    void change_a(const uint64_t row_number, const Key* b_row) {
        if (a_changed_) {
            return;
        }
        a_changed_ = true;
        const std::size_t later_row = static_cast<std::size_t>(row_number - first_ - 1);
        const std::size_t begin = later_row == 0 ? 0 : a_changes_.row_ends[later_row - 1];
        const std::size_t end = a_changes_.row_ends[later_row];
        const uint64_t left = stop_ - row_number;
        uint32_t* const a_row = a_row_.data();
        for (std::size_t at = begin; at < end; ++at) {
            const WrittenSpan& span = a_changes_.spans[at];
            for_each_pair_span(a_row, b_row, span.begin, span.end,
                               [&](const uint32_t old, const Key b_key, const uint64_t from,
                                   const uint64_t to) {
                                   counts_.add(old, b_key, uint64_t{0} - (to - from) * left);
                                   counts_.add(span.key, b_key, (to - from) * left);
                               });
            std::fill(a_row + span.begin, a_row + span.end, span.key);
        }
    }

    const uint64_t first_;
    const uint64_t stop_;
    const uint64_t width_;
    const RowChanges& a_changes_;
    std::vector<uint32_t> a_row_;
    PairCounts& counts_;
    bool a_changed_ = false;
};

template <class Key>
void count_changes(const StreamLayout& layout_b, const uint8_t* stream_b, const uint64_t first,
                   const uint64_t stop, const RowChanges& a, PairCounts& counts) {
    ChangeCounter<Key> rows(layout_b.header, first, stop, a, counts);
    RasterDecoder<ChangeCounter<Key>, Key>(stream_b + layout_b.payload_offset(),
                                           layout_b.payload_size, layout_b.header,
                                           key_rows_of(layout_b, stream_b), layout_b.label_type,
                                           rows, true)
        .run_rows(first, stop);
}

void count_record_pairs(const StreamLayout& layout_a, const uint8_t* stream_a,
                        const StreamLayout& layout_b, const uint8_t* stream_b,
                        const uint64_t first, const uint64_t stop, PairCounts& counts) {
    check_payload_bounds(layout_a, stream_a);
    check_payload_bounds(layout_b, stream_b);
    const RowChanges a = layout_a.header.unique_symbols_count <= 256
                             ? recorded_changes<uint8_t>(layout_a, stream_a, first, stop)
                             : recorded_changes<uint32_t>(layout_a, stream_a, first, stop);
    if (layout_b.header.unique_symbols_count <= 256) {
        count_changes<uint8_t>(layout_b, stream_b, first, stop, a, counts);
    } else {
        count_changes<uint32_t>(layout_b, stream_b, first, stop, a, counts);
    }
}

std::vector<LabelPairCount> by_label(const PairCounts& counts, const std::vector<uint64_t>& table_a,
                                     const std::vector<uint64_t>& table_b) {
    std::vector<LabelPairCount> pairs;
    counts.for_each([&](const uint32_t key_a, const uint32_t key_b, const uint64_t pixels) {
        pairs.push_back({table_a[key_a], table_b[key_b], pixels});
    });
    return merged_overlaps({pairs});
}

}  // namespace

std::vector<uint64_t> shared_share_bounds(const StreamLayout& a, const StreamLayout& b,
                                          const uint64_t threads) {
    const uint64_t height = a.header.mask_height;
    const uint64_t interval = has_pixels(a.header) ? shared_interval(a, b) : 0;
    const uint64_t stretches = interval == 0 ? 1 : (height + interval - 1) / interval;
    const uint64_t shares = std::max<uint64_t>(1, std::min(threads, stretches));
    std::vector<uint64_t> bounds;
    for (uint64_t share = 0; share < shares; ++share) {
        bounds.push_back(share * stretches / shares * interval);
    }
    bounds.push_back(height);
    return bounds;
}

std::vector<LabelPairCount> label_overlap(const StreamLayout& layout_a, const uint8_t* stream_a,
                                          const StreamLayout& layout_b, const uint8_t* stream_b,
                                          const uint64_t first, const uint64_t stop) {
    const std::vector<uint64_t> table_a = symbol_table(layout_a, stream_a);
    const std::vector<uint64_t> table_b = symbol_table(layout_b, stream_b);
    PairCounts counts(table_a.size(), table_b.size());
    if (layout_a.header.version != VERSION_3 && layout_b.header.version != VERSION_3) {
        count_record_pairs(layout_a, stream_a, layout_b, stream_b, first, stop, counts);
        return by_label(counts, table_a, table_b);
    }
    const StoredRows a = stored_rows(layout_a, stream_a, first, stop);
    // Rows equal to the row above in both streams are counted with the
    // first row of their stretch, by `repeats`.
    std::size_t pending_a = 0;
    RowRuns pending_b;
    uint64_t repeats = 0;
    for_each_row_runs(layout_b, stream_b, first, stop,
                      [&](const uint64_t row_number, const bool equal, const RowRuns& runs) {
                          const std::size_t a_row = a.row_runs[row_number - first];
                          if (repeats != 0 && equal && a_row == pending_a) {
                              ++repeats;
                              return;
                          }
                          if (repeats != 0) {
                              count_pairs(a, pending_a, pending_b, repeats, counts);
                          }
                          pending_a = a_row;
                          pending_b = runs;
                          repeats = 1;
                      });
    if (repeats != 0) {
        count_pairs(a, pending_a, pending_b, repeats, counts);
    }
    return by_label(counts, table_a, table_b);
}

std::vector<LabelPairCount> merged_overlaps(
    const std::vector<std::vector<LabelPairCount>>& parts) {
    std::vector<LabelPairCount> all;
    for (const std::vector<LabelPairCount>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end(), [](const LabelPairCount& x, const LabelPairCount& y) {
        return x.label_a != y.label_a ? x.label_a < y.label_a : x.label_b < y.label_b;
    });
    std::vector<LabelPairCount> merged;
    for (const LabelPairCount& pair : all) {
        if (!merged.empty() && merged.back().label_a == pair.label_a &&
            merged.back().label_b == pair.label_b) {
            merged.back().pixels += pair.pixels;
        } else {
            merged.push_back(pair);
        }
    }
    return merged;
}

}  // namespace rundle
