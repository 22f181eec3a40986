#include "net/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/local_time.hpp"
#include "core/send_rules.hpp"
#include "core/wire.hpp"

namespace marrowbeck {

namespace {

std::tm system_local_time()
{
    return local_time_now();
}

// How often the flush looks again whether the peer has acknowledged its last line.
constexpr std::chrono::milliseconds acknowledgement_poll{2};

} // namespace

Connection::Connection(HandOver &hand_over, std::shared_ptr<Socket> client_socket_,
                       std::string nickname_, ConnectionTiming timing, LocalTime local_time)
    : hand_over_(hand_over), nickname(std::move(nickname_)), timing_(timing),
      local_time_(local_time ? std::move(local_time) : LocalTime(system_local_time)),
      client_socket(std::move(client_socket_))
{ }

Connection::~Connection()
{
    // From here on nothing reaches the hand-over, whose owner may go right after us.
    {
        std::unique_lock<std::shared_mutex> closing(hand_over_gate_);
        hand_over_closed_ = true;
    }
    std::shared_ptr<Socket> current;
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        current = client_socket;
    }
    {
        std::lock_guard<std::mutex> hold(stop_mutex_);
        stop_requested_ = true;
    }
    stop_wake_.notify_all();
    canceller_.cancel();
    // Every older socket was shut down when it was replaced, and no newer one can be installed
    // now, so this ends every blocked receive and send.
    if (current)
        current->shutdown();

    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> hold(lock);
        all.splice(all.end(), workers);
    }
    for (Worker &worker : all) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

void Connection::start()
{
    std::lock_guard<std::mutex> hold(lock);
    if (started || stopping)
        return;
    started = true;
    const std::shared_ptr<Socket> first = client_socket;
    if (!spawn_locked(
                ThreadRole::receive, [this, first] { receive_messages(first); }, &receive_thread))
        throw std::runtime_error("cannot start the receive thread");
    if (!spawn_locked(ThreadRole::keep_alive, [this] { keep_alive(); }))
        throw std::runtime_error("cannot start the keep-alive thread");
}

void Connection::set_thread_starter(ThreadStarter starter)
{
    std::lock_guard<std::mutex> hold(lock);
    thread_starter_ = std::move(starter);
}

void Connection::set_server(std::string ip_, std::int64_t port_)
{
    std::lock_guard<std::mutex> hold(lock);
    ip = std::move(ip_);
    port = port_;
}

bool Connection::send_or_queue(const std::string &message)
{
    reap_finished();
    {
        std::lock_guard<std::mutex> hold(lock);
        if (connected && spawn_locked(ThreadRole::send_worker, [this, message] {
                _send_message_thread(message);
            }))
            return true;
        // Offline, or no thread to be had: like a failed write, the text waits for the next
        // connection and the request below brings that connection about.
        unsent_messages.push_back(message);
    }
    request_reconnect();
    return false;
}

bool Connection::is_connected() const
{
    std::lock_guard<std::mutex> hold(lock);
    return connected;
}

std::vector<std::string> Connection::unsent_messages_snapshot() const
{
    std::lock_guard<std::mutex> hold(lock);
    return {unsent_messages.begin(), unsent_messages.end()};
}

bool Connection::reconnect_running() const
{
    std::lock_guard<std::mutex> hold(lock);
    return reconnect_mark;
}

std::shared_ptr<Socket> Connection::current_socket() const
{
    std::lock_guard<std::mutex> hold(lock);
    return client_socket;
}

std::uint64_t Connection::probes_sent() const
{
    std::lock_guard<std::mutex> hold(lock);
    return probes;
}

std::uint64_t Connection::connect_attempts() const
{
    std::lock_guard<std::mutex> hold(lock);
    return attempts;
}

std::size_t Connection::running_threads() const
{
    std::lock_guard<std::mutex> hold(lock);
    std::size_t running = 0;
    for (const Worker &worker : workers)
        running += worker.done ? 0 : 1;
    return running;
}

