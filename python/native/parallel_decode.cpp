#include "parallel_decode.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rundle.h"
#include "run_shares.h"

namespace pyrundle_native {

void decode_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream, void* raster,
                       const unsigned threads) {
    if (layout.key_row_interval == 0 || threads <= 1) {
        rundle::decode_stream(layout, stream, raster);
        return;
    }
    const std::vector<uint64_t> bounds = rundle::thread_share_bounds(layout, stream, threads);
    const auto shares = static_cast<unsigned>(bounds.size() - 1);
    if (shares <= 1) {
        rundle::decode_stream(layout, stream, raster);
        return;
    }
    run_shares(shares, [&](const unsigned share) {
        rundle::decode_stream_rows(layout, stream, bounds[share], bounds[share + 1], raster);
    });
}

void decode_band_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream,
                            const uint32_t first, const uint32_t stop, void* band,
                            const unsigned threads) {
    const uint64_t interval = layout.key_row_interval;
    if (interval == 0 || threads <= 1 || stop - first <= 1) {
        rundle::decode_stream_band(layout, stream, first, stop, band);
        return;
    }
    // The stretches the band touches, shared out in runs of whole ones: each
    // share after the first starts at a key row, so it decodes from there.
    const uint64_t first_stretch = first / interval;
    const std::vector<uint64_t> starts = rundle::weighted_share_starts(
        layout, stream, first_stretch, (stop - 1) / interval + 1, threads);
    const auto shares = static_cast<unsigned>(starts.size());
    std::vector<uint32_t> bounds{first};
    for (unsigned share = 1; share < shares; ++share) {
        bounds.push_back(static_cast<uint32_t>(starts[share] * interval));
    }
    bounds.push_back(stop);
    const uint64_t row_bytes =
        uint64_t{layout.header.mask_width} * rundle::label_bytes(layout.label_type);
    uint8_t* const out = static_cast<uint8_t*>(band);
    try {
        run_shares(shares, [&](const unsigned share) {
            rundle::decode_stream_band(layout, stream, bounds[share], bounds[share + 1],
                                       out + (bounds[share] - first) * row_bytes);
        });
    } catch (const std::invalid_argument&) {
        // A share that jumps to its key row meets a damaged index entry in
        // its own words; the band decoded on one thread reaches that row
        // from the one before and says what a decoding from there says.
        // Faults are rare, so they are worth decoding the band again for.
        rundle::decode_stream_band(layout, stream, first, stop, band);
        throw;
    }
}

}  // namespace pyrundle_native
