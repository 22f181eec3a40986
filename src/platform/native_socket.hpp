#pragma once
// The operating system's sockets behind one interface, POSIX in socket_posix.cpp and Winsock in
// socket_win.cpp; callers read the same on both.
//
// Nothing here waits except wait(). Sends and receives return at once with `would_block` when the
// system has no room or no data; the caller then waits for the socket together with wake signals.
// That is how our own shutdown reaches every waiter: Wine's shutdown() does not wake a thread
// blocked in recv() or send(), and a socket's blocking calls cannot be interrupted portably.
//
// Handles are the platform's type (a 64-bit SOCKET on Windows). Winsock starts on first use and
// stays up until the process ends. Failures throw SocketError with the platform's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/socket_error.hpp"

struct addrinfo;

namespace marrowbeck::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t; // SOCKET, without dragging <winsock2.h> into every caller
inline constexpr NativeSocket invalid_socket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket invalid_socket = -1;
#endif

inline constexpr std::uint32_t loopback_address = 0x7f000001; // 127.0.0.1, host order

// ---- errors

// The calling thread's last socket error (errno, or WSAGetLastError()).
std::error_code last_error();
// What a send or receive reports once our own shutdown() has ended the socket.
std::error_code shut_down_error();
// Throws SocketError("<operation>: <the platform's text for code>", code).
[[noreturn]] void throw_error(const std::string &operation, std::error_code code);

// ---- sockets

// IPv4 stream socket, not inherited by child processes, never raising SIGPIPE. It is in its
// everyday mode: blocking on POSIX (the calls below pass MSG_DONTWAIT), non-blocking on Windows
// (Winsock has no per-call flag for that). Throws.
NativeSocket open_tcp_socket();
void close_socket(NativeSocket socket) noexcept;
void set_keepalive(NativeSocket socket); // SO_KEEPALIVE = 1. Throws.
void set_non_blocking(NativeSocket socket, bool on); // Throws.
// Ends sending and receiving; the handle stays valid until close_socket().
void shutdown_both(NativeSocket socket) noexcept;

// Puts the socket into non-blocking mode for a connect and back into its everyday mode when the
// connect is over, however it ends.
class ConnectScope
{
public:
    explicit ConnectScope(NativeSocket socket);
    ~ConnectScope();
    ConnectScope(const ConnectScope &) = delete;
    ConnectScope &operator=(const ConnectScope &) = delete;

private:
    NativeSocket socket_;
};

enum class ConnectStart { connected, in_progress };
// A non-blocking connect to `address`:`port` (host order). Throws on an immediate failure.
ConnectStart start_connect(NativeSocket socket, std::uint32_t address, std::uint16_t port);
// After the wait for a connect in progress: its outcome (SO_ERROR, and a peer must be there:
// some systems report a failed connect only as a hang-up). Empty on success.
std::error_code connect_outcome(NativeSocket socket);

struct Transfer
{
    std::size_t bytes = 0;
    bool would_block = false; // nothing moved: no room (send) or no data (receive) right now
    std::error_code error; // set when the call failed
};
// One send of as much of `bytes` as fits now; never waits, never raises SIGPIPE. An empty `bytes`
// is a zero-byte send.
Transfer send_some(NativeSocket socket, std::string_view bytes);
// One receive of at most `capacity` bytes; never waits. 0 bytes without error: the peer closed.
Transfer receive_some(NativeSocket socket, char *buffer, std::size_t capacity);

// ---- waiting

enum Readiness : unsigned {
    readable = 1u,
    writable = 2u,
    failed = 4u, // an error or hang-up; the next call on the socket tells which
};
struct PollEntry
{
    NativeSocket handle = invalid_socket; // invalid_socket: the entry is skipped
    unsigned interest = 0; // readable and/or writable
    unsigned ready = 0; // set by wait()
};
// Waits until an entry is ready or `timeout` passes (no timeout: as long as it takes). Returns
// whether any entry is ready. Interrupted waits resume. Throws.
bool wait(std::span<PollEntry> entries,
          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A level-triggered flag another thread can wait for beside sockets: readable from raise() until
// clear(). An eventfd on Linux, a pipe on other POSIX systems, a connected pair of loopback
// sockets on Windows (WSAPoll waits on sockets only).
class WakeSignal
{
public:
    WakeSignal(); // Throws.
    ~WakeSignal();
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;

    void raise() noexcept;
    void clear() noexcept;
    NativeSocket handle() const { return read_end_; } // for a PollEntry, interest readable

private:
    NativeSocket read_end_ = invalid_socket;
    NativeSocket write_end_ = invalid_socket; // the same as read_end_ for an eventfd
};

// ---- names

// getaddrinfo's signature, so that tests can put a lookup of their own in its place.
using Resolver
        = int (*)(const char *node, const char *service, const addrinfo *hints, addrinfo **result);
Resolver system_resolver();

struct Lookup
{
    std::optional<std::uint32_t> address; // host order; empty when the lookup failed
    std::string failure; // "getaddrinfo: <text>"
    std::error_code code;
};
// An IPv4 lookup of `host` through `resolve`. An empty host fails as an unknown name without
// asking (Windows would answer it with the machine's own addresses).
Lookup look_up_ipv4(Resolver resolve, const std::string &host);
// The plain four-decimal form only ("127.0.0.1"; no blanks, octal or short forms).
std::optional<std::uint32_t> parse_dotted_ipv4(const std::string &text);

// "a.b.c.d" for an address in host order.
std::string dotted_ipv4(std::uint32_t address);

// ---- listening (the test server and the test fixture)

struct Listener
{
    NativeSocket handle = invalid_socket;
    std::uint16_t port = 0;
};
// Listens on `address`:`port` (host order; port 0: the system picks) with address reuse,
// non-blocking, not inherited by child processes. A negative backlog is the system's largest
// (SOMAXCONN). Throws.
Listener listen_on(std::uint32_t address, std::uint16_t port, int backlog = -1);
// The same on 127.0.0.1.
Listener listen_on_loopback(std::uint16_t port, int backlog = -1);
// A waiting connection, non-blocking, or invalid_socket when none waits.
NativeSocket accept_connection(NativeSocket listener);

struct Accepted
{
    NativeSocket handle = invalid_socket; // invalid_socket: none accepted
    std::uint32_t address = 0; // the peer's, host order
    std::uint16_t port = 0;
    // Set when the accept failed for another reason than that nobody waits.
    std::error_code error;
    // The failure was a want of descriptors or memory (the connection stays queued), and its
    // text. Both are told here so that the caller makes no call on the error's category while
    // no descriptor is free: UBSan's check of such a virtual call needs a descriptor of its own.
    bool out_of_resources = false;
    std::string failure;
};
// Takes one waiting connection (non-blocking, not inherited, never raising SIGPIPE) with its
// peer's address. Never waits.
Accepted accept_from(NativeSocket listener);

// Turns off the coalescing of small writes (TCP_NODELAY). Throws.
void set_no_delay(NativeSocket socket);
// SO_SNDBUF / SO_RCVBUF in bytes (the system may round or double it). Throws.
void set_send_buffer(NativeSocket socket, int bytes);
void set_receive_buffer(NativeSocket socket, int bytes);
// SO_LINGER 0, then close: the peer sees a reset.
void abort_connection(NativeSocket socket) noexcept;

} // namespace marrowbeck::platform
