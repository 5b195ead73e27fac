#include "tessivar/parallel.hpp"

#include "tessivar/cancel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Helper threads kept waiting between calls: starting a thread costs tens of microseconds,
// as much as the work of a short call. A thread is started only when none is waiting, so there
// are never more than the most helpers ever busy at once.
class Helpers {
public:
    // Hands task to up to `count` helpers, waiting ones or new ones; returns how many took it
    // (fewer when no more threads can be started). Throws nothing: the caller may already have
    // helpers at work on its stack, which an exception would unwind under them. The queue's
    // room is reserved before any helper is started, so no allocation can fail after one has.
    std::size_t run(const std::function<void()>* task, std::size_t count) noexcept {
        std::unique_lock<std::mutex> hold(lock_);
        try {
            tasks_.reserve(tasks_.size() + count);
        } catch (...) {
            return 0;
        }
        std::size_t given = 0;
        for (; given < count; ++given) {
            if (waiting_ == tasks_.size()) {
                try {
                    std::thread(&Helpers::serve, this).detach();
                } catch (...) {
                    break;
                }
                ++waiting_;
            }
            tasks_.push_back(task);
        }
        hold.unlock();
        for (std::size_t i = 0; i < given; ++i) ready_.notify_one();
        return given;
    }

    // The helpers of this process: made anew in a forked child, which has none of the parent's
    // threads. Never destroyed, so threads still waiting at exit wait on a live object.
    static Helpers& get() { return *current(); }
    static void forget_after_fork() { current() = new Helpers; }

private:
    static Helpers*& current() {
        static Helpers* helpers = new Helpers;
        return helpers;
    }

    void serve() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            ready_.wait(hold, [&] { return !tasks_.empty(); });
            const std::function<void()>* task = tasks_.front();
            tasks_.erase(tasks_.begin());
            --waiting_;
            hold.unlock();
            (*task)();
            hold.lock();
            ++waiting_;
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<const std::function<void()>*> tasks_;  // first come, first taken
    std::size_t waiting_ = 0;                           // helpers idle or about to take a task
};

// A forked child has only the thread that forked: none of the parent's helpers, and none of the
// threads the parent counted as busy.
void after_fork_in_child() {
    busy_threads = 0;
    Helpers::forget_after_fork();
}

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

std::size_t thread_setting(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view blanks = " \t\n\r\f\v";
    std::string_view digits = text;
    digits.remove_prefix(std::min(digits.find_first_not_of(blanks), digits.size()));
    digits.remove_suffix(digits.size() - (digits.find_last_not_of(blanks) + 1));
    if (digits.empty()) return 0;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc{} || end != digits.data() + digits.size() || count == 0)
        throw std::invalid_argument("TESSIVAR_THREADS must be a positive whole number, got '" +
                                    std::string(text) + "'");
    return count;
}

std::size_t parallel_capacity() {
    const std::size_t asked = thread_setting(std::getenv("TESSIVAR_THREADS"));
    return asked != 0 ? asked : usable_processors();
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
    // Helpers handed out and not yet done; the call returns only once they are.
    std::size_t out = 0;
    std::mutex out_lock;
    std::condition_variable all_back;
    // Helpers work under the caller's cancellation flag.
    const CancelFlag* const flag = cancel_flag();
    const std::function<void()> helper = [&] {
        const CancelScope scope(flag);
        for (std::size_t i = next++; i < n; i = next++) run(i);
        --busy_threads;  // its share of the budget goes back as soon as the pieces are out
        const std::lock_guard<std::mutex> hold(out_lock);
        if (--out == 0) all_back.notify_one();
    };
    Helpers& helpers = Helpers::get();  // made on first use: nothing may throw once helpers run
    // The caller works whatever the budget says; helpers join while it works, as soon as
    // threads of other calls come free.
    ++busy_threads;
    std::size_t asked = 0;
    const auto grow = [&] {
        const std::size_t taken = std::min(next.load(), n);
        const std::size_t take = claim(std::min(wanted - asked, n - taken), limit);
        if (take == 0) return;
        {
            const std::lock_guard<std::mutex> hold(out_lock);
            out += take;
        }
        const std::size_t given = helpers.run(&helper, take);
        asked += given;
        if (given < take) {
            {
                const std::lock_guard<std::mutex> hold(out_lock);
                out -= take - given;
            }
            busy_threads -= take - given;  // no thread to be had: the others do the rest
            asked = wanted;
        }
    };
    grow();
    for (std::size_t i = next++; i < n; i = next++) {
        run(i);
        if (asked < wanted) grow();
    }
    {
        std::unique_lock<std::mutex> hold(out_lock);
        all_back.wait(hold, [&] { return out == 0; });
    }
    --busy_threads;
    if (error) std::rethrow_exception(error);
}

}  // namespace tessivar
