// marrowbeck-test-server: a small chat server for trying the client locally. Not part of the
// client.
//
//   marrowbeck-test-server PORT [--bind ADDRESS] [--port-file PATH] [--queue-limit BYTES]
//                          [--names-file PATH]
//
// Wire format (plain TCP, UTF-8, no framing; the boundaries of reads stand in for units):
//   client -> server: the first read of a connection is the nickname; every later read is one chat
//                     line, normally "nickname: text". A client that reconnects sends no nickname:
//                     a first read "<name>: <text>" where <name> is a nickname this server has
//                     seen before is that user back, and <text> its first chat line. With
//                     --names-file the names seen are kept in that file (one a line), so that
//                     they are still known after the server is started again.
//   server -> client: "[HH:MM:SS] [nick] text" for a chat line of another client,
//                     "[HH:MM:SS] nick присоединился к чату" / "[HH:MM:SS] nick покинул чат" for
//                     the joins and leaves of others, and "USERS:" + comma-separated nicknames to
//                     every client whenever the list changes.
// Because the client takes each read as one message, every unit goes out in its own write and
// units to the same client are spaced a few milliseconds apart so that they do not merge. That
// caps what one client can be sent, so a member whose lines are still waiting to go out to the
// others is not read until they have gone: a flooding member slows itself down, not the others.
// A member that takes no byte for a few seconds has stopped reading and is dropped.
//
// One thread, one wait loop (poll, or WSAPoll on Windows), non-blocking sockets. Text from clients
// is passed on as valid UTF-8 only (bad bytes become U+FFFD), because a client stops reading at the
// first invalid read. PORT 0 picks a free port; --port-file writes the bound port (for tests). One
// line per event on standard output.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_save.hpp"
#include "core/local_time.hpp"
#include "platform/native_socket.hpp"
#include "platform/standard_streams.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = marrowbeck::platform;
using platform::NativeSocket;

// --- Sockets ------------------------------------------------------------------------------------
// The sockets themselves are the platform layer's; this is what the server adds to an accept.
namespace net {

struct Accepted
{
    enum class Kind { connection, none_waiting, out_of_descriptors, failed } kind;
    NativeSocket handle = platform::invalid_socket;
    std::string peer; // "address:port"
    std::string error;
};

Accepted accept_one(NativeSocket listener)
{
    const platform::Accepted accepted = platform::accept_from(listener);
    if (accepted.handle == platform::invalid_socket) {
        if (!accepted.error)
            return {Accepted::Kind::none_waiting, platform::invalid_socket, {}, {}};
        // The connection stays queued and the listener readable: trying again at once would spin.
        return {accepted.out_of_resources ? Accepted::Kind::out_of_descriptors
                                          : Accepted::Kind::failed,
                platform::invalid_socket,
                {},
                accepted.failure};
    }
    try {
        // Without it a small unit waits for the peer's delayed acknowledgement of the one before
        // and then leaves in one segment with the next: two messages would arrive as one read.
        platform::set_no_delay(accepted.handle);
        // A fixed send buffer, so that a client that stops reading fills it within a second or so
        // (grown by the system it could take megabytes, tens of seconds at our pace).
        platform::set_send_buffer(accepted.handle, 64 * 1024);
    } catch (const marrowbeck::SocketError &error) {
        platform::close_socket(accepted.handle);
        return {Accepted::Kind::failed, platform::invalid_socket, {}, error.what()};
    }
    return {Accepted::Kind::connection,
            accepted.handle,
            platform::dotted_ipv4(accepted.address) + ":" + std::to_string(accepted.port),
            {}};
}

} // namespace net
// --- End of sockets -----------------------------------------------------------------------------

constexpr auto unit_gap = std::chrono::milliseconds(20);
constexpr std::size_t read_size = 4096;
// A client that stops reading would make its queue grow without end; it is dropped instead.
constexpr std::size_t default_queue_limit = 4 * 1024 * 1024;
// A member is read again once fewer than this many of its lines per other member wait to go out.
constexpr std::size_t max_backlog_per_reader = 10;
// A client that takes no byte for this long while units wait for it has stopped reading.
constexpr auto stall_limit = std::chrono::seconds(3);
// How long the listener rests after an accept failed for want of descriptors (earlier when one of
// our own connections closes).
constexpr auto accept_rest = std::chrono::milliseconds(250);

struct Unit
{
    std::string bytes;
    std::uint64_t sender = 0; // the member whose line it is; 0 for the server's own units
};

