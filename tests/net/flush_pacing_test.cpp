// The flush after a reconnect, read the way a server reads it: lines that would merge in one read
// when written back to back reach the server one per read, every byte in order; the pacing gives up
// on a peer that acknowledges nothing, and ending the engine does not wait for it. Also: a send
// worker that cannot be started queues its text and brings a reconnect about.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/send_rules.hpp"
#include "core/wire.hpp"
#include "net/connection.hpp"
#include "net_helpers.hpp"
#include "platform/native_socket.hpp"
#include "recording_hand_over.hpp"
#include "support/loopback_server.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::HandOverCall;
using Clock = std::chrono::steady_clock;

const std::string nick = "Иван";

std::string line(const std::string &text)
{
    return chat_line(nick, text);
}

// A server that keeps every read it makes apart, with its time. It serves the first connection it
// accepts. Like a busy server it can take a moment between seeing data and reading it
// (`read_delay`): that is when lines written back to back run together.
class ReadRecorder
{
public:
    struct Read
    {
        std::string bytes;
        Clock::time_point at;
    };

    ReadRecorder(std::chrono::milliseconds read_delay, std::size_t read_size)
        : read_delay_(read_delay), read_size_(read_size),
          listener_(platform::listen_on_loopback(0, 4))
    {
        thread_ = std::thread([this] { serve(); });
    }

    ~ReadRecorder()
    {
        quit_ = true;
        wake();
        thread_.join();
        platform::close_socket(listener_.handle);
        platform::close_socket(connection_);
    }

    std::uint16_t port() const { return listener_.port; }

    // While held, the accepted connection is not read: its bytes pile up in the kernel until the
    // peer's window closes and nothing more is acknowledged.
    void hold_reading()
    {
        reading_ = false;
        wake();
    }
    void resume_reading()
    {
        reading_ = true;
        wake();
    }

    std::vector<Read> reads() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return reads_;
    }

    std::string bytes() const
    {
        std::string all;
        for (const Read &read : reads())
            all += read.bytes;
        return all;
    }

    std::optional<Clock::time_point> accepted_at() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return accepted_at_;
    }

    bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout = 5s) const
    {
        return eventually([&] { return bytes().size() >= count; }, timeout);
    }

private:
    void wake() { wake_.raise(); }

    void serve()
    {
        std::vector<char> buffer(read_size_);
        while (!quit_) {
            platform::NativeSocket watched = platform::invalid_socket;
            if (connection_ == platform::invalid_socket)
                watched = listener_.handle;
            else if (reading_ && !peer_closed_)
                watched = connection_;
            platform::PollEntry waits[2]
                    = {{wake_.handle(), platform::readable, 0}, {watched, platform::readable, 0}};
            if (!platform::wait(waits, 1000ms))
                continue;
            if (waits[0].ready) {
                wake_.clear();
                continue;
            }
            if (watched == listener_.handle) {
                connection_ = platform::accept_connection(listener_.handle);
                std::lock_guard<std::mutex> hold(mutex_);
                accepted_at_ = Clock::now();
                continue;
            }
            std::this_thread::sleep_for(read_delay_); // the busy server's moment, see above
            const platform::Transfer got
                    = platform::receive_some(connection_, buffer.data(), buffer.size());
            if (got.would_block)
                continue;
            if (got.bytes == 0) {
                peer_closed_ = true;
                continue;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            reads_.push_back({std::string(buffer.data(), got.bytes), Clock::now()});
        }
    }

    const std::chrono::milliseconds read_delay_;
    const std::size_t read_size_;
    const platform::Listener listener_;
    platform::WakeSignal wake_;
    platform::NativeSocket connection_ = platform::invalid_socket; // the server thread's alone
    bool peer_closed_ = false; // the server thread's alone
    std::atomic<bool> reading_{true};
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<Read> reads_;
    std::optional<Clock::time_point> accepted_at_;
    std::thread thread_;
};

// An engine whose first connection (to `first`) is gone, with texts queued while the reconnects
// are refused; point_at() then lets the next attempt reach the server under test.
struct FlushRig
{
    test::RecordingHandOver gui;
    test::LoopbackServer first;
    std::unique_ptr<Connection> engine;

    ~FlushRig()
    {
        gui.release_all();
        engine.reset();
    }

