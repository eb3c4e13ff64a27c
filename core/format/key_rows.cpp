#include "key_rows.h"

#include <algorithm>

#include "../common/little_endian.h"

namespace rundle {

uint64_t key_row_count(const Header& header, const uint32_t key_row_interval) {
    if (key_row_interval == 0 || !has_pixels(header)) {
        return 0;
    }
    return (uint64_t{header.mask_height} - 1) / key_row_interval;
}

uint64_t stretch_count(const StreamLayout& layout) { return layout.key_row_count + 1; }

uint64_t stretch_start_row(const StreamLayout& layout, const uint64_t row) {
    if (layout.key_row_interval == 0) {
        return 0;
    }
    return row / layout.key_row_interval * layout.key_row_interval;
}

namespace {

// The raster bytes a decoder writes in the time it decodes one coded bit of
// the stream's version. Timed per stretch on one thread (-O3), a
// least-squares fit of time = bits * a + bytes * b on a 5471 x 7602 map of
// 2-byte labels and a 2448 x 2448 map of 1-byte labels gives a / b:
// - version 3, range-coded: 110 and 134 (about 11-15 ns a bit, 0.1 ns a byte);
// - version 2, bit-packed runs: 1 and 7 (0.1-0.3 ns a bit), as its stretches
//   take about equally long whatever their bits: writing the pixels dominates.
double pixel_bytes_per_bit(const StreamLayout& layout) {
    return layout.header.version == VERSION_3 ? 128.0 : 4.0;
}

// The payload bits stretch `stretch` takes by the index: from its entry (0
// for stretch 0) to the next (the payload's end for the last), 0 when they
// do not ascend.
uint64_t stretch_bits(const StreamLayout& layout, const uint8_t* stream, const uint64_t stretch) {
    const uint64_t payload_bits = uint64_t{layout.payload_size} * 8;
    const auto entry = [&](const uint64_t index) {
        return std::min(payload_bits,
                        load_le64(stream + layout.index_offset() + index * INDEX_ENTRY_SIZE));
    };
    const uint64_t begin = stretch == 0 ? 0 : entry(stretch - 1);
    const uint64_t end = stretch < layout.key_row_count ? entry(stretch) : payload_bits;
    return end > begin ? end - begin : 0;
}

}  // namespace

std::vector<uint64_t> weighted_share_starts(const StreamLayout& layout, const uint8_t* stream,
                                            const uint64_t first, const uint64_t stop,
                                            const uint64_t threads) {
    const uint64_t stretches = stop - first;
    const uint64_t shares = std::max<uint64_t>(1, std::min(threads, stretches));
    // A stretch weighs its coded bits and the pixels it writes: writing
    // pixel_bytes_per_bit raster bytes takes about as long as decoding a bit.
    const uint64_t height = layout.header.mask_height;
    const double row_weight = static_cast<double>(layout.header.mask_width) *
                              label_bytes(layout.label_type) / pixel_bytes_per_bit(layout);
    const uint64_t interval = layout.key_row_interval == 0 ? height : layout.key_row_interval;
    std::vector<double> before(stretches + 1, 0.0);
    for (uint64_t k = 0; k < stretches; ++k) {
        const uint64_t row = (first + k) * interval;
        const uint64_t rows = std::min(height, row + interval) - std::min(height, row);
        before[k + 1] = before[k] + 1.0 +
                        static_cast<double>(stretch_bits(layout, stream, first + k)) +
                        row_weight * static_cast<double>(rows);
    }
    std::vector<uint64_t> starts{first};
    for (uint64_t share = 1; share < shares; ++share) {
        const double target = before[stretches] * static_cast<double>(share) / static_cast<double>(shares);
        const uint64_t least = starts.back() - first + 1;  // at least one stretch per share
        uint64_t k = least;
        while (k < stretches && before[k] < target) {
            ++k;
        }
        // the stretch boundary nearest the target, of the two around it
        if (k > least && target - before[k - 1] < before[k] - target) {
            --k;
        }
        // leave at least one stretch for each share after this one
        starts.push_back(first + std::min(k, stretches - (shares - share)));
    }
    return starts;
}

std::vector<uint64_t> thread_share_bounds(const StreamLayout& layout, const uint8_t* stream,
                                          const uint64_t threads) {
    std::vector<uint64_t> bounds =
        weighted_share_starts(layout, stream, 0, stretch_count(layout), threads);
    for (uint64_t& bound : bounds) {
        bound *= layout.key_row_interval;
    }
    bounds.push_back(layout.header.mask_height);
    return bounds;
}

}  // namespace rundle