struct Client
{
    std::uint64_t id = 0; // never reused, so that a count can outlive its client
    NativeSocket handle = platform::invalid_socket;
    std::string peer;
    std::optional<std::string>
            nickname; // set by the first read: until then the client is no member
    std::string carry; // a character cut by the end of the last read
    std::deque<Unit> out; // units still to be written, each in its own write
    std::size_t out_offset = 0; // bytes of out.front() already written
    std::size_t queued_bytes = 0;
    Clock::time_point next_write = Clock::now(); // the gap after the last finished unit
    std::optional<Clock::time_point> refused_since; // the socket took nothing from then on
    std::optional<std::string> must_drop; // why; decided while queueing, done between turns
    bool closing = false;
};

void log_line(const std::string &line)
{
    std::cout << line << std::endl; // flushed at once: the output is watched while it runs
}

std::string time_of_day()
{
    const std::tm local = marrowbeck::local_time_now();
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
    Server(NativeSocket listener, std::size_t queue_limit, std::string names_file)
        : listener_(listener), queue_limit_(queue_limit), names_file_(std::move(names_file))
    {
        if (names_file_.empty())
            return;
        std::ifstream in(names_file_, std::ios::binary);
        for (std::string name; std::getline(in, name);)
            if (!name.empty())
                seen_nicknames_.insert(name);
    }

    [[noreturn]] void run()
    {
        for (;;) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> wake_at;
            const auto wake_by = [&wake_at](Clock::time_point at) {
                wake_at = wake_at ? std::min(*wake_at, at) : at;
            };

            std::vector<platform::PollEntry> watches;
            std::vector<Client *> owners;
            const bool accepting = now >= accept_resumes_;
            if (!accepting)
                wake_by(accept_resumes_);
            // A resting listener is left out of the wait altogether: an entry without interest
            // would still report a hang-up, and Winsock refuses some of those.
            watches.push_back(
                    {accepting ? listener_ : platform::invalid_socket, platform::readable});
            owners.push_back(nullptr);
            const std::size_t members = member_count();
            for (Client &c : clients_) {
                platform::PollEntry watch{c.handle, may_read(c, members) ? platform::readable : 0u};
                if (!c.out.empty()) {
                    if (c.next_write <= now)
                        watch.interest |= platform::writable;
                    else
                        wake_by(c.next_write);
                }
                if (c.refused_since)
                    wake_by(*c.refused_since + stall_limit);
                watches.push_back(watch);
                owners.push_back(&c);
            }

            std::optional<std::chrono::milliseconds> timeout;
            if (wake_at)
                timeout = std::chrono::ceil<std::chrono::milliseconds>(
                        std::max(*wake_at - now, Clock::duration::zero()));
            platform::wait(watches, timeout);

            // Data, end of stream or an error: a read tells which.
            const auto readable = [](const platform::PollEntry &w) {
                return (w.ready & (platform::readable | platform::failed)) != 0;
            };
            const auto writable = [](const platform::PollEntry &w) {
                return (w.ready & (platform::writable | platform::failed)) != 0;
            };
            if (readable(watches[0]))
                accept_clients();
            for (std::size_t i = 1; i < watches.size(); ++i) {
                Client &c = *owners[i];
                if (readable(watches[i]))
                    read_from(c);
                if (!c.closing && writable(watches[i]))
                    write_to(c);
            }
            // Writes whose gap ran out while we slept without write interest.
            for (Client &c : clients_)
                if (!c.closing && !c.out.empty() && c.next_write <= Clock::now())
                    write_to(c);
            remove_closed();
        }
    }

