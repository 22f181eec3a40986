// Child processes for tests: fork and exec on POSIX, CreateProcessW on Windows.

#include "support/child_process.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#    include <windows.h>
#else
#    include <fcntl.h>
#    include <signal.h>
#    include <sys/resource.h>
#    include <sys/wait.h>
#    include <unistd.h>
#endif

namespace marrowbeck::test {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

// Converts in two calls: the first, without a buffer, returns the number of UTF-16 units, the
// second fills them in. The byte count is passed, so no terminating zero is counted. A two-byte
// "é" gives a length of 1. Empty text returns early because the system call rejects a length of
// zero.
std::wstring wide(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                             nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(),
                          length);
    return result;
}

// One argument as the C runtime's parser reads it back: quoted when it holds a blank, a tab or a
// quote, with the backslashes before a quote (and before the closing quote) doubled.
void append_quoted(std::wstring &line, const std::wstring &argument)
{
    // An empty argument also goes the quoted way and becomes two quotes; written bare it would
    // vanish from the line and shift the arguments after it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    // The length of the current run of backslashes, held back until the next character shows
    // whether they must be doubled.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote comes out as three: two that read back as one, and one that
        // escapes the quote. Before any other character the run is written as it stands.
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A file the child writes and the test reads while it runs (hence shared for reading).
HANDLE inheritable_output(const std::filesystem::path &path)
{
    // TRUE makes the handle inheritable; without it the child would receive a handle value that
    // means nothing in its own process.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and not with null, so a test for null
    // would miss it.
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + path.string());
    return file;
}

#endif

} // namespace

#ifdef _WIN32

ChildProcess::ChildProcess(const std::vector<std::string> &command, const ChildOptions &options)
{
    if (command.empty())
        throw std::runtime_error("no program to start");
    if (options.descriptor_limit)
        throw std::runtime_error("a descriptor limit cannot be set on this system");
    std::wstring line;
    for (const std::string &argument : command) {
        // An empty line means the first argument. Even an empty argument has added its two quotes,
        // so later ones always get their blank.
        if (!line.empty())
            line += L' ';
        append_quoted(line, wide(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag all three standard handles are taken from the structure, so a stream that is
    // not redirected has to be given the test's own handle.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // Null means not redirected or not opened yet, which lets the handler below close the first
    // file when opening the second one fails.
    HANDLE out = nullptr, err = nullptr;
    try {
        out = options.standard_output.empty() ? nullptr
                                              : inheritable_output(options.standard_output);
        err = options.standard_error.empty() ? nullptr : inheritable_output(options.standard_error);
    } catch (...) {
        if (out)
            ::CloseHandle(out);
        throw;
    }
    startup.hStdOutput = out ? out : ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err ? err : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    const std::wstring program = wide(command[0]);
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // TRUE lets the child inherit the output files.
    const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, nullptr, &startup, &started);
    // The child has its own copies now.
    if (out)
        ::CloseHandle(out);
    if (err)
        ::CloseHandle(err);
    if (!ok)
        throw std::runtime_error(
                "cannot start " + command[0] + ": "
                + std::system_category().message(static_cast<int>(::GetLastError())));
    ::CloseHandle(started.hThread);
    // The process handle stays open for waiting, terminating and reading times until the
    // destructor closes it.
    process_ = started.hProcess;
    pid_ = static_cast<long>(started.dwProcessId);
}

ChildProcess::~ChildProcess()
{
    terminate();
    wait_for_exit(std::chrono::seconds(10));
    ::CloseHandle(static_cast<HANDLE>(process_));
}

bool ChildProcess::descriptor_limit_supported()
{
    return false;
}

bool ChildProcess::running()
{
    // A wait of zero only looks, but it also stores the exit status when the child has ended.
    return !wait_for_exit(std::chrono::milliseconds(0));
}

void ChildProcess::terminate()
{
    // 143 is 128 + 15, the status that an end by SIGTERM gives on POSIX, so tests see the same
    // number on both systems.
    if (!exit_status_)
        ::TerminateProcess(static_cast<HANDLE>(process_), 143);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (exit_status_)
        return exit_status_;
    if (::WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count()))
        != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    // Stored once, so later calls answer without asking the system again and terminate() does
    // nothing from here on.
    exit_status_ = static_cast<int>(code);
    return exit_status_;
}

std::optional<std::chrono::duration<double>> ChildProcess::cpu_time() const
{
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(static_cast<HANDLE>(process_), &created, &exited, &kernel, &user))
        return std::nullopt;
    // Joins the two 32-bit halves into one count of 100-nanosecond steps.
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Kernel time of 10,000,000 steps and user time of 5,000,000 give 1.5 seconds.
    return std::chrono::duration<double>(double(ticks(kernel) + ticks(user)) * 100e-9);
}

