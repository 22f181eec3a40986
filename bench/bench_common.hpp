#pragma once
// What the Qt benchmark programs share: arguments, the result lines, the event-loop stall probe
// and the moment the event loop goes idle.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flood_server.hpp"

namespace marrowbeck::bench {

// key=value arguments after the mode.
class Arguments
{
public:
    Arguments(int argc, char **argv, int first)
    {
        for (int i = first; i < argc; ++i) {
            const std::string argument = argv[i];
            const auto equals = argument.find('=');
            if (equals == std::string::npos)
                values_[argument] = std::string(1, '1');
            else
                values_[argument.substr(0, equals)] = argument.substr(equals + 1);
        }
    }
    std::string text(const std::string &key, const std::string &fallback = {}) const
    {
        const auto found = values_.find(key);
        return found == values_.end() ? fallback : found->second;
    }
    long number(const std::string &key, long fallback) const
    {
        const auto found = values_.find(key);
        return found == values_.end() ? fallback : std::stol(found->second);
    }

private:
    std::map<std::string, std::string> values_;
};

// "name: value" lines, each name prefixed with the run's tag, appended to the file out= (or
// written to standard output): the client itself may print on standard output.
class Results
{
public:
    Results(std::string tag, const std::string &path) : tag_(std::move(tag))
    {
        file_ = path.empty() ? stdout : std::fopen(path.c_str(), "a");
        if (!file_)
            file_ = stdout;
    }
    ~Results()
    {
        if (file_ != stdout)
            std::fclose(file_);
        else
            std::fflush(stdout);
    }
    Results(const Results &) = delete;
    Results &operator=(const Results &) = delete;

    void put(const std::string &name, double value)
    {
        std::fprintf(file_, "%s_%s: %.6g\n", tag_.c_str(), name.c_str(), value);
    }
    void put(const std::string &name, const std::string &value)
    {
        std::fprintf(file_, "%s_%s: %s\n", tag_.c_str(), name.c_str(), value.c_str());
    }

private:
    std::string tag_;
    std::FILE *file_;
};

inline double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A 1 ms timer on the GUI thread: how much longer than its interval the longest wait between two
// of its ticks was is the longest time the event loop did not get round to timers (nor, then, to
// painting and input), to within that millisecond.
class StallProbe
{
public:
    static constexpr double interval_ms = 1;

    StallProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(static_cast<int>(interval_ms));
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(Clock::now()); });
    }
    void start()
    {
        last_ = Clock::now();
        worst_ms_ = 0;
        over_50_ = 0;
        ticks_ = 0;
        timer_.start();
    }
    // The gap up to `end` counts too: a loop still busy at the end has stalled until then.
    void stop(Clock::time_point end)
    {
        timer_.stop();
        tick(end);
    }
    double worst_ms() const { return worst_ms_; }
    long gaps_over_50ms() const { return over_50_; }
    long ticks() const { return ticks_; }

private:
    void tick(Clock::time_point now)
    {
        const double stall = std::max(0.0, ms_between(last_, now) - interval_ms);
        worst_ms_ = std::max(worst_ms_, stall);
        if (stall > 50)
            ++over_50_;
        if (std::getenv("BENCH_TRACE_STALLS") && stall > 8)
            std::fprintf(stderr, "stall %.1f ms ending at tick %ld\n", stall, ticks_);
        ++ticks_;
        last_ = now;
    }

    QTimer timer_;
    Clock::time_point last_;
    double worst_ms_ = 0;
    long over_50_ = 0;
    long ticks_ = 0;
};

// Once armed, the next time the event loop is about to wait for events (nothing posted, no timer
// due, painting done) is taken as the end and `loop` is left.
class IdleWatch
{
public:
    explicit IdleWatch(QEventLoop &loop) : loop_(loop)
    {
        connection_ = QObject::connect(QAbstractEventDispatcher::instance(),
                                       &QAbstractEventDispatcher::aboutToBlock, [this] {
                                           if (armed_) {
                                               armed_ = false;
                                               idle_ = Clock::now();
                                               loop_.quit();
                                           }
                                       });
    }
    ~IdleWatch() { QObject::disconnect(connection_); }
    IdleWatch(const IdleWatch &) = delete;
    IdleWatch &operator=(const IdleWatch &) = delete;

    void arm() { armed_ = true; }
    Clock::time_point idle() const { return idle_; }

private:
    QEventLoop &loop_;
    QMetaObject::Connection connection_;
    bool armed_ = false;
    Clock::time_point idle_;
};

// Runs the event loop for `ms` (start-up settling, RSS settling).
inline void run_events_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace marrowbeck::bench
