#include "net/socket.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marrowbeck {

namespace {

[[noreturn]] void throw_errno(const std::string &what, int code)
{
    throw SocketError(what + ": " + std::strerror(code), code);
}

void set_nonblocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        throw_errno("fcntl", errno);
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0)
        throw_errno("fcntl", errno);
}

// Puts the socket back into blocking mode when the connect is over, however it ends.
class NonBlockingScope
{
public:
    explicit NonBlockingScope(int fd) : fd_(fd) { set_nonblocking(fd_, true); }
    ~NonBlockingScope()
    {
        try {
            set_nonblocking(fd_, false);
        } catch (const SocketError &) {
            // Nothing sensible is left to do with a descriptor fcntl refuses.
        }
    }
    NonBlockingScope(const NonBlockingScope &) = delete;
    NonBlockingScope &operator=(const NonBlockingScope &) = delete;

private:
    int fd_;
};

sockaddr_in resolve_ipv4(const std::string &host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        const int code = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        throw SocketError(std::string("getaddrinfo: ") + ::gai_strerror(rc), code);
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

} // namespace

ConnectCanceller::ConnectCanceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        throw_errno("eventfd", errno);
}

ConnectCanceller::~ConnectCanceller()
{
    ::close(fd_);
}

void ConnectCanceller::cancel()
{
    cancelled_.store(true);
    // The counter is never read back, so it stays readable for every later poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool ConnectCanceller::cancelled() const
{
    return cancelled_.load();
}

std::shared_ptr<Socket> Socket::create()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw_errno("socket", errno);
    return std::shared_ptr<Socket>(new Socket(fd));
}

Socket::Socket(int fd) : fd_(fd) { }

Socket::~Socket()
{
    ::close(fd_);
}

void Socket::set_keepalive()
{
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0)
        throw_errno("setsockopt(SO_KEEPALIVE)", errno);
}

void Socket::connect_to(const std::string &host, std::int64_t port,
                        const ConnectCanceller *canceller)
{
    // Checked here: a cast to 16 bits (or getaddrinfo's service argument) would turn 65616 into 80.
    if (port < 0 || port > 65535)
        throw SocketError("connect: port " + std::to_string(port) + " is outside 0..65535",
                          ECONNREFUSED);
    const sockaddr_in address = resolve_ipv4(host, static_cast<std::uint16_t>(port));
    if (canceller && canceller->cancelled())
        throw SocketError("connect: cancelled", ECANCELED);

    // A blocking connect could not be ended from another thread (a listener with a full backlog
    // keeps it waiting for minutes), so the wait happens in poll() beside the canceller.
    NonBlockingScope non_blocking(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return;
    if (errno != EINPROGRESS)
        throw_errno("connect", errno);

    pollfd waits[2] = {{fd_, POLLOUT, 0}, {canceller ? canceller->fd() : -1, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll", errno);
        }
        if (waits[1].revents != 0)
            throw SocketError("connect: cancelled", ECANCELED);
        if (waits[0].revents != 0)
            break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        throw_errno("getsockopt(SO_ERROR)", errno);
    if (error != 0)
        throw_errno("connect", error);
}

void Socket::send_all(std::string_view unit)
{
    std::lock_guard<std::mutex> hold(write_mutex_);
    if (unit.empty()) {
        while (::send(fd_, "", 0, MSG_NOSIGNAL) < 0) {
            if (errno != EINTR)
                throw_errno("send", errno);
        }
        return;
    }
    while (!unit.empty()) {
        const ssize_t sent = ::send(fd_, unit.data(), unit.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("send", errno);
        }
        unit.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::size_t Socket::receive(char *buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, capacity, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("recv", errno);
        }
        if (got == 0 && shut_down_.load())
            throw SocketError("recv: socket shut down", ESHUTDOWN);
        return static_cast<std::size_t>(got);
    }
}

void Socket::shutdown()
{
    if (!shut_down_.exchange(true))
        ::shutdown(fd_, SHUT_RDWR);
}

bool Socket::is_shut_down() const
{
    return shut_down_.load();
}

} // namespace marrowbeck
