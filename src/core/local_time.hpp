#pragma once
// The local time of day for the time stamps (the local echo, the test server's lines).
// std::localtime shares one buffer between threads; its thread-safe forms differ per platform
// (localtime_r on POSIX, localtime_s with swapped arguments on Windows), so they live here.

#include <ctime>

namespace marrowbeck {

// `when` broken down in the local time zone; all fields zero when the platform cannot convert it.
std::tm to_local_time(std::time_t when);

// Now, in the local time zone.
std::tm local_time_now();

} // namespace marrowbeck
