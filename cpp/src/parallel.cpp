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

// Takes up to `wanted` threads from what the budget of `limit` has left; returns how many.
std::size_t claim(std::size_t wanted, std::size_t limit) {
    std::size_t busy = busy_threads.load();
    for (;;) {
        const std::size_t take = std::min(wanted, busy < limit ? limit - busy : 0);
        if (take == 0) return 0;
        if (busy_threads.compare_exchange_weak(busy, busy + take)) return take;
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
    const std::size_t limit = parallel_capacity();
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto run = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
            next = n;  // no new pieces once one has failed
        }
    };
    const auto helper = [&] {
        for (std::size_t i = next++; i < n; i = next++) run(i);
        --busy_threads;  // its share of the budget goes back as soon as the pieces are out
    };
    // The caller works whatever the budget says; helpers join while it works, as soon as
    // threads of other calls come free.
    ++busy_threads;
    std::vector<std::jthread> team;
    team.reserve(wanted);
    const auto grow = [&] {
        const std::size_t taken = std::min(next.load(), n);
        const std::size_t take = claim(std::min(wanted - team.size(), n - taken), limit);
        for (std::size_t t = 0; t < take; ++t) {
            try {
                team.emplace_back(helper);
            } catch (...) {
                busy_threads -= take - t;  // no thread to be had: the others do the rest
                break;
            }
        }
    };
    grow();
    for (std::size_t i = next++; i < n; i = next++) {
        run(i);
        if (team.size() < wanted) grow();
    }
    team.clear();  // joins
    --busy_threads;
    if (error) std::rethrow_exception(error);
}

}  // namespace tessivar
