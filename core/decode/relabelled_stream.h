// A version-1 or version-2 stream with its labels replaced. Replaced one
// for one, the runs stay as they are, so the records are copied field by
// field with each symbol index mapped to the new table's. Where labels
// merge, each row's line is cut again as the encoder cuts it, from the
// relabelled row above and the stream's changed runs. Either way the record
// reader checks every run as decode_stream does, and no raster is built.
#pragma once

#include <cstdint>
#include <vector>

#include "../format/label_type.h"
#include "../format/stream_layout.h"

namespace rundle {

// The stream whose table is `table` (bit patterns of `label_type`,
// strictly ascending, as the encoder writes them) and whose mask is that of
// the accepted stream at `stream` with symbol index s becoming index_of[s],
// written as `version` (1 or 2) with the stream's key row interval. With as
// many entries as the stream's table (labels replaced one for one) the runs
// are the stream's; with fewer (index_of merging entries) they are cut again
// and the header's widths chosen as the encoder chooses them. For a stream
// the encoder wrote it is byte for byte the encoding of the relabelled
// raster. Throws std::invalid_argument for a broken stream
// as decode_stream does, and for arguments that do not fit (an empty table
// or one longer than the stream's, an index past it, version 1 with key
// rows or a label type other than uint8, a version-3 stream, a mask
// without pixels).
std::vector<uint8_t> relabelled_stream(const StreamLayout& layout, const uint8_t* stream,
                                       const std::vector<uint64_t>& table,
                                       const std::vector<uint32_t>& index_of,
                                       LabelType label_type, uint8_t version);

}  // namespace rundle
