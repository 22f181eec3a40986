#pragma once
// One IPv4 TCP socket, shared through std::shared_ptr by every thread that uses it.
//
// close() would not wake a thread blocked in recv(), and the freed descriptor number would be
// reused by the next socket, so a stale holder would talk to the new connection. Instead a socket
// is shut down (which ends blocked receives and sends at once) and its descriptor is closed only
// in the destructor, when the last holder lets go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct addrinfo;

namespace marrowbeck {

class SocketError : public std::runtime_error
{
public:
    SocketError(const std::string &what, int code) : std::runtime_error(what), code_(code) { }
    int code() const { return code_; } // the errno value behind the failure

private:
    int code_;
};

// Lets another thread end a connect that does not answer (an eventfd polled beside the socket).
class ConnectCanceller
{
public:
    ConnectCanceller();
    ~ConnectCanceller();
    ConnectCanceller(const ConnectCanceller &) = delete;
    ConnectCanceller &operator=(const ConnectCanceller &) = delete;

    void cancel(); // every connect using this canceller, now or later, fails at once
    bool cancelled() const;
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> cancelled_{false};
};

class Socket
{
public:
    // AF_INET, SOCK_STREAM, blocking. Throws SocketError.
    static std::shared_ptr<Socket> create();
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // SO_KEEPALIVE = 1 at SOL_SOCKET. Throws SocketError.
    void set_keepalive();

    // Resolves `host` for IPv4 only and connects, waiting as long as the system lets it. A port
    // outside 0..65535 fails like a refused connection. With a canceller the whole wait, the name
    // lookup included, can be ended from another thread; the socket is back in blocking mode
    // afterwards. Throws SocketError.
    void connect_to(const std::string &host, std::int64_t port,
                    const ConnectCanceller *canceller = nullptr);

    // Writes the whole unit (looping over partial writes) with MSG_NOSIGNAL, holding this socket's
    // write lock so that units from different threads never mix. An empty unit is one zero-byte
    // send: the keep-alive probe, which takes no lock. Throws SocketError.
    void send_all(std::string_view unit);

    // One receive of at most `capacity` bytes. Returns 0 when the peer closed the connection.
    // Throws SocketError on an error, and after shutdown() (a 0 caused by our own shutdown is not
    // a peer close).
    std::size_t receive(char *buffer, std::size_t capacity);

    // Ends blocked and later receives and sends at once. Idempotent; the descriptor stays open.
    void shutdown();
    bool is_shut_down() const;

    int native_handle() const { return fd_; }

    // Bytes written but not yet acknowledged by the peer; nullopt where the platform cannot tell.
    std::optional<std::size_t> unacknowledged_bytes() const;

    // The name lookup behind connect_to, with getaddrinfo's signature and results (a list that
    // freeaddrinfo releases). Only tests replace it, to make a lookup wait; nullptr restores
    // getaddrinfo. Returns the one it replaces. A lookup already running keeps its own.
    using Resolver = int (*)(const char *node, const char *service, const addrinfo *hints,
                             addrinfo **result);
    static Resolver replace_resolver(Resolver resolver);
    // Lookups still running on a helper thread (their connects may have given up already).
    static std::size_t lookups_running();

private:
    explicit Socket(int fd);

    int fd_;
    std::mutex write_mutex_;
    std::atomic<bool> shut_down_{false};
};

} // namespace marrowbeck
