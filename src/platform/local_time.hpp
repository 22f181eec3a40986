#pragma once
// The local time of day, through the thread-safe call each platform has (localtime_r on POSIX,
// localtime_s on Windows).

#include <ctime>

namespace marrowbeck::platform {

std::tm local_time(std::time_t when);

} // namespace marrowbeck::platform
