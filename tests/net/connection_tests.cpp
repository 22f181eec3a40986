// The connection engine against a loopback server: what goes on the wire, what is handed over to
// the GUI and in which order, the four connection states, and that ending is prompt.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/send_rules.hpp"
#include "core/text.hpp"
#include "core/wire.hpp"
#include "held_lookups.hpp"
#include "net/connection.hpp"
#include "net_helpers.hpp"
#include "recording_hand_over.hpp"
#include "support/loopback_server.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::HandOverCall;
using Clock = std::chrono::steady_clock;

// Four letters but eight bytes, so a length counted in characters instead of bytes would show up
// in the tests.
const std::string nick = "Иван";

// One engine on its first connection (connection 0 of its own server), as start-up leaves it.
struct Rig
{
    // The engine is declared after the hand-over, the server and the clock value it uses, so it is
    // also destroyed before them.
    test::RecordingHandOver gui;
    test::LoopbackServer server;
    // Atomic because the engine calls the clock from its own threads while a test may set a new
    // time. The start value is 09:05:03.
    std::atomic<int> seconds_of_day{9 * 3600 + 5 * 60 + 3};
    std::unique_ptr<Connection> engine;
    Clock::time_point started_at;

    ~Rig()
    {
        // Held hand-overs are let go before the engine ends, since a thread still parked in one
        // could not finish. This also covers a test that an ASSERT left early.
        gui.release_all();
        engine.reset();
    }

    // Returns false instead of asserting, because a GoogleTest ASSERT can't be used in a function
    // that returns a value; the callers assert on the result.
    [[nodiscard]] bool start(ConnectionTiming timing)
    {
        auto socket = test::connect_client(server.port(), nickname_greeting(nick));
        // Waiting for the greeting makes sure that the server has accepted this client as
        // connection 0 before anything refers to it by that number.
        if (!server.wait_for_bytes(0, nickname_greeting(nick).size()))
            return false;
        // The engine gets a clock the test controls, so echo times can be compared exactly. 32703
        // seconds split into 32703 / 3600 = 9 hours, 545 % 60 = 5 minutes and 3 seconds.
        engine = std::make_unique<Connection>(gui, socket, nick, timing, [this] {
            const int now = seconds_of_day.load();
            std::tm local{};
            local.tm_hour = now / 3600;
            local.tm_min = now / 60 % 60;
            local.tm_sec = now % 60;
            return local;
        });
        // The first connection is already open; the address is for the reconnects, which have to
        // open their own.
        engine->set_server("127.0.0.1", server.port());
        // Taken before the engine starts, so a time measured from here can't come out shorter than
        // the engine's own.
        started_at = Clock::now();
        engine->start();
        return true;
    }

    // Down: the server closes the first connection and the reading loop notices.
    [[nodiscard]] bool go_down()
    {
        server.close(0);
        // Waiting matters: until the engine has noticed the close, send_or_queue could still treat
        // the connection as up and not queue the text.
        return eventually([&] { return !engine->is_connected(); });
    }

    // Uses the clock as it stands at the call. A test that moves the time has to call this while
    // the clock shows the time at which the line is expected to be written.
    std::string echo(const std::string &text) const
    {
        std::tm local{};
        const int now = seconds_of_day.load();
        local.tm_hour = now / 3600;
        local.tm_min = now / 60 % 60;
        local.tm_sec = now % 60;
        return local_echo(time_of_day_text(local), nick, text);
    }
};

// The unit expected on the wire for a text from this nickname; its size() is used to work out how
// many bytes to wait for.
std::string line(const std::string &text)
{
    return chat_line(nick, text);
}

HandOverCall status(bool online)
{
    return HandOverCall::connection_status(online);
}

HandOverCall shown(std::string text)
{
    return HandOverCall::display(std::move(text));
}

