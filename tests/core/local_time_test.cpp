/*
 * Checks to_local_time() and local_time_now() against the C library in whatever time zone the test
 * machine uses. Instants are broken down and compared field by field with std::localtime, then
 * turned back with std::mktime. The last test runs the conversion in parallel, with a reference
 * table made before the threads start.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "core/local_time.hpp"

namespace marrowbeck {
namespace {

// Leaves out tm_isdst; the mktime round trip below depends on that flag instead.
struct Fields
{
    int year, month, day, hour, minute, second, weekday, yearday;
};

Fields fields_of(const std::tm &t)
{
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday};
}

bool operator==(const Fields &a, const Fields &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour
            && a.minute == b.minute && a.second == b.second && a.weekday == b.weekday
            && a.yearday == b.yearday;
}

// Around the epoch, a leap day, the turn of a year, the 32-bit limit and beyond it.
const std::time_t sample_times[]
        = {86400, 951782400, 1704067199, 1704067200, 2147483647, 2147483648, 4102444800};

TEST(LocalTime, AgreesWithTheStandardBreakDown)
{
    for (const std::time_t when : sample_times) {
        SCOPED_TRACE(static_cast<long long>(when));
        const std::tm ours = to_local_time(when);
        const std::tm *reference = std::localtime(&when); // single-threaded here
        ASSERT_NE(reference, nullptr);
        EXPECT_TRUE(fields_of(ours) == fields_of(*reference));
        // mktime normalises its argument in place, so it gets a copy.
        std::tm back = ours;
        EXPECT_EQ(std::mktime(&back), when);
    }
}

TEST(LocalTime, NowLiesBetweenTwoReadingsOfTheClock)
{
    const std::time_t before = std::time(nullptr);
    std::tm now = local_time_now();
    const std::time_t after = std::time(nullptr);
    // Whole seconds: the three readings may be equal, hence the inclusive bounds. A failed mktime
    // gives -1 and misses the lower one.
    const std::time_t read_back = std::mktime(&now);
    EXPECT_GE(read_back, before);
    EXPECT_LE(read_back, after);
}

TEST(LocalTime, ThreadsDoNotOverwriteEachOthersResult)
{
    // Each thread converts its own instant many times; a shared buffer would mix them up.
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    // Sized before the threads start. A thread writes only its own element, so no lock is needed.
    std::vector<int> mismatches(std::size(sample_times), 0);
    std::vector<Fields> expected;
    for (const std::time_t when : sample_times)
        expected.push_back(fields_of(to_local_time(when)));
    for (std::size_t i = 0; i < std::size(sample_times); ++i) {
        // i is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                if (!(fields_of(to_local_time(sample_times[i])) == expected[i]))
                    ++mismatches[i];
            }
        });
    }
    // The counts may be read only after these joins.
    for (auto &t : threads)
        t.join();
    for (std::size_t i = 0; i < mismatches.size(); ++i)
        EXPECT_EQ(mismatches[i], 0) << "instant " << static_cast<long long>(sample_times[i]);
}

} // namespace
} // namespace marrowbeck
