#pragma once
// The connection engine: the shared connection state and its threads (receive, keep-alive, send
// workers, reconnect), testable without any window. MessengerApp owns one.
//
// States: Up (connected, no reconnect), Down (the current reading loop ended; nothing reconnects
// until the next send or failed write), Reconnecting (attempts, the first at once, then one after
// each wait) and Flushing (connected again, the queue of unsent lines going out oldest first).
//
// Locking: `lock` (the connection lock) guards connected, unsent_messages, client_socket,
// receive_thread, the reconnect mark, ip/port and the thread list. It is never held during a
// socket operation, a wait or a call of _send_message_thread. The hand-over only queues, so the
// two status hand-overs that must stay ordered with the reconnect mark and `connected` are made
// inside the hold that changes them.
//
// Flush pacing: the wire has no framing, so lines written back to back on a fresh connection
// would reach the server as one read. Each flushed line after the first waits until the peer has
// acknowledged everything written so far and flush_gap has passed since the last write, at most
// flush_ack_limit; the bytes and their order stay as they are.
//
// Ending: the destructor stops hand-overs, shuts the current socket down (every other socket was
// shut down when it was replaced), cancels a connect in progress, wakes the waits and joins every
// thread it ever started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/hand_over.hpp"
#include "net/socket.hpp"

namespace marrowbeck {

struct ConnectionTiming
{
    std::chrono::milliseconds keep_alive_period{30000};
    std::chrono::milliseconds reconnect_wait{5000};
    std::chrono::milliseconds flush_gap{50}; // the least time between two flushed lines
    std::chrono::milliseconds flush_ack_limit{2000}; // then the next line goes out regardless
};

// What a thread is started for; lets a test make one kind of start fail.
enum class ThreadRole { receive, keep_alive, send_worker, reconnect };

class Connection
{
public:
    using LocalTime = std::function<std::tm()>;
    // Starts a thread running `body`; throws std::system_error when none can be had.
    using ThreadStarter = std::function<std::thread(ThreadRole, std::function<void()> body)>;

    // `client_socket` is connected and has had the nickname greeting. Nothing starts until start().
    // `local_time` gives the time of day of the local echo; empty means the system's local time.
    Connection(HandOver &hand_over, std::shared_ptr<Socket> client_socket, std::string nickname,
               ConnectionTiming timing = {}, LocalTime local_time = {});
    // Ends every thread promptly (within 1 s), whatever it is waiting on, and joins it. No
    // hand-over call is made once the destructor has begun.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Starts the receive thread for the first socket, then the keep-alive thread.
    void start();

    // Replaces std::thread as the way threads are started (tests make it fail); call before
    // start(). It runs with the connection lock held, so it must not call back into the engine.
    void set_thread_starter(ThreadStarter starter);

    // The address and port every reconnect uses; set once, before any reconnect can start.
    void set_server(std::string ip, std::int64_t port);

    // Step 7 of send_message: when connected, starts a send worker for `message` and returns true;
    // otherwise appends it to unsent_messages, makes the reconnect request and returns false. A
    // send worker that cannot be started counts as a failed write: queued, reconnect requested.
    bool send_or_queue(const std::string &message);

    // `connected`, read under the connection lock.
    bool is_connected() const;

    // For tests and diagnostics, each read under the connection lock.
    std::vector<std::string> unsent_messages_snapshot() const;
    bool reconnect_running() const;
    std::shared_ptr<Socket> current_socket() const;
    std::uint64_t probes_sent() const; // keep-alive probes tried so far
    std::uint64_t connect_attempts() const; // connects started by reconnects so far
    std::size_t running_threads() const; // started threads whose body has not yet returned

    // The workers' bodies, named as the rest of the client knows them.
    bool _send_message_thread(const std::string &message);
    void receive_messages(std::shared_ptr<Socket> socket);
    void keep_alive();
    void reconnect();
    void request_reconnect();

private:
    struct Worker
    {
        std::thread thread;
        bool done = false; // set under the lock as the body's last act; then it may be joined
    };

    enum class AttemptResult { failed, reconnected, stopping };

    // With `lock` held: starts a thread running `body` and keeps it for joining. False when the
    // engine is ending or no thread could be made.
    bool spawn_locked(ThreadRole role, std::function<void()> body, std::thread::id *id = nullptr);
    // Joins the threads that have finished, so that a long session does not pile them up.
    void reap_finished();
    AttemptResult attempt();
    // Before a flushed line other than the first: the pacing described above. False when the
    // engine is ending.
    bool pace_flush(const Socket &socket, std::chrono::steady_clock::time_point last_write);
    // Waits up to `period`; false when the engine is ending.
    bool wait_unless_stopping(std::chrono::milliseconds period);
    // Queues a widget call unless the destructor has begun.
    void hand(const std::function<void(HandOver &)> &call);

    HandOver &hand_over_;
    const std::string nickname;
    const ConnectionTiming timing_;
    const LocalTime local_time_;
    ThreadStarter thread_starter_; // empty: std::thread

    mutable std::mutex lock; // the connection lock
    bool connected = true;
    std::deque<std::string> unsent_messages; // oldest first
    std::shared_ptr<Socket> client_socket;
    std::thread::id receive_thread; // the receive thread of the current connection
    bool reconnect_mark = false; // a reconnect thread runs; at most one at a time
    std::string ip;
    std::int64_t port = 0;
    bool stopping = false; // the destructor has begun: no new threads, no new sockets
    bool started = false;
    std::list<Worker> workers;
    std::uint64_t probes = 0;
    std::uint64_t attempts = 0;

    // Waits end early once the engine is ending.
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stop_requested_ = false;
    ConnectCanceller canceller_; // ends a connect in progress when the engine ends

    // Held shared around each hand-over call, exclusively by the destructor to close it off.
    std::shared_mutex hand_over_gate_;
    bool hand_over_closed_ = false;
};

} // namespace marrowbeck