    [[nodiscard]] bool queue_offline(const std::vector<std::string> &texts)
    {
        auto socket = test::connect_client(first.port(), nickname_greeting(nick));
        if (!first.wait_for_bytes(0, nickname_greeting(nick).size()))
            return false;
        engine = std::make_unique<Connection>(gui, socket, nick, ConnectionTiming{60s, 50ms},
                                              [] { return std::tm{}; });
        engine->set_server("127.0.0.1", first.port());
        engine->start();
        first.close(0);
        if (!eventually([&] { return !engine->is_connected(); }))
            return false;
        first.stop_listening();
        for (const std::string &text : texts)
            if (engine->send_or_queue(text))
                return false;
        return eventually([&] { return engine->connect_attempts() >= 1; });
    }

    void point_at(std::uint16_t port) { engine->set_server("127.0.0.1", port); }

    std::string echo(const std::string &text) const
    {
        return local_echo(time_of_day_text(std::tm{}), nick, text);
    }
};

std::vector<std::string> texts_of(const std::vector<ReadRecorder::Read> &reads)
{
    std::vector<std::string> texts;
    for (const ReadRecorder::Read &read : reads)
        texts.push_back(read.bytes);
    return texts;
}

TEST(FlushPacing, QueuedLinesReachTheServerOneReadEach)
{
    const std::vector<std::string> texts = {"one", "two", "three"};
    FlushRig rig;
    ASSERT_TRUE(rig.queue_offline(texts));
    ReadRecorder server(20ms, 1024);
    rig.point_at(server.port());

    std::string all;
    for (const std::string &text : texts)
        all += line(text);
    ASSERT_TRUE(server.wait_for_bytes(all.size()));
    ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::connection_status(true)));
    EXPECT_EQ(texts_of(server.reads()),
              (std::vector<std::string>{line("one"), line("two"), line("three")}));
    EXPECT_EQ(
            rig.gui.calls(),
            (test::RecordingHandOver::Calls{
                    HandOverCall::connection_status(false), // the first connection's loop ends
                    HandOverCall::connection_status(false), // the reconnect begins
                    HandOverCall::display(rig.echo("one")), HandOverCall::display(rig.echo("two")),
                    HandOverCall::display(rig.echo("three")),
                    HandOverCall::connection_status(true)}));
    EXPECT_TRUE(rig.engine->unsent_messages_snapshot().empty());
}

// 20 lines with at least 50 ms between writes: 19 gaps, so about 0.95 s and not less; the upper
// bound shows that no line waited for the 2 s limit.
TEST(FlushPacing, TwentyLinesGoOutAtTheGapEach)
{
    std::vector<std::string> texts;
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (int i = 0; i < 20; ++i) {
        texts.push_back("line " + std::to_string(i));
        lines.push_back(line(texts.back()));
        total += lines.back().size();
    }
    FlushRig rig;
    ASSERT_TRUE(rig.queue_offline(texts));
    ReadRecorder server(0ms, 1024);
    rig.point_at(server.port());

    ASSERT_TRUE(server.wait_for_bytes(total));
    ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::connection_status(true)));
    const auto online_at = Clock::now();
    const std::vector<ReadRecorder::Read> reads = server.reads();
    EXPECT_EQ(texts_of(reads), lines);
    for (std::size_t i = 1; i < reads.size(); ++i)
        EXPECT_GE(reads[i].at - reads[i - 1].at, 40ms) << "before read " << i; // reader jitter
    ASSERT_TRUE(server.accepted_at().has_value());
    const auto took = online_at - *server.accepted_at();
    EXPECT_GE(took, 19 * 50ms);
    EXPECT_LT(took, 1500ms);
    std::printf("20 lines flushed in %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
}

TEST(FlushPacing, TheNextLineWaitsForTheAcknowledgementButNotBeyondTheLimit)
{
    {
        test::LoopbackServer probe;
        if (!test::connect_client(probe.port(), "x")->unacknowledged_bytes())
            GTEST_SKIP() << "would check that the flush waits for the peer to acknowledge a line "
                            "before the next, up to 2 s; Windows has no equivalent of Linux's "
                            "SIOCOUTQ, so there the flush keeps only its 50 ms spacing";
    }
    enum class Peer { reads_again_later, never_reads };
    const struct
    {
        const char *name;
        Peer peer;
    } cases[] = {{"the peer reads again after 400 ms", Peer::reads_again_later},
                 {"the peer never reads", Peer::never_reads}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Far more than the peer's receive window takes, far less than window and send buffer.
        const std::string big(512 * 1024, 'x');
        FlushRig rig;
        ASSERT_TRUE(rig.queue_offline({big, "small"}));
        ReadRecorder server(0ms, 64 * 1024);
        server.hold_reading();
        rig.point_at(server.port());

        ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::display(rig.echo(big))));
        const auto big_written = Clock::now();
        std::optional<Clock::time_point> resumed;
        if (c.peer == Peer::reads_again_later) {
            EXPECT_FALSE(rig.gui.wait_for_call(HandOverCall::display(rig.echo("small")), 400ms));
            resumed = Clock::now();
            server.resume_reading();
        }
        ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::display(rig.echo("small")), 5s));
        const auto small_written = Clock::now();
        if (resumed) {
            EXPECT_LT(small_written - *resumed, 300ms);
        } else {
            EXPECT_GE(small_written - big_written, 1900ms);
            EXPECT_LT(small_written - big_written, 2600ms);
            server.resume_reading();
        }
        ASSERT_TRUE(server.wait_for_bytes(line(big).size() + line("small").size()));
        EXPECT_TRUE(server.bytes() == line(big) + line("small"));
        EXPECT_TRUE(rig.gui.wait_for_call(HandOverCall::connection_status(true)));
    }
}

