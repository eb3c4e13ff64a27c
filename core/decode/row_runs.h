// The rows of a stream of any version as runs: for each row, where its runs
// end and which entry of the symbol table each one holds, read through the
// version's own record reader (versions 1 and 2) or stretch decoder
// (version 3) with working memory of one row; no raster is built.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../format/stream_layout.h"

namespace rundle {

// A row as runs: run i covers columns [ends[i - 1], ends[i]) (from 0 for the
// first) and holds symbol table entry keys[i]. Neighbouring runs may hold
// the same entry; the last run ends at the mask's width.
struct RowRuns {
    std::vector<uint32_t> ends;
    std::vector<uint32_t> keys;

    void clear() {
        ends.clear();
        keys.clear();
    }
};

// Called for each row: its number, whether it equals the row above (its
// runs are then those of the last call), and its runs.
using OnRowRuns = std::function<void(uint64_t row_number, bool equal_to_above, const RowRuns&)>;

// The stream's symbol table in its stored order (entries as bit patterns;
// an entry may repeat). `layout` is the stream's accepted layout, its
// payload bounds checked; throws std::invalid_argument as decode_stream
// does for a label past the type or a table the payload cannot hold.
std::vector<uint64_t> symbol_table(const StreamLayout& layout, const uint8_t* stream);

// Calls on_row for rows [first, stop) of the accepted stream, `first` being
// 0 or the first row of a stretch. Every record read is checked as
// decode_stream checks it (a stretch read to its end included), and a
// fault throws std::invalid_argument in decode_stream's words. A mask
// without pixels calls nothing.
void for_each_row_runs(const StreamLayout& layout, const uint8_t* stream, uint64_t first,
                       uint64_t stop, const OnRowRuns& on_row);

}  // namespace rundle
