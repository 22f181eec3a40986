// The fixture's count of the process's threads, which the soak relies on to see threads end.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net_helpers.hpp"
#include "support/process_threads.hpp"

namespace marrowbeck {
namespace {

TEST(ProcessThreads, SeesAThreadComeAndGo)
{
    // A first thread lets the runtime start helpers of its own (ThreadSanitizer's background
    // thread comes with the first thread made) before the count is taken.
    std::thread([] {}).join();
    const std::optional<int> before = test::process_thread_count();
    if (!before)
        GTEST_SKIP() << "would check that a started thread is counted and a joined one no longer; "
                        "this system offers neither /proc/self/status nor a thread snapshot";
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return release; });
    });
    const bool counted
            = test::eventually([&] { return test::process_thread_count() == *before + 1; });
    {
        std::lock_guard<std::mutex> hold(mutex);
        release = true;
    }
    changed.notify_all();
    worker.join();
    EXPECT_TRUE(counted);
    EXPECT_TRUE(test::eventually([&] { return test::process_thread_count() == *before; }));
}

} // namespace
} // namespace marrowbeck
