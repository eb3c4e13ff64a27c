// A batch of items worked on by native threads. The calling thread, which
// holds the interpreter lock, prepares the items one by one (everything
// that touches a Python object happens there) and hands each over; worker
// threads (std::thread) take them in input order and work on them without
// the lock, touching only memory the prepared item points to. Once every
// item is handed over, the calling thread releases the lock, works on the
// items left beside the workers and joins every worker before it takes the
// lock back.
//
// A failure stops the batch as a loop would stop: items are taken in input
// order, so every item below a failing one has been taken, and no item
// above the lowest failure is started. The failure kept is the one of the
// lowest index.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "unlocked.h"

namespace pyrundle_native {

template <class Item>
class Batch {
public:
    using Work = void (*)(Item&);
    static constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

    // `work(item)` runs on the workers and, at the end, on the calling
    // thread, always without the interpreter lock; up to `threads` threads
    // in all, the calling one included.
    Batch(const unsigned threads, Work work)
        : helpers_(threads > 1 ? threads - 1 : 0), work_(work) {
        workers_.reserve(helpers_);  // before any thread starts: no growth while they run
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Only reached without finish() on an error of the calling thread: the
    // items not yet started are dropped and every worker is joined, with
    // the lock held (workers never ask for it).
    ~Batch() { stop_and_join(); }

    // Drops the items not yet started and waits for the workers to finish
    // the ones they hold (they write into memory the caller owns, which
    // must outlive them).
    void stop_and_join() {
        stop();
        join();
    }

    // Whether an item has failed: then the caller hands over no more.
    bool failed() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return failed_index_ != no_failure;
    }

    // Hands over the next item, and starts a worker for it while fewer than
    // threads - 1 run. A worker that cannot be started leaves its share to
    // the others and to the calling thread.
    void add(std::unique_ptr<Item> item) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            items_.push_back(std::move(item));
        }
        wake_.notify_one();
        if (workers_.size() < helpers_ && !starting_refused_) {
            try {
                workers_.emplace_back([this] { work_items(); });
            } catch (...) {
                starting_refused_ = true;
            }
        }
    }

    // The next item (the one that would have index count()) failed before
    // it was handed over: no item after it starts.
    void fail_next(std::exception_ptr fault) {
        const std::lock_guard<std::mutex> guard(mutex_);
        record(items_.size(), std::move(fault));
    }

    std::size_t count() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }

    // No more items: the calling thread releases the lock, works on the
    // items left beside the workers and joins every worker.
    void finish() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        const Unlocked unlocked;
        work_items();
        join();
    }

    // After finish: the lowest failing index (no_failure for none), its
    // fault, and the items.
    std::size_t failed_index() const { return failed_index_; }
    const std::exception_ptr& fault() const { return fault_; }
    Item& item(const std::size_t index) { return *items_[index]; }

    // Drops the items not yet started (the caller is leaving without
    // finish(): interpreter shutdown, or an error of its own).
    void stop() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

private:
    void record(const std::size_t index, std::exception_ptr fault) {
        if (index < failed_index_) {
            failed_index_ = index;
            fault_ = std::move(fault);
        }
    }

    // Takes the next item in input order until none is left that may
    // start: the handed-over items are all taken and no more will come, or
    // an item failed, or the batch was stopped.
    void work_items() {
        for (;;) {
            Item* item = nullptr;
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                const auto may_go_on = [this] {
                    return stopped_ || taken_ < items_.size() || closed_ ||
                           failed_index_ != no_failure;
                };
                // A timed wait, whose libstdc++ code is all inline: the
                // untimed one is a library symbol of GCC 12's libstdc++
                // that the glibc 2.34 systems of the wheels' floor lack.
                while (!may_go_on()) {
                    wake_.wait_for(guard, std::chrono::seconds(1));
                }
                if (stopped_ || taken_ >= items_.size() || taken_ >= failed_index_) {
                    return;
                }
                index = taken_++;
                item = items_[index].get();
            }
            try {
                work_(*item);
            } catch (...) {
                {
                    const std::lock_guard<std::mutex> guard(mutex_);
                    record(index, std::current_exception());
                }
                wake_.notify_all();
            }
        }
    }

    void join() {
        for (std::thread& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

    const unsigned helpers_;
    Work work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Item>> items_;
    std::vector<std::thread> workers_;
    bool starting_refused_ = false;
    std::size_t taken_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    std::size_t failed_index_ = no_failure;
    std::exception_ptr fault_;
};

// Runs `feed()`, the calling thread's handing over of the items, so that
// interpreter shutdown is harmless: a thread that asks for the interpreter
// lock back after finalization began (inside Python code that `feed` runs,
// the iterator's, say) is ended by CPython with a forced unwinding, which
// is not a std::exception. Such a thread stops the batch and is parked,
// holding everything it holds, as Unlocked parks it. Any other error
// (the iterable's own) stops the batch too, and passes on only once the
// workers are done: what they write into may be freed by the unwinding.
template <class Feed, class Stop>
void feed_or_park(Feed&& feed, Stop&& stop) {
    try {
        feed();
    } catch (const std::exception&) {
        stop();
        throw;
    } catch (...) {
        stop();
        park_forever();
    }
}

// The next object of `iterator`, or a null object at its end; the
// iterator's own error passes on.
inline pybind11::object next_of(const pybind11::iterator& iterator) {
    PyObject* const next = PyIter_Next(iterator.ptr());
    if (next == nullptr && PyErr_Occurred() != nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(next);
}

// Hands every object of `items` to the batch, each as the item that
// `prepare(object)` makes of it (a std::unique_ptr<Item>, made on the
// calling thread with the lock), until the iterable ends or an item fails;
// then finishes the batch. An error of `prepare` is its item's failure; an
// error of the iterable passes on. On a failure its index is appended to
// `failure` and its error raised.
template <class Item, class Prepare>
void run_batch(Batch<Item>& batch, const pybind11::iterable& items, Prepare&& prepare,
               pybind11::list& failure) {
    const pybind11::iterator iterator = pybind11::iter(items);
    feed_or_park(
        [&] {
            while (!batch.failed()) {
                const pybind11::object next = next_of(iterator);
                if (!next) {
                    break;
                }
                std::unique_ptr<Item> item;
                try {
                    item = prepare(next);
                } catch (const std::exception&) {
                    batch.fail_next(std::current_exception());
                    break;
                }
                batch.add(std::move(item));
            }
        },
        [&] { batch.stop_and_join(); });
    batch.finish();
    if (batch.failed_index() != Batch<Item>::no_failure) {
        failure.append(batch.failed_index());
        std::rethrow_exception(batch.fault());
    }
}

}  // namespace pyrundle_native
