// Fault soak: lines go out through the engine's send path while the server, at random moments,
// closes the connection, resets it, or stops listening for a while. Afterwards every line must be
// accounted for: received exactly once, or lost in the one way the wire allows (written whole into
// a socket that the server closed or reset before reading it, so the echo was shown but the bytes
// never arrived). The seed is printed with every failure; MARROWBECK_SOAK_SEED repeats a run.
//
// The send cooldown belongs to the window (send_message), not to the engine: lines enter at
// send_or_queue, so nothing here waits for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/send_rules.hpp"
#include "core/wire.hpp"
#include "net/connection.hpp"
#include "net/hand_over.hpp"
#include "net_helpers.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Clock = std::chrono::steady_clock;

// About 2.5 s, nearly all of it the pacing between lines, so the count need not shrink under
// ThreadSanitizer (its run takes about as long).
constexpr int soak_lines = 500;

const std::string nick = "soak";

std::string line_text(int number)
{
    char text[16];
    std::snprintf(text, sizeof text, "L%04d", number);
    return text;
}

std::tm noon()
{
    std::tm local{};
    local.tm_hour = 12;
    return local;
}

// Identifies the thread that made a call, unlike std::thread::id, which a later thread may reuse.
std::uint64_t writer_token()
{
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next.fetch_add(1);
    return token;
}

// Records each echo with the thread that wrote its line, and the status hand-overs.
class SoakHandOver : public HandOver
{
public:
    struct Echo
    {
        int number = -1; // -1: not an echo of one of our lines
        std::uint64_t writer = 0;
        Clock::time_point at;
    };

    void display_message(std::string message) override
    {
        const std::string prefix = local_echo(time_of_day_text(noon()), nick, "");
        Echo echo{-1, writer_token(), Clock::now()};
        if (message.size() == prefix.size() + 5 && message.compare(0, prefix.size(), prefix) == 0
            && message[prefix.size()] == 'L')
            echo.number = std::stoi(message.substr(prefix.size() + 1));
        std::lock_guard<std::mutex> hold(mutex_);
        echoes_.push_back(echo);
    }
    void update_users_list(std::vector<std::string>) override { }
    void update_connection_status(bool status) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        statuses_.push_back(status);
    }

    std::vector<Echo> echoes() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return echoes_;
    }
    std::vector<bool> statuses() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return statuses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Echo> echoes_;
    std::vector<bool> statuses_;
};

