#include "net/socket.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

std::atomic<Socket::Resolver> current_resolver{&::getaddrinfo};
std::atomic<std::size_t> lookups_in_flight{0};

struct LookupResult
{
    int rc = 0;
    int system_error = 0; // errno, for EAI_SYSTEM
    sockaddr_in address{};
};

LookupResult look_up_ipv4(Socket::Resolver resolve, const std::string &host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    LookupResult result;
    result.rc = resolve(host.c_str(), nullptr, &hints, &found);
    if (result.rc != 0) {
        result.system_error = errno;
        return result;
    }
    std::memcpy(&result.address, found->ai_addr, sizeof result.address);
    ::freeaddrinfo(found);
    return result;
}

sockaddr_in address_of(const LookupResult &result, std::uint16_t port)
{
    if (result.rc != 0) {
        const int code = result.rc == EAI_SYSTEM ? result.system_error : EHOSTUNREACH;
        throw SocketError(std::string("getaddrinfo: ") + ::gai_strerror(result.rc), code);
    }
    sockaddr_in address = result.address;
    address.sin_port = htons(port);
    return address;
}

[[noreturn]] void throw_cancelled()
{
    throw SocketError("connect: cancelled", ECANCELED);
}

// Waits until `target` reports an event or the canceller's fd (-1: none) is readable; a cancel
// wins when both are.
void wait_ready_or_cancelled(pollfd target, int canceller_fd)
{
    pollfd waits[2] = {target, {canceller_fd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll", errno);
        }
        if (waits[1].revents != 0)
            throw_cancelled();
        if (waits[0].revents != 0)
            return;
    }
}

// A lookup on a helper thread. The helper owns a reference and touches nothing else, so a connect
// that gives up on it can simply let go; the helper finishes whenever the lookup returns.
struct PendingLookup
{
    PendingLookup(std::string host_, Socket::Resolver resolve_)
        : host(std::move(host_)), resolve(resolve_), done_fd(::eventfd(0, EFD_CLOEXEC))
    { }
    ~PendingLookup()
    {
        if (done_fd >= 0)
            ::close(done_fd);
    }
    PendingLookup(const PendingLookup &) = delete;
    PendingLookup &operator=(const PendingLookup &) = delete;

    const std::string host;
    const Socket::Resolver resolve;
    const int done_fd; // readable once `result` is set
    std::mutex mutex;
    std::optional<LookupResult> result;
};

// A lookup of a host name can wait for seconds on an unreachable DNS server, and getaddrinfo
// cannot be interrupted, so with a canceller it runs on a helper thread that the cancel abandons.
sockaddr_in resolve_ipv4(const std::string &host, std::uint16_t port,
                         const ConnectCanceller *canceller)
{
    // Dotted IPv4 needs no lookup. inet_pton takes only the plain four-decimal form (no leading
    // blanks, no octal or short forms), which getaddrinfo reads the same way; all else goes there.
    sockaddr_in numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric.sin_addr) == 1) {
        numeric.sin_family = AF_INET;
        numeric.sin_port = htons(port);
        return numeric;
    }
    const Socket::Resolver resolve = current_resolver.load();
    if (!canceller)
        return address_of(look_up_ipv4(resolve, host), port);

    auto pending = std::make_shared<PendingLookup>(host, resolve);
    if (pending->done_fd < 0)
        throw_errno("eventfd", errno);
    lookups_in_flight.fetch_add(1);
    try {
        std::thread([pending]() mutable {
            const LookupResult result = look_up_ipv4(pending->resolve, pending->host);
            {
                std::lock_guard<std::mutex> hold(pending->mutex);
                pending->result = result;
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(pending->done_fd, &one, sizeof one);
            pending.reset();
            lookups_in_flight.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &error) {
        lookups_in_flight.fetch_sub(1);
        throw SocketError(std::string("lookup thread: ") + error.what(), error.code().value());
    }

    wait_ready_or_cancelled({pending->done_fd, POLLIN, 0}, canceller->fd());
    std::lock_guard<std::mutex> hold(pending->mutex);
    return address_of(*pending->result, port);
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
    if (canceller && canceller->cancelled())
        throw_cancelled();
    const sockaddr_in address = resolve_ipv4(host, static_cast<std::uint16_t>(port), canceller);
    if (canceller && canceller->cancelled())
        throw_cancelled();

    // A blocking connect could not be ended from another thread (a listener with a full backlog
    // keeps it waiting for minutes), so the wait happens in poll() beside the canceller.
    NonBlockingScope non_blocking(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return;
    if (errno != EINPROGRESS)
        throw_errno("connect", errno);

    wait_ready_or_cancelled({fd_, POLLOUT, 0}, canceller ? canceller->fd() : -1);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        throw_errno("getsockopt(SO_ERROR)", errno);
    if (error != 0)
        throw_errno("connect", error);
}

void Socket::send_all(std::string_view unit)
{
    // A zero-byte send puts nothing on the stream, so it cannot split another unit; and the kernel
    // answers it at once even while another thread waits in send() for buffer space. Taking the
    // lock would make the probe wait behind a writer stuck on a peer that reads nothing.
    if (unit.empty()) {
        while (::send(fd_, "", 0, MSG_NOSIGNAL) < 0) {
            if (errno != EINTR)
                throw_errno("send", errno);
        }
        return;
    }
    std::lock_guard<std::mutex> hold(write_mutex_);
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

Socket::Resolver Socket::replace_resolver(Resolver resolver)
{
    return current_resolver.exchange(resolver ? resolver : &::getaddrinfo);
}

std::size_t Socket::lookups_running()
{
    return lookups_in_flight.load();
}

} // namespace marrowbeck

// Linux counts what the peer has not acknowledged yet (SIOCOUTQ); other systems cannot tell.
#ifdef __linux__
#    include <linux/sockios.h>
#    include <sys/ioctl.h>

std::optional<std::size_t> marrowbeck::Socket::unacknowledged_bytes() const
{
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) < 0 || unacknowledged < 0)
        return std::nullopt;
    return static_cast<std::size_t>(unacknowledged);
}
#else
std::optional<std::size_t> marrowbeck::Socket::unacknowledged_bytes() const
{
    return std::nullopt;
}
#endif
