#pragma once
// The engine's hand-over to the GUI thread, over Qt's event loop.
//
// Worker threads put their calls into one FIFO under a mutex (all three kinds in one queue, so
// their order is kept) and go on at once. The first call into an empty queue posts one wake-up to
// the GUI thread; the GUI side then carries the calls out in order, in slices of a few
// milliseconds, so that a flood of entries never stops the window from painting and taking input.
// The next slice waits on a zero-time timer rather than a posted call: while posted work keeps
// coming the event loop runs its timers only every other turn, and a slice posted behind the
// layout and paint that the last one caused would join them in one stretch. Calls made before the
// event loop runs wait for it.
//
// While calls come in a burst (each wake-up soon after the last one ended), the GUI side stops
// being woken per call and takes what has come every few milliseconds instead, until a turn finds
// nothing: a busy channel then costs a wake-up per few milliseconds, not one per entry, and a
// call on its own is still carried out at once.
//
// A slice, the layout it causes and the paint that follows run before the loop gets round to a
// timer again, so a slice is as long as leaves room for the costliest such work seen within
// about a frame (a paint comes once per frame), and never longer than the slice given.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "net/hand_over.hpp"

namespace marrowbeck::ui {

class QtHandOver : public HandOver
{
public:
    // What the calls are carried out with, on the GUI thread.
    struct Sinks
    {
        std::function<void(const std::string &)> display_message;
        std::function<void(const std::vector<std::string> &)> update_users_list;
        std::function<void(bool)> update_connection_status;
    };

    // Made on the GUI thread. Calls are carried out only while `receiver` exists (when given).
    // `slice` is the longest a slice may take; it is shorter while the work between slices is
    // costly.
    explicit QtHandOver(Sinks sinks, QObject *receiver = nullptr,
                        std::chrono::milliseconds slice = std::chrono::milliseconds(3));
    // On the GUI thread. Calls still queued are dropped, and so is any call made afterwards.
    ~QtHandOver() override;
    QtHandOver(const QtHandOver &) = delete;
    QtHandOver &operator=(const QtHandOver &) = delete;

    // Any thread; never blocks on the GUI.
    void display_message(std::string message) override;
    void update_users_list(std::vector<std::string> users) override;
    void update_connection_status(bool status) override;

    // Calls queued and not yet carried out (for tests).
    std::size_t pending() const;

private:
    void push(std::function<void()> call);
    void drain();
    void poll();
    // How long the slice starting at `started` may take.
    std::chrono::steady_clock::duration slice_length(std::chrono::steady_clock::time_point started);

    Sinks sinks_;
    QPointer<QObject> receiver_;
    const bool has_receiver_;
    const std::chrono::milliseconds slice_;

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool wake_posted_ = false; // a drain is posted or running; the next push need not post one
    bool polling_ = false; // in a burst: the poll timer takes the calls, pushes post nothing
    bool closed_ = false; // the destructor has begun
    // Lives on the GUI thread; posted wake-ups target it and die with it.
    std::unique_ptr<QObject> context_;
    // GUI thread only: the burst's poll timer (a child of the context) and when a drain last
    // found the queue empty.
    QTimer *poll_timer_ = nullptr;
    QTimer *slice_timer_ = nullptr; // the next slice of a drain that ran out of time
    std::chrono::steady_clock::time_point last_emptied_;
    // GUI thread only: when the last slice that ran out of time ended (`resuming_`: the next one
    // is yet to start), and the costliest work seen between slices lately, and when.
    std::chrono::steady_clock::time_point slice_ended_;
    bool resuming_ = false;
    std::chrono::steady_clock::duration follow_up_{};
    std::chrono::steady_clock::time_point follow_up_seen_;
};

} // namespace marrowbeck::ui
