#pragma once
// One IPv4 TCP socket, shared through std::shared_ptr by every thread that uses it.
//
// close() would not wake a thread waiting to receive, and the freed handle would be reused by the
// next socket, so a stale holder would talk to the new connection. Instead a socket is shut down
// and its handle is closed only in the destructor, when the last holder lets go.
//
// Every receive and send waits in one place, for the socket or this socket's wake signal, and
// shutdown() raises the signal: so our own shutdown ends every waiter at once on every platform
// (the system's shutdown() alone does not, under Wine). The platform's calls are in
// platform/native_socket.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/native_socket.hpp"
#include "platform/socket_error.hpp"

namespace marrowbeck {

// Lets another thread end a connect that does not answer (a wake signal waited for beside the
// socket).
class ConnectCanceller
{
public:
    ConnectCanceller() = default;
    ConnectCanceller(const ConnectCanceller &) = delete;
    ConnectCanceller &operator=(const ConnectCanceller &) = delete;

    void cancel(); // every connect using this canceller, now or later, fails at once
    bool cancelled() const;
    const platform::WakeSignal &signal() const { return signal_; }

private:
    platform::WakeSignal signal_; // raised once, never cleared
    std::atomic<bool> cancelled_{false};
};

class Socket
{
public:
    // AF_INET, SOCK_STREAM. Throws SocketError.
    static std::shared_ptr<Socket> create();
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // SO_KEEPALIVE = 1 at SOL_SOCKET. Throws SocketError.
    void set_keepalive();

    // Resolves `host` for IPv4 only and connects, waiting as long as the system lets it. A port
    // outside 0..65535 fails like a refused connection, and so does an empty host. With a
    // canceller the whole wait, the name lookup included, can be ended from another thread; so
    // can the wait for the connect by shutdown(). Afterwards the socket is back in its everyday
    // mode (blocking on POSIX). Throws SocketError.
    void connect_to(const std::string &host, std::int64_t port,
                    const ConnectCanceller *canceller = nullptr);

    // Writes the whole unit (continuing after partial writes), never raising SIGPIPE, holding this
    // socket's write lock so that units from different threads never mix. An empty unit is one
    // zero-byte send: the keep-alive probe, which takes no lock and never waits; it fails only
    // when the system already holds the connection for broken. Throws SocketError, also when
    // shutdown() ends the wait for room.
    void send_all(std::string_view unit);

    // One receive of at most `capacity` bytes. Returns 0 when the peer closed the connection.
    // Throws SocketError on an error, and after shutdown() (a 0 caused by our own shutdown is not
    // a peer close).
    std::size_t receive(char *buffer, std::size_t capacity);

    // Ends waiting and later receives and sends at once. Idempotent; the handle stays open.
    void shutdown();
    bool is_shut_down() const;

    platform::NativeSocket native_handle() const { return handle_; }

    // Bytes written but not yet acknowledged by the peer; nullopt where the platform cannot tell.
    std::optional<std::size_t> unacknowledged_bytes() const;

    // The name lookup behind connect_to, with getaddrinfo's signature and results (a list that
    // freeaddrinfo releases). Only tests replace it, to make a lookup wait; nullptr restores
    // getaddrinfo. Returns the one it replaces. A lookup already running keeps its own.
    using Resolver = platform::Resolver;
    static Resolver replace_resolver(Resolver resolver);
    // Lookups still running on a helper thread (their connects may have given up already).
    static std::size_t lookups_running();

private:
    explicit Socket(platform::NativeSocket handle);

    // Waits until the socket is ready for `interest` (or failed). Throws when shutdown() or the
    // canceller ends the wait first.
    void wait_ready(unsigned interest, const char *operation,
                    const ConnectCanceller *canceller = nullptr);

    const platform::NativeSocket handle_;
    platform::WakeSignal wake_; // raised by shutdown(), never cleared
    std::mutex write_mutex_;
    std::atomic<bool> shut_down_{false};
};

} // namespace marrowbeck
