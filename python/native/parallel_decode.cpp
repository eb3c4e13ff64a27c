#include "parallel_decode.h"

#include <exception>
#include <thread>
#include <vector>

#include "rundle.h"

namespace pyrundle_native {

void decode_on_threads(const rundle::StreamLayout& layout, const uint8_t* stream, void* raster,
                       const unsigned threads) {
    const std::vector<uint64_t> bounds = rundle::thread_share_bounds(layout, threads);
    const auto shares = static_cast<unsigned>(bounds.size() - 1);
    if (shares <= 1) {
        rundle::decode_stream(layout, stream, raster);
        return;
    }
    std::vector<std::exception_ptr> faults(shares);
    const auto decode_share = [&](const unsigned share) {
        try {
            rundle::decode_stream_rows(layout, stream, bounds[share], bounds[share + 1], raster);
        } catch (...) {
            faults[share] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(shares);  // before any thread starts: no growth while they run
    for (unsigned share = 1; share < shares; ++share) {
        // A thread that cannot be started (the system refuses it, or memory
        // runs out) leaves its share to this thread, so no started thread is
        // ever left unjoined.
        try {
            workers.emplace_back(decode_share, share);
        } catch (...) {
            decode_share(share);
        }
    }
    decode_share(0);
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