TEST(Connection, SortsEachReadAndEchoesSentLines)
{
    Rig rig;
    // The first value is the probe period, the second the wait between reconnect attempts. With 60
    // s for the first, no probe is due while the test runs.
    ASSERT_TRUE(rig.start({60s, 100ms}));

    // Each message is waited for before the next is sent. TCP keeps no message borders, so two
    // quick sends could arrive in one read and be sorted as one message.
    ASSERT_TRUE(rig.server.send(0, "USERS: anna , ,bob,anna"));
    ASSERT_TRUE(rig.gui.wait_for_call(HandOverCall::users_list({"anna", "bob", "anna"})));
    ASSERT_TRUE(rig.server.send(0, " hello "));
    ASSERT_TRUE(rig.gui.wait_for_call(shown(" hello ")));

    EXPECT_TRUE(rig.engine->send_or_queue("  Привет "));
    ASSERT_TRUE(rig.server.wait_for_bytes(
            0, nickname_greeting(nick).size() + line("  Привет ").size()));
    // The blanks around the typed text reach the wire and the echo untouched.
    EXPECT_EQ(rig.server.received(0), nickname_greeting(nick) + line("  Привет "));
    ASSERT_TRUE(rig.gui.wait_for_call(shown("[09:05:03] [Иван]   Привет ")));

    // A dropped message shows nothing: the loop's end is the next thing handed over.
    ASSERT_TRUE(rig.server.send(0, "users:anna"));
    // Closing after the dropped message gives a later event to wait for; waiting for "nothing
    // shown" would need a guess at how long.
    rig.server.close(0);
    ASSERT_TRUE(rig.gui.wait_for_call(status(false)));
    EXPECT_EQ(rig.gui.calls(),
              (test::RecordingHandOver::Calls{
                      HandOverCall::users_list({"anna", "bob", "anna"}), shown(" hello "),
                      shown("[09:05:03] [Иван]   Привет "), status(false)}));
    EXPECT_FALSE(rig.engine->is_connected());
}

TEST(Connection, TextsQueuedWhileOfflineGoOutFirstOnOneNewConnection)
{
    Rig rig;
    ASSERT_TRUE(rig.start({60s, 100ms}));
    ASSERT_TRUE(rig.go_down());
    rig.server.stop_listening(); // attempts are refused until all three are queued

    rig.seconds_of_day = 11 * 3600 + 11 * 60 + 11; // typed at 11:11:11
    // False means that the text was queued, not written. The first one starts the reconnect, the
    // others join the queue.
    for (const char *text : {"A", "B", "C"})
        EXPECT_FALSE(rig.engine->send_or_queue(text));
    EXPECT_TRUE(rig.engine->reconnect_running());
    EXPECT_EQ(rig.engine->unsent_messages_snapshot(), (std::vector<std::string>{"A", "B", "C"}));

    // The time moves on between typing and writing, so an echo stamped when the text was typed
    // would show 11:11:11 and fail the comparison below.
    rig.seconds_of_day = 22 * 3600 + 22 * 60 + 22; // written at 22:22:22
    rig.server.listen_again();
    const std::string lines = line("A") + line("B") + line("C");
    ASSERT_TRUE(rig.server.wait_for_bytes(1, lines.size()));
    ASSERT_TRUE(rig.gui.wait_for_call(status(true)));

    // The server sees one unbroken run of lines in the order of typing, on the second connection
    // it accepted.
    EXPECT_EQ(rig.server.received(1), lines); // no greeting before them
    EXPECT_EQ(rig.server.connection_count(), 2u);
    // One reconnect (one offline status), echoes timed at their writes, online only after them.
    EXPECT_EQ(rig.gui.calls(),
              (test::RecordingHandOver::Calls{status(false), status(false), shown(rig.echo("A")),
                                              shown(rig.echo("B")), shown(rig.echo("C")),
                                              status(true)}));
    EXPECT_TRUE(rig.engine->is_connected());
    EXPECT_TRUE(rig.engine->unsent_messages_snapshot().empty());
    // Checked on the socket the reconnect made, not the one handed in at the start: the option has
    // to be set anew for each socket.
    EXPECT_EQ(test::keepalive_option(rig.engine->current_socket()->native_handle()), 1);

    // Up again: a new text goes straight out on the new connection.
    EXPECT_TRUE(eventually([&] { return !rig.engine->reconnect_running(); }));
    // Sent after the reconnect has finished, so that this line takes the ordinary way out and not
    // the queue.
    EXPECT_TRUE(rig.engine->send_or_queue("D"));
    ASSERT_TRUE(rig.server.wait_for_bytes(1, lines.size() + line("D").size()));
    EXPECT_EQ(rig.server.received(1), lines + line("D"));
}

