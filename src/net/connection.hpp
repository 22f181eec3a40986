#pragma once
// The connection engine: the shared connection state and its threads (receive, keep-alive, send
// workers, reconnect), testable without any window. MessengerApp owns one.
//
// States: Up (connected, no reconnect), Down (the current reading loop ended; nothing reconnects
// until the next send or failed write), Reconnecting (attempts, the first at once, then one after
// each wait) and Flushing (connected again, the queue of unsent lines going out oldest first).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
};

class Connection
{
public:
    using LocalTime = std::function<std::tm()>;

    // `client_socket` is connected and has had the nickname greeting. Nothing starts until start().
    Connection(HandOver &hand_over, std::shared_ptr<Socket> client_socket, std::string nickname,
               ConnectionTiming timing = {}, LocalTime local_time = {});
    // Ends every thread promptly (within 1 s), whatever it is waiting on, and joins it.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Starts the receive thread for the first socket, then the keep-alive thread.
    void start();

    // The address and port every reconnect uses; set once, before any reconnect can start.
    void set_server(std::string ip, std::int64_t port);

    // Step 7 of send_message: when connected, starts a send worker for `message` and returns true;
    // otherwise appends it to unsent_messages, makes the reconnect request and returns false.
    bool send_or_queue(const std::string &message);

    // `connected`, read under the connection lock.
    bool is_connected() const;

    // For tests and diagnostics, each read under the connection lock.
    std::vector<std::string> unsent_messages_snapshot() const;
    bool reconnect_running() const;
    std::shared_ptr<Socket> current_socket() const;

    // The workers' bodies, named as the rest of the client knows them.
    bool _send_message_thread(const std::string &message);
    void receive_messages(std::shared_ptr<Socket> socket);
    void keep_alive();
    void reconnect();
    void request_reconnect();

private:
    // Implementation detail; the engine's implementer shapes the rest.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace marrowbeck
