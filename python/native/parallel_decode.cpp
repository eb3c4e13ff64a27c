#include "parallel_decode.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "../../core/decoder.h"

namespace pyrundle_native {

namespace {

// The first row of each of `parts` stretches of about equally many segments
// (a segment runs from a key row, or row 0, to the next), then the height.
std::vector<uint64_t> stretch_bounds(const rundle::StreamLayout& layout, const unsigned parts) {
    const uint64_t segments = layout.key_row_count + 1;
    const uint64_t interval = layout.key_row_interval;
    std::vector<uint64_t> bounds;
    for (uint64_t part = 0; part < parts; ++part) {
        bounds.push_back(segments * part / parts * interval);
    }
    bounds.push_back(layout.header.mask_height);
    return bounds;
}

}  // namespace

void decode_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream, void* raster,
                       const unsigned threads) {
    const uint64_t segments = layout.key_row_count + 1;
    const auto parts = static_cast<unsigned>(std::min<uint64_t>(threads, segments));
    if (parts <= 1) {
        rundle::decode_stream(layout, stream, raster);
        return;
    }
    const std::vector<uint64_t> bounds = stretch_bounds(layout, parts);
    std::vector<std::exception_ptr> faults(parts);
    const auto decode_part = [&](const unsigned part) {
        try {
            rundle::decode_stream_rows(layout, stream, bounds[part], bounds[part + 1], raster);
        } catch (...) {
            faults[part] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(parts);  // before any thread starts: no growth while they run
    for (unsigned part = 1; part < parts; ++part) {
        // A thread that cannot be started (the system refuses it, or memory
        // runs out) leaves its part to this thread, so no started thread is
        // ever left unjoined.
        try {
            workers.emplace_back(decode_part, part);
        } catch (...) {
            decode_part(part);
        }
    }
    decode_part(0);
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const std::exception_ptr& fault : faults) {
        if (fault) {
            std::rethrow_exception(fault);
        }
    }
}

}  // namespace pyrundle_native
