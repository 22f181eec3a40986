// The transport: IPv4 only, the port range, keep-alive option, cancellable connect and name lookup,
// whole units, probes that never wait behind a writer, no SIGPIPE, and telling our own shutdown
// apart from a peer close.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "held_lookups.hpp"
#include "net/socket.hpp"
#include "net_helpers.hpp"
#include "support/loopback_server.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;
using test::HoldLookups;
using test::LoopbackServer;

// Runs connect_to on a thread of its own; the future gives the error code, empty for success.
std::future<std::error_code> connect_async(Socket &socket, const std::string &host,
                                           std::uint16_t port, const ConnectCanceller *canceller)
{
    // The lambda copies host and port but only refers to the socket and the canceller, so both
    // must outlive the future. A future from std::async also waits for its call when it is
    // destroyed, so a test that returns early still waits here until the connect has ended.
    return std::async(std::launch::async, [&socket, host, port, canceller] {
        try {
            socket.connect_to(host, port, canceller);
        } catch (const SocketError &error) {
            return error.code();
        }
        return std::error_code();
    });
}

TEST(Socket, PortOutsideTheRangeFailsAndNeverWrapsOntoAValidPort)
{
    LoopbackServer server;
    // With the server on port 40000, say, this is 105536, whose low 16 bits are 40000 again: cut
    // down to 16 bits it would reach the server.
    const std::int64_t wrapped_onto_server = std::int64_t{server.port()} + 65536;
    // The last value tests the same wrap from below: -65536 + 40000 is -25536, and its low 16 bits
    // are 40000 too. The other three wrap to 65535, 0 and 0, so for them only the throw tells.
    for (const std::int64_t port : {wrapped_onto_server, std::int64_t{-1}, std::int64_t{65536},
                                    std::int64_t{1} << 40, -65536 + std::int64_t{server.port()}}) {
        SCOPED_TRACE(port);
        auto socket = Socket::create();
        EXPECT_THROW(socket->connect_to("127.0.0.1", port), SocketError);
    }
    // Had any of those wrapped to 16 bits, the server would have seen a connection.
    EXPECT_FALSE(server.wait_for_connections(1, 200ms));

    // The unwrapped port must work, or the failures above could come from a dead server rather
    // than from the range check.
    auto socket = Socket::create();
    EXPECT_NO_THROW(socket->connect_to("127.0.0.1", server.port()));
    EXPECT_TRUE(server.wait_for_connections(1));
}

