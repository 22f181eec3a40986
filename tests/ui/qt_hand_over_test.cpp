// The Qt hand-over: order across the three kinds of call, waiting for the event loop, slices
// that leave the loop free under a flood, and dropping calls once its window or itself is gone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <QMetaObject>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "ui/qt_hand_over.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

using window_test::run_until;

struct Recorder
{
    std::vector<std::string> calls;

    QtHandOver::Sinks sinks()
    {
        return {
                [this](const std::string &message) { calls.push_back("display " + message); },
                [this](const std::vector<std::string> &users) {
                    std::string line = "users";
                    for (const auto &user : users)
                        line += " " + user;
                    calls.push_back(line);
                },
                [this](bool status) { calls.push_back(status ? "online" : "offline"); },
        };
    }
};

TEST(QtHandOver, CarriesOutCallsOfAllKindsInTheOrderMadeOnceTheLoopRuns)
{
    Recorder recorder;
    QtHandOver hand_over(recorder.sinks());
    std::thread worker([&] {
        hand_over.update_connection_status(false);
        hand_over.display_message("a");
        hand_over.update_users_list({"anna", "bob"});
        hand_over.display_message("b");
        hand_over.update_connection_status(true);
    });
    worker.join();
    // Nothing runs before the GUI thread goes back to its event loop.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(hand_over.pending(), 5u);

    ASSERT_TRUE(run_until([&] { return recorder.calls.size() == 5; }));
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"offline", "display a", "users anna bob", "display b",
                                        "online"}));
}

TEST(QtHandOver, KeepsOrderAcrossManyCallsFromSeveralThreads)
{
    Recorder recorder;
    QtHandOver hand_over(recorder.sinks());
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                hand_over.display_message(std::to_string(t) + ":" + std::to_string(i));
        });
    ASSERT_TRUE(run_until([&] { return recorder.calls.size() == 3 * per_thread; }));
    for (auto &worker : workers)
        worker.join();

    // Each thread's calls come out in the order that thread made them.
    std::vector<int> next(3, 0);
    for (const std::string &call : recorder.calls) {
        const int thread = call[8] - '0';
        EXPECT_EQ(call, "display " + std::to_string(thread) + ":" + std::to_string(next[thread]));
        ++next[thread];
    }
}

TEST(QtHandOver, LeavesTheEventLoopFreeWhileAFloodIsCarriedOut)
{
    std::atomic<int> shown{0};
    QtHandOver hand_over({[&](const std::string &) {
                              ++shown;
                              // Some work per entry, as appending to a view does.
                              volatile int spin = 0;
                              for (int i = 0; i < 2000; ++i)
                                  spin = spin + i;
                          },
                          {},
                          {}},
                         nullptr, std::chrono::milliseconds(8));
    constexpr int flood = 100000;
    for (int i = 0; i < flood; ++i)
        hand_over.display_message("x");

    // A timer of the GUI thread keeps firing between slices while entries are still waiting.
    int ticks_while_pending = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (hand_over.pending() > 0)
            ++ticks_while_pending;
    });
    ticker.start(1);
    ASSERT_TRUE(run_until([&] { return shown == flood; }, std::chrono::seconds(60)));
    EXPECT_GT(ticks_while_pending, 0);
    EXPECT_EQ(hand_over.pending(), 0u);
}

TEST(QtHandOver, ByDefaultEachSliceLeavesTheLoopWithinAFewMilliseconds)
{
    // The window must take input and paint within a frame or two however much is waiting: each
    // slice of calls, as the main window makes the hand-over, ends well inside 8 ms.
    using SteadyClock = std::chrono::steady_clock;
    std::vector<SteadyClock::time_point> times;
    times.reserve(20000);
    QtHandOver hand_over({[&](const std::string &) {
                              times.push_back(SteadyClock::now());
                              // About 50 us of work per entry.
                              const auto until = times.back() + std::chrono::microseconds(50);
                              while (SteadyClock::now() < until) { }
                          },
                          {},
                          {}});
    constexpr int count = 4000;
    for (int i = 0; i < count; ++i)
        hand_over.display_message("x");
    // Between slices the event loop runs a timer that takes 1 ms, which marks the slices apart.
    QTimer gap;
    QObject::connect(&gap, &QTimer::timeout, [] {
        const auto until = SteadyClock::now() + std::chrono::milliseconds(1);
        while (SteadyClock::now() < until) { }
    });
    gap.start(0);
    ASSERT_TRUE(run_until([&] { return times.size() == count; }, std::chrono::seconds(60)));
    gap.stop();

    std::vector<double> slices_ms;
    auto slice_start = times.front();
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > std::chrono::microseconds(700)) {
            slices_ms.push_back(
                    std::chrono::duration<double, std::milli>(times[i - 1] - slice_start).count());
            slice_start = times[i];
        }
    }
    ASSERT_GT(slices_ms.size(), 10u);
    // The typical slice: a preempted thread may stretch one now and then.
    std::nth_element(slices_ms.begin(), slices_ms.begin() + slices_ms.size() / 2, slices_ms.end());
    EXPECT_LE(slices_ms[slices_ms.size() / 2], 5.0);
}

// Hands 20,000 texts to `hand_over` and gives the median time between runs of a 1 ms timer of
// the window while they are drained (infinite when they are not drained, or too few ran to tell).
double median_timer_gap_ms(QtHandOver &hand_over)
{
    using SteadyClock = std::chrono::steady_clock;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i)
        hand_over.display_message("x");

    std::vector<double> gaps_ms;
    auto last = SteadyClock::now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = SteadyClock::now();
        if (hand_over.pending() > 0)
            gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    probe.start(1);
    const bool drained
            = run_until([&] { return hand_over.pending() == 0; }, std::chrono::seconds(60));
    probe.stop();
    if (!drained || gaps_ms.size() <= 10)
        return std::numeric_limits<double>::infinity();
    std::nth_element(gaps_ms.begin(), gaps_ms.begin() + gaps_ms.size() / 2, gaps_ms.end());
    return gaps_ms[gaps_ms.size() / 2];
}

