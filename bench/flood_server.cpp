/*
 * Sends prepared texts to one loopback TCP client from a sender thread and records when the client
 * had taken them and what CPU time the sending cost. The calls go accept_client, prepare, start,
 * wait. run() keeps a running byte total and passes it to wait_until_read, which compares it with
 * the kernel's counters for the client's own socket, so both ends must live in one process. The
 * settings and result_ are shared with the sender without a lock: starting and joining the thread
 * give the ordering.
 */
#include "flood_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marrowbeck::bench {

namespace {

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("send");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

long receive_queue_of_port(int port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line); // the heading
        while (std::getline(file, line)) {
            // "  sl  local_address rem_address   st tx_queue:rx_queue ..." in hexadecimal.
            unsigned slot = 0, local_port = 0, remote_port = 0, state = 0;
            unsigned long tx = 0, rx = 0;
            char local[64], remote[64];
            // Ports and queue sizes are hexadecimal: a local address ending in ":1F90" gives port
            // 8080, and a queue field of "00000000:0000000A" gives rx = 10. The width 63 leaves
            // room for the terminator in the 64-byte buffers. Lines that don't yield all eight
            // fields are skipped.
            if (std::sscanf(line.c_str(), " %u: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f]:%x %x %lx:%lx",
                            &slot, local, &local_port, remote, &remote_port, &state, &tx, &rx)
                != 8)
                continue;
            if (static_cast<int>(local_port) == port)
                return static_cast<long>(rx);
        }
    }
    return -1;
}

// User plus system time of the calling thread, so both readings of a difference must be taken on
// the same thread.
double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number starts after the six characters of "VmRSS:"; stol skips the blanks before it
        // and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool wait_until_read(int client_fd, std::uint64_t total, Clock::time_point deadline)
{
    for (unsigned spins = 0;; ++spins) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(client_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            return false;
        // The count is checked before the queue. An empty queue alone could mean that the bytes
        // have not arrived yet; once they have all arrived, empty means they were taken.
        if (info.tcpi_bytes_received >= total) {
            int queued = 0;
            if (ioctl(client_fd, FIONREAD, &queued) != 0)
                return false;
            if (queued == 0)
                return true;
        }
        // The clock is read only on every 1024th pass (spins 1023, 2047 and so on), which keeps
        // the loop tight. False can also mean a failed socket query, not just a missed deadline.
        if ((spins & 1023) == 1023 && Clock::now() > deadline)
            return false;
    }
}

FloodServer::FloodServer()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(listen_fd_, 4) != 0)
        fail("listen");
    // Port 0 let the kernel pick a free port, so the real one has to be read back for port().
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("getsockname");
    port_ = ntohs(address.sin_port);
}

