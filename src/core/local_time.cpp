/*
 * Breaks a time_t into local calendar fields through each platform's thread-safe call, with
 * local_time_now() feeding the current clock through it.
 */
#include "core/local_time.hpp"

namespace marrowbeck {

std::tm to_local_time(std::time_t when)
{
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &when) != 0)
        return std::tm{};
#else
    if (localtime_r(&when, &local) == nullptr)
        return std::tm{};
#endif
    return local;
}

std::tm local_time_now()
{
    return to_local_time(std::time(nullptr));
}

} // namespace marrowbeck
