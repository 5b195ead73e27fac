// Cancellation of the work of one uploaded file.
//
// The file loop gives each file a flag and makes it the flag of the thread that analyses the
// file; parallel_for hands it on to its helpers. Long loops of the core take a CancelPoll when
// they start and call it once per iteration (an optimiser step, a hop, a row of a map, a
// candidate of a scan): it costs a relaxed load, and throws Cancelled once the flag is set, so
// stopping takes at most one iteration past the moment the file's time runs out.
#pragma once

#include <atomic>

namespace tessivar {

using CancelFlag = std::atomic<bool>;

// Thrown by a loop whose work has been cancelled. Deliberately outside the std::exception
// hierarchy: code that turns a failed fit into "no result" (catch (const std::exception&))
// must never turn a cancelled file into an answer. Only catch (...) and the binding see it.
class Cancelled {
public:
    const char* what() const noexcept { return "analysis cancelled"; }
};

// The flag of the work running on this thread; null when it has none.
const CancelFlag* cancel_flag() noexcept;

// Makes `flag` the one of this thread's work while the scope lives, then restores the one
// before (scopes nest).
class CancelScope {
public:
    explicit CancelScope(const CancelFlag* flag) noexcept;
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelFlag* previous_;
};

// Throws Cancelled when the work of this thread has been cancelled.
void throw_if_cancelled();

// The check of one loop: the thread's flag looked up once, then read at each call.
class CancelPoll {
public:
    CancelPoll() noexcept : flag_(cancel_flag()) {}
    void operator()() const {
        if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) throw Cancelled();
    }

private:
    const CancelFlag* flag_;
};

}  // namespace tessivar