private:
    std::size_t member_count() const
    {
        return static_cast<std::size_t>(
                std::count_if(clients_.begin(), clients_.end(),
                              [](const Client &c) { return c.nickname && !c.closing; }));
    }

    // A member whose lines still wait in the others' queues is read only once they have gone, so
    // that its own input is what a flood slows down.
    bool may_read(const Client &c, std::size_t members) const
    {
        if (!c.nickname)
            return true;
        const std::size_t others = members > 1 ? members - 1 : 1;
        const auto backlog = backlog_.find(c.id);
        return backlog == backlog_.end() || backlog->second < max_backlog_per_reader * others;
    }

    // A unit leaves a queue, written or dropped with it: its sender has one line less waiting.
    void release(const Unit &unit)
    {
        if (unit.sender == 0)
            return;
        const auto backlog = backlog_.find(unit.sender);
        if (backlog != backlog_.end() && --backlog->second == 0)
            backlog_.erase(backlog);
    }

    void accept_clients()
    {
        for (;;) {
            net::Accepted accepted = net::accept_one(listener_);
            switch (accepted.kind) {
            case net::Accepted::Kind::none_waiting:
                return;
            case net::Accepted::Kind::failed:
                log_line("accept failed: " + accepted.error);
                return;
            case net::Accepted::Kind::out_of_descriptors:
                // Said once per shortage; the listener rests meanwhile instead of spinning.
                if (!out_of_descriptors_)
                    log_line("accept failed: " + accepted.error
                             + " (connections wait until a descriptor is free)");
                out_of_descriptors_ = true;
                accept_resumes_ = Clock::now() + accept_rest;
                return;
            case net::Accepted::Kind::connection:
                break;
            }
            if (out_of_descriptors_)
                log_line("accepting again");
            out_of_descriptors_ = false;
            Client c;
            c.id = next_id_++;
            c.handle = accepted.handle;
            c.peer = std::move(accepted.peer);
            log_line("connect " + c.peer);
            clients_.push_back(std::move(c));
        }
    }

    void read_from(Client &c)
    {
        if (c.closing)
            return;
        char buffer[read_size];
        const platform::Transfer got = platform::receive_some(c.handle, buffer, sizeof buffer);
        if (got.error) {
            drop(c, got.error.message());
            return;
        }
        if (got.would_block)
            return;
        if (got.bytes == 0) {
            drop(c, "closed");
            return;
        }
        std::string bytes = c.carry + std::string(buffer, got.bytes);
        std::string text = sanitized(bytes, c.carry);
        if (text.empty())
            return; // only the start of a character so far
        if (c.nickname) {
            relay(c, text);
            return;
        }
        if (const std::optional<std::string> name = returning_name(text)) {
            log_line("return " + printable(*name) + " (" + c.peer + ")");
            join(c, *name);
            relay(c, text);
            return;
        }
        join(c, std::move(text));
    }

    // The longest nickname seen before that `first_read` begins with, followed by ": ".
    std::optional<std::string> returning_name(std::string_view first_read) const
    {
        std::optional<std::string> found;
        for (const std::string &name : seen_nicknames_)
            if (first_read.starts_with(name + ": ") && (!found || name.size() > found->size()))
                found = name;
        return found;
    }

    void join(Client &c, std::string nickname)
    {
        c.nickname = std::move(nickname);
        remember(*c.nickname);
        log_line("join " + printable(*c.nickname) + " (" + c.peer + ")");
        const std::string notice
                = "[" + time_of_day() + "] " + *c.nickname + " присоединился к чату";
        for (Client &other : clients_)
            if (&other != &c)
                enqueue(other, notice);
        send_user_list();
    }

    void remember(const std::string &nickname)
    {
        const bool new_name = seen_nicknames_.insert(nickname).second;
        // A name with a line break would not read back as itself: it is known to this run only.
        if (new_name && !names_file_.empty() && nickname.find('\n') == std::string::npos) {
            std::ofstream out(names_file_, std::ios::app | std::ios::binary);
            out << nickname << '\n';
            if (!out)
                log_line("cannot write " + names_file_);
        }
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
                enqueue(other, unit, c.id);
    }

    // Marks the client closed; a member's leave goes to the others at once.
    void drop(Client &c, const std::string &reason)
    {
        if (c.closing)
            return;
        c.closing = true;
        // Its queue will never go out: the senders of those lines may be read again.
        for (const Unit &unit : c.out)
            release(unit);
        c.out.clear();
        c.queued_bytes = 0;
        platform::shutdown_both(c.handle);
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

    void enqueue(Client &c, const std::string &unit, std::uint64_t sender = 0)
    {
        if (c.closing || !c.nickname || unit.empty())
            return;
        c.queued_bytes += unit.size();
        c.out.push_back({unit, sender});
        if (sender != 0)
            ++backlog_[sender];
        if (c.queued_bytes > queue_limit_)
            c.must_drop = "not reading: queue full";
    }

    void write_to(Client &c)
    {
        while (!c.out.empty() && c.next_write <= Clock::now()) {
            const std::string &unit = c.out.front().bytes;
            const platform::Transfer sent
                    = platform::send_some(c.handle, std::string_view(unit).substr(c.out_offset));
            if (sent.error) {
                drop(c, sent.error.message());
                return;
            }
            if (sent.would_block || sent.bytes == 0) {
                if (!c.refused_since)
                    c.refused_since = Clock::now();
                return;
            }
            c.refused_since.reset();
            c.out_offset += sent.bytes;
            if (c.out_offset < unit.size())
                return; // the rest when the socket takes more
            c.queued_bytes -= unit.size();
            release(c.out.front());
            c.out.pop_front();
            c.out_offset = 0;
            c.next_write = Clock::now() + unit_gap;
        }
    }

    void remove_closed()
    {
        const auto now = Clock::now();
        for (Client &c : clients_)
            if (c.refused_since && now - *c.refused_since >= stall_limit && !c.must_drop)
                c.must_drop = "not reading: took nothing for "
                        + std::to_string(std::chrono::seconds(stall_limit).count()) + " s";
        // A drop queues its leave line for the others, which can put another client over the
        // limit: go round until nobody is left to drop. Every client is met only through the list,
        // and closed ones stay in it until below, so nothing here can outlive its client.
        for (bool dropped = true; dropped;) {
            dropped = false;
            for (Client &c : clients_) {
                if (c.must_drop && !c.closing) {
                    drop(c, *c.must_drop);
                    dropped = true;
                }
            }
        }
        bool freed = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->closing) {
                platform::close_socket(it->handle);
                it = clients_.erase(it);
                freed = true;
            } else {
                ++it;
            }
        }
        if (freed && out_of_descriptors_)
            accept_resumes_ = now; // a descriptor is free: a waiting connection can come in
    }

    NativeSocket listener_;
    const std::size_t queue_limit_;
    const std::string names_file_; // empty: names are known to this run only
    std::list<Client> clients_; // stable addresses: the poll bookkeeping points into it
    std::set<std::string> seen_nicknames_; // everyone who was ever a member, for returns
    // Per sender, its lines still waiting in the others' queues (no entry: none).
    std::unordered_map<std::uint64_t, std::size_t> backlog_;
    std::uint64_t next_id_ = 1;
    bool out_of_descriptors_ = false; // the last accept failed for want of descriptors
    Clock::time_point accept_resumes_ = Clock::now();
};