std::uint32_t soak_seed()
{
    if (const char *given = std::getenv("MARROWBECK_SOAK_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// Where a line was found: connection number and its place among that connection's units.
struct Arrival
{
    std::size_t connection = 0;
    std::size_t position = 0;
};

// Whether `bytes` could be the beginning of a unit "soak: L" + four digits.
bool is_unit_start(const std::string &bytes, const std::string &head)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool fits
                = i < head.size() ? bytes[i] == head[i] : (bytes[i] >= '0' && bytes[i] <= '9');
        if (!fits)
            return false;
    }
    return true;
}

// Splits one connection's bytes back into lines. The wire has no framing, but every unit here is
// "soak: L" and four digits, so the stream parses unambiguously. Returns false (with `error`) on
// anything else, except that a connection the server cut may end in the start of a unit.
bool parse_stream(const std::string &bytes, std::size_t connection, bool cut_by_server,
                  std::map<int, std::vector<Arrival>> &arrivals, int &cut_units, std::string &error)
{
    const std::string head = chat_line(nick, "L");
    const std::size_t unit_size = head.size() + 4;
    std::size_t at = 0;
    if (connection == 0) {
        const std::string greeting = nickname_greeting(nick);
        if (bytes.compare(0, greeting.size(), greeting) != 0) {
            error = "connection 0 does not begin with the greeting";
            return false;
        }
        at = greeting.size();
    }
    for (std::size_t position = 0; at < bytes.size(); ++position) {
        const std::string unit = bytes.substr(at, unit_size);
        const bool digits = unit.size() == unit_size
                && unit.find_first_not_of("0123456789", head.size()) == std::string::npos;
        if (unit.compare(0, head.size(), head) == 0 && digits) {
            arrivals[std::stoi(unit.substr(head.size()))].push_back({connection, position});
            at += unit_size;
            continue;
        }
        // A write is whole on our side, but the server may cut the stream inside one.
        if (cut_by_server && unit.size() < unit_size && is_unit_start(unit, head)) {
            ++cut_units;
            return true;
        }
        error = "connection " + std::to_string(connection) + ": unexpected bytes at "
                + std::to_string(at) + ": \"" + bytes.substr(at, 40) + "\"";
        return false;
    }
    return true;
}

TEST(FaultSoak, EveryLineArrivesOnceOrIsLostOnlyToAServerCut)
{
    const std::uint32_t seed = soak_seed();
    SCOPED_TRACE("soak seed " + std::to_string(seed) + " (set MARROWBECK_SOAK_SEED to repeat)");
    const int final_line = soak_lines; // sent once the faults are over

    test::LoopbackServer server;
    SoakHandOver gui;
    const std::optional<int> threads_before = test::process_thread_count();

    auto socket = test::connect_client(server.port(), nickname_greeting(nick));
    ASSERT_TRUE(server.wait_for_bytes(0, nickname_greeting(nick).size()));
    // Probes and attempts every few tens of milliseconds, and the flush paced at the same small
    // scale, so that each fault is found quickly by whichever of the reading loop, a probe, a send
    // or a flush comes first.
    auto engine = std::make_unique<Connection>(
            gui, socket, nick, ConnectionTiming{20ms, 30ms, 1ms, 4ms}, [] { return noon(); });
    socket.reset();
    engine->set_server("127.0.0.1", server.port());
    engine->start();

    // The server's faults, on a thread of their own.
    std::atomic<bool> faults_over{false};
    // Written by the fault thread only, read after it has been joined.
    std::set<std::size_t> cut; // connections the server closed or reset
    int closes = 0, resets = 0, listen_pauses = 0;
    struct FaultEvent
    {
        Clock::time_point at;
        std::string what;
    };
    std::vector<FaultEvent> fault_log; // for explaining losses
    const Clock::time_point soak_start = Clock::now();
    std::thread faults([&] {
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        auto cut_connection = [&](std::size_t index, bool hard) {
            fault_log.push_back(
                    {Clock::now(), (hard ? "reset of " : "close of ") + std::to_string(index)});
            if (hard) {
                server.reset(index);
                ++resets;
            } else {
                server.close(index);
                ++closes;
            }
            cut.insert(index);
        };
        while (!faults_over.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 60)));
            const std::size_t latest = server.connection_count() - 1;
            const int what = pick(0, 11);
            if (what < 7) {
                cut_connection(latest, what % 2 == 0);
                continue;
            }
            // Stop listening for a while (connects are refused, not yet accepted ones are
            // reset), so lines pile up in the queue.
            fault_log.push_back({Clock::now(), "listening stopped"});
            server.stop_listening();
            ++listen_pauses;
            cut_connection(latest, what % 2 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 150)));
            fault_log.push_back({Clock::now(), "listening again"});
            server.listen_again();
            // Now and then close the next connection the moment it is accepted, while its flush
            // is still writing the piled-up lines: the server keeps what has arrived, the first
            // write after the close is lost, and the writes after that fail and go back to the
            // queue. (A reset here would throw away everything unread, nearly the whole flush.)
            if (what >= 10 && server.wait_for_connections(latest + 2, 300ms))
                cut_connection(latest + 1, false);
        }
    });

    std::vector<bool> queued_directly(final_line + 1, false); // offline: no send worker
    std::mt19937 pacing(seed ^ 0x5eedu);
    for (int number = 0; number < soak_lines; ++number) {
        queued_directly[number] = !engine->send_or_queue(line_text(number));
        // Mostly a few milliseconds apart; now and then a burst, so that send workers race.
        const int pause = std::uniform_int_distribution<int>(-2, 8)(pacing);
        if (pause > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    faults_over = true;
    faults.join();
    server.listen_again(); // a no-op unless the last fault left it stopped

    // Before the final line, let the engine settle after the last cut: either Down with no send
    // worker left (only the keep-alive thread runs), or up again on a newer connection with the
    // reconnect over. Then no write can still go into a socket the server cut.
    ASSERT_FALSE(cut.empty());
    const std::size_t last_cut = *cut.rbegin();
    const bool settled = eventually(
            [&] {
                const bool down_and_idle = !engine->is_connected() && !engine->reconnect_running()
                        && engine->running_threads() == 1;
                const bool up_again = engine->is_connected() && !engine->reconnect_running()
                        && server.connection_count() - 1 > last_cut
                        && engine->running_threads() == 2;
                return down_and_idle || up_again;
            },
            20s);
    ASSERT_TRUE(settled) << "connected " << engine->is_connected() << ", reconnect "
                         << engine->reconnect_running() << ", threads "
                         << engine->running_threads();
    const Clock::time_point steady_from = Clock::now();
    queued_directly[final_line] = !engine->send_or_queue(line_text(final_line));

    // Quiet: the queue is empty, no reconnect runs, no send worker is left, and only the current
    // connection's reading loop and the keep-alive thread are running.
    const bool quiet = eventually(
            [&] {
                return engine->is_connected() && !engine->reconnect_running()
                        && engine->unsent_messages_snapshot().empty()
                        && engine->running_threads() == 2;
            },
            20s);
    EXPECT_TRUE(quiet) << "connected " << engine->is_connected() << ", reconnect "
                       << engine->reconnect_running() << ", queued "
                       << engine->unsent_messages_snapshot().size() << ", threads "
                       << engine->running_threads();
    const std::uint64_t attempts = engine->connect_attempts();
    const std::uint64_t probes = engine->probes_sent();

    const Clock::time_point ending = Clock::now();
    engine.reset();
    const auto ending_took = Clock::now() - ending;
    EXPECT_LT(ending_took, 1s);
    if (threads_before) {
        EXPECT_TRUE(eventually([&] { return test::process_thread_count() <= threads_before; }, 1s))
                << test::process_thread_count().value_or(-1) << " threads, " << *threads_before
                << " before the engine";
    }

    // The engine's end shuts its socket down, so every connection the server did not cut ends
    // with all the bytes written into it.
    const std::size_t connections = server.connection_count();
    for (std::size_t index = 0; index < connections; ++index)
        if (cut.count(index) == 0) {
            EXPECT_TRUE(server.wait_for_peer_close(index)) << "connection " << index;
        }

    std::map<int, std::vector<Arrival>> arrivals;
    int cut_units = 0;
    for (std::size_t index = 0; index < connections; ++index) {
        std::string error;
        EXPECT_TRUE(parse_stream(server.received(index), index, cut.count(index) != 0, arrivals,
                                 cut_units, error))
                << error;
    }

    std::map<int, std::vector<SoakHandOver::Echo>> echoes;
    std::map<std::uint64_t, std::vector<int>> by_writer; // each writer's lines in write order
    for (const SoakHandOver::Echo &echo : gui.echoes()) {
        ASSERT_GE(echo.number, 0) << "an echo of something never sent";
        echoes[echo.number].push_back(echo);
        by_writer[echo.writer].push_back(echo.number);
    }

    int received = 0, lost = 0;
    std::vector<int> lost_lines;
    for (int number = 0; number <= final_line; ++number) {
        const std::size_t arrived = arrivals.count(number) ? arrivals[number].size() : 0;
        const std::size_t shown = echoes.count(number) ? echoes[number].size() : 0;
        // A write either succeeded (and was echoed) or failed and was queued again, so in the
        // end every line was written exactly once.
        EXPECT_EQ(shown, 1u) << line_text(number) << " echoed " << shown << " times";
        EXPECT_LE(arrived, 1u) << line_text(number) << " received " << arrived << " times";
        if (arrived >= 1) {
            ++received;
        } else if (shown == 1) {
            ++lost;
            lost_lines.push_back(number);
            // Only a socket the server cut loses bytes: after the last cut was noticed every
            // write lands on a connection that the server reads to its end.
            EXPECT_LT(echoes[number][0].at, steady_from)
                    << line_text(number) << " lost although written after the faults were over";
        }
    }
    EXPECT_EQ(arrivals.count(final_line), 1u) << "the final line did not arrive";
    EXPECT_EQ(received + lost, final_line + 1);

    // Order. Concurrent send workers may legitimately pass one another (each takes the socket
    // and writes when it gets to run), so the order between lines of different threads is not
    // fixed. What is fixed: one thread's writes go out in the order it made them — above all the
    // flush, which writes the queue oldest first on the reconnect thread — and a connection's
    // bytes arrive in the order written. So the lines of one writer that arrived appear in its
    // order: on a later connection, or later on the same one.
    int flush_writers = 0;
    for (const auto &[writer, numbers] : by_writer) {
        flush_writers += numbers.size() > 1 ? 1 : 0;
        const Arrival *previous = nullptr;
        int previous_number = -1;
        for (const int number : numbers) {
            if (!arrivals.count(number) || arrivals[number].size() != 1)
                continue;
            const Arrival &arrival = arrivals[number][0];
            if (previous) {
                EXPECT_TRUE(previous->connection < arrival.connection
                            || (previous->connection == arrival.connection
                                && previous->position < arrival.position))
                        << line_text(previous_number) << " was written before " << line_text(number)
                        << " by one thread but arrived after it";
            }
            previous = &arrival;
            previous_number = number;
        }
    }

    // Queue order. Lines queued while offline enter the queue in the order sent, and only the
    // flush takes them, oldest first. Such a line can come after a younger one only when a flush
    // write of it failed and put it back at the end; each failed flush write ends its attempt, so
    // there are at most as many of these as connects.
    std::uint64_t displaced = 0;
    for (const auto &[writer, numbers] : by_writer) {
        int newest = -1;
        for (const int number : numbers) {
            if (!queued_directly[number])
                continue;
            if (number < newest)
                ++displaced;
            newest = std::max(newest, number);
        }
    }
    EXPECT_LE(displaced, attempts) << "queued lines flushed out of queue order";

    // The status line ends online: the last reconnect handed it over in the hold that ended it.
    const std::vector<bool> statuses = gui.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(statuses.back());

    // The soak must actually have exercised the faults it is about.
    EXPECT_GE(closes + resets, 10);
    EXPECT_GE(connections, 5u);
    EXPECT_GE(flush_writers, 1) << "no reconnect ever flushed more than one line";

    // Each lost line with its write time, how many lines its thread wrote (more than one: a
    // flush), and the server's fault nearest before it.
    auto ms = [&](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - soak_start).count();
    };
    std::ostringstream lost_list;
    for (const int number : lost_lines) {
        const SoakHandOver::Echo &echo = echoes[number][0];
        lost_list << "\n  " << line_text(number) << " written at " << ms(echo.at)
                  << " ms by a thread of " << by_writer[echo.writer].size() << " line(s)";
        for (auto it = fault_log.rbegin(); it != fault_log.rend(); ++it)
            if (it->at <= echo.at) {
                lost_list << ", " << ms(echo.at) - ms(it->at) << " ms after the " << it->what;
                if (it != fault_log.rbegin())
                    lost_list << " (next: " << std::prev(it)->what << " at "
                              << ms(std::prev(it)->at) << " ms)";
                break;
            }
    }
    std::printf("fault soak (seed %u): %d lines, %d received once, %d lost to a server cut; "
                "%d closes, %d resets, %d listening pauses, %zu connections, %llu connects, %llu "
                "probes, %d cut units, %d flushing threads, %llu queued lines flushed behind a "
                "younger one%s\n",
                seed, final_line + 1, received, lost, closes, resets, listen_pauses, connections,
                static_cast<unsigned long long>(attempts), static_cast<unsigned long long>(probes),
                cut_units, flush_writers, static_cast<unsigned long long>(displaced),
                lost_list.str().c_str());
}

} // namespace
} // namespace marrowbeck
