// Sockets, waits and wake signals on POSIX systems (Linux first; macOS where it differs).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#    include <linux/sockios.h>
#    include <sys/eventfd.h>
#endif

#include "platform/native_socket.hpp"
#include "platform/socket_diagnostics.hpp"

namespace marrowbeck::platform {

namespace {

#ifdef MSG_NOSIGNAL
// Passed with every send() in this layer, because a write to a connection the peer has closed
// would otherwise raise SIGPIPE, which ends the process by default.
constexpr int no_signal = MSG_NOSIGNAL;
#else
constexpr int no_signal = 0; // macOS: SO_NOSIGPIPE on the socket instead
#endif

std::error_code errno_code(int value)
{
    return {value, std::generic_category()};
}

// Reads errno, so call it straight after the failing call. Cleanup such as close() may overwrite
// errno first, which is why listen_on() saves the value and goes through throw_error() instead.
[[noreturn]] void throw_errno(const std::string &operation)
{
    throw_error(operation, errno_code(errno));
}

// POSIX lets the two names have different values, so both are tested.
bool would_block(int value)
{
    return value == EAGAIN || value == EWOULDBLOCK;
}

// Reads the descriptor flags first so that setting one bit keeps the others. On Linux both callers
// are compiled out, hence maybe_unused.
[[maybe_unused]] void set_close_on_exec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Applied to every socket we open or accept.
void prepare([[maybe_unused]] int fd)
{
#ifndef SOCK_CLOEXEC
    set_close_on_exec(fd);
#endif
#ifdef SO_NOSIGPIPE
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// The caller owns the returned descriptor. Until then no object holds it, so a throw from
// set_non_blocking() must close it here or it would leak.
int new_socket(bool non_blocking)
{
    int type = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw_errno("socket");
    prepare(fd);
    if (non_blocking) {
        try {
            set_non_blocking(fd, true);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    return fd;
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

} // namespace

std::error_code last_error()
{
    return errno_code(errno);
}

// Built from a constant and not from errno, so it can be asked for when no system call has failed.
std::error_code shut_down_error()
{
    return errno_code(ESHUTDOWN);
}

void throw_error(const std::string &operation, std::error_code code)
{
    throw SocketError(operation + ": " + code.message(), code);
}

NativeSocket open_tcp_socket()
{
    return new_socket(false);
}

void close_socket(NativeSocket socket) noexcept
{
    if (socket >= 0)
        ::close(socket);
}

void set_keepalive(NativeSocket socket)
{
    const int one = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0)
        throw_errno("setsockopt(SO_KEEPALIVE)");
}

void set_non_blocking(NativeSocket socket, bool on)
{
    // F_SETFL replaces the whole set of status flags, so the current set is read and only
    // O_NONBLOCK changed. The second call is left out when the mode is already right.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        throw_errno("fcntl");
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(socket, F_SETFL, wanted) < 0)
        throw_errno("fcntl");
}

void shutdown_both(NativeSocket socket) noexcept
{
    ::shutdown(socket, SHUT_RDWR);
}

ConnectScope::ConnectScope(NativeSocket socket) : socket_(socket)
{
    set_non_blocking(socket_, true);
}

// Always returns to blocking mode; the mode found by the constructor is not remembered, so a
// socket that was non-blocking before the scope is blocking after it. The exception is caught
// because one leaving a destructor would end the process.
ConnectScope::~ConnectScope()
{
    try {
        set_non_blocking(socket_, false);
    } catch (const SocketError &) {
        // Nothing sensible is left to do with a descriptor fcntl refuses.
    }
}

ConnectStart start_connect(NativeSocket socket, std::uint32_t address, std::uint16_t port)
{
    const sockaddr_in target = ipv4(address, port);
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0)
        return ConnectStart::connected;
    // EINPROGRESS is the normal answer of a non-blocking socket: the handshake goes on, and the
    // caller waits for the socket and then asks connect_outcome(). On a blocking socket connect()
    // itself would wait, so a ConnectScope has to be in place.
    if (errno != EINPROGRESS)
        throw_errno("connect");
    return ConnectStart::in_progress;
}

std::error_code connect_outcome(NativeSocket socket)
{
    // Reading SO_ERROR also clears it, so the reason for a failed connect can be fetched only
    // once.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return last_error();
    if (error != 0)
        return errno_code(error);
    // The address itself is not used; only whether getpeername() succeeds counts.
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peer_length) < 0)
        return last_error();
    return {};
}

