#pragma once

// Work shared among threads of this process, the calling one among them.

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyrank {

/// Runs body(caller) on `threads` threads: threads - 1 started here, with
/// caller false, and this one, with caller true. The first exception out of
/// a body (the calling thread's before another's: its Ctrl-C) sets `stop`,
/// for the others to end early, and is thrown once all have ended; so is a
/// failure to start a thread.
template <class Body>
void run_threads(std::size_t threads, std::atomic<bool>& stop, const Body& body) {
    std::mutex error_mutex;
    std::exception_ptr error;
    auto guarded = [&](bool caller) {
        try {
            body(caller);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error || caller) {
                error = std::current_exception();
            }
            stop.store(true);
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads > 0 ? threads - 1 : 0);
        for (std::size_t t = 1; t < threads; ++t) {
            helpers.emplace_back(guarded, false);
        }
    } catch (...) {
        stop.store(true);
        for (auto& h : helpers) {
            h.join();
        }
        throw;
    }
    guarded(true);
    for (auto& h : helpers) {
        h.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace tallyrank
