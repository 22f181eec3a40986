// Sockets, waits and wake signals on Windows (Winsock 2). Measured under Wine; the notes say
// where real Windows is known to differ.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/native_socket.hpp"
#include "platform/socket_diagnostics.hpp"

namespace marrowbeck::platform {

namespace {

// Winsock codes with the system's own texts, comparing equal to the std::errc they stand for
// (libstdc++'s system_category() maps none of them, so `== std::errc::connection_refused`
// would never hold).
class WinsockCategory : public std::error_category
{
public:
    const char *name() const noexcept override { return "winsock"; }

    // The system's text can end in a line break or a space. These are trimmed because throw_error
    // puts the text at the end of an exception message, and accept_from hands it on as it is.
    std::string message(int code) const override
    {
        std::string text = std::system_category().message(code);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    // This is what makes `code == std::errc::...` work: the comparison asks the category for the
    // portable condition. WSAECONNREFUSED, for example, finds its row and yields
    // connection_refused. The search is linear, with the first match winning.
    std::error_condition default_error_condition(int code) const noexcept override
    {
        for (const auto &[winsock, portable] : table) {
            if (winsock == code)
                return std::make_error_condition(portable);
        }
        // A code without a row keeps its own number and this category, so it equals no std::errc
        // value but can still be compared and printed.
        return {code, *this};
    }

private:
    struct Pair
    {
        int winsock;
        std::errc portable;
    };
    // Two rows may share a portable value: WSAECANCELLED and the Win32 code
    // ERROR_OPERATION_ABORTED both become operation_canceled. A winsock code must not appear
    // twice, since the second row would never be reached.
    static constexpr Pair table[] = {
            {WSAEINTR, std::errc::interrupted},
            {WSAEBADF, std::errc::bad_file_descriptor},
            {WSAEACCES, std::errc::permission_denied},
            {WSAEFAULT, std::errc::bad_address},
            {WSAEINVAL, std::errc::invalid_argument},
            {WSAEMFILE, std::errc::too_many_files_open},
            {WSAEWOULDBLOCK, std::errc::operation_would_block},
            {WSAEINPROGRESS, std::errc::operation_in_progress},
            {WSAEALREADY, std::errc::connection_already_in_progress},
            {WSAENOTSOCK, std::errc::not_a_socket},
            {WSAEDESTADDRREQ, std::errc::destination_address_required},
            {WSAEMSGSIZE, std::errc::message_size},
            {WSAEPROTOTYPE, std::errc::wrong_protocol_type},
            {WSAENOPROTOOPT, std::errc::no_protocol_option},
            {WSAEPROTONOSUPPORT, std::errc::protocol_not_supported},
            {WSAEOPNOTSUPP, std::errc::operation_not_supported},
            {WSAEAFNOSUPPORT, std::errc::address_family_not_supported},
            {WSAEADDRINUSE, std::errc::address_in_use},
            {WSAEADDRNOTAVAIL, std::errc::address_not_available},
            {WSAENETDOWN, std::errc::network_down},
            {WSAENETUNREACH, std::errc::network_unreachable},
            {WSAENETRESET, std::errc::network_reset},
            {WSAECONNABORTED, std::errc::connection_aborted},
            {WSAECONNRESET, std::errc::connection_reset},
            {WSAENOBUFS, std::errc::no_buffer_space},
            {WSAEISCONN, std::errc::already_connected},
            {WSAENOTCONN, std::errc::not_connected},
            {WSAETIMEDOUT, std::errc::timed_out},
            {WSAECONNREFUSED, std::errc::connection_refused},
            {WSAEHOSTUNREACH, std::errc::host_unreachable},
            {WSAECANCELLED, std::errc::operation_canceled},
            {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
    };
};

// Error categories are compared by address, so there must be a single instance. Codes built from a
// second WinsockCategory object would compare unequal to these even with the same number.
const std::error_category &winsock_category()
{
    static const WinsockCategory category;
    return category;
}

std::error_code winsock_code(int code)
{
    return {code, winsock_category()};
}

[[noreturn]] void throw_last(const std::string &operation)
{
    throw_error(operation, last_error());
}

// Once per process; Winsock stays up until the process ends.
void start_winsock()
{
    // The static initialiser runs once even when several threads arrive together. Its status is
    // kept, so after a failed start each later call throws the same error without trying again.
    static const int status = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error directly. WSAGetLastError cannot be relied on before Winsock is
    // up, so throw_last would be wrong here.
    if (status != 0)
        throw_error("WSAStartup", winsock_code(status));
}

SOCKET native(NativeSocket socket)
{
    return static_cast<SOCKET>(socket);
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

// A socket not inherited by child processes, non-blocking.
NativeSocket new_socket()
{
    start_winsock();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        throw_last("socket");
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // Until this function returns, nobody else owns the socket, so a failure to switch the mode
    // has to close it before the exception goes on.
    try {
        set_non_blocking(socket, true);
    } catch (...) {
        ::closesocket(socket);
        throw;
    }
    return socket;
}

// Winsock takes lengths as int. A plain cast of 3 GiB would come out negative; here it becomes
// INT_MAX, so one call moves only part of the data and the caller has to go on with the rest.
int clamp_size(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

// Turns the return value of send or recv into one of three outcomes: bytes moved, would block, or
// an error code. It must run straight after the call, before another Winsock call can replace the
// thread's last error.
Transfer transfer_result(int moved)
{
    // Zero counts as a successful transfer. From recv with a non-empty buffer it means the peer
    // has closed its sending side, which stays distinct from would-block because the flag is
    // false.
    if (moved != SOCKET_ERROR)
        return {static_cast<std::size_t>(moved), false, {}};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return {0, true, {}};
    return {0, false, winsock_code(error)};
}

// Gives up with WSAETIMEDOUT after ten seconds. A normal return means only that some event
// arrived, which may be `failed` instead of the one asked for, so the caller still has to check
// the result of its operation.
void wait_for_one(NativeSocket socket, unsigned interest, const char *what)
{
    PollEntry entry{socket, interest, 0};
    if (!wait({&entry, 1}, std::chrono::seconds(10)))
        throw_error(what, winsock_code(WSAETIMEDOUT));
}

} // namespace

// Reads the calling thread's last Winsock error. Call it before any cleanup, because closesocket
// and other calls may overwrite that value.
std::error_code last_error()
{
    return winsock_code(::WSAGetLastError());
}

// Builds the code for a connection already shut down without a failed call behind it. WSAESHUTDOWN
// has no row in the category's table, so compare against this value and not against a std::errc.
std::error_code shut_down_error()
{
    return winsock_code(WSAESHUTDOWN);
}

void throw_error(const std::string &operation, std::error_code code)
{
    throw SocketError(operation + ": " + code.message(), code);
}

NativeSocket open_tcp_socket()
{
    // Winsock has no MSG_DONTWAIT, so the socket is non-blocking for its whole life. No SIGPIPE
    // exists here to be kept away.
    return new_socket();
}

// Accepts invalid_socket and does nothing, so cleanup paths can call it for handles that were
// never opened.
void close_socket(NativeSocket socket) noexcept
{
    if (socket != invalid_socket)
        ::closesocket(native(socket));
}

void set_keepalive(NativeSocket socket)
{
    const BOOL on = TRUE;
    if (::setsockopt(native(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                     sizeof on)
        == SOCKET_ERROR)
        throw_last("setsockopt(SO_KEEPALIVE)");
}

void set_non_blocking(NativeSocket socket, bool on)
{
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(native(socket), FIONBIO, &mode) == SOCKET_ERROR)
        throw_last("ioctlsocket(FIONBIO)");
}

void shutdown_both(NativeSocket socket) noexcept
{
    ::shutdown(native(socket), SD_BOTH);
}

// The everyday mode is already non-blocking (and Windows cannot read a mode back), so a connect
// changes nothing.
ConnectScope::ConnectScope(NativeSocket socket) : socket_(socket) { }

ConnectScope::~ConnectScope() = default;

// A return of in_progress is the usual case on a non-blocking socket. The caller then waits until
// it is writable and asks connect_outcome whether the connection was really made.
ConnectStart start_connect(NativeSocket socket, std::uint32_t address, std::uint16_t port)
{
    const sockaddr_in target = ipv4(address, port);
    if (::connect(native(socket), reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0)
        return ConnectStart::connected;
    // Winsock reports a pending connect as WSAEWOULDBLOCK, where POSIX uses EINPROGRESS. Reading
    // the error does not clear it, so throw_last still sees the same code.
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
        throw_last("connect");
    return ConnectStart::in_progress;
}

// Meant for after the wait for a connect has ended. While the connect is still pending, SO_ERROR
// is 0 and getpeername fails, so it would report a not-connected error.
std::error_code connect_outcome(NativeSocket socket)
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                     &length)
        == SOCKET_ERROR)
        return last_error();
    if (error != 0)
        return winsock_code(error);
    // WSAPoll before Windows 10 2004 may report a failed connect as a hang-up with SO_ERROR 0.
    sockaddr_in peer{};
    int peer_length = sizeof peer;
    // Only a connected socket has a peer, so this catches a failed connect that left no code in
    // SO_ERROR.
    if (::getpeername(native(socket), reinterpret_cast<sockaddr *>(&peer), &peer_length)
        == SOCKET_ERROR)
        return last_error();
    return {};
}

// May send fewer bytes than given; the caller keeps the unsent remainder and tries again once the
// socket is writable.
Transfer send_some(NativeSocket socket, std::string_view bytes)
{
    return transfer_result(::send(native(socket), bytes.data(), clamp_size(bytes.size()), 0));
}

Transfer receive_some(NativeSocket socket, char *buffer, std::size_t capacity)
{
    return transfer_result(::recv(native(socket), buffer, clamp_size(capacity), 0));
}

// Returns true when at least one entry has an event and false on a timeout. No timeout means
// waiting without limit. Results are written into each entry's `ready`, and errors of the call
// itself are thrown.
bool wait(std::span<PollEntry> entries, std::optional<std::chrono::milliseconds> timeout)
{
    // WSAPoll reports an INVALID_SOCKET entry (POLLNVAL) instead of skipping it, so such entries
    // stay out of the call.
    std::vector<WSAPOLLFD> waits;
    // Maps positions in the packed array back to the caller's entries. With entries A, invalid, B,
    // `waits` holds A and B and `places` holds 0 and 2, so the second result goes to entry 2.
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PollEntry &entry = entries[i];
        // Cleared before the skip below, so an entry without a socket does not keep a result from
        // an earlier wait.
        entry.ready = 0;
        if (entry.handle == invalid_socket)
            continue;
        SHORT events = 0;
        if (entry.interest & readable)
            events |= POLLRDNORM;
        if (entry.interest & writable)
            events |= POLLWRNORM;
        waits.push_back({native(entry.handle), events, 0});
        places.push_back(i);
    }
    // WSAPoll takes a negative limit as endless, so a negative timeout is raised to 0: -5 ms
    // becomes an immediate check. Very long timeouts are cut to INT_MAX milliseconds, about 24.8
    // days.
    const INT limit = timeout ? static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(
                              timeout->count(), 0, INT_MAX))
                              : -1;
    // WSAPoll rejects an empty array, so the timeout is slept through here to keep the caller's
    // pace. Returning at once would turn a polling loop into a busy one.
    if (waits.empty()) {
        if (!timeout)
            throw_error("WSAPoll", winsock_code(WSAEINVAL)); // would wait for ever on nothing
        ::Sleep(static_cast<DWORD>(limit));
        return false;
    }
    const int ready = ::WSAPoll(waits.data(), static_cast<ULONG>(waits.size()), limit);
    if (ready == SOCKET_ERROR)
        throw_last("WSAPoll");
    for (std::size_t k = 0; k < waits.size(); ++k) {
        const SHORT got = waits[k].revents;
        // One entry can carry several flags: POLLRDNORM together with POLLHUP gives readable and
        // failed, so data may still be waiting on a failed socket. `failed` can appear even when
        // the entry's interest was 0.
        entries[places[k]].ready = ((got & (POLLRDNORM | POLLRDBAND)) ? readable : 0u)
                | ((got & POLLWRNORM) ? writable : 0u)
                | ((got & (POLLERR | POLLHUP | POLLNVAL)) ? failed : 0u);
    }
    return ready > 0;
}

// One thread plays both sides: the connect is started without blocking, the listener's queue takes
// it, and the accept follows. The destructor does not run if this constructor throws, so the
// handler below has to release whatever was opened.
WakeSignal::WakeSignal()
{
    // A connected pair of loopback sockets: WSAPoll waits on nothing else. The accepted end is
    // checked against the connecting one, so a stranger connecting to the short-lived listener
    // cannot take its place.
    const Listener listener = listen_on_loopback(0, 1);
    NativeSocket writer = invalid_socket;
    NativeSocket reader = invalid_socket;
    try {
        writer = new_socket();
        start_connect(writer, loopback_address, listener.port);
        sockaddr_in ours{};
        int ours_length = sizeof ours;
        // Must come after start_connect, because it is the connect that gives the writer its local
        // address and port.
        if (::getsockname(native(writer), reinterpret_cast<sockaddr *>(&ours), &ours_length)
            == SOCKET_ERROR)
            throw_last("wake signal: getsockname");
        // A connection from elsewhere is closed and the loop waits again. The ten seconds apply to
        // each wait, so they start anew after such a connection.
        while (reader == invalid_socket) {
            wait_for_one(listener.handle, readable, "wake signal: accept");
            sockaddr_in peer{};
            int peer_length = sizeof peer;
            const SOCKET accepted = ::accept(native(listener.handle),
                                             reinterpret_cast<sockaddr *>(&peer), &peer_length);
            // The queued connection can vanish between the wait and the accept. That is no reason
            // to give up, as the next wait either finds ours or times out.
            if (accepted == INVALID_SOCKET)
                continue;
            // Both sides are in network byte order, so they compare without conversion. Address
            // and port together identify the writer's end.
            if (peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr)
                reader = accepted;
            else
                ::closesocket(accepted);
        }
        ::SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
        // clear() reads until nothing is left and depends on this: on a blocking socket its last
        // recv would hang.
        set_non_blocking(reader, true);
        wait_for_one(writer, writable, "wake signal: connect");
        if (const std::error_code error = connect_outcome(writer))
            throw_error("wake signal: connect", error);
        // Without this, Nagle's algorithm could hold back a one-byte wake while an earlier one is
        // still unacknowledged.
        const BOOL on = TRUE;
        ::setsockopt(native(writer), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                     sizeof on);
    } catch (...) {
        // Handles not opened yet are still invalid_socket, which close_socket ignores, so this one
        // handler fits a failure at each step.
        close_socket(reader);
        close_socket(writer);
        close_socket(listener.handle);
        throw;
    }
    close_socket(listener.handle);
    // The members take ownership only once the pair is complete; from here on the destructor
    // closes both ends.
    read_end_ = reader;
    write_end_ = writer;
}

WakeSignal::~WakeSignal()
{
    close_socket(read_end_);
    close_socket(write_end_);
}

void WakeSignal::raise() noexcept
{
    // A full buffer is still readable, which is all a raised signal needs.
    ::send(native(write_end_), "w", 1, 0);
}

void WakeSignal::clear() noexcept
{
    // Many raises collapse into one wake. After 150 of them, reads of up to 64 bytes empty the
    // buffer, and the loop ends when recv fails with WSAEWOULDBLOCK.
    char drain[64];
    while (::recv(native(read_end_), drain, sizeof drain, 0) > 0) { }
}

Resolver system_resolver()
{
    return &::getaddrinfo;
}

// The resolver is passed in so that another can stand in for getaddrinfo. On status 0 it must
// supply at least one IPv4 result, in a list that freeaddrinfo can release. Failures are returned
// in the Lookup, not thrown.
Lookup look_up_ipv4(Resolver resolve, const std::string &host)
{
    start_winsock();
    Lookup result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // getaddrinfo("") answers with the machine's own addresses here, where POSIX systems fail:
    // an empty address must not connect anywhere.
    const int status = host.empty() ? EAI_NONAME : resolve(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        // The text is copied into a string at once, because gai_strerrorA returns a static buffer
        // that a later call may overwrite.
        std::string text = ::gai_strerrorA(status);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        result.failure = "getaddrinfo: " + text;
        // Whatever the resolver's status was, the code is host_unreachable; only the text tells
        // the causes apart.
        result.code = std::make_error_code(std::errc::host_unreachable);
        return result;
    }
    sockaddr_in address{};
    // Only the first address is used. It is copied out because the list is freed before the
    // address is read.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    result.address = ntohl(address.sin_addr.s_addr);
    return result;
}

// Port 0 lets the system choose a free port; getsockname then overwrites `bound`, so the returned
// Listener carries the real number. A negative backlog asks for the system's maximum, while 0 is
// passed on unchanged.
Listener listen_on(std::uint32_t address, std::uint16_t port, int backlog)
{
    const NativeSocket socket = new_socket();
    // Wine maps this onto the Linux option; on Windows itself it would also let another socket
    // share the port, which a test listener on 127.0.0.1 can live with.
    const BOOL on = TRUE;
    sockaddr_in bound = ipv4(address, port);
    int length = sizeof bound;
    if (::setsockopt(native(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on),
                     sizeof on)
                == SOCKET_ERROR
        || ::bind(native(socket), reinterpret_cast<sockaddr *>(&bound), sizeof bound)
                == SOCKET_ERROR
        || ::listen(native(socket), backlog < 0 ? SOMAXCONN : backlog) == SOCKET_ERROR
        || ::getsockname(native(socket), reinterpret_cast<sockaddr *>(&bound), &length)
                == SOCKET_ERROR) {
        // Saved before close_socket, which could replace the last error.
        const std::error_code error = last_error();
        close_socket(socket);
        throw_error("listen on port " + std::to_string(port), error);
    }
    return {socket, ntohs(bound.sin_port)};
}

// Never throws for a failed accept: an empty result means there is nothing to take now, while
// other failures come back with a code and text.
Accepted accept_from(NativeSocket listener)
{
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET accepted
            = ::accept(native(listener), reinterpret_cast<sockaddr *>(&peer), &length);
    if (accepted == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        // A connection that was reset while it waited is gone, not a failure of ours.
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR)
            return {};
        // Sets running out of sockets or buffers apart from other failures, as it concerns the
        // process or system and not one connection.
        const bool exhausted = error == WSAEMFILE || error == WSAENOBUFS;
        return {invalid_socket,      0,         0,
                winsock_code(error), exhausted, winsock_code(error).message()};
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    u_long mode = 1;
    ::ioctlsocket(accepted, FIONBIO, &mode);
    return {accepted, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), {}, false, {}};
}

