/*
 * Tests the decision made before a chat message is sent, and the texts around it. check_send()
 * takes the text, the current time and the time of the last message, both in seconds, and returns
 * a verdict with a notice for the user. Length is judged first, then the cooldown, then emptiness,
 * so the order decides which verdict wins when several apply. The local echo is built separately
 * from a time, a nickname and the text.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/send_rules.hpp"

namespace marrowbeck {
namespace {

std::string repeat(const std::string &unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// So far before `now` that the cooldown is over, which leaves length and emptiness to decide.
constexpr double long_ago = 0.0; // last_message_time at start
constexpr double now = 1'700'000'000.0;

TEST(SendRules, NoticeTexts)
{
    EXPECT_EQ(too_long_notice(300), "Сообщение слишком длинное! Максимум 300 символов");
    EXPECT_EQ(cooldown_notice(2), "Подождите 2 сек. перед отправкой");
    EXPECT_EQ(cooldown_notice(0), "Подождите 0 сек. перед отправкой");
}

TEST(SendRules, LengthCountsCodePoints)
{
    struct Case
    {
        // Bytes and code points part ways here: 300 times "ж" is 600 bytes and passes, while one
        // more "a" makes 301 code points and fails.
        std::string text;
        SendVerdict verdict;
    } cases[] = {
            {repeat("a", 300), SendVerdict::accept},
            {repeat("a", 301), SendVerdict::too_long},
            {repeat("\xF0\x9F\x98\x80", 300), SendVerdict::accept}, // 1200 bytes
            {repeat("\xF0\x9F\x98\x80", 301), SendVerdict::too_long},
            {repeat("ж", 300), SendVerdict::accept},
            {repeat("ж", 300) + "a", SendVerdict::too_long},
            {"   ", SendVerdict::accept}, // blanks are not empty
    };
    for (const Case &c : cases) {
        const SendCheck check = check_send(c.text, now, long_ago);
        EXPECT_EQ(check.verdict, c.verdict) << c.text.size() << " bytes";
        EXPECT_EQ(check.notice, c.verdict == SendVerdict::too_long ? too_long_notice(300) : "");
    }
}

TEST(SendRules, OrderTooLongThenCooldownThenEmpty)
{
    // One second into a three-second cooldown, so the first two checks each meet two reasons to
    // refuse.
    const double last = now - 1.0;
    EXPECT_EQ(check_send(repeat("a", 301), now, last).verdict, SendVerdict::too_long);
    EXPECT_EQ(check_send("", now, last).verdict, SendVerdict::cooldown);
    // The cooldown has just run out, so emptiness is reached at last.
    EXPECT_EQ(check_send("", now, now - 3.0).verdict, SendVerdict::empty);
    EXPECT_EQ(check_send("", now, long_ago).verdict, SendVerdict::empty);
}

TEST(SendRules, RemainingIsTruncatedTowardZero)
{
    struct Case
    {
        // Seconds from the last message to this attempt. 0.5 leaves 2.5, shown as 2; 2.4 leaves
        // 0.6, shown as 0 although sending is still refused. -10.25 leaves 13.25, shown as 13.
        double since_last;
        SendVerdict verdict;
        const char *notice;
    } cases[] = {
            {2.4, SendVerdict::cooldown, "Подождите 0 сек. перед отправкой"},
            {0.5, SendVerdict::cooldown, "Подождите 2 сек. перед отправкой"},
            {0.0, SendVerdict::cooldown, "Подождите 3 сек. перед отправкой"},
            {2.999, SendVerdict::cooldown, "Подождите 0 сек. перед отправкой"},
            {3.0, SendVerdict::accept, ""}, // exactly the cooldown passes
            {3.5, SendVerdict::accept, ""},
            // The clock was set back: more than the cooldown is left.
            {-10.25, SendVerdict::cooldown, "Подождите 13 сек. перед отправкой"},
    };
    for (const Case &c : cases) {
        // Binary fractions keep the differences exact.
        const double last = 1024.0;
        const SendCheck check = check_send("hi", last + c.since_last, last);
        EXPECT_EQ(check.verdict, c.verdict) << c.since_last;
        EXPECT_EQ(check.notice, c.notice) << c.since_last;
    }
}

TEST(SendRules, ClockFarBehindDoesNotOverflow)
{
    // About 1e300 seconds remain, more than a 64-bit integer holds. Converting such a double
    // directly is undefined, so the notice must show the largest value instead.
    const SendCheck check = check_send("hi", -1e300, now);
    EXPECT_EQ(check.verdict, SendVerdict::cooldown);
    EXPECT_EQ(check.notice, "Подождите 9223372036854775807 сек. перед отправкой");
}

TEST(SendRules, LocalEcho)
{
    std::tm time{};
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 3;
    // Hour, minute and second are padded to two digits.
    EXPECT_EQ(time_of_day_text(time), "09:05:03");
    EXPECT_EQ(local_echo(time_of_day_text(time), "Иван", "Привет"), "[09:05:03] [Иван] Привет");
    time.tm_hour = 23;
    time.tm_min = 59;
    time.tm_sec = 0;
    // Nickname and text go in untrimmed: the three blanks after the bracket are one separator and
    // two from the text.
    EXPECT_EQ(local_echo(time_of_day_text(time), " n ", "  x "), "[23:59:00] [ n ]   x ");
}

} // namespace
} // namespace marrowbeck
