#include "platform/standard_streams.hpp"

#include <csignal>

namespace marrowbeck::platform {

void ignore_closed_pipes()
{
    // Only POSIX systems signal a write to a pipe with no reader; elsewhere the write just fails.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace marrowbeck::platform
