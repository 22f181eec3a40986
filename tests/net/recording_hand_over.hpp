/*
 * Engine threads append to one list through the overrides, while a test reads copies of it or
 * sleeps until a condition on it holds. One mutex guards the list, the held texts and the counts
 * of blocked callers, and one condition variable wakes both blocked callers and waiting tests. A
 * hold must be set before its text is displayed, because a call that finds its text not held
 * returns at once. Calls stay in the list for good, so a wait is also satisfied by one recorded
 * before it began.
 */
#pragma once
// A hand-over that records every call in order, from any thread, instead of queueing it for a GUI.
// It can also hold a chosen display_message call (the calling thread blocks inside it) so a test
// can keep a reading loop or a flush standing still at a known point.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/hand_over.hpp"

namespace marrowbeck::test {

struct HandOverCall
{
    enum class Kind { display, users, status };
    Kind kind = Kind::display;
    std::string text; // display
    std::vector<std::string> users; // users
    bool status = false; // status

    static HandOverCall display(std::string text)
    {
        return {Kind::display, std::move(text), {}, false};
    }
    static HandOverCall users_list(std::vector<std::string> users)
    {
        return {Kind::users, {}, std::move(users), false};
    }
    static HandOverCall connection_status(bool online) { return {Kind::status, {}, {}, online}; }

    // Compares every field; the factories leave those of the other kinds empty or false, so two
    // calls match exactly when kind and payload do.
    bool operator==(const HandOverCall &) const = default;
};

class RecordingHandOver : public HandOver
{
public:
    using Calls = std::vector<HandOverCall>;
    static constexpr std::chrono::milliseconds default_timeout{5000};

    void display_message(std::string message) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Recorded before the hold is looked at, so a test sees the call while its caller is still
        // blocked below.
        calls_.push_back(HandOverCall::display(message));
        changed_.notify_all();
        if (held_.count(message) == 0)
            return;
        // A count, not a flag, since several threads can be blocked on the same text.
        ++waiting_[message];
        changed_.notify_all();
        // Bounded, so that a failing test cannot hang the engine's destructor for good.
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return held_.count(message) == 0; });
        --waiting_[message];
    }

    void update_users_list(std::vector<std::string> users) override
    {
        record(HandOverCall::users_list(std::move(users)));
    }

    void update_connection_status(bool status) override
    {
        record(HandOverCall::connection_status(status));
    }

    Calls calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::vector<std::string> displayed() const
    {
        std::vector<std::string> texts;
        for (const HandOverCall &call : calls())
            if (call.kind == HandOverCall::Kind::display)
                texts.push_back(call.text);
        return texts;
    }

    std::vector<bool> statuses() const
    {
        std::vector<bool> seen;
        for (const HandOverCall &call : calls())
            if (call.kind == HandOverCall::Kind::status)
                seen.push_back(call.status);
        return seen;
    }

    // The predicate runs with the mutex held, so it must look only at the list it is given;
    // calling calls() or displayed() from it would lock the mutex twice. A timeout of 0 ms just
    // checks the present state.
    bool wait_for(const std::function<bool(const Calls &)> &done,
                  std::chrono::milliseconds timeout = default_timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(calls_); });
    }

    // One match is enough: with status(false) already recorded, waiting for status(false) returns
    // at once and does not show that a second one came.
    bool wait_for_call(const HandOverCall &wanted,
                       std::chrono::milliseconds timeout = default_timeout)
    {
        return wait_for(
                [&](const Calls &calls) {
                    for (const HandOverCall &call : calls)
                        if (call == wanted)
                            return true;
                    return false;
                },
                timeout);
    }

    // From now on display_message(text) blocks until release(text).
    void hold(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(text);
    }

    bool wait_until_held(const std::string &text,
                         std::chrono::milliseconds timeout = default_timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_[text] > 0; });
    }

    void release(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The set keeps a text once however often it was held, so one release frees every caller
        // blocked on it.
        held_.erase(text);
        changed_.notify_all();
    }

    // Call this before destroying an engine that may be blocked in a held display, or its end can
    // take up to the ten-second bound.
    void release_all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }

private:
    void record(HandOverCall call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Calls calls_;
    std::set<std::string> held_;
    std::map<std::string, int> waiting_;
};

} // namespace marrowbeck::test
