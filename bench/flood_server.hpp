#pragma once
// The benchmark's chat server: one listener on 127.0.0.1 (port 0), one client, and a sender thread
// that plays one of the floods at it.
//
// Paced: each text is one write, and the next write waits until the client's receive has taken
// the previous one (the client socket's TCP byte count has reached everything written and its
// receive queue is empty), so every text arrives in a read of its own. Stream: all texts back to
// back, as fast as the socket takes them; the client's reads of at most 1024 bytes cut them where
// they fall. Timed: one text every interval (latency). Every flood ends with a marker, a user list
// message written alone once the client has read everything before it: the client hands it over
// after the last entry, so its arrival in the participants box tells that the flood is shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace marrowbeck::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char *flood_marker_name = "flood-done";

enum class FloodKind { paced, stream, timed };

struct FloodResult
{
    bool ok = false;
    std::string error;
    Clock::time_point start; // first byte written
    Clock::time_point all_read; // the client's receive took the last text
    std::vector<Clock::time_point> sent; // timed: when each text was written
    double sender_cpu_s = 0; // the sender thread's own CPU time
    std::uint64_t bytes = 0;
};

class FloodServer
{
public:
    FloodServer(); // listens on 127.0.0.1, port 0
    ~FloodServer();
    FloodServer(const FloodServer &) = delete;
    FloodServer &operator=(const FloodServer &) = delete;

    int port() const { return port_; }

    // Accepts the one client and reads its nickname greeting (`greeting_bytes` long). Throws on a
    // failure or after 10 s.
    void accept_client(std::size_t greeting_bytes);

    // `client_fd` is the client's own socket (same process): the pacing reads its byte counts.
    void start(FloodKind kind, std::vector<std::string> texts, int client_fd,
               std::chrono::microseconds interval = std::chrono::milliseconds(10));
    // Joins the sender and returns what it saw.
    FloodResult wait();

private:
    void run(FloodKind kind, std::vector<std::string> texts, int client_fd,
             std::chrono::microseconds interval);

    int listen_fd_ = -1;
    int peer_fd_ = -1;
    int port_ = 0;
    std::thread sender_;
    FloodResult result_;
};

// The client's receive took everything up to `total` bytes: its TCP byte count has reached it and
// nothing waits in its receive queue. Spins (the sender has a core of its own) until `deadline`.
bool wait_until_read(int client_fd, std::uint64_t total, Clock::time_point deadline);

double thread_cpu_seconds();
double process_cpu_seconds();
// VmRSS of this process, in KiB.
long resident_kib();

} // namespace marrowbeck::bench
