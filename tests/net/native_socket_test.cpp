// The platform layer under the socket: address text, waits that skip empty entries, wake
// signals and the lookup of an empty address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/native_socket.hpp"

namespace marrowbeck {
namespace {

using namespace std::chrono_literals;

TEST(NativeSocket, ReadsOnlyThePlainDottedFormAsAnAddress)
{
    const struct
    {
        const char *text;
        std::optional<std::uint32_t> address;
    } cases[] = {
            {"127.0.0.1", 0x7f000001},
            {"0.0.0.0", 0},
            {"255.255.255.255", 0xffffffff},
            {"10.20.30.40", 0x0a141e28},
            {"256.1.1.1", std::nullopt},
            {"999.1.1.1", std::nullopt},
            {"01.2.3.4", std::nullopt}, // a leading zero could mean octal elsewhere
            {"1.2.3", std::nullopt},
            {"127.1", std::nullopt}, // a short form is left to getaddrinfo
            {"1.2.3.4.5", std::nullopt},
            {"1.2.3.4.", std::nullopt},
            {".1.2.3.4", std::nullopt},
            {"1..2.3", std::nullopt},
            {" 127.0.0.1", std::nullopt},
            {"127.0.0.1 ", std::nullopt},
            {"0x7f.0.0.1", std::nullopt},
            {"", std::nullopt},
            {"localhost", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::parse_dotted_ipv4(c.text), c.address);
    }
}

TEST(NativeSocket, AWaitSkipsEmptyEntriesAndSeesARaisedSignalUntilCleared)
{
    platform::WakeSignal signal;
    platform::PollEntry waits[2] = {{platform::invalid_socket, platform::readable, 0},
                                    {signal.handle(), platform::readable, 0}};

    // Nothing raised: the wait runs out, and the empty entry is not reported as ready (WSAPoll
    // would report it as an invalid socket).
    EXPECT_FALSE(platform::wait(waits, 20ms));
    EXPECT_EQ(waits[0].ready, 0u);
    EXPECT_EQ(waits[1].ready, 0u);

    signal.raise();
    signal.raise();
    for (int twice = 0; twice < 2; ++twice) { // stays raised until cleared
        EXPECT_TRUE(platform::wait(waits, 5s));
        EXPECT_EQ(waits[0].ready, 0u);
        EXPECT_NE(waits[1].ready & platform::readable, 0u);
    }

    signal.clear(); // one clear takes back every raise
    EXPECT_FALSE(platform::wait(waits, 20ms));
    EXPECT_EQ(waits[1].ready, 0u);
}

std::atomic<int> resolver_calls{0};

int counting_resolver(const char *node, const char *service, const addrinfo *hints,
                      addrinfo **result)
{
    ++resolver_calls;
    return platform::system_resolver()(node, service, hints, result);
}

TEST(NativeSocket, AnEmptyAddressFailsWithoutAskingTheResolver)
{
    // Windows' getaddrinfo("") gives the machine's own addresses; an empty address must not
    // connect anywhere, on any platform.
    resolver_calls = 0;
    const platform::Lookup empty = platform::look_up_ipv4(&counting_resolver, "");
    EXPECT_FALSE(empty.address);
    EXPECT_EQ(empty.failure.rfind("getaddrinfo: ", 0), 0u) << empty.failure;
    EXPECT_GT(empty.failure.size(), std::string("getaddrinfo: ").size());
    EXPECT_TRUE(empty.code);
    EXPECT_EQ(resolver_calls.load(), 0);

    const platform::Lookup local = platform::look_up_ipv4(&counting_resolver, "localhost");
    EXPECT_EQ(resolver_calls.load(), 1);
    ASSERT_TRUE(local.address) << local.failure;
    EXPECT_EQ(*local.address >> 24, 127u);
}

} // namespace
} // namespace marrowbeck
