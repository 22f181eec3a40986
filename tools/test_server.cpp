// marrowbeck-test-server: a small chat server for trying the client locally. Not part of the
// client.
//
//   marrowbeck-test-server PORT [--bind ADDRESS] [--port-file PATH]
//
// Wire format (plain TCP, UTF-8, no framing; the boundaries of reads stand in for units):
//   client -> server: the first read of a connection is the nickname; every later read is one chat
//                     line, normally "nickname: text".
//   server -> client: "[HH:MM:SS] [nick] text" for a chat line of another client,
//                     "[HH:MM:SS] nick присоединился к чату" / "[HH:MM:SS] nick покинул чат" for
//                     the joins and leaves of others, and "USERS:" + comma-separated nicknames to
//                     every client whenever the list changes.
// Because the client takes each read as one message, every unit goes out in its own write and
// units to the same client are spaced a few milliseconds apart so that they do not merge.
//
// One thread, one poll() loop, non-blocking sockets. Text from clients is passed on as valid UTF-8
// only (bad bytes become U+FFFD), because a client stops reading at the first invalid read.
// PORT 0 picks a free port; --port-file writes the bound port (for tests). One line per event on
// standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto unit_gap = std::chrono::milliseconds(20);
constexpr std::size_t read_size = 4096;
// A client that stops reading would make its queue grow without end; it is dropped instead.
constexpr std::size_t max_queued_bytes = 4 * 1024 * 1024;

struct Client
{
    int fd = -1;
    std::string peer;
    std::optional<std::string>
            nickname; // set by the first read: until then the client is no member
    std::string carry; // a character cut by the end of the last read
    std::deque<std::string> out; // units still to be written, each in its own write
    std::size_t out_offset = 0; // bytes of out.front() already written
    std::size_t queued_bytes = 0;
    Clock::time_point next_write = Clock::now(); // the gap after the last finished unit
    bool closing = false;
};

void log_line(const std::string &line)
{
    std::cout << line << std::endl; // flushed at once: the output is watched while it runs
}

std::string time_of_day()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Length of the well-formed UTF-8 character at `pos`; 0 when the bytes there are not one; `cut`
// when a well-formed start runs into the end of the buffer.
std::size_t utf8_char_length(std::string_view bytes, std::size_t pos, bool &cut)
{
    cut = false;
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = b(pos);
    if (lead < 0x80)
        return 1;
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (pos + i >= bytes.size()) {
            cut = true;
            return 0;
        }
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (b(pos + i) < lo || b(pos + i) > hi)
            return 0;
    }
    return need;
}

// Valid UTF-8 from any bytes: each byte that starts no character becomes U+FFFD. A character cut by
// the end is left in `tail` for the next read.
std::string sanitized(std::string_view bytes, std::string &tail)
{
    std::string result;
    result.reserve(bytes.size());
    tail.clear();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool cut = false;
        const std::size_t length = utf8_char_length(bytes, pos, cut);
        if (cut) {
            tail.assign(bytes.substr(pos));
            break;
        }
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++pos;
        } else {
            result.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return result;
}

std::string printable(std::string_view text)
{
    std::string result;
    for (const char c : text) {
        if (c == '\n')
            result += "\\n";
        else if (c == '\r')
            result += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20)
            result += '?';
        else
            result += c;
    }
    return result;
}

class Server
{
public:
    explicit Server(int listener) : listener_(listener) { }

    [[noreturn]] void run()
    {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<Client *> owners;
            fds.push_back({listener_, POLLIN, 0});
            owners.push_back(nullptr);
            const auto now = Clock::now();
            int timeout_ms = -1;
            for (Client &c : clients_) {
                short events = POLLIN;
                if (!c.out.empty()) {
                    if (c.next_write <= now) {
                        events |= POLLOUT;
                    } else {
                        const auto wait
                                = std::chrono::ceil<std::chrono::milliseconds>(c.next_write - now);
                        const int ms = static_cast<int>(wait.count());
                        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
                    }
                }
                fds.push_back({c.fd, events, 0});
                owners.push_back(&c);
            }

            const int ready = poll(fds.data(), fds.size(), timeout_ms);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                log_line(std::string("poll failed: ") + std::strerror(errno));
                continue;
            }

            if (fds[0].revents & POLLIN)
                accept_clients();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                Client &c = *owners[i];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    read_from(c);
                if (!c.closing && (fds[i].revents & POLLOUT))
                    write_to(c);
            }
            // Writes whose gap ran out while we slept in poll() without POLLOUT interest.
            for (Client &c : clients_)
                if (!c.closing && !c.out.empty() && c.next_write <= Clock::now())
                    write_to(c);
            remove_closed();
        }
    }