TEST(Socket, ResolvesNamesForIpv4OnlyTheSameWithOrWithoutACanceller)
{
    LoopbackServer server;
    ConnectCanceller canceller;
    // The server never forgets a connection, so each wait below asks for the running total, not
    // for one more.
    std::size_t connections = 0;
    // "localhost" also names ::1; an IPv6 answer would not fit an AF_INET socket.
    for (const char *host : {"localhost", "127.0.0.1"}) {
        // The casts give both list entries one type; a bare nullptr beside a pointer would not
        // form a list the loop can walk.
        for (const ConnectCanceller *with : {static_cast<const ConnectCanceller *>(nullptr),
                                             static_cast<const ConnectCanceller *>(&canceller)}) {
            SCOPED_TRACE(std::string(host) + (with ? " with a canceller" : ""));
            auto socket = Socket::create();
            EXPECT_NO_THROW(socket->connect_to(host, server.port(), with));
            EXPECT_TRUE(server.wait_for_connections(++connections));
        }
    }

    // A lookup on a helper thread fails exactly as a plain one does, and a text that only looks
    // like an address (" 127.0.0.1", five parts) still goes to getaddrinfo and fails there.
    for (const char *host : {"", " 127.0.0.1", "999.1.1.1", "1.2.3.4.5", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        // The plain attempt records its error here and the attempt with a canceller must repeat
        // it, text and code. If the plain one connects after all, the text stays empty and the
        // prefix check below fails as well.
        std::string plain_text;
        std::error_code plain_code;
        try {
            Socket::create()->connect_to(host, server.port());
            ADD_FAILURE() << "connected without a canceller";
        } catch (const SocketError &error) {
            plain_text = error.what();
            plain_code = error.code();
        }
        try {
            Socket::create()->connect_to(host, server.port(), &canceller);
            ADD_FAILURE() << "connected with a canceller";
        } catch (const SocketError &error) {
            EXPECT_EQ(error.what(), plain_text);
            EXPECT_EQ(error.code(), plain_code);
        }
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with the prefix. It shows that the failure came from the lookup and not from the connect
        // after it.
        EXPECT_EQ(plain_text.rfind("getaddrinfo: ", 0), 0u) << plain_text;
    }
    // The short form is no plain dotted address, but getaddrinfo takes it.
    auto short_form = Socket::create();
    EXPECT_NO_THROW(short_form->connect_to("127.1", server.port(), &canceller));
    EXPECT_TRUE(server.wait_for_connections(++connections));
}

TEST(Socket, CancelEndsALookupThatDoesNotAnswer)
{
    LoopbackServer server;
    HoldLookups hold;
    ConnectCanceller canceller;

    // A dotted address needs no lookup, held or not.
    auto numeric = Socket::create();
    // The future is a temporary, and its destructor waits for the call, so the connect is over
    // before the count of lookups is read below.
    EXPECT_EQ(connect_async(*numeric, "127.0.0.1", server.port(), &canceller).wait_for(5s),
              std::future_status::ready);
    EXPECT_EQ(hold.entered(), 0);

    auto socket = Socket::create();
    auto connecting = connect_async(*socket, "localhost", server.port(), &canceller);
    // Cancelling before the lookup has begun would only show that a cancelled canceller is noticed
    // at the start, not that a running lookup is abandoned.
    ASSERT_TRUE(hold.wait_entered(1));
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    canceller.cancel();
    // The lookup is still held at this point, so the connect can only have ended by leaving its
    // helper behind.
    ASSERT_EQ(connecting.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), std::errc::operation_canceled);
    EXPECT_EQ(Socket::lookups_running(), 1u); // the helper is still in its lookup
    hold.release();
    // The helper finishes on its own thread some time after the release, so the count is polled
    // rather than read once.
    EXPECT_TRUE(test::eventually([] { return Socket::lookups_running() == 0; }));
    EXPECT_TRUE(server.wait_for_connections(1)); // the dotted one only
    // The exact count matters: the late answer of the abandoned lookup must not lead to a second
    // connection.
    EXPECT_EQ(server.connection_count(), 1u);

    // Let go instead of cancelled, a held lookup goes on to connect.
    hold.hold_again();
    // A new canceller is needed, since the first one stays cancelled and would fail this connect
    // at once.
    ConnectCanceller unused;
    auto later = Socket::create();
    auto resolving = connect_async(*later, "localhost", server.port(), &unused);
    // The count of entered lookups runs on from the first one, so the second lookup brings it to
    // 2.
    ASSERT_TRUE(hold.wait_entered(2));
    EXPECT_EQ(resolving.wait_for(50ms), std::future_status::timeout);
    hold.release();
    ASSERT_EQ(resolving.wait_for(5s), std::future_status::ready);
    // An empty error code is false, which is how connect_async reports success.
    EXPECT_FALSE(resolving.get());
    EXPECT_TRUE(server.wait_for_connections(2));
}

TEST(Socket, RefusedConnectFailsWithTheSystemsTextAndTheSocketConnectsLater)
{
    LoopbackServer server;
    // The listener is closed but its port number is kept, so the connect below goes to a port
    // where nothing listens, and listen_again can open the same one.
    server.stop_listening();
    auto socket = Socket::create();
    socket->set_keepalive();
    ConnectCanceller canceller;
    try {
        socket->connect_to("127.0.0.1", server.port(), &canceller);
        ADD_FAILURE() << "connect to a closed port succeeded";
    } catch (const SocketError &error) {
        // Comparing with std::errc goes through the error category, so the system's own number for
        // a refusal matches on each platform.
        EXPECT_EQ(error.code(), std::errc::connection_refused) << error.what();
        EXPECT_EQ(std::string(error.what()), "connect: " + error.code().message());
    }

    server.listen_again();
    // A fresh socket but the same canceller: a refused connect must not leave the canceller in a
    // state that spoils the next attempt.
    auto again = Socket::create();
    again->set_keepalive();
    again->connect_to("127.0.0.1", server.port(), &canceller);
    EXPECT_TRUE(server.wait_for_connections(1));
    // The option is read back from the system's handle, so this shows that it is still set after
    // the connect.
    EXPECT_EQ(test::keepalive_option(again->native_handle()), 1);
    again->send_all("after");
    // The refused attempt never became a connection on the server, so this one has index 0.
    EXPECT_TRUE(server.wait_for_bytes(0, 5));
}