// Stops the flush between two writes, breaks the new connection there, and looks at what happens
// to the text whose write fails. The two holds and the waits fix the order of events, which would
// otherwise depend on thread timing.
TEST(Connection, AFailedFlushWriteGoesBehindTheTextsStillWaiting)
{
    Rig rig;
    ASSERT_TRUE(
            rig.start({60s, 100ms})); // no probe in this test: only the flush may find the reset
    ASSERT_TRUE(rig.go_down());
    rig.server.stop_listening();
    // The clock stands still in this test, so the echo worked out here is the very text the flush
    // will hand over later, and can serve as the key for the hold.
    const std::string echo_a = rig.echo("A");
    rig.gui.hold(echo_a); // the flush stands still after writing A...
    rig.gui.hold("HOLD2"); // ...and the new reading loop will not see the reset
    for (const char *text : {"A", "B", "C"})
        EXPECT_FALSE(rig.engine->send_or_queue(text));

    rig.server.listen_again();
    ASSERT_TRUE(rig.server.wait_for_bytes(1, line("A").size()));
    ASSERT_TRUE(rig.gui.wait_until_held(echo_a));
    // This arrives while the flush is still held, which shows that the new connection is read
    // before the queued texts are all out.
    ASSERT_TRUE(rig.server.send(1, "HOLD2"));
    ASSERT_TRUE(rig.gui.wait_until_held("HOLD2"));
    rig.server.stop_listening(); // later attempts are refused, so the queue can be looked at
    rig.server.reset(1);
    const platform::NativeSocket client = rig.engine->current_socket()->native_handle();
    // The reset needs a moment to reach the client. Releasing the flush earlier could let the
    // write of B succeed into a connection that is about to die.
    ASSERT_TRUE(eventually([&] { return test::peer_gone(client); }));

    // Read before the release, so a higher count can only come from an attempt made after the
    // write of B failed.
    const auto attempts_before = rig.engine->connect_attempts();
    rig.gui.release(echo_a); // B's write now fails
    ASSERT_TRUE(eventually([&] { return rig.engine->connect_attempts() > attempts_before; }));
    // A was written and is gone from the queue. B was taken out, failed, and went to the back,
    // behind C; so the order of typing is not kept after a failed write.
    EXPECT_EQ(rig.engine->unsent_messages_snapshot(), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(rig.server.received(1), line("A"));
    // The two offline statuses come from the lost first connection and from the start of the
    // reconnect. The connection that broke during the flush was never reported as online.
    EXPECT_EQ(rig.gui.statuses(), (std::vector<bool>{false, false})); // still offline

    rig.gui.release("HOLD2");
    rig.server.listen_again();
    // The next attempt is the server's connection 2, and it gets the remaining lines in their new
    // order, without A.
    ASSERT_TRUE(rig.server.wait_for_bytes(2, line("C").size() + line("B").size()));
    ASSERT_TRUE(rig.gui.wait_for_call(status(true)));
    EXPECT_EQ(rig.server.received(2), line("C") + line("B"));
    // Each text is echoed once, at its successful write; the failed write of B left no echo.
    EXPECT_EQ(rig.gui.displayed(),
              (std::vector<std::string>{echo_a, "HOLD2", rig.echo("C"), rig.echo("B")}));
    EXPECT_EQ(rig.gui.statuses().back(), true);
    EXPECT_TRUE(rig.engine->unsent_messages_snapshot().empty());
}

TEST(Connection, ServerCloseLeavesItDownWithoutProbeUntilTheNextSend)
{
    Rig rig;
    const auto period = 100ms;
    ASSERT_TRUE(rig.start({period, period}));
    // Shows that probes do run with this timing, so their absence after the close means something.
    ASSERT_TRUE(eventually([&] { return rig.engine->probes_sent() >= 1; }));
    ASSERT_TRUE(rig.go_down());
    ASSERT_TRUE(rig.gui.wait_for_call(status(false)));

    const auto probes = rig.engine->probes_sent();
    // Half a second, enough for about five probes or attempts if either were still running.
    std::this_thread::sleep_for(5 * period); // several probe periods and reconnect waits
    EXPECT_EQ(rig.engine->probes_sent(), probes);
    EXPECT_FALSE(rig.engine->reconnect_running());
    EXPECT_EQ(rig.server.connection_count(), 1u);
    // Losing the connection is reported once, by the end of the reading loop, and nothing follows
    // until somebody sends.
    EXPECT_EQ(rig.gui.calls(), (test::RecordingHandOver::Calls{status(false)}));

    // Queueing this text is what starts the reconnect; it brings the second offline status in the
    // list below.
    EXPECT_FALSE(rig.engine->send_or_queue("hi"));
    ASSERT_TRUE(rig.server.wait_for_bytes(1, line("hi").size()));
    ASSERT_TRUE(rig.gui.wait_for_call(status(true)));
    EXPECT_EQ(rig.server.received(1), line("hi"));
    EXPECT_EQ(rig.gui.calls(),
              (test::RecordingHandOver::Calls{status(false), status(false), shown(rig.echo("hi")),
                                              status(true)}));
    // Up again, so the probes resume.
    EXPECT_TRUE(eventually([&] { return rig.engine->probes_sent() > probes; }));
}

TEST(Connection, TextsLongerThanOneReadArriveWholeInSeveralMessages)
{
    // The odd bytes in front shift the letters so that a full read of 1024 bytes ends inside one.
    // Here 1 + 511 * 2 = 1023, so one byte of the next letter is left.
    std::string cyrillic = "x";
    for (int i = 0; i < 600; ++i)
        cyrillic += "ж"; // byte 1024 is the first byte of a letter
    // 2 + 340 * 3 = 1022, so the read takes two of the next three bytes.
    std::string euro = "xx";
    for (int i = 0; i < 400; ++i)
        euro += "€"; // the read ends after two of three bytes
    // 1 + 255 * 4 = 1023 puts a four-byte start one byte before the end of the read only at 1021;
    // the read takes three bytes of the character that begins after 1 + 255 * 4 = 1021 bytes.
    std::string emoji = "x";
    for (int i = 0; i < 300; ++i)
        emoji += "😀"; // the read ends after three of four bytes
    const struct
    {
        const char *name;
        std::string text;
    } cases[] = {{"ascii", std::string(1500, 'a')},
                 {"cyrillic", cyrillic},
                 {"euro", euro},
                 {"emoji", emoji}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.start({60s, 100ms}));
        ASSERT_TRUE(rig.server.send(0, c.text));
        std::string joined;
        ASSERT_TRUE(rig.gui.wait_for([&](const test::RecordingHandOver::Calls &calls) {
            // The predicate may run many times as calls come in, so the joined text is built
            // afresh on each run.
            joined.clear();
            for (const HandOverCall &call : calls)
                joined += call.text;
            return joined.size() >= c.text.size();
        }));
        EXPECT_EQ(joined, c.text);
        const auto messages = rig.gui.displayed();
        // At least two, not exactly two: TCP may deliver the text in smaller pieces, but one read
        // can't hold all of it.
        EXPECT_GE(messages.size(), 2u);
        for (const std::string &message : messages)
            EXPECT_TRUE(is_valid_utf8(message));
        EXPECT_TRUE(rig.engine->is_connected());
    }
}

