#pragma once
// A program started as a child process for a test, the same on POSIX (fork and exec) and Windows
// (CreateProcessW): its standard output and error go to files the test reads while it runs, and
// the test can ask whether it still runs, end it and wait for it.
//
//   ChildProcess server({"/path/to/program", "0", "--port-file", port_file},
//                       {.standard_output = dir / "log"});
//   server.running();  server.terminate();  server.wait_for_exit(5s);
//
// The destructor ends a child that still runs and waits for it, so no test leaves one behind.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marrowbeck::test {

struct ChildOptions
{
    std::filesystem::path standard_output; // empty: the test's own
    std::filesystem::path standard_error; // empty: the test's own
    // The child's RLIMIT_NOFILE. Only where descriptor_limit_supported(); elsewhere the start
    // throws.
    std::optional<unsigned long> descriptor_limit;
};

class ChildProcess
{
public:
    // `command[0]` is the program's path. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string> &command,
                          const ChildOptions &options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Whether the system can limit a child's descriptors (POSIX's RLIMIT_NOFILE; Windows has no
    // such per-process limit for sockets).
    static bool descriptor_limit_supported();

    long pid() const { return pid_; }
    // Whether the child has not exited yet.
    bool running();
    // SIGTERM on POSIX, TerminateProcess on Windows; nothing once it has exited.
    void terminate();
    // Its exit status once it has exited within `timeout` (a signal N counts as 128 + N).
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // User and system CPU time the child has used so far; empty where the system does not tell
    // (Linux reads /proc, Windows asks GetProcessTimes).
    std::optional<std::chrono::duration<double>> cpu_time() const;

private:
    long pid_ = -1;
    std::optional<int> exit_status_;
#ifdef _WIN32
    void *process_ = nullptr; // HANDLE
#endif
};

} // namespace marrowbeck::test