TEST(Socket, ConnectLeavesTheSocketBlocking)
{
    // This tests whether the optional holds an answer, not what the answer is. The temporary
    // socket lives until the end of the condition, so its handle is still open during the query.
    if (!platform::non_blocking(Socket::create()->native_handle()))
        GTEST_SKIP() << "would check that connect_to puts the socket back into blocking mode after "
                        "its non-blocking connect, refused or not; Windows cannot read a socket's "
                        "blocking mode back (and there the socket stays non-blocking for life)";
    LoopbackServer server;
    ConnectCanceller canceller;
    // The refused round comes first and closes the listener; the second round opens it again on
    // the same port.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "connected" : "refused");
        if (listening)
            server.listen_again();
        else
            server.stop_listening();
        auto socket = Socket::create();
        try {
            socket->connect_to("127.0.0.1", server.port(), &canceller);
        } catch (const SocketError &) {
            // Only the round without a listener may throw. The mode is checked after either
            // outcome, because the failing path has to restore it too.
            EXPECT_FALSE(listening);
        }
        // An empty optional does not equal false, so an unreadable mode would fail here instead of
        // passing unnoticed.
        EXPECT_EQ(platform::non_blocking(socket->native_handle()), false);
    }
}

TEST(Socket, CancelEndsAConnectThatDoesNotAnswer)
{
    test::UnansweredListener listener;
    ASSERT_TRUE(listener.full());
    auto socket = Socket::create();
    ConnectCanceller canceller;
    auto connecting = connect_async(*socket, "127.0.0.1", listener.port(), &canceller);
    // The cancel has to meet a connect that is already waiting for its answer; sent earlier, it
    // could be caught before the connect began.
    ASSERT_TRUE(test::wait_for_tcp_state_where_known(socket->native_handle(),
                                                     platform::TcpState::syn_sent));
    // Still waiting after a while: nothing but the cancel will end it.
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    canceller.cancel();
    ASSERT_EQ(connecting.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), std::errc::operation_canceled);
    // Unlike a comparison with false, this also passes where the mode cannot be read and the
    // optional is empty.
    EXPECT_NE(platform::non_blocking(socket->native_handle()), true);

    // A cancelled canceller fails every later connect at once.
    auto later = Socket::create();
    // The listener still does not answer, so a connect that ignored the cancelled state would hang
    // here instead of throwing.
    EXPECT_THROW(later->connect_to("127.0.0.1", listener.port(), &canceller), SocketError);
}

TEST(Socket, SendsAfterAResetFailWithoutEndingTheProcess)
{
    LoopbackServer server;
    auto socket = Socket::create();
    socket->connect_to("127.0.0.1", server.port());
    ASSERT_TRUE(server.wait_for_connections(1));
    socket->send_all("");
    socket->send_all("abc");
    ASSERT_TRUE(server.wait_for_bytes(0, 3));
    EXPECT_EQ(server.received(0), "abc"); // the empty unit put nothing on the wire

    server.reset(0);
    // The reset travels on its own time, and a send that overtakes it could still succeed. The
    // sends therefore wait until the socket itself shows that the peer is gone.
    ASSERT_TRUE(test::eventually([&] { return test::peer_gone(socket->native_handle()); }));
    // Without MSG_NOSIGNAL the second failing send would kill the test program with SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        // Both kinds of send must fail in every round, not just in the one that first meets the
        // reset. The empty one puts nothing on the wire, yet it has to report the dead connection.
        EXPECT_THROW(socket->send_all("x"), SocketError);
        EXPECT_THROW(socket->send_all(""), SocketError);
    }
}

TEST(Socket, OwnShutdownIsAnErrorWhilePeerCloseReadsZero)
{
    LoopbackServer server;
    auto ours = Socket::create();
    ours->connect_to("127.0.0.1", server.port());
    auto theirs = Socket::create();
    theirs->connect_to("127.0.0.1", server.port());
    // The second connect starts only after the first has finished, so the server lists ours as 0
    // and theirs as 1. The close by index further down depends on that order.
    ASSERT_TRUE(server.wait_for_connections(2));

    char buffer[16];
    // A receive that returns normally gives false, which is what would happen if our own shutdown
    // were read as an end of stream.
    auto blocked = std::async(std::launch::async, [&] {
        try {
            ours->receive(buffer, sizeof buffer);
        } catch (const SocketError &) {
            return true;
        }
        return false;
    });
    // Without this wait the shutdown could come before the receive, and nothing would show that a
    // blocked one is woken.
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    ours->shutdown();
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready); // a blocked receive wakes up
    EXPECT_TRUE(blocked.get());
    EXPECT_TRUE(ours->is_shut_down());

    server.close(1);
    char other[16];
    EXPECT_EQ(theirs->receive(other, sizeof other), 0u);
}

