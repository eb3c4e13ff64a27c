// Work split into shares, run on threads of their own and the calling one.
#pragma once

#include <exception>
#include <thread>
#include <vector>

namespace pyrundle_native {

// Runs work(share) for every share in [0, shares), shares 1 and up on
// threads of their own and share 0 on the calling thread, then rethrows the
// fault of the lowest failing share: the first a single thread would meet.
template <class Work>
inline void run_shares(const unsigned shares, Work&& work) {
    std::vector<std::exception_ptr> faults(shares);
    const auto run_share = [&](const unsigned share) {
        try {
            work(share);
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
            workers.emplace_back(run_share, share);
        } catch (...) {
            run_share(share);
        }
    }
    run_share(0);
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