TEST(QtHandOver, TimersRunBetweenEverySliceAndTheWorkItLeavesForTheLoop)
{
    // Each slice leaves work for the event loop, as appending to the chat view does (a layout
    // posted once per turn). Posted work alone does not let the loop run its timers in between, so
    // the next slice must not come as posted work too: a timer of the window then waits for two
    // slices and the work between them.
    using SteadyClock = std::chrono::steady_clock;
    const auto busy = [](std::chrono::microseconds length) {
        const auto until = SteadyClock::now() + length;
        while (SteadyClock::now() < until) { }
    };
    bool layout_posted = false;
    QObject context;
    QtHandOver hand_over({[&](const std::string &) {
                              busy(std::chrono::microseconds(20));
                              if (layout_posted)
                                  return;
                              layout_posted = true;
                              QMetaObject::invokeMethod(
                                      &context,
                                      [&] {
                                          layout_posted = false;
                                          busy(std::chrono::milliseconds(3));
                                      },
                                      Qt::QueuedConnection);
                          },
                          {},
                          {}},
                         nullptr, std::chrono::milliseconds(3));
    const double median_gap = median_timer_gap_ms(hand_over);

    // A slice and one layout take 6 ms; two slices and the layout between them 9 ms.
    EXPECT_LT(median_gap, 7.5);
}

TEST(QtHandOver, SlicesShortenWhileTheWorkTheyLeaveForTheLoopIsCostly)
{
    // The work a slice leaves (here 5 ms, as a paint with a layout can take) runs before the loop
    // gets round to its timers: the slice leaves room for it, so that a timer of the window still
    // runs within a few milliseconds, not after a whole slice and the work together.
    using SteadyClock = std::chrono::steady_clock;
    const auto busy = [](std::chrono::microseconds length) {
        const auto until = SteadyClock::now() + length;
        while (SteadyClock::now() < until) { }
    };
    bool work_posted = false;
    QObject context;
    QtHandOver hand_over({[&](const std::string &) {
                              busy(std::chrono::microseconds(20));
                              if (work_posted)
                                  return;
                              work_posted = true;
                              QMetaObject::invokeMethod(
                                      &context,
                                      [&] {
                                          work_posted = false;
                                          busy(std::chrono::milliseconds(5));
                                      },
                                      Qt::QueuedConnection);
                          },
                          {},
                          {}});
    const double median_gap = median_timer_gap_ms(hand_over);

    // A full slice of 3 ms and the work make 8 ms; a slice that leaves room for the work makes
    // about 6.
    EXPECT_LT(median_gap, 7.0);
}

TEST(QtHandOver, ABurstOfCallsWakesTheLoopEveryFewMillisecondsACallOnItsOwnAtOnce)
{
    using SteadyClock = std::chrono::steady_clock;
    std::vector<SteadyClock::time_point> ran;
    QtHandOver hand_over({[&](const std::string &) { ran.push_back(SteadyClock::now()); }, {}, {}});

    // One call every millisecond from a worker, as a busy channel's entries come.
    constexpr int burst = 300;
    std::thread worker([&] {
        auto next = SteadyClock::now();
        for (int i = 0; i < burst; ++i) {
            hand_over.display_message("x");
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_TRUE(run_until([&] { return ran.size() == burst; }, std::chrono::seconds(30)));
    worker.join();
    // Calls carried out together (less than half a millisecond apart) came with one wake-up.
    int wake_ups = 1;
    for (std::size_t i = 1; i < ran.size(); ++i)
        wake_ups += ran[i] - ran[i - 1] > std::chrono::microseconds(500) ? 1 : 0;
    EXPECT_LT(wake_ups, burst / 3);

    // After the burst, a call on its own is carried out without waiting for a poll.
    std::vector<double> delays_ms;
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(50);
        const std::size_t before = ran.size();
        const auto pushed = SteadyClock::now();
        hand_over.display_message("alone");
        ASSERT_TRUE(run_until([&] { return ran.size() == before + 1; }));
        delays_ms.push_back(std::chrono::duration<double, std::milli>(ran.back() - pushed).count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    EXPECT_LT(delays_ms[2], 4.0);
}

TEST(QtHandOver, DropsCallsOnceItsWindowIsGone)
{
    Recorder recorder;
    auto *window = new QWidget;
    QtHandOver hand_over(recorder.sinks(), window);
    hand_over.display_message("before");
    delete window;
    hand_over.display_message("after");
    run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(QtHandOver, DropsQueuedCallsWhenDestroyedBeforeTheLoopRuns)
{
    Recorder recorder;
    {
        QtHandOver hand_over(recorder.sinks());
        hand_over.display_message("never shown");
        hand_over.update_connection_status(true);
    }
    // The posted wake-up must not reach the destroyed object.
    run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(QtHandOver, AFailingCallIsReportedAndTheRestStillRun)
{
    std::vector<std::string> shown;
    QtHandOver hand_over({[&](const std::string &message) {
                              if (message == "bad")
                                  throw std::runtime_error("widget failure");
                              shown.push_back(message);
                          },
                          {},
                          {}});
    hand_over.display_message("one");
    hand_over.display_message("bad");
    hand_over.display_message("two");
    testing::internal::CaptureStderr();
    const bool done = run_until([&] { return shown.size() == 2; });
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(shown, (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(errors.find("widget failure"), std::string::npos);
}

} // namespace
} // namespace marrowbeck::ui
