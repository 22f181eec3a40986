// rate_bench rate=R n=N tag=T out=F xserver=PID [nodelay=0] -- COMMAND [ARGS...]
// A chat server in a process of its own feeding one program that shows chat text on the X display
// (the client, the Tk anchor or the bare Xlib reader): COMMAND, with "{port}" in its arguments
// replaced by the server's port. The program sends a greeting of any five bytes, prints
// "window ID X Y W H" (its top-level X window and where its view is in it) once shown, takes one
// entry per read, and prints "done ENTRIES" once a read starting with "USERS:" came and
// everything before it is on the screen.
//
// rate=R > 0: one text every 1/R s, each in a write of its own; rate=0: the burst of a busy chat
// server, one write per text and never waiting (nodelay=0: with Nagle's rule on). The end marker
// is written once the program has read everything before it (its receive queue, seen in
// /proc/net/tcp, is empty), so that it arrives as a read of its own.
//
// Measured over the run, from the first write to "done": CPU time of the program and of the X
// server (xserver=PID), from the nanosecond run times of all their threads, per 1,000 texts; and
// for each text, the time from its write to the first change of the view's pixels at the X server
// (XDamage on the program's window, rectangles inside the view only), while texts are far enough
// apart to tell their pixels apart.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <linux/sockios.h>

#include "bench_texts.hpp"
#include "flood_server.hpp"

using namespace marrowbeck::bench;

namespace {

double ms_since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Run time of every thread of a process, in seconds (the threads living now).
double process_run_seconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = opendir(tasks.c_str());
    if (!directory)
        return NAN;
    double total = 0;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    closedir(directory);
    return total;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto index
            = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void write_all(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

struct Rect
{
    int x = 0, y = 0, width = 0, height = 0;
    bool meets(const XRectangle &r) const
    {
        return r.x < x + width && x < r.x + r.width && r.y < y + height && y < r.y + r.height;
    }
};

class Subject
{
public:
    explicit Subject(std::vector<std::string> command)
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            std::vector<char *> argv;
            for (std::string &argument : command)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            std::perror("exec");
            _exit(127);
        }
        close(pipe_fds[1]);
        out_fd_ = pipe_fds[0];
    }
    ~Subject()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        close(out_fd_);
    }
    Subject(const Subject &) = delete;
    Subject &operator=(const Subject &) = delete;

    pid_t pid() const { return pid_; }
    int out_fd() const { return out_fd_; }

    // Takes what the program printed; returns the complete lines.
    std::vector<std::string> read_lines()
    {
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            ended_ = true;
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> lines;
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }
    bool ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

int x_error(Display *, XErrorEvent *)
{
    return 0; // the program's window may go away first
}

class Bench
{
public:
    Bench(std::map<std::string, std::string> options, std::vector<std::string> command)
        : options_(std::move(options)), command_(std::move(command))
    { }

    int run();

private:
    std::string option(const std::string &key, const std::string &fallback) const
    {
        const auto found = options_.find(key);
        return found == options_.end() ? fallback : found->second;
    }
    // Waits up to `until` for the X connection or the program's output, and takes what came.
    void pump(Clock::time_point until);
    void take_x_events();
    void put(const std::string &name, double value)
    {
        std::fprintf(out_, "%s_%s: %.6g\n", tag_.c_str(), name.c_str(), value);
    }
    void put(const std::string &name, const std::string &value)
    {
        std::fprintf(out_, "%s_%s: %s\n", tag_.c_str(), name.c_str(), value.c_str());
    }

    std::map<std::string, std::string> options_;
    std::vector<std::string> command_;
    std::string tag_;
    std::FILE *out_ = stdout;

    Display *display_ = nullptr;
    int damage_event_ = 0;
    std::unique_ptr<Subject> subject_;
    Window window_ = 0;
    Rect view_;
    bool done_ = false;
    long entries_ = -1;
    Clock::time_point done_at_;
    Clock::time_point last_view_damage_;
    // The text whose first pixels are awaited (-1: none).
    long awaited_ = -1;
    std::vector<Clock::time_point> written_;
    std::vector<double> latency_ms_;
};

