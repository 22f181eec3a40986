// The transport: IPv4 only, the port range, keep-alive option, cancellable connect, whole units,
// no SIGPIPE, and telling our own shutdown apart from a peer close.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/socket.hpp"
#include "net_helpers.hpp"
#include "support/loopback_server.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

TEST(Socket, PortOutsideTheRangeFailsAndNeverWrapsOntoAValidPort)
{
    LoopbackServer server;
    const std::int64_t wrapped_onto_server = std::int64_t{server.port()} + 65536;
    for (const std::int64_t port : {wrapped_onto_server, std::int64_t{-1}, std::int64_t{65536},
                                    std::int64_t{1} << 40, -65536 + std::int64_t{server.port()}}) {
        SCOPED_TRACE(port);
        auto socket = Socket::create();
        EXPECT_THROW(socket->connect_to("127.0.0.1", port), SocketError);
    }
    // Had any of those wrapped to 16 bits, the server would have seen a connection.
    EXPECT_FALSE(server.wait_for_connections(1, 200ms));

    auto socket = Socket::create();
    EXPECT_NO_THROW(socket->connect_to("127.0.0.1", server.port()));
    EXPECT_TRUE(server.wait_for_connections(1));
}

TEST(Socket, ResolvesNamesForIpv4Only)
{
    LoopbackServer server;
    // "localhost" also names ::1; an IPv6 answer would not fit an AF_INET socket.
    auto socket = Socket::create();
    EXPECT_NO_THROW(socket->connect_to("localhost", server.port()));
    EXPECT_TRUE(server.wait_for_connections(1));

    for (const char *host : {"", " 127.0.0.1", "999.1.1.1", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        auto other = Socket::create();
        EXPECT_THROW(other->connect_to(host, server.port()), SocketError);
    }
}

TEST(Socket, RefusedConnectFailsAndLeavesTheSocketBlocking)
{
    LoopbackServer server;
    server.stop_listening();
    auto socket = Socket::create();
    socket->set_keepalive();
    ConnectCanceller canceller;
    try {
        socket->connect_to("127.0.0.1", server.port(), &canceller);
        ADD_FAILURE() << "connect to a closed port succeeded";
    } catch (const SocketError &error) {
        EXPECT_EQ(error.code(), ECONNREFUSED);
    }
    EXPECT_EQ(::fcntl(socket->native_handle(), F_GETFL) & O_NONBLOCK, 0);

    server.listen_again();
    auto again = Socket::create();
    again->set_keepalive();
    again->connect_to("127.0.0.1", server.port(), &canceller);
    EXPECT_EQ(::fcntl(again->native_handle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(test::keepalive_option(again->native_handle()), 1);
}

TEST(Socket, CancelEndsAConnectThatDoesNotAnswer)
{
    test::UnansweredListener listener;
    ASSERT_TRUE(listener.full());
    auto socket = Socket::create();
    ConnectCanceller canceller;
    auto connecting = std::async(std::launch::async, [&] {
        try {
            socket->connect_to("127.0.0.1", listener.port(), &canceller);
        } catch (const SocketError &error) {
            return error.code();
        }
        return 0;
    });
    ASSERT_TRUE(test::eventually(
            [&] { return test::tcp_state(socket->native_handle()) == TCP_SYN_SENT; }));
    // Still waiting after a while: nothing but the cancel will end it.
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    canceller.cancel();
    ASSERT_EQ(connecting.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), ECANCELED);
    EXPECT_EQ(::fcntl(socket->native_handle(), F_GETFL) & O_NONBLOCK, 0);

    // A cancelled canceller fails every later connect at once.
    auto later = Socket::create();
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
    ASSERT_TRUE(test::eventually(
            [&] { return test::tcp_state(socket->native_handle()) == TCP_CLOSE; }));
    // Without MSG_NOSIGNAL the second failing send would kill the test program with SIGPIPE.
    for (int i = 0; i < 3; ++i) {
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
    ASSERT_TRUE(server.wait_for_connections(2));

    char buffer[16];
    auto blocked = std::async(std::launch::async, [&] {
        try {
            ours->receive(buffer, sizeof buffer);
        } catch (const SocketError &) {
            return true;
        }
        return false;
    });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    ours->shutdown();
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready); // a blocked receive wakes up
    EXPECT_TRUE(blocked.get());
    EXPECT_TRUE(ours->is_shut_down());

    server.close(1);
    char other[16];
    EXPECT_EQ(theirs->receive(other, sizeof other), 0u);
}

TEST(Socket, ShutdownWakesASendToAPeerThatReadsNothing)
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
    ASSERT_TRUE(test::eventually(
            [&] { return test::unsent_bytes(socket->native_handle()) > 256 * 1024; }));
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
    socket->shutdown();
    ASSERT_EQ(sending.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(sending.get());
}

} // namespace
} // namespace marrowbeck