// Drops the peer's address and the error details, so a caller who must tell an empty queue from a
// failure needs accept_from.
NativeSocket accept_connection(NativeSocket listener)
{
    return accept_from(listener).handle;
}

void set_no_delay(NativeSocket socket)
{
    const BOOL on = TRUE;
    if (::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                     sizeof on)
        == SOCKET_ERROR)
        throw_last("setsockopt(TCP_NODELAY)");
}

void set_send_buffer(NativeSocket socket, int bytes)
{
    if (::setsockopt(native(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                     sizeof bytes)
        == SOCKET_ERROR)
        throw_last("setsockopt(SO_SNDBUF)");
}

void set_receive_buffer(NativeSocket socket, int bytes)
{
    if (::setsockopt(native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                     sizeof bytes)
        == SOCKET_ERROR)
        throw_last("setsockopt(SO_RCVBUF)");
}

void abort_connection(NativeSocket socket) noexcept
{
    // Linger switched on with a time of zero makes closesocket discard unsent data and reset the
    // connection, so the peer sees an error instead of an orderly end. The handle is closed
    // afterwards and must not be used again.
    const linger abort_on_close{1, 0};
    ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&abort_on_close), sizeof abort_on_close);
    ::closesocket(native(socket));
}

std::optional<TcpState> tcp_state(NativeSocket)
{
    return std::nullopt; // SIO_TCP_INFO fails under Wine (WSAEOPNOTSUPP)
}

std::optional<std::size_t> unacknowledged_bytes(NativeSocket)
{
    return std::nullopt; // no SIOCOUTQ on Windows
}

// Asks how much can be read now without consuming it. An empty optional means the query failed,
// which is different from 0 bytes waiting.
std::optional<std::size_t> unread_bytes(NativeSocket socket)
{
    u_long waiting = 0;
    if (::ioctlsocket(native(socket), FIONREAD, &waiting) == SOCKET_ERROR)
        return std::nullopt;
    return static_cast<std::size_t>(waiting);
}

std::optional<bool> keepalive_enabled(NativeSocket socket)
{
    DWORD value = 0;
    int length = sizeof value;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&value),
                     &length)
        == SOCKET_ERROR)
        return std::nullopt;
    return value != 0;
}

std::optional<bool> non_blocking(NativeSocket)
{
    return std::nullopt; // Winsock cannot read a socket's blocking mode back
}

} // namespace marrowbeck::platform