bool Connection::_send_message_thread(const std::string &message)
{
    const std::string line = chat_line(nickname, message);
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard<std::mutex> hold(lock);
        socket = client_socket;
    }
    try {
        if (!socket)
            throw SocketError("send: no socket", ENOTCONN);
        socket->send_all(line);
    } catch (const SocketError &) {
        {
            std::lock_guard<std::mutex> hold(lock);
            unsent_messages.push_back(message);
        }
        request_reconnect();
        return false;
    }
    // Timed at the write, not at the typing: a flushed text shows when it actually went out.
    const std::string echo = local_echo(time_of_day_text(local_time_()), nickname, message);
    hand([&echo](HandOver &gui) { gui.display_message(echo); });
    return true;
}

void Connection::receive_messages(std::shared_ptr<Socket> socket)
{
    ReadAssembler assembler;
    std::array<char, receive_buffer_size> buffer;
    for (;;) {
        std::size_t got = 0;
        try {
            got = socket->receive(buffer.data(), buffer.size());
        } catch (const SocketError &) {
            break;
        }
        if (got == 0)
            break; // the server closed the connection
        ReadAssembler::Outcome outcome = assembler.take(std::string_view(buffer.data(), got));
        if (!outcome.valid)
            break;
        if (outcome.message.empty())
            continue; // the read held only the start of a character cut off by the read limit
        ServerMessage sorted = sort_server_message(outcome.message);
        switch (sorted.kind) {
        case ServerMessageKind::user_list:
            hand([&sorted](HandOver &gui) { gui.update_users_list(std::move(sorted.users)); });
            break;
        case ServerMessageKind::dropped:
            break;
        case ServerMessageKind::chat_text:
            hand([&sorted](HandOver &gui) { gui.display_message(std::move(sorted.text)); });
            break;
        }
    }
    std::lock_guard<std::mutex> hold(lock);
    // A loop whose socket a reconnect has replaced must leave the new connection alone.
    if (socket == client_socket) {
        connected = false;
        // Handed over in this hold so that it cannot overtake the online status of a reconnect
        // that starts after it.
        hand([](HandOver &gui) { gui.update_connection_status(false); });
    }
}

void Connection::keep_alive()
{
    while (wait_unless_stopping(timing_.keep_alive_period)) {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!connected)
                continue;
            socket = client_socket;
            ++probes;
        }
        try {
            socket->send_all({});
        } catch (const SocketError &) {
            {
                std::lock_guard<std::mutex> hold(lock);
                connected = false;
            }
            request_reconnect();
        }
    }
}

void Connection::request_reconnect()
{
    std::lock_guard<std::mutex> hold(lock);
    if (stopping || reconnect_mark)
        return;
    reconnect_mark = true;
    if (!spawn_locked(ThreadRole::reconnect, [this] { reconnect(); }))
        reconnect_mark = false; // nothing runs, so the next request must be able to try again
}

void Connection::reconnect()
{
    hand([](HandOver &gui) { gui.update_connection_status(false); });
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            // `connected` can only be true here after a receive thread could not be started.
            if (stopping || connected) {
                reconnect_mark = false;
                return;
            }
        }
        const AttemptResult result = attempt();
        if (result != AttemptResult::failed)
            return;
        if (!wait_unless_stopping(timing_.reconnect_wait))
            break;
    }
    std::lock_guard<std::mutex> hold(lock);
    reconnect_mark = false;
}

