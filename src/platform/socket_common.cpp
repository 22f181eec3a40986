// The parts of the socket layer that are the same on every platform.

#include "platform/native_socket.hpp"

namespace marrowbeck::platform {

std::optional<std::uint32_t> parse_dotted_ipv4(const std::string &text)
{
    // The rules of glibc's inet_pton for AF_INET, kept by hand so that every platform reads an
    // address alike: four parts of 0..255, digits only, no leading zero, nothing else.
    std::uint32_t address = 0;
    unsigned part = 0;
    int parts = 0;
    bool in_part = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (in_part && part == 0)
                return std::nullopt; // a leading zero
            part = part * 10 + static_cast<unsigned>(c - '0');
            if (part > 255)
                return std::nullopt;
            if (!in_part) {
                if (++parts > 4)
                    return std::nullopt;
                in_part = true;
            }
        } else if (c == '.' && in_part) {
            if (parts == 4)
                return std::nullopt;
            address = (address << 8) | part;
            part = 0;
            in_part = false;
        } else {
            return std::nullopt;
        }
    }
    if (parts < 4 || !in_part)
        return std::nullopt;
    return (address << 8) | part;
}

std::string dotted_ipv4(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.'
            + std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

Listener listen_on_loopback(std::uint16_t port, int backlog)
{
    return listen_on(loopback_address, port, backlog);
}

} // namespace marrowbeck::platform