// A short count is a success: with 10000 bytes given and room for 4000 it returns 4000, and the
// caller sends the rest. EINTR means that nothing was moved, so repeating the call cannot send a
// byte twice.
Transfer send_some(NativeSocket socket, std::string_view bytes)
{
    for (;;) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | no_signal);
        if (sent >= 0)
            return {static_cast<std::size_t>(sent), false, {}};
        if (errno == EINTR)
            continue;
        if (would_block(errno))
            return {0, true, {}};
        return {0, false, last_error()};
    }
}

// Pass a capacity above zero: a receive of 0 bytes also returns 0, which reads like a peer close.
Transfer receive_some(NativeSocket socket, char *buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
        if (got >= 0)
            return {static_cast<std::size_t>(got), false, {}};
        if (errno == EINTR)
            continue;
        if (would_block(errno))
            return {0, true, {}};
        return {0, false, last_error()};
    }
}

// The pollfd list is kept parallel to `entries`, skipped ones included, so that results can be
// copied back by index.
bool wait(std::span<PollEntry> entries, std::optional<std::chrono::milliseconds> timeout)
{
    std::vector<pollfd> waits;
    waits.reserve(entries.size());
    for (PollEntry &entry : entries) {
        entry.ready = 0;
        short events = 0;
        if (entry.interest & readable)
            events |= POLLIN;
        if (entry.interest & writable)
            events |= POLLOUT;
        // poll() skips a negative descriptor, which is what a skipped entry needs.
        waits.push_back({entry.handle == invalid_socket ? -1 : entry.handle, events, 0});
    }
    // Taken once, before the loop, so that an interrupted poll() resumes with the time left and
    // not with the full timeout.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int limit = -1;
        if (timeout) {
            // With a timeout of 500 ms and 200.4 ms gone, 299.6 ms are left and poll() gets 300.
            // Rounding down could end the wait before the timeout has passed. The result is held
            // at 0 or above because poll() takes a negative limit as "forever".
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *timeout - (std::chrono::steady_clock::now() - start));
            limit = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(waits.data(), static_cast<nfds_t>(waits.size()), limit);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        for (std::size_t i = 0; i < waits.size(); ++i) {
            // poll() reports errors and hang-ups without being asked, so `failed` can be set for
            // an entry whatever its interest. After a timeout all entries come out as 0.
            const short got = waits[i].revents;
            entries[i].ready = ((got & POLLIN) ? readable : 0u) | ((got & POLLOUT) ? writable : 0u)
                    | ((got & (POLLERR | POLLHUP | POLLNVAL)) ? failed : 0u);
        }
        return ready > 0;
    }
}

WakeSignal::WakeSignal()
{
#ifdef __linux__
    // Non-blocking matters for both directions: raise() must not wait on a full counter, and
    // clear() reads until nothing is left.
    read_end_ = write_end_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read_end_ < 0)
        throw_errno("eventfd");
#else
    int ends[2];
    if (::pipe(ends) < 0)
        throw_errno("pipe");
    for (const int fd : ends) {
        set_close_on_exec(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    read_end_ = ends[0];
    write_end_ = ends[1];
#endif
}

WakeSignal::~WakeSignal()
{
    ::close(read_end_);
    // An eventfd is one descriptor stored in both members. Closing it twice could close an
    // unrelated descriptor that another thread had just been given the same number for.
    if (write_end_ != read_end_)
        ::close(write_end_);
}

void WakeSignal::raise() noexcept
{
    // A full counter or pipe is still readable, which is all a raised signal needs.
#ifdef __linux__
    const std::uint64_t one = 1;
#else
    const char one = 1;
#endif
    // An eventfd refuses writes shorter than 8 bytes, hence the 64-bit value on Linux; a pipe
    // needs just one byte.
    [[maybe_unused]] const auto written = ::write(write_end_, &one, sizeof one);
}

void WakeSignal::clear() noexcept
{
    char drain[64];
    // An eventfd gives its whole counter in one read and the next read fails. A pipe holding 100
    // bytes gives 64, then 36, then fails.
    while (::read(read_end_, drain, sizeof drain) > 0) { }
}

Resolver system_resolver()
{
    return &::getaddrinfo;
}

Lookup look_up_ipv4(Resolver resolve, const std::string &host)
{
    Lookup result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // glibc answers "" with EAI_NONAME too; asking nobody keeps that on every system.
    const int status = host.empty() ? EAI_NONAME : resolve(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        // errno has a meaning only for EAI_SYSTEM and is saved before the string work below can
        // change it. Other lookup failures have no errno value, so they share EHOSTUNREACH, and
        // `failure` holds the exact text.
        const int system_error = errno;
        result.failure = std::string("getaddrinfo: ") + ::gai_strerror(status);
        result.code = errno_code(status == EAI_SYSTEM ? system_error : EHOSTUNREACH);
        return result;
    }
    sockaddr_in address{};
    // Uses the first result only, and copies it out before freeaddrinfo() releases the list that
    // owns it.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    result.address = ntohl(address.sin_addr.s_addr);
    return result;
}

Listener listen_on(std::uint32_t address, std::uint16_t port, int backlog)
{
    const int fd = new_socket(true);
    const int one = 1;
    sockaddr_in bound = ipv4(address, port);
    socklen_t length = sizeof bound;
    // The chain stops at the first failure, leaving that call's errno. SO_REUSEADDR has to come
    // before bind() to affect it. getsockname() then overwrites `bound`, so for port 0 the port
    // returned is the one the system picked.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0
        || ::bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound) < 0
        || ::listen(fd, backlog < 0 ? SOMAXCONN : backlog) < 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) < 0) {
        const int error = errno;
        ::close(fd);
        throw_error("listen on port " + std::to_string(port), errno_code(error));
    }
    return {fd, ntohs(bound.sin_port)};
}

