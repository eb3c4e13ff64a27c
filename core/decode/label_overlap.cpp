#include "label_overlap.h"

#include <algorithm>
#include <numeric>

#include "../format/key_rows.h"
#include "pair_counts.h"
#include "row_runs.h"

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
    const StoredRows a = stored_rows(layout_a, stream_a, first, stop);
    PairCounts counts(table_a.size(), table_b.size());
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
