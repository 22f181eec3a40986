// The local test server, run as a child process and spoken to by raw loopback clients.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef MARROWBECK_TEST_SERVER
#    error "MARROWBECK_TEST_SERVER must name the server binary"
#endif

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto deadline_span = 10s;

// The server binary on a free port; ended by its pid when the test is done.
class ServerProcess
{
public:
    ServerProcess()
    {
        char pattern[] = "/tmp/marrowbeck-test-server-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        dir_ = made;
        const std::string port_file = (dir_ / "port").string();
        const std::string log_file = (dir_ / "log").string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {MARROWBECK_TEST_SERVER, "0", "--port-file", port_file};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + args[0]);

        const auto deadline = Clock::now() + deadline_span;
        while (Clock::now() < deadline && alive()) {
            std::ifstream in(port_file);
            if (in >> port_ && port_ > 0)
                return;
            usleep(10'000);
        }
        throw std::runtime_error("the server did not report its port");
    }

    ~ServerProcess()
    {
        if (pid_ > 0 && alive()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    bool alive()
    {
        if (exited_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            exited_ = true;
        return !exited_;
    }

    int port() const { return port_; }

    std::string log() const
    {
        std::ifstream in(dir_ / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int port_ = 0;
    fs::path dir_;
};

// A raw client: each read is kept as one message, as the chat client does.
class RawClient
{
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawClient() { close_now(); }

    void send_text(const std::string &bytes)
    {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // The next read, or nullopt when nothing came before the deadline or the server closed.
    std::optional<std::string> next_read()
    {
        const auto deadline = Clock::now() + deadline_span;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buffer[1024];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            return std::string(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

// "[HH:MM:SS] " + rest, with the rest returned; nullopt when the time of day is missing.
std::optional<std::string> after_time(const std::optional<std::string> &message)
{
    static const std::regex time_prefix(R"(^\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\] )");
    if (!message || !std::regex_search(*message, time_prefix))
        return std::nullopt;
    return message->substr(11);
}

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

} // namespace
