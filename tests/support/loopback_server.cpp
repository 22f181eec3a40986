#include "support/loopback_server.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marrowbeck::test {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("loopback server: " + what + ": " + std::strerror(errno));
}

constexpr std::size_t read_chunk = 64 * 1024;

} // namespace

LoopbackServer::LoopbackServer()
{
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        fail("eventfd");
    try {
        port_ = open_listener(0);
    } catch (...) {
        ::close(wake_fd_);
        throw;
    }
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    wake();
    changed_.notify_all();
    thread_.join();
    for (Peer &peer : peers_) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    ::close(wake_fd_);
}

std::uint16_t LoopbackServer::open_listener(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket");
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0
        || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0
        || ::listen(fd, SOMAXCONN) < 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("listen on port " + std::to_string(port));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    listen_fd_ = fd;
    return ntohs(address.sin_port);
}

void LoopbackServer::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void LoopbackServer::run_on_server(std::function<void()> job)
{
    std::exception_ptr failure;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back([&job, &failure] {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        ticket = ++jobs_posted_;
    }
    wake();
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The server's thread runs every job it takes; it only stops in the destructor.
        changed_.wait(hold, [&] { return jobs_done_ >= ticket || quit_; });
    }
    if (failure)
        std::rethrow_exception(failure);
}

void LoopbackServer::serve()
{
    std::vector<pollfd> waits;
    std::vector<std::size_t> indexes;
    for (;;) {
        waits.clear();
        indexes.clear();
        int listen_fd = -1;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (quit_)
                return;
            waits.push_back({wake_fd_, POLLIN, 0});
            listen_fd = listen_fd_;
            if (listen_fd >= 0)
                waits.push_back({listen_fd, POLLIN, 0});
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                const Peer &peer = peers_[i];
                if (peer.fd >= 0 && !peer.peer_closed && !peer.paused) {
                    waits.push_back({peer.fd, POLLIN, 0});
                    indexes.push_back(i);
                }
            }
        }
        if (::poll(waits.data(), waits.size(), -1) < 0)
            continue; // EINTR
        if (waits[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                jobs.swap(jobs_);
            }
            for (auto &job : jobs) {
                job();
                std::lock_guard<std::mutex> hold(mutex_);
                ++jobs_done_;
            }
            changed_.notify_all();
            // A job may have closed descriptors polled in this round: look again.
            continue;
        }
        std::size_t next = 1;
        if (listen_fd >= 0) {
            if (waits[next].revents != 0) {
                for (;;) {
                    const int fd
                            = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    std::lock_guard<std::mutex> hold(mutex_);
                    peers_.push_back(Peer{fd, {}, false, false});
                }
                changed_.notify_all();
            }
            ++next;
        }
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            if (waits[next + k].revents == 0)
                continue;
            char buffer[read_chunk];
            const ssize_t got = ::recv(waits[next + k].fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                Peer &peer = peers_[indexes[k]];
                if (got > 0)
                    peer.bytes.append(buffer, static_cast<std::size_t>(got));
                else
                    peer.peer_closed = true;
            }
            changed_.notify_all();
        }
    }
}

LoopbackServer::Peer &LoopbackServer::peer_locked(std::size_t index)
{
    if (index >= peers_.size())
        throw std::out_of_range("loopback server: no connection " + std::to_string(index));
    return peers_[index];
}

const LoopbackServer::Peer &LoopbackServer::peer_locked(std::size_t index) const
{
    if (index >= peers_.size())
        throw std::out_of_range("loopback server: no connection " + std::to_string(index));
    return peers_[index];
}

std::size_t LoopbackServer::connection_count() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peers_.size();
}

bool LoopbackServer::wait_for_connections(std::size_t count, Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return peers_.size() >= count; });
}

std::string LoopbackServer::received(std::size_t index) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peer_locked(index).bytes;
}

bool LoopbackServer::wait_for_bytes(std::size_t index, std::size_t count, Timeout timeout)
{
    return wait_for_bytes(
            index, [count](const std::string &bytes) { return bytes.size() >= count; }, timeout);
}

bool LoopbackServer::wait_for_bytes(std::size_t index,
                                    const std::function<bool(const std::string &)> &done,
                                    Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout,
                             [&] { return index < peers_.size() && done(peers_[index].bytes); });
}

bool LoopbackServer::peer_closed(std::size_t index) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peer_locked(index).peer_closed;
}

bool LoopbackServer::wait_for_peer_close(std::size_t index, Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout,
                             [&] { return index < peers_.size() && peers_[index].peer_closed; });
}

bool LoopbackServer::send(std::size_t index, std::string_view bytes)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        fd = peer_locked(index).fd;
    }
    if (fd < 0)
        return false;
    bool sent = false;
    run_on_server([&] {
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, static_cast<int>(left.count()));
        }
        sent = true;
    });
    return sent;
}

int LoopbackServer::take_fd(std::size_t index)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(peers_[index].fd, -1);
}

void LoopbackServer::close(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index);
    }
    run_on_server([this, index] {
        const int fd = take_fd(index);
        if (fd < 0)
            return;
        // Unread bytes would turn close() into a reset: keep them, then close.
        std::string rest;
        char buffer[read_chunk];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            rest.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        std::lock_guard<std::mutex> hold(mutex_);
        peers_[index].bytes += rest;
    });
    changed_.notify_all();
}

void LoopbackServer::reset(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index);
    }
    run_on_server([this, index] {
        const int fd = take_fd(index);
        if (fd < 0)
            return;
        const linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        ::close(fd);
    });
}

void LoopbackServer::pause_reading(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index).paused = true;
    }
    // Returns once the server's thread polls without this connection.
    run_on_server([] {});
}

void LoopbackServer::resume_reading(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index).paused = false;
    }
    wake();
}

void LoopbackServer::stop_listening()
{
    run_on_server([this] {
        int fd = -1;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            fd = std::exchange(listen_fd_, -1);
        }
        if (fd >= 0)
            ::close(fd);
    });
}

void LoopbackServer::listen_again()
{
    run_on_server([this] {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (listen_fd_ >= 0)
                return;
        }
        open_listener(port_);
    });
}

bool LoopbackServer::listening() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return listen_fd_ >= 0;
}

} // namespace marrowbeck::test
