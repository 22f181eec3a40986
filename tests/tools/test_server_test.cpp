// The local test server, run as a child process and spoken to by raw loopback clients.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_save.hpp"
#include "platform/native_socket.hpp"
#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

#ifndef MARROWBECK_TEST_SERVER
#    error "MARROWBECK_TEST_SERVER must name the server binary"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace platform = marrowbeck::platform;
using marrowbeck::test::ChildOptions;
using marrowbeck::test::ChildProcess;
using marrowbeck::test::TempDirectory;

constexpr auto deadline_span = 10s;
constexpr auto poll_step = 10ms;

// The server binary on a free port; ended when the test is done. With `descriptor_limit` it runs
// with RLIMIT_NOFILE set that low (only where the system has that limit).
class ServerProcess
{
public:
    explicit ServerProcess(std::optional<unsigned long> descriptor_limit = std::nullopt,
                           std::vector<std::string> options = {})
        // A blank in every path handed over: the command line must keep each argument whole.
        : dir_("marrowbeck test server ")
    {
        const std::string port_file = (dir_.path() / "port").string();
        std::vector<std::string> command = {MARROWBECK_TEST_SERVER, "0", "--port-file", port_file};
        command.insert(command.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(
                command,
                ChildOptions{.standard_output = dir_.path() / "log",
                             .standard_error = dir_.path() / "errors",
                             .descriptor_limit = descriptor_limit});

        const auto deadline = Clock::now() + deadline_span;
        while (Clock::now() < deadline && alive()) {
            std::ifstream in(port_file);
            if (in >> port_ && port_ > 0)
                return;
            std::this_thread::sleep_for(poll_step);
        }
        throw std::runtime_error("the server did not report its port: "
                                 + read(dir_.path() / "errors"));
    }

    bool alive() { return process_->running(); }

    int port() const { return port_; }
    const ChildProcess &process() const { return *process_; }

    std::string log() const { return read(dir_.path() / "log"); }

    // Lines of the log that contain `part`.
    std::size_t log_lines_with(const std::string &part) const
    {
        std::istringstream in(log());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    // Lines of the log that begin with `head`.
    std::size_t log_lines_starting(const std::string &head) const
    {
        std::istringstream in(log());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.starts_with(head) ? 1 : 0;
        return count;
    }

    bool wait_for_log(const std::string &part, std::size_t count = 1)
    {
        const auto deadline = Clock::now() + deadline_span;
        while (Clock::now() < deadline) {
            if (log_lines_with(part) >= count)
                return true;
            std::this_thread::sleep_for(poll_step);
        }
        return false;
    }

private:
    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempDirectory dir_; // outlives the process, which writes into it
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// A raw client: each read is kept as one message, as the chat client does.
class RawClient
{
public:
    // `receive_buffer`: a small SO_RCVBUF, so that a client that stops reading fills up soon.
    explicit RawClient(int port, int receive_buffer = 0,
                       std::uint32_t address = platform::loopback_address)
        : socket_(platform::open_tcp_socket())
    {
        // Before the connect: the window the peer is offered is fixed then.
        if (receive_buffer > 0)
            platform::set_receive_buffer(socket_, receive_buffer);
        std::error_code failure;
        {
            platform::ConnectScope connecting(socket_);
            if (platform::start_connect(socket_, address, static_cast<std::uint16_t>(port))
                == platform::ConnectStart::in_progress) {
                platform::PollEntry entry{socket_, platform::writable, 0};
                if (!platform::wait({&entry, 1}, deadline_span))
                    failure = std::make_error_code(std::errc::timed_out);
                else
                    failure = platform::connect_outcome(socket_);
            }
        }
        if (failure) {
            close_now();
            throw std::runtime_error("connect failed: " + failure.message());
        }
    }
    ~RawClient() { close_now(); }

    // All of `bytes`, in one send as far as the socket takes them.
    void send_text(const std::string &bytes)
    {
        std::string_view left = bytes;
        const auto deadline = Clock::now() + deadline_span;
        while (!left.empty() && Clock::now() < deadline) {
            const platform::Transfer sent = platform::send_some(socket_, left);
            ASSERT_FALSE(sent.error) << sent.error.message();
            left.remove_prefix(sent.bytes);
            if (sent.would_block) {
                platform::PollEntry entry{socket_, platform::writable, 0};
                platform::wait({&entry, 1}, 50ms);
            }
        }
        ASSERT_TRUE(left.empty()) << "the server took " << bytes.size() - left.size() << " of "
                                  << bytes.size() << " bytes";
    }

    // Sends what the socket takes within `wait`; false when the connection is gone.
    bool send_some(const std::string &bytes, std::chrono::milliseconds wait)
    {
        platform::PollEntry entry{socket_, platform::writable, 0};
        if (!platform::wait({&entry, 1}, wait))
            return true;
        if (entry.ready & platform::failed)
            return false;
        return !platform::send_some(socket_, bytes).error;
    }

    // The next read, or nullopt when nothing came before the deadline or the server closed.
    std::optional<std::string> next_read(std::chrono::milliseconds within = deadline_span)
    {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            platform::PollEntry entry{socket_, platform::readable, 0};
            if (!platform::wait({&entry, 1}, 50ms))
                continue;
            char buffer[1024];
            const platform::Transfer got = platform::receive_some(socket_, buffer, sizeof buffer);
            if (got.would_block)
                continue;
            if (got.error || got.bytes == 0) {
                closed_ = true;
                return std::nullopt;
            }
            return std::string(buffer, got.bytes);
        }
        return std::nullopt;
    }

    void close_now()
    {
        platform::close_socket(socket_);
        socket_ = platform::invalid_socket;
    }

    // A read found the connection ended by the server (end of stream or an error).
    bool closed() const { return closed_; }

private:
    platform::NativeSocket socket_;
    std::atomic<bool> closed_{false};
};

// "[HH:MM:SS] " + rest, with the rest returned; nullopt when the time of day is missing.
std::optional<std::string> after_time(const std::optional<std::string> &message)
{
    static const std::regex time_prefix(R"(^\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\] )");
    if (!message || !std::regex_search(*message, time_prefix))
        return std::nullopt;
    return message->substr(11);
}

// A member that reads on a thread of its own and keeps every read, as a client that keeps up.
class Reader
{
public:
    Reader(int port, const std::string &nickname) : client_(port)
    {
        client_.send_text(nickname);
        thread_ = std::thread([this] {
            while (!stop_) {
                const std::optional<std::string> read = client_.next_read(20ms);
                if (!read) {
                    if (client_.closed())
                        return;
                    continue;
                }
                std::lock_guard<std::mutex> hold(mutex_);
                reads_.push_back(*read);
            }
        });
    }
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }

    RawClient &client() { return client_; }
    bool closed_by_server() const { return client_.closed(); }

    bool has_read(const std::string &part) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string &read : reads_)
            if (read.find(part) != std::string::npos)
                return true;
        return false;
    }

    bool wait_for_read(const std::string &part, std::chrono::milliseconds within = deadline_span)
    {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            if (has_read(part))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    RawClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> reads_;
};