void Bench::take_x_events()
{
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != damage_event_ + XDamageNotify)
            continue;
        const auto &damage = reinterpret_cast<const XDamageNotifyEvent &>(event);
        if (!view_.meets(damage.area))
            continue;
        const auto now = Clock::now();
        last_view_damage_ = now;
        if (awaited_ >= 0) {
            latency_ms_[static_cast<std::size_t>(awaited_)]
                    = ms_since(written_[static_cast<std::size_t>(awaited_)], now);
            awaited_ = -1;
        }
    }
}

void Bench::pump(Clock::time_point until)
{
    for (;;) {
        take_x_events();
        const auto now = Clock::now();
        const double left_ms = ms_since(now, until);
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {subject_->out_fd(), POLLIN, 0}};
        const int timeout = left_ms <= 0 ? 0 : static_cast<int>(std::ceil(left_ms));
        const int ready = ::poll(fds, subject_->ended() ? 1 : 2, timeout);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            for (const std::string &line : subject_->read_lines()) {
                long long id = 0;
                int x, y, w, h;
                long count = 0;
                if (std::sscanf(line.c_str(), "window %lli %d %d %d %d", &id, &x, &y, &w, &h)
                    == 5) {
                    window_ = static_cast<Window>(id);
                    view_ = {x, y, w, h};
                } else if (std::sscanf(line.c_str(), "done %ld", &count) == 1) {
                    done_ = true;
                    entries_ = count;
                    done_at_ = Clock::now();
                }
            }
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            take_x_events();
        if (Clock::now() >= until)
            return;
    }
}

