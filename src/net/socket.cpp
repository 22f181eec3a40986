#include "net/socket.hpp"

#include "platform/socket_diagnostics.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace marrowbeck {

namespace {

std::atomic<Socket::Resolver> current_resolver{platform::system_resolver()};
std::atomic<std::size_t> lookups_in_flight{0};

[[noreturn]] void throw_cancelled()
{
    throw SocketError("connect: cancelled", std::make_error_code(std::errc::operation_canceled));
}

std::uint32_t address_of(const platform::Lookup &lookup)
{
    if (!lookup.address)
        throw SocketError(lookup.failure, lookup.code);
    return *lookup.address;
}

// A lookup on a helper thread. The helper owns a reference and touches nothing else, so a connect
// that gives up on it can simply let go; the helper finishes whenever the lookup returns.
struct PendingLookup
{
    PendingLookup(std::string host_, Socket::Resolver resolve_)
        : host(std::move(host_)), resolve(resolve_)
    { }

    const std::string host;
    const Socket::Resolver resolve;
    platform::WakeSignal done; // raised once `result` is set
    std::mutex mutex;
    std::optional<platform::Lookup> result;
};

// A lookup of a host name can wait for seconds on an unreachable DNS server, and getaddrinfo
// cannot be interrupted, so with a canceller it runs on a helper thread that the cancel abandons.
std::uint32_t resolve_ipv4(const std::string &host, const ConnectCanceller *canceller)
{
    // Dotted IPv4 needs no lookup. Only the plain four-decimal form counts (no leading blanks, no
    // octal or short forms), which getaddrinfo reads the same way; all else goes there.
    if (const auto numeric = platform::parse_dotted_ipv4(host))
        return *numeric;
    const Socket::Resolver resolve = current_resolver.load();
    if (!canceller)
        return address_of(platform::look_up_ipv4(resolve, host));

    auto pending = std::make_shared<PendingLookup>(host, resolve);
    lookups_in_flight.fetch_add(1);
    try {
        std::thread([pending]() mutable {
            platform::Lookup result = platform::look_up_ipv4(pending->resolve, pending->host);
            {
                std::lock_guard<std::mutex> hold(pending->mutex);
                pending->result = std::move(result);
            }
            pending->done.raise();
            pending.reset();
            lookups_in_flight.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &error) {
        lookups_in_flight.fetch_sub(1);
        throw SocketError(std::string("lookup thread: ") + error.what(), error.code());
    }

    // A cancel wins when both are ready.
    platform::PollEntry waits[2] = {{pending->done.handle(), platform::readable, 0},
                                    {canceller->signal().handle(), platform::readable, 0}};
    while (waits[1].ready == 0 && waits[0].ready == 0)
        platform::wait(waits);
    if (waits[1].ready != 0)
        throw_cancelled();
    std::lock_guard<std::mutex> hold(pending->mutex);
    return address_of(*pending->result);
}

} // namespace

void ConnectCanceller::cancel()
{
    cancelled_.store(true);
    signal_.raise();
}

bool ConnectCanceller::cancelled() const
{
    return cancelled_.load();
}

std::shared_ptr<Socket> Socket::create()
{
    const platform::NativeSocket handle = platform::open_tcp_socket();
    try {
        return std::shared_ptr<Socket>(new Socket(handle));
    } catch (...) {
        platform::close_socket(handle);
        throw;
    }
}

Socket::Socket(platform::NativeSocket handle) : handle_(handle) { }

Socket::~Socket()
{
    platform::close_socket(handle_);
}

void Socket::set_keepalive()
{
    platform::set_keepalive(handle_);
}

void Socket::wait_ready(unsigned interest, const char *operation, const ConnectCanceller *canceller)
{
    // Our own wake and a cancel win when the socket is ready too: the caller is to stop.
    platform::PollEntry waits[3] = {
            {wake_.handle(), platform::readable, 0},
            {canceller ? canceller->signal().handle() : platform::invalid_socket,
             platform::readable, 0},
            {handle_, interest, 0},
    };
    while (!platform::wait(waits)) { }
    if (waits[1].ready != 0)
        throw_cancelled();
    if (waits[0].ready != 0)
        throw SocketError(std::string(operation) + ": socket shut down",
                          platform::shut_down_error());
}

void Socket::connect_to(const std::string &host, std::int64_t port,
                        const ConnectCanceller *canceller)
{
    // Checked here: a cast to 16 bits (or getaddrinfo's service argument) would turn 65616 into 80.
    if (port < 0 || port > 65535)
        throw SocketError("connect: port " + std::to_string(port) + " is outside 0..65535",
                          std::make_error_code(std::errc::connection_refused));
    if (canceller && canceller->cancelled())
        throw_cancelled();
    const std::uint32_t address = resolve_ipv4(host, canceller);
    if (canceller && canceller->cancelled())
        throw_cancelled();

    // A blocking connect could not be ended from another thread (a listener with a full backlog
    // keeps it waiting for minutes), so the wait happens beside the canceller and the wake signal.
    platform::ConnectScope connecting(handle_);
    if (platform::start_connect(handle_, address, static_cast<std::uint16_t>(port))
        == platform::ConnectStart::connected)
        return;
    wait_ready(platform::writable, "connect", canceller);
    if (const std::error_code error = platform::connect_outcome(handle_))
        platform::throw_error("connect", error);
}

void Socket::send_all(std::string_view unit)
{
    // A zero-byte send puts nothing on the stream, so it cannot split another unit, and it never
    // waits: taking the lock or waiting for room would make the probe queue behind a writer stuck
    // on a peer that reads nothing. "No room" is no broken connection, so it passes.
    if (unit.empty()) {
        const platform::Transfer probe = platform::send_some(handle_, unit);
        if (probe.error)
            platform::throw_error("send", probe.error);
        return;
    }
    std::lock_guard<std::mutex> hold(write_mutex_);
    while (!unit.empty()) {
        const platform::Transfer sent = platform::send_some(handle_, unit);
        if (sent.error)
            platform::throw_error("send", sent.error);
        if (sent.would_block) {
            wait_ready(platform::writable, "send");
            continue;
        }
        unit.remove_prefix(sent.bytes);
    }
}

std::size_t Socket::receive(char *buffer, std::size_t capacity)
{
    for (;;) {
        const platform::Transfer got = platform::receive_some(handle_, buffer, capacity);
        if (got.would_block) {
            wait_ready(platform::readable, "recv");
            continue;
        }
        if (got.error)
            platform::throw_error("recv", got.error);
        if (got.bytes == 0 && shut_down_.load())
            throw SocketError("recv: socket shut down", platform::shut_down_error());
        return got.bytes;
    }
}

void Socket::shutdown()
{
    if (shut_down_.exchange(true))
        return;
    platform::shutdown_both(handle_);
    wake_.raise();
}

bool Socket::is_shut_down() const
{
    return shut_down_.load();
}

std::optional<std::size_t> Socket::unacknowledged_bytes() const
{
    return platform::unacknowledged_bytes(handle_);
}

Socket::Resolver Socket::replace_resolver(Resolver resolver)
{
    return current_resolver.exchange(resolver ? resolver : platform::system_resolver());
}

std::size_t Socket::lookups_running()
{
    return lookups_in_flight.load();
}

} // namespace marrowbeck