#else

ChildProcess::ChildProcess(const std::vector<std::string> &command, const ChildOptions &options)
{
    if (command.empty())
        throw std::runtime_error("no program to start");
    // Everything the child needs is made before the fork: between fork and exec only calls that
    // are safe in a copy of a threaded process run.
    std::vector<std::string> arguments = command;
    // The pointers lead into the strings of `arguments`, which must stay unchanged until the exec.
    // It is a copy because execv wants pointers to non-const characters.
    std::vector<char *> argv;
    for (std::string &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = options.standard_output.string();
    const std::string err = options.standard_error.string();
    // The soft and the hard limit get the same value, so a child without privileges cannot raise
    // it again.
    const std::optional<rlimit> limit = options.descriptor_limit
            ? std::optional<rlimit>(rlimit{*options.descriptor_limit, *options.descriptor_limit})
            : std::nullopt;

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + command[0]);
    if (pid == 0) {
        // An empty path counts as success and leaves the stream as inherited.
        const auto redirect = [](const std::string &path, int target) {
            if (path.empty())
                return true;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            return fd >= 0 && ::dup2(fd, target) >= 0 && ::close(fd) == 0;
        };
        // _exit and not exit: the copy must not run the test program's exit handlers or flush its
        // buffered output a second time.
        if (!redirect(out, STDOUT_FILENO) || !redirect(err, STDERR_FILENO))
            ::_exit(127);
        // The limit comes after the redirections, so a small one cannot stop the output files from
        // being opened.
        if (limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess()
{
    terminate();
    wait_for_exit(std::chrono::seconds(10));
}

bool ChildProcess::descriptor_limit_supported()
{
    return true;
}

bool ChildProcess::running()
{
    return !wait_for_exit(std::chrono::milliseconds(0));
}

void ChildProcess::terminate()
{
    // Once the status has been collected the system may give the pid to another process, so no
    // signal may be sent to it then. Until then the pid stays reserved, even if the child has
    // already ended.
    if (!exit_status_)
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The child is asked at least once before the deadline counts, so a timeout of zero still
    // notices an exit; running() depends on this.
    while (!exit_status_) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (done == static_cast<pid_t>(pid_)) {
            // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Zero from waitpid means the child still runs. A negative result means there is nothing
        // to wait for, so the loop ends and the status stays empty.
        if (done < 0 || Clock::now() >= deadline)
            break;
        // waitpid takes no timeout, so the wait is made of short sleeps between looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_status_;
}

std::optional<std::chrono::duration<double>> ChildProcess::cpu_time() const
{
    // Where the file does not exist the text stays empty, no parenthesis is found and the result
    // is empty.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The last parenthesis is the right one, because the command name may contain some itself.
    const std::size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 > text.size())
        return std::nullopt;
    // The fields after the command name, which is in parentheses and may hold blanks; utime and
    // stime are fields 14 and 15.
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    long ticks = 0;
    // Counting starts at 3, since the pid and the name, fields 1 and 2, have been cut off.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stol(field);
    // At 100 clock ticks per second, 150 ticks are 1.5 seconds.
    return std::chrono::duration<double>(double(ticks) / double(::sysconf(_SC_CLK_TCK)));
}

#endif

} // namespace marrowbeck::test