FloodServer::~FloodServer()
{
    // Join before closing, since the sender still writes to peer_fd_. Destroying a std::thread
    // that is still joinable would terminate the program.
    if (sender_.joinable())
        sender_.join();
    if (peer_fd_ >= 0)
        ::close(peer_fd_);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

void FloodServer::accept_client(std::size_t greeting_bytes)
{
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1)
        throw std::runtime_error("no client connected");
    peer_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_fd_ < 0)
        fail("accept");
    // Without this, a small write waits for the delayed acknowledgement of the one before.
    const int one = 1;
    if (setsockopt(peer_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        fail("TCP_NODELAY");
    std::size_t got = 0;
    char buffer[1024];
    // TCP may deliver the greeting in pieces, so reads are added up until the expected length is
    // reached. The 10 s limit starts afresh for each piece.
    while (got < greeting_bytes) {
        pollfd readable{peer_fd_, POLLIN, 0};
        if (::poll(&readable, 1, 10000) != 1)
            throw std::runtime_error("no nickname greeting");
        const ssize_t n = ::recv(peer_fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            fail("recv greeting");
        got += static_cast<std::size_t>(n);
    }
}

void FloodServer::prepare(FloodKind kind, std::vector<std::string> texts,
                          std::chrono::microseconds interval)
{
    kind_ = kind;
    interval_ = interval;
    texts_ = std::move(texts);
    stream_.clear();
    if (kind == FloodKind::stream) {
        std::size_t size = 0;
        for (const std::string &text : texts_)
            size += text.size();
        // Reserving the summed size first means the appends never reallocate.
        stream_.reserve(size);
        for (const std::string &text : texts_)
            stream_ += text;
    }
    if (kind == FloodKind::timed)
        result_.sent.reserve(texts_.size());
}

// Needs the connection from accept_client, which itself turns the option on; before that, peer_fd_
// is -1 and this throws.
void FloodServer::set_no_delay(bool on)
{
    const int value = on ? 1 : 0;
    if (setsockopt(peer_fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
        fail("TCP_NODELAY");
}

void FloodServer::start(int client_fd)
{
    // Assigning over a thread that is still joinable terminates the program, so call wait() before
    // starting another flood.
    sender_ = std::thread(&FloodServer::run, this, client_fd);
}

FloodResult FloodServer::wait()
{
    if (sender_.joinable())
        sender_.join();
    // The join has ended the sender's writes to result_ by now. This returns a copy, so a repeated
    // call gives the same result.
    return result_;
}

void FloodServer::run(int client_fd)
{
    const FloodKind kind = kind_;
    const std::vector<std::string> &texts = texts_;
    const std::chrono::microseconds interval = interval_;
    const double cpu_before = thread_cpu_seconds();
    FloodResult &result = result_;
    // An exception leaving a thread's function would terminate the program, so failures are stored
    // in result_ with ok left as it was.
    try {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(client_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            fail("TCP_INFO");
        // The count starts from what the client has already received: with 100 bytes before the
        // flood, a first text of 20 is waited for at 120. The total stored in bytes therefore
        // includes those earlier bytes as well as the marker.
        std::uint64_t total = info.tcpi_bytes_received;
        // One deadline covers the waits of the whole flood, the marker's included; it isn't
        // renewed per text.
        const auto deadline = Clock::now() + std::chrono::seconds(240);
        result.start = Clock::now();
        switch (kind) {
        case FloodKind::paced:
            for (const std::string &text : texts) {
                write_all(peer_fd_, text.data(), text.size());
                total += text.size();
                if (!wait_until_read(client_fd, total, deadline))
                    throw std::runtime_error("the client stopped reading (paced)");
            }
            break;
        case FloodKind::stream:
            write_all(peer_fd_, stream_.data(), stream_.size());
            total += stream_.size();
            if (!wait_until_read(client_fd, total, deadline))
                throw std::runtime_error("the client stopped reading (stream)");
            break;
        case FloodKind::burst:
            for (const std::string &text : texts) {
                write_all(peer_fd_, text.data(), text.size());
                total += text.size();
            }
            if (!wait_until_read(client_fd, total, deadline))
                throw std::runtime_error("the client stopped reading (burst)");
            break;
        case FloodKind::timed:
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // Due times are counted from the start, so a late text doesn't shift the later
                // ones: at 10 ms, text 3 is due at 30 ms whatever happened to text 2.
                std::this_thread::sleep_until(result.start + interval * static_cast<long>(i));
                // Stamped before the write, so a latency measured from it includes the send
                // itself.
                result.sent.push_back(Clock::now());
                write_all(peer_fd_, texts[i].data(), texts[i].size());
                total += texts[i].size();
                // Normally long done by now; this only keeps a slow client's reads one per text.
                if (!wait_until_read(client_fd, total, deadline))
                    throw std::runtime_error("the client stopped reading (timed)");
            }
            break;
        }
        // Taken before the marker goes out, so the marker's own trip doesn't count in the time
        // from start to all_read.
        result.all_read = Clock::now();
        const std::string marker = std::string("USERS:") + flood_marker_name;
        write_all(peer_fd_, marker.data(), marker.size());
        total += marker.size();
        if (!wait_until_read(client_fd, total, deadline))
            throw std::runtime_error("the client did not read the end marker");
        result.bytes = total;
        result.ok = true;
    } catch (const std::exception &error) {
        result.error = error.what();
    }
    // Set after a failure too. It includes the spinning in wait_until_read, not just the writes.
    result.sender_cpu_s = thread_cpu_seconds() - cpu_before;
}

} // namespace marrowbeck::bench