// A member that sends 4 KiB writes as fast as the server takes them, on a thread of its own, and
// reads nothing.
class Flooder
{
public:
    Flooder(int port, const std::string &nickname) : client_(port)
    {
        client_.send_text(nickname);
        // Its own user list: the nickname was read by itself, not merged with the flood.
        client_.next_read();
        const std::string chunk = nickname + ": " + std::string(4096, 'f');
        thread_ = std::thread([this, chunk] {
            while (!stop_ && client_.send_some(chunk, std::chrono::milliseconds(20))) { }
        });
    }
    ~Flooder() { stop(); }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    RawClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class TestServerTest : public ::testing::Test
{
protected:
    ServerProcess server;
};

TEST_F(TestServerTest, JoinsListsRelaysAndLeaves)
{
    RawClient anna(server.port());
    anna.send_text("anna");
    EXPECT_EQ(anna.next_read(), "USERS:anna");

    RawClient bob(server.port());
    bob.send_text("bob");
    // Each unit arrives as a read of its own.
    EXPECT_EQ(after_time(anna.next_read()), "bob присоединился к чату");
    EXPECT_EQ(anna.next_read(), "USERS:anna,bob");
    EXPECT_EQ(bob.next_read(), "USERS:anna,bob"); // no join line for oneself

    struct Case
    {
        std::string sent;
        std::string relayed;
    };
    const Case cases[] = {
            {"anna: привет, bob", "[anna] привет, bob"},
            {"anna: [12:00:00] x", "[anna] [12:00:00] x"},
            {"not the usual form", "[anna] not the usual form"},
            {"bob: someone else's prefix", "[anna] bob: someone else's prefix"},
    };
    for (const Case &c : cases) {
        anna.send_text(c.sent);
        EXPECT_EQ(after_time(bob.next_read()), c.relayed) << c.sent;
    }

    bob.send_text("bob: hi");
    // anna's next read is bob's line: her own lines were not sent back to her.
    EXPECT_EQ(after_time(anna.next_read()), "[bob] hi");

    bob.close_now();
    EXPECT_EQ(after_time(anna.next_read()), "bob покинул чат");
    EXPECT_EQ(anna.next_read(), "USERS:anna");
    EXPECT_NE(server.log().find("join bob"), std::string::npos);
    // Each connection is logged with the peer's address and port.
    EXPECT_EQ(server.log_lines_starting("connect 127.0.0.1:"), 2u) << server.log();
}

// The address given is the one listened on, and the peer is logged with its address.
TEST(TestServerBind, ListensOnTheAddressItIsGiven)
{
    ServerProcess server(std::nullopt, {"--bind", "127.0.0.2"});
    EXPECT_THROW(RawClient(server.port(), 0, platform::loopback_address), std::runtime_error);
    RawClient anna(server.port(), 0, platform::loopback_address + 1);
    anna.send_text("anna");
    EXPECT_EQ(anna.next_read(), "USERS:anna");
    EXPECT_EQ(server.log_lines_with("listening on 127.0.0.2:" + std::to_string(server.port())), 1u);
    static const std::regex connect_line(R"((^|\n)connect 127\.0\.0\.[12]:[0-9]+\r?\n)");
    EXPECT_TRUE(std::regex_search(server.log(), connect_line)) << server.log();
}

// What it cannot serve ends it at once with a reason on standard error and a status of its own.
TEST(TestServerStart, EndsWithAReasonWhenItCannotServe)
{
    const platform::Listener taken = platform::listen_on_loopback(0);
    const std::string taken_port = std::to_string(taken.port);
    // Standard error is a text stream: its line break is the platform's.
    const std::string line_break(marrowbeck::text_line_break);
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string reason;
    } cases[] = {
            {{"0", "--bind", "1.2.3"}, 2, "not an IPv4 address: 1.2.3" + line_break},
            {{"0", "--bind", "127.0.0.01"}, 2, "not an IPv4 address: 127.0.0.01" + line_break},
            {{"65536"}, 2, "usage: marrowbeck-test-server PORT"},
            {{taken_port}, 1, "cannot listen on 127.0.0.1:" + taken_port + ": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const TempDirectory dir("marrowbeck test server ");
        std::vector<std::string> command = {MARROWBECK_TEST_SERVER};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        std::optional<int> status;
        {
            ChildProcess server(command,
                                {.standard_output = dir.path() / "log",
                                 .standard_error = dir.path() / "errors",
                                 .descriptor_limit = std::nullopt});
            status = server.wait_for_exit(deadline_span);
        }
        EXPECT_EQ(status, c.status);
        std::ifstream in(dir.path() / "errors", std::ios::binary);
        const std::string errors{std::istreambuf_iterator<char>(in), {}};
        EXPECT_TRUE(errors.starts_with(c.reason)) << errors;
    }
    platform::close_socket(taken.handle);
}

TEST_F(TestServerTest, PassesOnOnlyValidUtf8AndSurvivesOddClients)
{
    RawClient anna(server.port());
    anna.send_text("anna");
    ASSERT_EQ(anna.next_read(), "USERS:anna");

    {
        // Connects and leaves without a nickname: no member, no leave line.
        RawClient silent(server.port());
    }

    RawClient odd(server.port());
    odd.send_text("x\xff\xc0y"); // bytes that are no UTF-8
    EXPECT_EQ(after_time(anna.next_read()), "x\xEF\xBF\xBD\xEF\xBF\xBDy присоединился к чату");
    EXPECT_EQ(anna.next_read(), "USERS:anna,x\xEF\xBF\xBD\xEF\xBF\xBDy");
    ASSERT_TRUE(odd.next_read().has_value()); // its own list

    // A character cut by the end of one read is completed by the next, not replaced.
    const std::string word = "привет"; // two bytes per letter
    odd.send_text(word.substr(0, 3));
    EXPECT_EQ(after_time(anna.next_read()), "[x\xEF\xBF\xBD\xEF\xBF\xBDy] п");
    odd.send_text(word.substr(3));
    EXPECT_EQ(after_time(anna.next_read()), "[x\xEF\xBF\xBD\xEF\xBF\xBDy] ривет");

    odd.send_text(std::string("\0\0\n", 3));
    EXPECT_EQ(after_time(anna.next_read()),
              "[x\xEF\xBF\xBD\xEF\xBF\xBDy] " + std::string("\0\0\n", 3));

    odd.close_now();
    EXPECT_TRUE(after_time(anna.next_read()).value_or("").ends_with(" покинул чат"));
    EXPECT_EQ(anna.next_read(), "USERS:anna");
    EXPECT_TRUE(server.alive());
}

// A reconnecting client sends no nickname: its first read is a chat line "<name>: <text>". When
// <name> is someone this server has seen, that is the same user back, not a new one.
TEST_F(TestServerTest, AReturningClientIsTheSameUserAndItsFirstReadAChatLine)
{
    RawClient bob(server.port());
    bob.send_text("bob");
    ASSERT_EQ(bob.next_read(), "USERS:bob");
    {
        RawClient anna(server.port());
        anna.send_text("anna");
        ASSERT_EQ(after_time(bob.next_read()), "anna присоединился к чату");
        ASSERT_EQ(bob.next_read(), "USERS:bob,anna");
    }
    ASSERT_EQ(after_time(bob.next_read()), "anna покинул чат");
    ASSERT_EQ(bob.next_read(), "USERS:bob");

    struct Case
    {
        const char *name;
        std::string first_read;
        std::string member; // as the others see the newcomer
        std::optional<std::string> relayed; // its first chat line, if any
    };
    const Case cases[] = {
            {"a known name with a chat line", "anna: снова здесь", "anna", "[anna] снова здесь"},
            {"a known name whose line holds the separator", "anna: a: b", "anna", "[anna] a: b"},
            {"an unknown name", "carol: hi", "carol: hi", std::nullopt},
            {"a known name alone is a greeting", "anna", "anna", std::nullopt},
            {"a known name without the blank", "anna:x", "anna:x", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient newcomer(server.port());
            newcomer.send_text(c.first_read);
            EXPECT_EQ(after_time(bob.next_read()), c.member + " присоединился к чату");
            EXPECT_EQ(bob.next_read(), "USERS:bob," + c.member);
            if (c.relayed) {
                EXPECT_EQ(after_time(bob.next_read()), *c.relayed);
            }
            EXPECT_EQ(newcomer.next_read(), "USERS:bob," + c.member);
        }
        EXPECT_EQ(after_time(bob.next_read()), c.member + " покинул чат");
        EXPECT_EQ(bob.next_read(), "USERS:bob");
    }
    EXPECT_EQ(server.log_lines_with("return anna"), 2u);
}

// A member that floods may slow itself down, never get the others dropped: they keep up with
// what they are sent, and a line of a quiet member still reaches them during the flood.
TEST_F(TestServerTest, AFloodingMemberGetsNobodyElseDropped)
{
    Reader first(server.port(), "first");
    Reader second(server.port(), "second");
    Reader quiet(server.port(), "quiet");
    ASSERT_TRUE(second.wait_for_read("USERS:first,second,quiet"));

    Flooder flooder(server.port(), "flooder");
    ASSERT_TRUE(first.wait_for_read("[flooder] fff"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a flood of 1.5 s
    quiet.client().send_text("quiet: still here");
    EXPECT_TRUE(first.wait_for_read("[quiet] still here", std::chrono::seconds(3)));
    EXPECT_TRUE(second.wait_for_read("[quiet] still here", std::chrono::seconds(3)));
    flooder.stop();

    EXPECT_FALSE(first.closed_by_server());
    EXPECT_FALSE(second.closed_by_server());
    EXPECT_EQ(server.log_lines_with("leave"), 0u) << server.log();
    EXPECT_TRUE(server.alive());
}

// Members that stop reading are dropped, also two at the same time while a third floods, and the
// server goes on serving. Both ways of finding them out: a socket that takes nothing for a while
// (with a member beside them that keeps reading and stays), and a queue past the limit (small
// here, so that both pass it on the same line of the flood and are dropped in the same turn).
TEST(TestServerDrops, MembersThatStopReadingAreDroppedWhileAnotherFloods)
{
    const struct
    {
        const char *name;
        std::vector<std::string> options;
        std::string reason;
        bool with_reading_member;
    } cases[] = {
            {"taking nothing", {}, "not reading: took nothing", true},
            {"queue past the limit", {"--queue-limit", "32768"}, "not reading: queue full", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(std::nullopt, c.options);
        std::unique_ptr<Reader> reading;
        if (c.with_reading_member)
            reading = std::make_unique<Reader>(server.port(), "reading");
        RawClient stuck_one(server.port(), 4096);
        stuck_one.send_text("stuck_one");
        RawClient stuck_two(server.port(), 4096);
        stuck_two.send_text("stuck_two");
        ASSERT_TRUE(server.wait_for_log("join stuck_two"));

        Flooder flooder(server.port(), "flooder");
        ASSERT_TRUE(server.wait_for_log("leave stuck_one (" + c.reason)) << server.log();
        ASSERT_TRUE(server.wait_for_log("leave stuck_two (" + c.reason)) << server.log();
        // The server goes on serving: a newcomer is let in and sees who is left.
        Reader late(server.port(), "late");
        EXPECT_TRUE(late.wait_for_read(c.with_reading_member ? "USERS:reading,flooder,late"
                                                             : "USERS:flooder,late"));
        if (reading) {
            // With the default limit a member that keeps up stays, and so does the flood to it.
            EXPECT_TRUE(reading->wait_for_read("late присоединился к чату"));
            EXPECT_TRUE(late.wait_for_read("[flooder] fff", std::chrono::seconds(5)));
            EXPECT_FALSE(reading->closed_by_server());
            EXPECT_EQ(server.log_lines_with("leave reading"), 0u);
            EXPECT_EQ(server.log_lines_with("leave late"), 0u);
        }
        flooder.stop();
        EXPECT_TRUE(server.alive());
        EXPECT_EQ(server.log_lines_with("leave flooder"), 0u);
    }
}

// Names seen are kept in the names file, so that a client reconnecting to a server that was
// started again is still recognised.
TEST(TestServerNames, AReturnAfterARestartIsRecognisedThroughTheNamesFile)
{
    const TempDirectory dir("marrowbeck-names-");
    const std::string names = (dir.path() / "names").string();
    {
        ServerProcess first(std::nullopt, {"--names-file", names});
        RawClient anna(first.port());
        anna.send_text("anna");
        ASSERT_EQ(anna.next_read(), "USERS:anna");
    }
    ServerProcess again(std::nullopt, {"--names-file", names});
    RawClient bob(again.port());
    bob.send_text("bob");
    ASSERT_EQ(bob.next_read(), "USERS:bob");
    RawClient anna(again.port());
    anna.send_text("anna: снова здесь");
    EXPECT_EQ(after_time(bob.next_read()), "anna присоединился к чату");
    EXPECT_EQ(bob.next_read(), "USERS:bob,anna");
    EXPECT_EQ(after_time(bob.next_read()), "[anna] снова здесь");
    EXPECT_EQ(again.log_lines_with("return anna"), 1u);
}

// Out of descriptors, a waiting connection cannot be accepted: the server waits instead of
// trying again at once, says so once, and accepts again when a descriptor is free.
TEST(TestServerLimits, OutOfDescriptorsItWaitsQuietlyAndAcceptsAgainLater)
{
    if (!ChildProcess::descriptor_limit_supported())
        GTEST_SKIP() << "no per-process descriptor limit (RLIMIT_NOFILE) here: this would check "
                        "that a server out of descriptors waits without spinning, says so once "
                        "and accepts again when a descriptor is free";
    ServerProcess server(64);
    std::vector<std::unique_ptr<RawClient>> clients;
    // More than the limit; the ones the server cannot accept wait in its listen queue.
    for (int i = 0; i < 80; ++i)
        clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(server.wait_for_log("accept failed"));
    const std::size_t accepted = server.log_lines_starting("connect ");

    const auto cpu_before = server.process().cpu_time();
    ASSERT_TRUE(cpu_before.has_value()) << "the system does not tell the server's CPU time";
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the window the CPU time is taken over
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double busy = (server.process().cpu_time().value_or(*cpu_before) - *cpu_before).count();
    EXPECT_LT(busy / seconds, 0.2) << busy << " s of CPU in " << seconds << " s";
    EXPECT_EQ(server.log_lines_with("accept failed"), 1u);

    // Room again: some of the accepted ones leave, so waiting ones get in.
    for (int i = 0; i < 10; ++i)
        clients[static_cast<std::size_t>(i)]->close_now();
    const auto deadline = Clock::now() + deadline_span;
    while (Clock::now() < deadline && server.log_lines_starting("connect ") < accepted + 5)
        std::this_thread::sleep_for(poll_step);
    EXPECT_GE(server.log_lines_starting("connect "), accepted + 5);
    EXPECT_GE(server.log_lines_with("accepting again"), 1u);
    EXPECT_TRUE(server.alive());
}

} // namespace
