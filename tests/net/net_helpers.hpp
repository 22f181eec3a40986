#pragma once
// Small helpers shared by the socket and engine tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.hpp"
#include "support/loopback_server.hpp"

namespace marrowbeck::test {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes; returns whether it held.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

// The first connection as the client makes it before its engine exists: socket, keep-alive
// option, connect, greeting.
inline std::shared_ptr<Socket> connect_client(std::uint16_t port, const std::string &greeting)
{
    auto socket = Socket::create();
    socket->set_keepalive();
    socket->connect_to("127.0.0.1", port);
    socket->send_all(greeting);
    return socket;
}

// The kernel's TCP state of a socket (TCP_ESTABLISHED, TCP_SYN_SENT, TCP_CLOSE, ...), or -1.
inline int tcp_state(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return -1;
    return info.tcpi_state;
}

// Bytes written to the socket that the peer has not yet taken.
inline int unsent_bytes(int fd)
{
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) < 0)
        return -1;
    return queued;
}

inline int keepalive_option(int fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    return value;
}

// A listener on 127.0.0.1 that never accepts, with a backlog filled up by a few connections of its
// own: the system drops further SYNs, so a connect to it neither succeeds nor fails for minutes.
class UnansweredListener
{
public:
    UnansweredListener()
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length) < 0
            || ::listen(listen_fd_, 0) < 0
            || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) < 0)
            return;
        port_ = ntohs(address.sin_port);
        // Fill the queue: stop at the first connect that does not complete (a handful at most).
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 200) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~UnansweredListener()
    {
        for (const int fd : fillers_)
            ::close(fd);
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
    }
    UnansweredListener(const UnansweredListener &) = delete;
    UnansweredListener &operator=(const UnansweredListener &) = delete;

    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

} // namespace marrowbeck::test