Accepted accept_from(NativeSocket listener)
{
    sockaddr_in peer{};
    for (;;) {
        // accept() overwrites the length, so it is set afresh for each try.
        socklen_t length = sizeof peer;
#ifdef __linux__
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        const int fd = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &length);
#endif
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            // A connection that was reset while it waited is gone, not a failure of ours.
            if (would_block(error) || error == ECONNABORTED)
                return {};
            const bool exhausted
                    = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
            return {invalid_socket, 0, 0, errno_code(error), exhausted, std::strerror(error)};
        }
#ifndef __linux__
        prepare(fd);
        set_close_on_exec(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
        return {fd, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), {}, false, {}};
    }
}

NativeSocket accept_connection(NativeSocket listener)
{
    // Drops the error: a failed accept and an empty queue both come back as invalid_socket. Use
    // accept_from() to tell them apart.
    return accept_from(listener).handle;
}

void set_no_delay(NativeSocket socket)
{
    const int one = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        throw_errno("setsockopt(TCP_NODELAY)");
}

void set_send_buffer(NativeSocket socket, int bytes)
{
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0)
        throw_errno("setsockopt(SO_SNDBUF)");
}

void set_receive_buffer(NativeSocket socket, int bytes)
{
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
        throw_errno("setsockopt(SO_RCVBUF)");
}

void abort_connection(NativeSocket socket) noexcept
{
    // Linger on with a time of 0 makes close() discard unsent data and reset the connection, so
    // the option must be set before the close.
    const linger abort_on_close{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(socket);
}

std::optional<TcpState> tcp_state(NativeSocket socket)
{
#ifdef __linux__
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return std::nullopt;
    switch (info.tcpi_state) {
    case TCP_SYN_SENT:
        return TcpState::syn_sent;
    case TCP_ESTABLISHED:
        return TcpState::established;
    case TCP_CLOSE:
        return TcpState::closed;
    // Covers the remaining states, such as listening and the half-closed ones.
    default:
        return TcpState::other;
    }
#else
    (void)socket;
    return std::nullopt;
#endif
}

std::optional<std::size_t> unacknowledged_bytes(NativeSocket socket)
{
#ifdef __linux__
    // Counts what is still in the send queue, whether sent or not: after 1000 bytes written and
    // 600 acknowledged it gives 400.
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) < 0)
        return std::nullopt;
    return static_cast<std::size_t>(queued);
#else
    (void)socket;
    return std::nullopt;
#endif
}

std::optional<std::size_t> unread_bytes(NativeSocket socket)
{
    int waiting = 0;
    if (::ioctl(socket, FIONREAD, &waiting) < 0)
        return std::nullopt;
    return static_cast<std::size_t>(waiting);
}

std::optional<bool> keepalive_enabled(NativeSocket socket)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &value, &length) < 0)
        return std::nullopt;
    return value != 0;
}

std::optional<bool> non_blocking(NativeSocket socket)
{
    // Tells the descriptor's mode only. send_some() and receive_some() do not wait even when this
    // is false, since they pass MSG_DONTWAIT.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return std::nullopt;
    return (flags & O_NONBLOCK) != 0;
}

} // namespace marrowbeck::platform