TEST(Connection, AReadThatIsNotUtf8EndsTheLoop)
{
    const struct
    {
        const char *name;
        std::string bytes;
    } cases[] = {
            {"stray byte", "\xff"},
            {"bad continuation inside", "ok\xc3\x28 more"},
            {"surrogate", "\xed\xa0\x80"},
            {"overlong", "\xc0\xaf"},
            {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.start({60s, 100ms}));
        ASSERT_TRUE(rig.server.send(0, c.bytes));
        ASSERT_TRUE(eventually([&] { return !rig.engine->is_connected(); }));
        ASSERT_TRUE(rig.gui.wait_for_call(status(false)));
        // Not even the good start of such a read is shown: for "ok\xc3\x28 more" the "ok" is lost
        // with the rest, and the end of the loop is the sole hand-over.
        EXPECT_EQ(rig.gui.calls(), (test::RecordingHandOver::Calls{status(false)}));
        // Bad input ends the connection like a close by the server does: the engine stays down
        // until the next send.
        EXPECT_FALSE(rig.engine->reconnect_running());
    }
}

TEST(Connection, AResetMakesTheNextProbeFailAndReconnect)
{
    Rig rig;
    ASSERT_TRUE(rig.start({100ms, 100ms}));
    // Keep the reading loop busy in a hand-over, so that only the probe can find the reset.
    rig.gui.hold("HOLD");
    ASSERT_TRUE(rig.server.send(0, "HOLD"));
    ASSERT_TRUE(rig.gui.wait_until_held("HOLD"));
    // The reading loop is parked in the hand-over and can't see this, which leaves the discovery
    // to the keep-alive thread.
    rig.server.reset(0);

    // Nothing was sent by the user, so this second connection comes from the failed probe alone.
    ASSERT_TRUE(rig.server.wait_for_connections(2));
    ASSERT_TRUE(rig.gui.wait_for_call(status(true)));
    EXPECT_GE(rig.engine->probes_sent(), 1u);
    // One offline status, not two: the old loop has not ended yet, so it comes from the reconnect.
    EXPECT_EQ(rig.gui.statuses(), (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.server.received(1), ""); // no greeting on a new connection

    // The old loop now ends on its replaced socket and must leave the new connection alone.
    rig.gui.release("HOLD");
    // Waiting for two threads makes sure that the old loop and the reconnect have both finished
    // before the state is checked; checking sooner could miss harm done by the old loop on its way
    // out.
    ASSERT_TRUE(
            eventually([&] { return rig.engine->running_threads() == 2; })); // keep-alive, new loop
    EXPECT_TRUE(rig.engine->is_connected());
    EXPECT_EQ(rig.gui.statuses(), (std::vector<bool>{false, true}));
    // Proves that a loop really reads the new connection, which the status by itself does not.
    ASSERT_TRUE(rig.server.send(1, "after"));
    ASSERT_TRUE(rig.gui.wait_for_call(shown("after")));
}

TEST(Connection, AnUnreachableServerIsTriedAtOnceThenOncePerWait)
{
    Rig rig;
    const auto wait = 300ms;
    ASSERT_TRUE(rig.start({60s, wait}));
    ASSERT_TRUE(rig.go_down());
    rig.server.stop_listening();

    const auto asked = Clock::now();
    EXPECT_FALSE(rig.engine->send_or_queue("A"));
    ASSERT_TRUE(eventually([&] { return rig.engine->connect_attempts() >= 1; }));
    // The first attempt has no wait in front of it, so it has to come sooner than one full wait.
    EXPECT_LT(Clock::now() - asked, wait);
    ASSERT_TRUE(eventually([&] { return rig.engine->connect_attempts() >= 5; }, 10s));
    const auto fifth = Clock::now() - asked;
    // Five attempts have four waits between them, so 4 * 300 = 1200 ms at least. The upper limit
    // is 2700 ms; waits that doubled would add up to 300 + 600 + 1200 + 2400 = 4500 ms and fail.
    EXPECT_GE(fifth, 4 * wait);
    EXPECT_LT(fifth, 4 * wait + 1500ms); // the same wait every time, no back-off

    // Failed attempts leave the text in the queue, and repeated failures add no further offline
    // statuses.
    EXPECT_EQ(rig.engine->unsent_messages_snapshot(), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(rig.engine->reconnect_running());
    EXPECT_EQ(rig.gui.statuses(), (std::vector<bool>{false, false}));
    EXPECT_EQ(rig.server.connection_count(), 1u);
}

TEST(Connection, ProbesStartOnePeriodInAndPutNoByteOnTheWire)
{
    Rig rig;
    const auto period = 100ms;
    ASSERT_TRUE(rig.start({period, 60s}));
    ASSERT_TRUE(eventually([&] { return rig.engine->probes_sent() >= 1; }));
    // These are lower limits alone, so a slow machine can't break them: the first probe is not due
    // before one period has passed, the fourth not before four.
    EXPECT_GE(Clock::now() - rig.started_at, period);
    ASSERT_TRUE(eventually([&] { return rig.engine->probes_sent() >= 4; }));
    EXPECT_GE(Clock::now() - rig.started_at, 4 * period);

    // After several probes the server still holds nothing but the greeting, so a probe can't be
    // mistaken for chat.
    EXPECT_EQ(rig.server.received(0), nickname_greeting(nick));
    EXPECT_TRUE(rig.gui.calls().empty());
    EXPECT_TRUE(rig.engine->is_connected());
}

TEST(Connection, UnitsFromConcurrentSendersNeverMix)
{
    Rig rig;
    ASSERT_TRUE(rig.start({60s, 100ms}));
    // With the server not reading, every sender ends up waiting in the kernel at once; when the
    // reading resumes they would all append to the stream together unless held apart.
    rig.server.pause_reading(0);
    const std::string letters = "ABCDEFGHIJKLMNOPQRST";
    // At 1 MiB each the twenty lines come to over 20 MiB, meant to be more than the socket buffers
    // take, so that writes are really stuck while the server does not read.
    const std::size_t size = 1024 * 1024;
    std::size_t total = nickname_greeting(nick).size();
    for (const char letter : letters) {
        // Returns true while the server reads nothing: the call does not wait for the write, which
        // goes on in the background.
        EXPECT_TRUE(rig.engine->send_or_queue(std::string(size, letter)));
        total += line(std::string(size, letter)).size();
    }
    // Reading may resume only once the writes have stalled; otherwise the early lines could go out
    // one by one and the senders would never compete.
    ASSERT_TRUE(test::wait_until_writes_stall(rig.engine->current_socket()->native_handle(),
                                              rig.server, 0));
    rig.server.resume_reading(0);
    ASSERT_TRUE(rig.server.wait_for_bytes(0, total, 30s));
    const std::string bytes = rig.server.received(0);
    ASSERT_EQ(bytes.size(), total);

    const std::string head = nick + ": ";
    std::set<char> seen;
    for (std::size_t at = nickname_greeting(nick).size(); at < bytes.size();) {
        // Walks the stream unit by unit: a head, then one letter repeated 1 MiB times. The order
        // of the letters is left open, as the senders may get their turn in any order.
        ASSERT_EQ(bytes.compare(at, head.size(), head), 0) << "at byte " << at;
        const char letter = bytes[at + head.size()];
        ASSERT_EQ(bytes.compare(at + head.size(), size, std::string(size, letter)), 0)
                << "at byte " << at;
        seen.insert(letter);
        at += head.size() + size;
    }
    // With the total size already checked, twenty different letters mean that each line arrived
    // exactly once.
    EXPECT_EQ(seen.size(), letters.size());
    EXPECT_TRUE(eventually([&] { return rig.gui.displayed().size() == letters.size(); }));
}

// Brings the engine into each kind of blocking wait and then times its destruction. Each case
// first makes sure that the wait has really been reached, as ending an idle engine would prove
// nothing.
TEST(Connection, EndsPromptlyWhateverItsThreadsWaitOn)
{
    enum class Waiting {
        receive_and_probe_wait,
        send_to_silent_peer,
        reconnect_wait,
        unanswered_connect
    };
    const struct
    {
        const char *name;
        Waiting waiting;
    } cases[] = {
            {"blocked receive and the 30 s wait", Waiting::receive_and_probe_wait},
            {"send to a peer that reads nothing", Waiting::send_to_silent_peer},
            {"the 5 s wait between attempts", Waiting::reconnect_wait},
            {"a connect that is never answered", Waiting::unanswered_connect},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig, so it still exists when the rig's engine is destroyed.
        test::UnansweredListener unanswered;
        Rig rig;
        ASSERT_TRUE(rig.start(ConnectionTiming{})); // the program's own 30 s and 5 s
        switch (c.waiting) {
        case Waiting::receive_and_probe_wait:
            // The reading loop and the keep-alive thread, both in their waits.
            ASSERT_TRUE(eventually([&] { return rig.engine->running_threads() == 2; }));
            break;
        case Waiting::send_to_silent_peer: {
            rig.server.pause_reading(0);
            // 32 MiB is meant to exceed what the socket buffers hold, so the write can't complete
            // while the peer is not reading.
            EXPECT_TRUE(rig.engine->send_or_queue(std::string(32 * 1024 * 1024, 'x')));
            ASSERT_TRUE(test::wait_until_writes_stall(rig.engine->current_socket()->native_handle(),
                                                      rig.server, 0));
            break;
        }
        case Waiting::reconnect_wait:
            ASSERT_TRUE(rig.go_down());
            rig.server.stop_listening();
            EXPECT_FALSE(rig.engine->send_or_queue("A"));
            // Once an attempt has been counted and refused, the engine is in its wait before the
            // next one.
            ASSERT_TRUE(eventually([&] { return rig.engine->connect_attempts() >= 1; }));
            break;
        case Waiting::unanswered_connect:
            ASSERT_TRUE(unanswered.full());
            // The new address has to be set before the text is queued, since queueing starts the
            // reconnect that connects to it.
            rig.engine->set_server("127.0.0.1", unanswered.port());
            ASSERT_TRUE(rig.go_down());
            EXPECT_FALSE(rig.engine->send_or_queue("A"));
            ASSERT_TRUE(eventually([&] { return rig.engine->connect_attempts() >= 1; }));
            ASSERT_TRUE(test::wait_for_tcp_state_where_known(
                    rig.engine->current_socket()->native_handle(), platform::TcpState::syn_sent));
            break;
        }
        const auto before = Clock::now();
        // The destruction itself is what gets measured. The limit of 1 s is far below the 5 s and
        // 30 s waits, so an engine that sat one out would fail.
        rig.engine.reset();
        EXPECT_LT(Clock::now() - before, 1s);
    }
}

// Creates and destroys thirty engines with 5 ms timing, so probes, reconnects and reading loops
// are likely to be in the middle of something when the engine ends. Its main check is that nothing
// hangs or crashes.
TEST(Connection, ManyEnginesComeAndGoInOneProcess)
{
    // Shared by all the engines and declared first, so both outlive each of them.
    test::RecordingHandOver gui;
    test::LoopbackServer server;
    for (std::size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        auto socket = test::connect_client(server.port(), nickname_greeting(nick));
        auto engine = std::make_unique<Connection>(gui, socket, nick, ConnectionTiming{5ms, 5ms});
        engine->set_server("127.0.0.1", server.port());
        engine->start();
        ASSERT_TRUE(server.wait_for_connections(i + 1));
        EXPECT_TRUE(engine->send_or_queue("m"));
        ASSERT_TRUE(server.send(i, "hello"));
        switch (i % 3) {
        case 0: // ends while up
            break;
        case 1: // ends while the reading loop ends
            server.close(i);
            break;
        case 2: // ends while a probe or a reconnect is under way
            server.reset(i);
            // The result is ignored on purpose: whether the text is written or queued depends on
            // whether the engine has noticed the reset yet.
            engine->send_or_queue("n");
            break;
        }
        engine.reset();
    }
}

} // namespace
} // namespace marrowbeck

