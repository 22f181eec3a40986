#pragma once
// The send limits of send_message and the local echo.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace marrowbeck {

inline constexpr int max_message_length = 300; // code points of one chat line's text
inline constexpr int message_cooldown = 3;     // seconds between accepted sends

enum class SendVerdict {
    too_long, // notice, the entry keeps its text
    cooldown, // notice, the entry keeps its text
    empty,    // nothing at all
    accept,
};

struct SendCheck
{
    SendVerdict verdict = SendVerdict::accept;
    std::string notice; // with too_long / cooldown
};

// In this order: more than `max_length` code points; less than `cooldown` seconds since
// `last_message_time` (remaining truncated toward zero, so it can read 0, or more than the cooldown
// when the clock was set back); empty.
SendCheck check_send(std::string_view message, double current_time, double last_message_time,
                     int max_length = max_message_length, int cooldown = message_cooldown);

std::string too_long_notice(int max_length);
std::string cooldown_notice(std::int64_t remaining);

// "%H:%M:%S" of a local time.
std::string time_of_day_text(const std::tm &local_time);

// "[" time "] [" nickname "] " text.
std::string local_echo(std::string_view time_of_day, std::string_view nickname, std::string_view text);

} // namespace marrowbeck