Connection::AttemptResult Connection::attempt()
{
    reap_finished();
    std::shared_ptr<Socket> fresh;
    try {
        fresh = Socket::create();
    } catch (const SocketError &) {
        fresh.reset();
    }
    std::shared_ptr<Socket> old;
    std::string host;
    std::int64_t server_port = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (stopping)
            return AttemptResult::stopping;
        old = client_socket;
        if (fresh)
            client_socket = fresh;
        host = ip;
        server_port = port;
    }
    // "Closing" the old socket: shut down, so its reading loop (which now finds itself replaced)
    // and any writer end at once; the descriptor goes when the last holder drops it.
    if (old)
        old->shutdown();
    old.reset();
    if (!fresh)
        return AttemptResult::failed;

    try {
        fresh->set_keepalive();
        {
            std::lock_guard<std::mutex> hold(lock);
            ++attempts;
        }
        fresh->connect_to(host, server_port, &canceller_);
    } catch (const SocketError &) {
        return AttemptResult::failed;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        if (stopping)
            return AttemptResult::stopping;
        connected = true;
        if (!spawn_locked(
                    ThreadRole::receive, [this, fresh] { receive_messages(fresh); },
                    &receive_thread))
            return AttemptResult::failed; // stays marked up; the loop test then ends the reconnect
    }

    // The flush: oldest first, on this thread, each text timed at its own write.
    std::optional<std::chrono::steady_clock::time_point> last_write; // none yet on this connection
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!connected)
                return AttemptResult::failed;
            if (unsent_messages.empty()) {
                // In this hold, so the next reconnect's offline status always comes after it.
                hand([](HandOver &gui) { gui.update_connection_status(true); });
                reconnect_mark = false;
                return AttemptResult::reconnected;
            }
        }
        // The head stays queued while we wait, so a connection lost meanwhile keeps the order.
        if (last_write && !pace_flush(*fresh, *last_write))
            return AttemptResult::stopping;
        std::string unsent_message;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!connected)
                return AttemptResult::failed;
            if (unsent_messages.empty())
                continue; // only this thread takes from the queue, but never write nothing
            unsent_message = std::move(unsent_messages.front());
            unsent_messages.pop_front();
        }
        const bool written = _send_message_thread(unsent_message);
        last_write = std::chrono::steady_clock::now();
        if (!written) {
            std::lock_guard<std::mutex> hold(lock);
            connected = false;
            return AttemptResult::failed;
        }
    }
}

bool Connection::pace_flush(const Socket &socket, std::chrono::steady_clock::time_point last_write)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point gap_end = last_write + timing_.flush_gap;
    const Clock::time_point give_up = Clock::now() + timing_.flush_ack_limit;
    std::unique_lock<std::mutex> hold(stop_mutex_);
    for (;;) {
        if (stop_requested_)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= give_up)
            return true; // a peer that acknowledges nothing must not hold the queue for good
        if (now >= gap_end) {
            // Where the platform cannot tell, the gap alone has to do.
            const std::optional<std::size_t> unacknowledged = socket.unacknowledged_bytes();
            if (!unacknowledged || *unacknowledged == 0)
                return true;
        }
        const Clock::time_point next = now < gap_end ? gap_end : now + acknowledgement_poll;
        stop_wake_.wait_until(hold, std::min(next, give_up), [this] { return stop_requested_; });
    }
}

bool Connection::spawn_locked(ThreadRole role, std::function<void()> body, std::thread::id *id)
{
    if (stopping)
        return false;
    const auto entry = workers.emplace(workers.end());
    std::function<void()> run = [this, entry, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> hold(lock);
        entry->done = true;
    };
    try {
        entry->thread = thread_starter_ ? thread_starter_(role, std::move(run))
                                        : std::thread(std::move(run));
    } catch (const std::system_error &) {
        workers.erase(entry);
        return false;
    }
    if (id)
        *id = entry->thread.get_id();
    return true;
}

void Connection::reap_finished()
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = workers.begin(); it != workers.end();) {
            const auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), workers, it);
            it = next;
        }
    }
    for (Worker &worker : finished)
        worker.thread.join();
}

bool Connection::wait_unless_stopping(std::chrono::milliseconds period)
{
    std::unique_lock<std::mutex> hold(stop_mutex_);
    return !stop_wake_.wait_for(hold, period, [this] { return stop_requested_; });
}

void Connection::hand(const std::function<void(HandOver &)> &call)
{
    std::shared_lock<std::shared_mutex> open(hand_over_gate_);
    if (!hand_over_closed_)
        call(hand_over_);
}

} // namespace marrowbeck