namespace marrowbeck {
namespace {

using test::HoldLookups;

TEST(Connection, EndsPromptlyWhileAReconnectWaitsOnANameLookup)
{
    // Declared before the rig, so the hold outlasts the engine and its lookup.
    HoldLookups hold;
    Rig rig;
    ASSERT_TRUE(rig.start(ConnectionTiming{}));
    // A host name, as typed at start-up, whose lookup does not answer (DNS out of reach).
    rig.engine->set_server("localhost", rig.server.port());
    ASSERT_TRUE(rig.go_down());
    EXPECT_FALSE(rig.engine->send_or_queue("A"));
    // Makes sure that the reconnect is inside the lookup before the clock starts.
    ASSERT_TRUE(hold.wait_entered(1));

    const auto before = Clock::now();
    rig.engine.reset();
    EXPECT_LT(Clock::now() - before, 1s);
    // A blocked lookup can't be interrupted, so the engine does not wait for it; it goes on by
    // itself after the engine is gone.
    EXPECT_EQ(Socket::lookups_running(), 1u); // left behind, still in its lookup
    EXPECT_EQ(rig.server.connection_count(), 1u);
    hold.release();
    // The abandoned lookup is seen to its end, so it can't run on into the next test and disturb
    // its count.
    EXPECT_TRUE(eventually([] { return Socket::lookups_running() == 0; }));
}

TEST(Connection, ProbesGoOnWhileASendWaitsOnAPeerThatReadsNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.start({50ms, 60s}));
    rig.server.pause_reading(0);
    const std::string huge(32 * 1024 * 1024, 'x');
    // Accepted at once, while the write itself gets stuck in the background until the server reads
    // again.
    EXPECT_TRUE(rig.engine->send_or_queue(huge));
    ASSERT_TRUE(test::wait_until_writes_stall(rig.engine->current_socket()->native_handle(),
                                              rig.server, 0));

    // Counted after the stall was reached, so the three further probes all happen while the line
    // is half written.
    const std::uint64_t before = rig.engine->probes_sent();
    EXPECT_TRUE(eventually([&] { return rig.engine->probes_sent() >= before + 3; }));
    // The writer was stuck all along: receive thread, keep-alive thread and the send worker.
    EXPECT_EQ(rig.engine->running_threads(), 3u);
    // A stalled peer is not a lost one: the probes succeed and the connection stays up.
    EXPECT_TRUE(rig.engine->is_connected());

    // The probes put nothing into the middle of the line.
    rig.server.resume_reading(0);
    const std::string expected = nickname_greeting(nick) + line(huge);
    ASSERT_TRUE(rig.server.wait_for_bytes(0, expected.size(), 30s));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 32 MiB on a
    // failure.
    EXPECT_TRUE(rig.server.received(0) == expected);
    // The echo follows once the whole line has been written, however long that took.
    EXPECT_TRUE(rig.gui.wait_for_call(shown(rig.echo(huge))));
}

} // namespace
} // namespace marrowbeck