TEST(Socket, OwnShutdownWakesAReceiveAndASendWaitingOnTheSameSocket)
{
    LoopbackServer server;
    auto socket = Socket::create();
    socket->connect_to("127.0.0.1", server.port());
    ASSERT_TRUE(server.wait_for_connections(1));
    // Reading stops before the large send starts, so the server cannot drain the bytes and the
    // writer gets stuck.
    server.pause_reading(0);

    // Declared before the future that uses it, so the buffer outlives the receiving thread on each
    // way out of the test.
    char buffer[1024];
    auto receiving = std::async(std::launch::async, [&] {
        try {
            socket->receive(buffer, sizeof buffer);
        } catch (const SocketError &) {
            return true;
        }
        return false;
    });
    // 32 MiB, meant to be far more than the buffers on both ends take, so send_all cannot finish
    // while the server reads nothing.
    const std::string huge(32 * 1024 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] {
        try {
            socket->send_all(huge);
        } catch (const SocketError &) {
            return true;
        }
        return false;
    });
    // Kept in a variable instead of asserted: returning here would destroy the futures while both
    // threads still wait, and the test would hang. The checks follow once the shutdown has freed
    // them.
    const bool stalled = test::wait_until_writes_stall(socket->native_handle(), server, 0);
    const bool both_waiting = receiving.wait_for(0ms) == std::future_status::timeout
            && sending.wait_for(0ms) == std::future_status::timeout;

    // Neither waiter may depend on the system's shutdown() waking it (Wine's does not).
    const auto before = std::chrono::steady_clock::now();
    socket->shutdown();
    const bool received_ended = receiving.wait_for(1s) == std::future_status::ready;
    const bool sent_ended = sending.wait_for(1s) == std::future_status::ready;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(both_waiting);
    // get() waits without limit on a future that is not ready, so these two checks must stop the
    // test first.
    ASSERT_TRUE(received_ended);
    ASSERT_TRUE(sent_ended);
    EXPECT_TRUE(receiving.get()); // an error, not a peer close
    EXPECT_TRUE(sending.get());

    // Later calls fail at once too.
    EXPECT_THROW(socket->receive(buffer, sizeof buffer), SocketError);
    EXPECT_THROW(socket->send_all("x"), SocketError);
}

TEST(Socket, ASendToAPeerThatReadsNothingLetsProbesByAndEndsOnShutdown)
{
    LoopbackServer server;
    auto socket = Socket::create();
    socket->connect_to("127.0.0.1", server.port());
    ASSERT_TRUE(server.wait_for_connections(1));
    server.pause_reading(0);
    const std::string huge(32 * 1024 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] {
        try {
            socket->send_all(huge);
        } catch (const SocketError &) {
            return true;
        }
        return false;
    });
    ASSERT_TRUE(test::wait_until_writes_stall(socket->native_handle(), server, 0));
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);

    // The probe does not queue behind the stuck writer. Shut down before asserting, so that a
    // probe that did queue is freed rather than left waiting for ever.
    auto probe = std::async(std::launch::async, [&] { socket->send_all(""); });
    const bool probe_returned = probe.wait_for(1s) == std::future_status::ready;
    // Read before the shutdown, which ends the writer and would make this answer meaningless.
    const bool writer_still_stuck = sending.wait_for(0ms) == std::future_status::timeout;
    socket->shutdown();
    EXPECT_TRUE(probe_returned);
    EXPECT_TRUE(writer_still_stuck);
    // A probe that came back only after the shutdown may have failed because of it, so its result
    // counts only when it returned in time.
    if (probe_returned) {
        EXPECT_NO_THROW(probe.get());
    }

    ASSERT_EQ(sending.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(sending.get());
}

TEST(Socket, CountsWhatThePeerHasNotAcknowledgedWhereTheSystemTells)
{
    LoopbackServer server;
    auto socket = Socket::create();
    socket->connect_to("127.0.0.1", server.port());
    ASSERT_TRUE(server.wait_for_connections(1));
    if (!socket->unacknowledged_bytes())
        GTEST_SKIP() << "would check that bytes the peer has not acknowledged are counted while "
                        "it reads nothing, and none once it has read them; Windows has no "
                        "equivalent of Linux's SIOCOUTQ";
    socket->send_all("abc");
    ASSERT_TRUE(server.wait_for_bytes(0, 3));
    // The acknowledgement can arrive after the server has the bytes, hence the polling. An empty
    // optional does not equal 0, so losing the answer would not pass.
    EXPECT_TRUE(test::eventually([&] { return socket->unacknowledged_bytes() == 0u; }));

    server.pause_reading(0);
    const std::string huge(32 * 1024 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] {
        try {
            socket->send_all(huge);
        } catch (const SocketError &) { }
    });
    // An empty optional compares less than any number, so only a real count above zero ends this
    // wait with true.
    const bool counted = test::eventually([&] { return socket->unacknowledged_bytes() > 0u; });
    // Shut down before the checks, so that the writer is freed whatever the count was. Its error
    // is swallowed above; only its ending matters.
    socket->shutdown();
    EXPECT_TRUE(counted);
    EXPECT_EQ(sending.wait_for(1s), std::future_status::ready);
}

} // namespace
} // namespace marrowbeck
