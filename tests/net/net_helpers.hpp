#pragma once
// Small helpers shared by the socket and engine tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "platform/native_socket.hpp"
#include "platform/socket_diagnostics.hpp"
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

// Waits until the system reports `state` for the socket. Where it reports no TCP states at all
// (Windows), there is nothing to wait for and it returns true at once; the callers' own checks
// (a connect still pending after a while, ...) then stand alone.
inline bool wait_for_tcp_state_where_known(platform::NativeSocket socket, platform::TcpState state)
{
    if (!platform::tcp_state(socket))
        return true;
    return eventually([&] { return platform::tcp_state(socket) == state; });
}

// Whether the socket has taken in a reset or a close from the peer (an error or hang-up is
// pending), looked at without consuming it.
inline bool peer_gone(platform::NativeSocket socket)
{
    platform::PollEntry entry{socket, platform::readable, 0};
    platform::wait({&entry, 1}, 0ms);
    return (entry.ready & platform::failed) != 0;
}

// Until the client's writes to connection `index` of `server`, whose reading is paused, have
// filled the buffers between them, so that a writer now waits for room. Linux counts the bytes
// the peer has not acknowledged (past 256 KiB the peer's window is shut). Elsewhere the server's
// unread bytes must have stopped growing, past a mark below the smallest receive buffer seen
// (Wine keeps about 125 KiB).
inline bool wait_until_writes_stall(platform::NativeSocket client, LoopbackServer &server,
                                    std::size_t index, std::chrono::milliseconds timeout = 10s)
{
    if (platform::unacknowledged_bytes(client))
        return eventually([&] { return platform::unacknowledged_bytes(client) > 256 * 1024; },
                          timeout);
    std::size_t last = 0;
    int unchanged = 0;
    return eventually(
            [&] {
                const std::size_t now = server.unread_bytes(index);
                unchanged = now == last ? unchanged + 1 : 0;
                last = now;
                return now > 64 * 1024 && unchanged >= 20;
            },
            timeout);
}

inline int keepalive_option(platform::NativeSocket socket)
{
    const std::optional<bool> on = platform::keepalive_enabled(socket);
    return on ? (*on ? 1 : 0) : -1;
}

// A listener on 127.0.0.1 that never accepts, with a backlog filled up by a few connections of its
// own: the system drops further SYNs, so a connect to it neither succeeds nor fails for minutes.
class UnansweredListener
{
public:
    UnansweredListener()
    {
        try {
            listener_ = platform::listen_on_loopback(0, 0);
        } catch (const SocketError &) {
            return;
        }
        // Fill the queue: stop at the first connect that does not complete (a handful at most).
        for (int i = 0; i < 8; ++i) {
            try {
                const platform::NativeSocket filler = platform::open_tcp_socket();
                fillers_.push_back(filler);
                platform::set_non_blocking(filler, true);
                if (platform::start_connect(filler, platform::loopback_address, listener_.port)
                    == platform::ConnectStart::connected)
                    continue;
                platform::PollEntry writable{filler, platform::writable, 0};
                if (!platform::wait({&writable, 1}, 200ms)) {
                    full_ = true;
                    break;
                }
            } catch (const SocketError &) {
                break; // refused at once: this system does not leave connects unanswered
            }
        }
    }
    ~UnansweredListener()
    {
        for (const platform::NativeSocket filler : fillers_)
            platform::close_socket(filler);
        platform::close_socket(listener_.handle);
    }
    UnansweredListener(const UnansweredListener &) = delete;
    UnansweredListener &operator=(const UnansweredListener &) = delete;

    bool full() const { return full_; }
    std::uint16_t port() const { return listener_.port; }

private:
    platform::Listener listener_;
    bool full_ = false;
    std::vector<platform::NativeSocket> fillers_;
};

} // namespace marrowbeck::test
