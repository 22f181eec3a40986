#include "platform/local_time.hpp"

namespace marrowbeck::platform {

std::tm local_time(std::time_t when)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when); // Microsoft's argument order, not C11's
#else
    localtime_r(&when, &local);
#endif
    return local;
}

} // namespace marrowbeck::platform