int usage()
{
    std::cerr << "usage: marrowbeck-test-server PORT [--bind ADDRESS] [--port-file PATH]"
                 " [--queue-limit BYTES] [--names-file PATH]\n"
                 "  PORT 0 picks a free port; --port-file writes the port that was bound;\n"
                 "  --queue-limit: bytes waiting for one client before it counts as not reading\n"
                 "  (default 4 MiB); --names-file: keeps the nicknames seen, for returning\n"
                 "  clients after a restart\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Its log may go to a pipe whose reader is gone (`| head`): the server keeps serving.
    marrowbeck::platform::ignore_closed_pipes();
    std::optional<long> port;
    std::string bind_address = "127.0.0.1";
    std::string port_file;
    std::string names_file;
    std::size_t queue_limit = default_queue_limit;
    const auto is_number = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--bind" && i + 1 < argc) {
            bind_address = argv[++i];
        } else if (arg == "--port-file" && i + 1 < argc) {
            port_file = argv[++i];
        } else if (arg == "--names-file" && i + 1 < argc) {
            names_file = argv[++i];
        } else if (arg == "--queue-limit" && i + 1 < argc && is_number(argv[i + 1])
                   && std::string_view(argv[i + 1]).size() <= 12) {
            queue_limit = std::stoull(argv[++i]);
        } else if (!port && is_number(arg) && arg.size() <= 5) {
            port = std::stol(std::string(arg));
        } else {
            return usage();
        }
    }
    if (!port || *port > 65535)
        return usage();
    const std::optional<std::uint32_t> address = platform::parse_dotted_ipv4(bind_address);
    if (!address) {
        std::cerr << "not an IPv4 address: " << bind_address << "\n";
        return 2;
    }

    platform::Listener listener;
    try {
        listener = platform::listen_on(*address, static_cast<std::uint16_t>(*port), 64);
    } catch (const marrowbeck::SocketError &error) {
        std::cerr << "cannot listen on " << bind_address << ":" << *port << ": "
                  << error.code().message() << "\n";
        return 1;
    }

    if (!port_file.empty()) {
        // Saved whole under another name first, so a reader never sees half a number.
        try {
            marrowbeck::save_file_atomically(port_file, std::to_string(listener.port) + "\n");
        } catch (const marrowbeck::FileError &error) {
            std::cerr << "cannot write " << port_file << ": " << error.what() << "\n";
            return 1;
        }
    }
    log_line("listening on " + bind_address + ":" + std::to_string(listener.port));

    Server(listener.handle, queue_limit, names_file).run();
}
