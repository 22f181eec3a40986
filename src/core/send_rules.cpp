/*
 * Decides whether a typed message may be sent and builds the texts that go with it. check_send
 * tests length, then cooldown, then emptiness, and the first rule that fails sets the verdict and
 * its notice. It keeps no state: the caller passes in both times and has to remember when the last
 * message was sent.
 */
#include "core/send_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace marrowbeck {

std::string too_long_notice(int max_length)
{
    return "Сообщение слишком длинное! Максимум " + std::to_string(max_length) + " символов";
}

std::string cooldown_notice(std::int64_t remaining)
{
    return "Подождите " + std::to_string(remaining) + " сек. перед отправкой";
}

SendCheck check_send(std::string_view message, double current_time, double last_message_time,
                     int max_length, int cooldown)
{
    // A negative limit is raised to 0 first, since converted directly to size_t it would become
    // huge and let every length through.
    if (count_code_points(message) > static_cast<std::size_t>(std::max(max_length, 0)))
        return {SendVerdict::too_long, too_long_notice(max_length)};

    const double time_since_last = current_time - last_message_time;
    if (time_since_last < cooldown) {
        // Truncated, not rounded: 0.6 s left reads 0. A clock set far back can leave more than
        // an int64 of seconds; the notice then shows the largest value instead of wrapping.
        const double left = std::trunc(cooldown - time_since_last);
        // Just under 2^63, because converting a double beyond the int64 range is undefined
        // behaviour.
        constexpr double limit = 9.2e18;
        const std::int64_t remaining = left >= limit ? std::numeric_limits<std::int64_t>::max()
                                                     : static_cast<std::int64_t>(left);
        return {SendVerdict::cooldown, cooldown_notice(remaining)};
    }

    // Tested last, so an empty message during the cooldown still gets the cooldown notice.
    if (message.empty())
        return {SendVerdict::empty, {}};
    return {SendVerdict::accept, {}};
}

std::string time_of_day_text(const std::tm &local_time)
{
    char buffer[16];
    // Eight characters and the terminator fit the buffer; strftime returns the length without the
    // terminator.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local_time);
    return std::string(buffer, n);
}

std::string local_echo(std::string_view time_of_day, std::string_view nickname,
                       std::string_view text)
{
    std::string echo;
    echo.reserve(time_of_day.size() + nickname.size() + text.size() + 5);
    echo.append("[").append(time_of_day).append("] [").append(nickname).append("] ").append(text);
    return echo;
}

} // namespace marrowbeck
