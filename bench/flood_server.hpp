#pragma once
// The benchmark's chat server: one listener on 127.0.0.1 (port 0), one client, and a sender thread
// that plays one of the floods at it.
//
// Paced: each text is one write, and the next write waits until the client's receive has taken
// the previous one (the client socket's TCP byte count has reached everything written and its
// receive queue is empty), so every text arrives in a read of its own. Stream: all texts back to
// back, as fast as the socket takes them; the client's reads of at most 1024 bytes cut them where
// they fall. Burst: what a chat server does, one write per text and never waiting, with
// TCP_NODELAY on or off; the reads take what has arrived, so one entry may hold several texts.
// Timed: one text every interval (latency). Every flood ends with a marker, a user list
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

enum class FloodKind { paced, stream, burst, timed };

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

    // Takes the texts and makes every buffer the flood will write from, so that a memory baseline
    // taken after it counts none of the server's copies as the client's growth.
    void prepare(FloodKind kind, std::vector<std::string> texts,
                 std::chrono::microseconds interval = std::chrono::milliseconds(10));
    // Starts the prepared flood. `client_fd` is the client's own socket (same process): the
    // pacing reads its byte counts.
    void start(int client_fd);
    void start(FloodKind kind, std::vector<std::string> texts, int client_fd,
               std::chrono::microseconds interval = std::chrono::milliseconds(10))
    {
        prepare(kind, std::move(texts), interval);
        start(client_fd);
    }
    // Small writes go out at once (on, the default) or wait for the acknowledgement of the
    // previous one as Nagle's rule has it (off). Set before start().
    void set_no_delay(bool on);
    // Joins the sender and returns what it saw.
    FloodResult wait();

private:
    void run(int client_fd);

    int listen_fd_ = -1;
    int peer_fd_ = -1;
    int port_ = 0;
    std::thread sender_;
    FloodResult result_;
    FloodKind kind_ = FloodKind::paced;
    std::vector<std::string> texts_;
    std::string stream_; // stream: all texts back to back
    std::chrono::microseconds interval_{10000};
};

// The client's receive took everything up to `total` bytes: its TCP byte count has reached it and
// nothing waits in its receive queue. Spins (the sender has a core of its own) until `deadline`.
bool wait_until_read(int client_fd, std::uint64_t total, Clock::time_point deadline);

// How many bytes wait unread in the receive queue of the loopback TCP socket whose local port is
// `port`, as /proc/net/tcp tells for any process: -1 when no such socket is found.
long receive_queue_of_port(int port);

double thread_cpu_seconds();
double process_cpu_seconds();
// VmRSS of this process, in KiB.
long resident_kib();

} // namespace marrowbeck::bench
