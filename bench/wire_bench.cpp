// Limits of the paced flood below the window, for telling the view's cost from the rest:
//   wire n=N tag=T out=F     the client's socket read by a bare thread: what the pacing allows
//                            (kind=burst: what a server writing each text without waiting
//                            allows, nodelay=0 with Nagle's rule on; reads, not texts, are entries)
//   engine n=N tag=T out=F   the connection engine's receive thread (read, decode, sort) handing
//                            over to a counter instead of a window
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "bench_texts.hpp"
#include "flood_server.hpp"
#include "net/connection.hpp"
#include "net/hand_over.hpp"
#include "net/socket.hpp"

using namespace marrowbeck::bench;
using marrowbeck::Socket;

namespace {

// Its size is passed to accept_client, so both ends agree on the length of the greeting.
const std::string nickname = "bench";

struct Args
{
    std::size_t n = 100000;
    std::string tag = "wire";
    std::string out;
    bool burst = false;
    bool no_delay = true;
};

// Writes results as tag_name: value lines. The file is opened for appending, so several runs can
// gather in one file, and stdout takes over if it can't be opened. Copying is disabled because two
// owners would close the same file.
class Lines
{
public:
    explicit Lines(const Args &args) : tag_(args.tag)
    {
        file_ = args.out.empty() ? stdout : std::fopen(args.out.c_str(), "a");
        if (!file_)
            file_ = stdout;
    }
    ~Lines()
    {
        if (file_ != stdout)
            std::fclose(file_);
    }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    void put(const char *name, double value)
    {
        std::fprintf(file_, "%s_%s: %.6g\n", tag_.c_str(), name, value);
    }
    void put(const char *name, const char *value)
    {
        std::fprintf(file_, "%s_%s: %s\n", tag_.c_str(), name, value);
    }

private:
    std::string tag_;
    std::FILE *file_;
};

// Counts messages and drops their text, so the engine's cost is measured without a view. The users
// list serves as the end marker.
class CountingHandOver : public marrowbeck::HandOver
{
public:
    void display_message(std::string) override { entries.fetch_add(1, std::memory_order_relaxed); }
    void update_users_list(std::vector<std::string>) override
    {
        // The time is stored before done is set. A thread that has seen done as true can therefore
        // read this plain field, and the count reached before it, without a race.
        marker = Clock::now();
        done.store(true);
    }
    void update_connection_status(bool) override { }

    std::atomic<std::size_t> entries{0};
    std::atomic<bool> done{false};
    Clock::time_point marker;
};

int run(const std::string &mode, const Args &args)
{
    Lines lines(args);
    FloodServer server;
    auto socket = Socket::create();
    socket->connect_to("127.0.0.1", server.port());
    // Connecting and greeting before the accept works on one thread: the kernel completes the
    // connection for a listening socket and buffers these few bytes.
    socket->send_all(nickname);
    server.accept_client(nickname.size());
    const auto texts = make_chat_texts(args.n);
    if (mode == "wire") {
        std::size_t reads = 0;
        std::size_t bytes = 0;
        // Started before the server sends, so the reader is already there for the first text.
        std::thread reader([&] {
            char buffer[1024];
            for (;;) {
                const std::size_t n = socket->receive(buffer, sizeof buffer);
                if (n == 0)
                    return;
                // The marker ends the thread before it is counted, so the totals cover the texts
                // alone. It is recognised only at the start of a read and so has to arrive as a
                // read of its own.
                if (std::string_view(buffer, n).substr(0, 6) == "USERS:")
                    return;
                ++reads;
                bytes += n;
            }
        });
        std::size_t text_bytes = 0;
        for (const std::string &text : texts)
            text_bytes += text.size();
        server.set_no_delay(args.no_delay);
        server.prepare(args.burst ? FloodKind::burst : FloodKind::paced, texts);
        const double cpu_before = process_cpu_seconds();
        server.start(socket->native_handle());
        const FloodResult sent = server.wait();
        reader.join();
        // The process time includes the thread that sends, so its share is taken off: 3.0 s in all
        // with 1.2 s for the sender leaves 1.8 s.
        const double cpu = process_cpu_seconds() - cpu_before - sent.sender_cpu_s;
        const double seconds = std::chrono::duration<double>(sent.all_read - sent.start).count();
        // TCP may merge several texts into one read in a burst, so there only the byte total is
        // compared. A paced run must also show exactly one read per text.
        const bool ok = sent.ok && bytes == text_bytes && (args.burst || reads == args.n);
        lines.put("texts", static_cast<double>(args.n));
        lines.put("entries", static_cast<double>(reads));
        // Counts texts, while entries_per_s counts reads: 100000 texts taken in 40000 reads over 2
        // s give 50000 and 20000.
        lines.put("eps", static_cast<double>(args.n) / seconds);
        lines.put("entries_per_s", static_cast<double>(reads) / seconds);
        lines.put("cpu_us_per_entry", cpu * 1e6 / static_cast<double>(args.n));
        lines.put("verified", ok ? "ok" : "MISMATCH");
        return 0;
    }
    // Declared before the connection that is given a reference to it, so it is destroyed after it.
    CountingHandOver counter;
    auto connection = std::make_unique<marrowbeck::Connection>(counter, socket, nickname);
    connection->start();
    const double cpu_before = process_cpu_seconds();
    server.start(FloodKind::paced, texts, socket->native_handle());
    const FloodResult sent = server.wait();
    // The sender's end doesn't show that the engine has handed everything over, so this waits for
    // the marker. The sleep doesn't lengthen the measured time, which ends at the stamp taken in
    // the hand-over.
    while (!counter.done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu = process_cpu_seconds() - cpu_before - sent.sender_cpu_s;
    const double seconds = std::chrono::duration<double>(counter.marker - sent.start).count();
    lines.put("eps", static_cast<double>(args.n) / seconds);
    lines.put("cpu_us_per_entry", cpu * 1e6 / static_cast<double>(args.n));
    lines.put("verified", sent.ok && counter.entries.load() == args.n ? "ok" : "MISMATCH");
    connection.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s wire|engine [n=N] [tag=T] [out=F]\n", argv[0]);
        return 2;
    }
    Args args;
    // The last two options are matched whole, so any other value for them leaves the default, and
    // unknown arguments are ignored.
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.substr(0, 2) == "n=")
            args.n = std::stoul(std::string(argument.substr(2)));
        else if (argument.substr(0, 4) == "tag=")
            args.tag.assign(argument.data() + 4, argument.size() - 4);
        else if (argument.substr(0, 4) == "out=")
            args.out.assign(argument.data() + 4, argument.size() - 4);
        else if (argument == "kind=burst")
            args.burst = true;
        else if (argument == "nodelay=0")
            args.no_delay = false;
    }
    try {
        return run(argv[1], args);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