TEST(FlushPacing, EndingInTheMiddleOfAFlushIsPrompt)
{
    enum class Waiting { between_lines, for_an_acknowledgement };
    const struct
    {
        const char *name;
        Waiting waiting;
    } cases[] = {{"between two short lines", Waiting::between_lines},
                 {"for an acknowledgement that does not come", Waiting::for_an_acknowledgement}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        if (c.waiting == Waiting::between_lines) {
            for (int i = 0; i < 100; ++i)
                texts.push_back("line " + std::to_string(i));
        } else {
            texts = {std::string(512 * 1024, 'x'), "small"};
        }
        FlushRig rig;
        ASSERT_TRUE(rig.queue_offline(texts));
        ReadRecorder server(0ms, 1024);
        if (c.waiting == Waiting::for_an_acknowledgement)
            server.hold_reading();
        rig.point_at(server.port());
        if (c.waiting == Waiting::between_lines)
            ASSERT_TRUE(eventually([&] { return server.reads().size() >= 3; }));
        else
            ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::display(rig.echo(texts[0]))));

        const auto before = Clock::now();
        rig.engine.reset();
        EXPECT_LT(Clock::now() - before, 1s);
        EXPECT_FALSE(rig.gui.wait_for_call(HandOverCall::connection_status(true), 0ms));
    }
}

// A send worker that cannot be started: the text is queued like a failed write, and the reconnect
// request sends it on a new connection at once instead of leaving it for some later reconnect.
TEST(SendWorkerStart, AFailedStartQueuesTheTextAndReconnects)
{
    test::RecordingHandOver gui;
    test::LoopbackServer server;
    auto socket = test::connect_client(server.port(), nickname_greeting(nick));
    ASSERT_TRUE(server.wait_for_bytes(0, nickname_greeting(nick).size()));
    Connection engine(gui, socket, nick, ConnectionTiming{60s, 50ms}, [] { return std::tm{}; });
    std::atomic<int> refused{0};
    engine.set_thread_starter([&refused](ThreadRole role, std::function<void()> body) {
        if (role == ThreadRole::send_worker && refused.fetch_add(1) == 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread");
        return std::thread(std::move(body));
    });
    engine.set_server("127.0.0.1", server.port());
    engine.start();

    EXPECT_FALSE(engine.send_or_queue("lost?"));
    EXPECT_EQ(refused.load(), 1);
    ASSERT_TRUE(server.wait_for_bytes(1, line("lost?").size()));
    ASSERT_TRUE(gui.wait_for_call(HandOverCall::connection_status(true)));
    EXPECT_EQ(server.received(1), line("lost?"));
    EXPECT_EQ(server.received(0), nickname_greeting(nick));
    EXPECT_EQ(gui.calls(),
              (test::RecordingHandOver::Calls{
                      HandOverCall::connection_status(false),
                      HandOverCall::display(local_echo(time_of_day_text(std::tm{}), nick, "lost?")),
                      HandOverCall::connection_status(true)}));
    EXPECT_TRUE(engine.unsent_messages_snapshot().empty());

    // Starts work again: the next text goes out through a worker of its own.
    EXPECT_TRUE(eventually([&] { return !engine.reconnect_running(); }));
    EXPECT_TRUE(engine.send_or_queue("next"));
    ASSERT_TRUE(server.wait_for_bytes(1, line("lost?").size() + line("next").size()));
    EXPECT_EQ(server.received(1), line("lost?") + line("next"));
}

} // namespace
} // namespace marrowbeck
