#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessivar/parallel.hpp"

using namespace tessivar;

TEST(Parallel, EveryPieceRunsOnceWhateverTheThreads) {
    for (std::size_t n : {0u, 1u, 7u, 200u}) {
        for (std::size_t threads : {0u, 1u, 4u, 64u}) {
            std::vector<std::atomic<int>> runs(n);
            parallel_for(n, [&](std::size_t i) { ++runs[i]; }, threads);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " pieces, " << threads;
        }
    }
    EXPECT_GE(parallel_capacity(), 1u);
}

TEST(Parallel, AFailingPieceFailsTheCallAndNestedCallsRun) {
    for (std::size_t threads : {1u, 4u}) {
        EXPECT_THROW(parallel_for(
                         50, [](std::size_t i) { if (i == 3) throw std::runtime_error("piece 3"); }, threads),
                     std::runtime_error);
    }
    // Nested calls run (on what the budget has left) and every piece still runs once.
    std::atomic<int> total{0};
    parallel_for(8, [&](std::size_t) { parallel_for(8, [&](std::size_t) { ++total; }); });
    EXPECT_EQ(total.load(), 64);
}

TEST(Parallel, HelpersAreKeptBetweenCallsAndAForkedChildGetsItsOwn) {
    // Calls after the first reuse the waiting helpers; a child forked while they wait has none
    // of them and must start its own.
    for (int call = 0; call < 3; ++call) {
        std::atomic<int> total{0};
        parallel_for(16, [&](std::size_t) { ++total; }, 4);
        ASSERT_EQ(total.load(), 16);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child waiting on the parent's helpers would hang: end it instead
        std::atomic<int> total{0};
        parallel_for(16, [&](std::size_t) { ++total; }, 4);
        _exit(total.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Parallel, ThreadSettingIsAPositiveWholeNumberOrNothing) {
    const struct {
        const char* text;
        std::size_t count;  // 0: unset, so the processors count
    } accepted[] = {{nullptr, 0}, {"", 0}, {"  \t", 0}, {"4", 4}, {" 12\n", 12}, {"+3", 3}, {"007", 7}};
    for (const auto& c : accepted) EXPECT_EQ(thread_setting(c.text), c.count) << (c.text ? c.text : "null");
    for (const char* text : {"4x", "x4", "0", "-2", "+", "4 4", "1_0", "2.5", "0x10", "99999999999999999999999"}) {
        try {
            thread_setting(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("TESSIVAR_THREADS must be a positive whole number, got '") + text + "'");
        }
    }
}

TEST(Parallel, AChildForkedDuringACallHasTheWholeBudget) {
    // Four threads of the parent's call hold the whole budget of four when the parent forks; the
    // child has none of them, so its own call must get three helpers beside its caller again.
    const char* before = std::getenv("TESSIVAR_THREADS");
    const std::string saved = before ? before : "";
    setenv("TESSIVAR_THREADS", "4", 1);
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::thread parent_call([&] {
        parallel_for(4, [&](std::size_t) {
            ++holding;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, 4);
    });
    while (holding < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // pieces waiting for threads that never come: end the child instead
        std::atomic<int> together{0};
        parallel_for(4, [&](std::size_t) {
            ++together;
            while (together < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, 4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    release = true;
    parent_call.join();
    if (before) setenv("TESSIVAR_THREADS", saved.c_str(), 1); else unsetenv("TESSIVAR_THREADS");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
