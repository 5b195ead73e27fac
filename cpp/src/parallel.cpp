#include "tessivar/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar {

namespace {

// Threads working in a parallel_for now (callers and their helpers), across the process.
std::atomic<std::size_t> busy_threads{0};

std::size_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

// Counts the caller in and takes up to `wanted` helpers from what the budget has left;
// returns how many were taken.
std::size_t claim_helpers(std::size_t wanted) {
    const std::size_t limit = parallel_capacity();
    std::size_t busy = busy_threads.load();
    for (;;) {
        const std::size_t take = std::min(wanted, busy + 1 < limit ? limit - busy - 1 : 0);
        if (busy_threads.compare_exchange_weak(busy, busy + 1 + take)) return take;
    }
}

}  // namespace

std::size_t parallel_capacity() {
    if (const char* text = std::getenv("TESSIVAR_THREADS")) {
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (end != text && count >= 1) return static_cast<std::size_t>(count);
    }
    return usable_processors();
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t threads) {
    if (n == 0) return;
    const std::size_t wanted = std::min(threads == 0 ? n : threads, n) - 1;
    if (wanted == 0) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    const std::size_t helpers = claim_helpers(wanted);
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto work = [&] {
        for (std::size_t i = next++; i < n; i = next++) {
            try {
                body(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                next = n;  // no new pieces once one has failed
            }
        }
    };
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    try {
        for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    } catch (...) {
        // No thread to be had: the calling thread does the rest.
    }
    busy_threads -= helpers - pool.size();
    work();
    const std::size_t started = pool.size();
    pool.clear();  // joins
    busy_threads -= started + 1;
    if (error) std::rethrow_exception(error);
}

}  // namespace tessivar
