/*
 * Starts jobs on a BuildThreads object and follows them from the test thread through atomics and
 * running(). The cases are a normal end, a destructor that must cancel and join a waiting job, and
 * a job that throws.
 */
#include "transfers/build_threads.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zuvex {
namespace {

using namespace std::chrono_literals;

TEST(BuildThreads, RunsJobsAndTheirEndIsSeen) {
    BuildThreads threads;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) threads.start([&ran](const CancelToken&) { ++ran; });
    // The deadline ends the loop even if a job never finishes.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (threads.running() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(threads.running(), 0U);
}

TEST(BuildThreads, DestructionCancelsAJobThatWaitsAndJoinsIt) {
    // Outside the block, so that it outlives the job that writes to it.
    std::atomic<bool> saw_cancel{false};
    {
        BuildThreads threads;
        threads.start([&saw_cancel](const CancelToken& cancel) { saw_cancel = cancel.wait_for(60); });
        // Gives the job time to reach its wait before the destructor runs.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(saw_cancel.load());
}

TEST(BuildThreads, AJobThatThrowsEndsQuietly) {
    BuildThreads threads;
    // An exception leaving a thread's function would call std::terminate, so it has to be caught
    // before that.
    threads.start([](const CancelToken&) { throw std::runtime_error("x"); });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (threads.running() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threads.running(), 0U);
}

}  // namespace
}  // namespace zuvex