int Bench::run()
{
    tag_ = option("tag", "rate");
    const std::string out_path = option("out", "");
    if (!out_path.empty())
        out_ = std::fopen(out_path.c_str(), "a");
    if (!out_)
        out_ = stdout;
    const double rate = std::stod(option("rate", "100"));
    const auto count = static_cast<std::size_t>(std::stol(option("n", "1000")));
    const pid_t xserver = static_cast<pid_t>(std::stol(option("xserver", "0")));
    const bool no_delay = option("nodelay", "1") != "0";
    const std::vector<std::string> texts = make_chat_texts(count, 4242);

    display_ = XOpenDisplay(nullptr);
    if (!display_)
        throw std::runtime_error("cannot open the display");
    XSetErrorHandler(x_error);
    int damage_error = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &damage_error))
        throw std::runtime_error("the X server has no DAMAGE");

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    const std::string port = std::to_string(ntohs(address.sin_port));
    for (std::string &argument : command_)
        for (std::size_t at; (at = argument.find("{port}")) != std::string::npos;)
            argument.replace(at, 6, port);
    subject_ = std::make_unique<Subject>(command_);

    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1)
        throw std::runtime_error("the program did not connect");
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int flag = no_delay ? 1 : 0;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
    sockaddr_in client_address{};
    socklen_t client_length = sizeof client_address;
    getpeername(peer, reinterpret_cast<sockaddr *>(&client_address), &client_length);
    const int client_port = ntohs(client_address.sin_port);
    char greeting[5];
    std::size_t got = 0;
    while (got < sizeof greeting) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 30000) != 1)
            throw std::runtime_error("no greeting");
        const ssize_t n = ::recv(peer, greeting + got, sizeof greeting - got, 0);
        if (n <= 0)
            throw std::runtime_error("no greeting");
        got += static_cast<std::size_t>(n);
    }

    // Shown, then settled: half a second without a change of the view's pixels.
    const auto shown_deadline = Clock::now() + std::chrono::seconds(30);
    while (!window_ && Clock::now() < shown_deadline && !subject_->ended())
        pump(Clock::now() + std::chrono::milliseconds(20));
    if (!window_)
        throw std::runtime_error("the program did not tell its window");
    const Damage damage = XDamageCreate(display_, window_, XDamageReportRawRectangles);
    XSync(display_, False);
    last_view_damage_ = Clock::now();
    const auto settle_deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < settle_deadline && ms_since(last_view_damage_, Clock::now()) < 500)
        pump(Clock::now() + std::chrono::milliseconds(50));

    written_.resize(count);
    latency_ms_.assign(count, NAN);
    // Pixels can be told apart per text only while texts come further apart than they take.
    const bool timed = rate > 0;
    const bool per_text = timed && rate <= 200;
    const double cpu_before = process_run_seconds(subject_->pid());
    const double x_before = xserver ? process_run_seconds(xserver) : NAN;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (timed) {
            const auto due = start
                    + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / rate));
            pump(due);
        }
        take_x_events(); // what came before this text is not its pixels
        written_[i] = Clock::now();
        write_all(peer, texts[i]);
        if (per_text)
            awaited_ = static_cast<long>(i);
    }
    // The last text's pixels are awaited for as long as any other's were (the time to the next
    // text): the end marker, written as soon as the program has read the last text, would
    // otherwise come while that text is being drawn and delay it.
    if (per_text && count > 0) {
        const auto until = written_.back()
                + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(1 / rate));
        while (awaited_ >= 0 && Clock::now() < until)
            pump(std::min(until, Clock::now() + std::chrono::milliseconds(1)));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    std::string verdict = "ok";
    for (;;) {
        int unsent = 0;
        ioctl(peer, SIOCOUTQ, &unsent);
        if (unsent == 0 && receive_queue_of_port(client_port) == 0)
            break;
        if (Clock::now() > deadline) {
            verdict = "TIMEOUT(reading)";
            break;
        }
        pump(Clock::now() + std::chrono::microseconds(200));
    }
    write_all(peer, std::string("USERS:") + flood_marker_name);
    while (!done_ && Clock::now() < deadline && !subject_->ended())
        pump(Clock::now() + std::chrono::milliseconds(5));
    const auto end = done_ ? done_at_ : Clock::now();
    const double cpu = process_run_seconds(subject_->pid()) - cpu_before;
    const double x_cpu = xserver ? process_run_seconds(xserver) - x_before : NAN;
    if (!done_)
        verdict = subject_->ended() ? "ENDED" : "TIMEOUT(done)";
    // A program that falls behind takes two texts in one read, as it would from a real server;
    // while texts come one by one that may happen now and then, not as a rule.
    else if (entries_ < 1 || static_cast<std::size_t>(entries_) > count
             || (per_text && static_cast<std::size_t>(entries_) * 100 < count * 99))
        verdict = "ENTRIES(" + std::to_string(entries_) + " of " + std::to_string(count) + ")";
    XDamageDestroy(display_, damage);
    ::close(peer);

    std::vector<double> latencies;
    for (const double ms : latency_ms_)
        if (!std::isnan(ms))
            latencies.push_back(ms);
    const double seconds = ms_since(start, end) / 1000;
    const double per_1000 = 1000.0 / static_cast<double>(count);
    put("rate", rate);
    put("texts", static_cast<double>(count));
    put("entries", static_cast<double>(entries_));
    put("seconds", seconds);
    put("eps", static_cast<double>(count) / seconds);
    put("entries_per_s", static_cast<double>(entries_) / seconds);
    put("cpu_ms_per_1000", cpu * 1e3 * per_1000);
    put("x_cpu_ms_per_1000", x_cpu * 1e3 * per_1000);
    put("total_cpu_ms_per_1000", (cpu + x_cpu) * 1e3 * per_1000);
    if (per_text) {
        put("latency_p50_ms", percentile(latencies, 0.5));
        put("latency_p99_ms", percentile(latencies, 0.99));
        put("latency_max_ms", percentile(latencies, 1.0));
        put("latency_seen", static_cast<double>(latencies.size()));
        if (verdict == "ok" && latencies.size() < count * 9 / 10)
            verdict = "PIXELS(" + std::to_string(latencies.size()) + " of " + std::to_string(count)
                    + " texts changed the view)";
    }
    put("verified", verdict);
    subject_.reset();
    XCloseDisplay(display_);
    if (out_ != stdout)
        std::fclose(out_);
    return verdict == "ok" ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::map<std::string, std::string> options;
    std::vector<std::string> command;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        if (equals != std::string::npos)
            options[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    for (++i; i < argc; ++i)
        command.emplace_back(argv[i]);
    if (command.empty()) {
        std::fprintf(stderr, "usage: %s rate=R n=N tag=T out=F xserver=PID -- COMMAND...\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Bench bench(std::move(options), std::move(command));
        return bench.run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "rate_bench: %s\n", error.what());
        return 1;
    }
}
