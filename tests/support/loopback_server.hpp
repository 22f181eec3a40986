#pragma once
// A chat-server stand-in for tests: a TCP listener on 127.0.0.1 with a port of the system's
// choosing, served by one thread of its own.
//
//   LoopbackServer server;                       // listening at once
//   connect a client to 127.0.0.1:server.port()
//   server.wait_for_connections(1);              // bounded waits return false on time-out
//   server.wait_for_bytes(0, 8);                 // connection 0 = the first one accepted
//   server.received(0);                          // every byte it has sent so far, in order
//   server.send(0, "USERS:anna");                // to the client
//   server.close(0);  server.reset(0);           // FIN, or RST (SO_LINGER 0, then close)
//   server.stop_listening();                     // new connects are refused...
//   server.listen_again();                       // ...until it listens on the same port again
//
// Connections are numbered 0, 1, 2, ... in the order they were accepted; the numbers stay valid
// for the server's whole life, also after a connection is closed. Every wait takes a time-out
// (default 5 s) and returns whether the condition was met. Functions taking a connection number
// throw std::out_of_range for a number not accepted yet. The destructor closes everything.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/native_socket.hpp"

namespace marrowbeck::test {

class LoopbackServer
{
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout default_timeout{5000};

    // Listens on 127.0.0.1, port 0 (the system picks one). Throws std::runtime_error.
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    std::uint16_t port() const { return port_; }

    // Connections accepted so far.
    std::size_t connection_count() const;
    bool wait_for_connections(std::size_t count, Timeout timeout = default_timeout);

    // Everything connection `index` has received so far.
    std::string received(std::size_t index) const;
    // Until connection `index` exists and has received at least `count` bytes.
    bool wait_for_bytes(std::size_t index, std::size_t count, Timeout timeout = default_timeout);
    // Until connection `index` exists and `done(received bytes)` holds. `done` runs under the
    // server's lock: keep it short and do not call the server from it.
    bool wait_for_bytes(std::size_t index, const std::function<bool(const std::string &)> &done,
                        Timeout timeout = default_timeout);

    // The client closed its side (a read gave end of stream) or reset the connection.
    bool peer_closed(std::size_t index) const;
    bool wait_for_peer_close(std::size_t index, Timeout timeout = default_timeout);

    // Sends `bytes` whole to connection `index` (one send call for a small amount). False when
    // the connection is closed or the client does not take the bytes within 5 s.
    bool send(std::size_t index, std::string_view bytes);
    // Closes connection `index` normally (FIN). Idempotent.
    void close(std::size_t index);
    // Resets connection `index`: SO_LINGER 0, then close (the client gets ECONNRESET).
    void reset(std::size_t index);
    // Stops and restarts reading connection `index`: while paused its bytes stay in the socket
    // buffers, so a client writing a lot ends up blocked in send().
    void pause_reading(std::size_t index);
    void resume_reading(std::size_t index);
    // Bytes of connection `index` that have arrived but that the server has not read yet (0 once
    // it is closed): while reading is paused, how much the client has got into the buffers.
    std::size_t unread_bytes(std::size_t index);

    // Closes the listening socket: connects to port() are refused; accepted connections go on.
    void stop_listening();
    // Listens on the same port again (SO_REUSEADDR). Throws std::runtime_error. No-op if listening.
    void listen_again();
    bool listening() const;

private:
    using NativeSocket = platform::NativeSocket;
    // On the server thread: the connection's socket, no longer the server's to poll
    // (invalid_socket once closed).
    NativeSocket take_socket(std::size_t index);
    struct Peer
    {
        NativeSocket socket = platform::invalid_socket;
        std::string bytes;
        bool peer_closed = false;
        bool paused = false;
    };

    std::uint16_t open_listener(std::uint16_t port); // returns the port bound
    void serve();
    void wake();
    // Runs `job` on the server's thread (which owns every descriptor) and waits for it.
    void run_on_server(std::function<void()> job);
    Peer &peer_locked(std::size_t index);
    const Peer &peer_locked(std::size_t index) const;

    std::uint16_t port_ = 0;
    platform::WakeSignal wake_; // raised for each job and at the end

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    NativeSocket listener_ = platform::invalid_socket;
    std::deque<Peer> peers_;
    std::deque<std::function<void()>> jobs_;
    std::uint64_t jobs_done_ = 0;
    std::uint64_t jobs_posted_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace marrowbeck::test