private:
    void accept_clients()
    {
        for (;;) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&address), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    log_line(std::string("accept failed: ") + std::strerror(errno));
                return;
            }
            // Without it a small unit waits for the peer's delayed acknowledgement of the one
            // before and then leaves in one segment with the next: two messages would arrive as one
            // read.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char host[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
            Client c;
            c.fd = fd;
            c.peer = std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
            log_line("connect " + c.peer);
            clients_.push_back(std::move(c));
        }
    }

    void read_from(Client &c)
    {
        if (c.closing)
            return;
        char buffer[read_size];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            drop(c, std::strerror(errno));
            return;
        }
        if (n == 0) {
            drop(c, "closed");
            return;
        }
        std::string bytes = c.carry + std::string(buffer, static_cast<std::size_t>(n));
        std::string text = sanitized(bytes, c.carry);
        if (text.empty())
            return; // only the start of a character so far
        if (!c.nickname)
            join(c, std::move(text));
        else
            relay(c, text);
    }

    void join(Client &c, std::string nickname)
    {
        c.nickname = std::move(nickname);
        log_line("join " + printable(*c.nickname) + " (" + c.peer + ")");
        const std::string notice
                = "[" + time_of_day() + "] " + *c.nickname + " присоединился к чату";
        for (Client &other : clients_)
            if (&other != &c)
                enqueue(other, notice);
        send_user_list();
    }

    void relay(Client &c, const std::string &line)
    {
        const std::string prefix = *c.nickname + ": ";
        const std::string_view text = std::string_view(line).starts_with(prefix)
                ? std::string_view(line).substr(prefix.size())
                : std::string_view(line);
        log_line("chat " + printable(*c.nickname) + ": " + printable(text));
        const std::string unit
                = "[" + time_of_day() + "] [" + *c.nickname + "] " + std::string(text);
        for (Client &other : clients_)
            if (&other != &c)
                enqueue(other, unit);
    }

    // Marks the client closed; a member's leave goes to the others at once.
    void drop(Client &c, const std::string &reason)
    {
        if (c.closing)
            return;
        c.closing = true;
        shutdown(c.fd, SHUT_RDWR);
        if (!c.nickname) {
            log_line("disconnect " + c.peer + " (" + reason + ")");
            return;
        }
        log_line("leave " + printable(*c.nickname) + " (" + reason + ")");
        const std::string notice = "[" + time_of_day() + "] " + *c.nickname + " покинул чат";
        for (Client &other : clients_)
            if (&other != &c)
                enqueue(other, notice);
        send_user_list();
    }

    void send_user_list()
    {
        std::string list = "USERS:";
        bool first = true;
        for (const Client &c : clients_) {
            if (c.closing || !c.nickname)
                continue;
            if (!first)
                list += ',';
            list += *c.nickname;
            first = false;
        }
        for (Client &c : clients_)
            enqueue(c, list);
    }

    void enqueue(Client &c, const std::string &unit)
    {
        if (c.closing || !c.nickname || unit.empty())
            return;
        c.queued_bytes += unit.size();
        c.out.push_back(unit);
        if (c.queued_bytes > max_queued_bytes)
            pending_drops_.push_back(&c);
    }

    void write_to(Client &c)
    {
        while (!c.out.empty() && c.next_write <= Clock::now()) {
            const std::string &unit = c.out.front();
            const ssize_t n = send(c.fd, unit.data() + c.out_offset, unit.size() - c.out_offset,
                                   MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return;
                drop(c, std::strerror(errno));
                return;
            }
            c.out_offset += static_cast<std::size_t>(n);
            if (c.out_offset < unit.size())
                return; // the rest when the socket takes more
            c.queued_bytes -= unit.size();
            c.out.pop_front();
            c.out_offset = 0;
            c.next_write = Clock::now() + unit_gap;
        }
    }

    void remove_closed()
    {
        // Drops decided while queueing (a reader that fell too far behind) happen here, outside
        // the loops over the clients.
        auto drops = std::move(pending_drops_);
        pending_drops_.clear();
        for (Client *c : drops)
            drop(*c, "not reading");
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->closing) {
                close(it->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    int listener_;
    std::list<Client> clients_; // stable addresses: the poll bookkeeping points into it
    std::vector<Client *> pending_drops_;
};

int usage()
{
    std::cerr << "usage: marrowbeck-test-server PORT [--bind ADDRESS] [--port-file PATH]\n"
                 "  PORT 0 picks a free port; --port-file writes the port that was bound\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);

    std::optional<long> port;
    std::string bind_address = "127.0.0.1";
    std::string port_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--bind" && i + 1 < argc) {
            bind_address = argv[++i];
        } else if (arg == "--port-file" && i + 1 < argc) {
            port_file = argv[++i];
        } else if (!port && !arg.empty() && arg.find_first_not_of("0123456789") == arg.npos
                   && arg.size() <= 5) {
            port = std::stol(std::string(arg));
        } else {
            return usage();
        }
    }
    if (!port || *port > 65535)
        return usage();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) != 1) {
        std::cerr << "not an IPv4 address: " << bind_address << "\n";
        return 2;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(listener, 64) != 0) {
        std::cerr << "cannot listen on " << bind_address << ":" << *port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const unsigned bound_port = ntohs(address.sin_port);

    if (!port_file.empty()) {
        // Written whole under another name first, so a reader never sees half a number.
        const std::string temporary = port_file + ".tmp";
        std::ofstream(temporary) << bound_port << "\n";
        if (std::rename(temporary.c_str(), port_file.c_str()) != 0) {
            std::cerr << "cannot write " << port_file << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    log_line("listening on " + bind_address + ":" + std::to_string(bound_port));

    Server(listener).run();
}
