// Independent pieces of one computation run side by side on helper threads, which wait between
// calls for the next one (a forked child starts its own).
//
// The helpers come from one process-wide budget (the usable processors, or TESSIVAR_THREADS),
// shared by every caller and its helpers: calls made while others already work in parallel get
// what is left, and run on the calling thread alone when nothing is, so the machine is not
// oversubscribed. A call that started with few helpers takes more as they come free.
#pragma once

#include <cstddef>
#include <functional>

namespace tessivar {

// The thread count a TESSIVAR_THREADS text asks for: 0 when there is none (null, empty or
// blank), else the positive whole number it holds in decimal, blanks around it allowed.
// Anything else throws std::invalid_argument naming the variable and the text. This is the one
// reading of the setting; the Python side asks it through tessivar._core.
std::size_t thread_setting(const char* text);

// Threads a parallel computation may use in all: TESSIVAR_THREADS when set, else the processors
// this process may run on. Throws std::invalid_argument when TESSIVAR_THREADS is unusable.
std::size_t parallel_capacity();

// Calls body(i) for every i in [0, n), each exactly once, on the calling thread and at most
// threads - 1 helpers (threads = 0: as many as the budget gives; 1: the calling thread only).
// body must be safe to run on several threads for different i. After a body throws no new one
// starts; the first exception caught is rethrown on the calling thread once every started body
// has ended. Helpers run under the calling thread's cancellation flag (cancel.hpp).
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t threads = 0);

}  // namespace tessivar
