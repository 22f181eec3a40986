#pragma once
// The one error type of the socket layer. It carries the operating system's code in the category
// that prints the system's own text for it: errno values in std::generic_category(), Winsock codes
// in a category of the Windows layer whose texts are the system's and whose conditions compare
// equal to std::errc, so `error.code() == std::errc::connection_refused` reads the same everywhere.

#include <stdexcept>
#include <string>
#include <system_error>

namespace marrowbeck {

class SocketError : public std::runtime_error
{
public:
    // `what` is the whole text, e.g. "connect: Connection refused".
    SocketError(const std::string &what, std::error_code code)
        : std::runtime_error(what), code_(code)
    { }
    // An errno value (portable ones such as ENOTCONN exist on every platform we build for).
    SocketError(const std::string &what, int errno_value)
        : SocketError(what, std::error_code(errno_value, std::generic_category()))
    { }
    const std::error_code &code() const { return code_; }

private:
    std::error_code code_;
};

} // namespace marrowbeck
