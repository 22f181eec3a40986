#include "ui/qt_hand_over.hpp"

#include <algorithm>

#include <QMetaObject>

#include "ui/widgets.hpp"

namespace marrowbeck::ui {

namespace {
// A wake-up this soon after the queue was last emptied is part of a burst.
constexpr std::chrono::milliseconds burst_gap(4);
// How often the queue is taken during a burst.
constexpr std::chrono::milliseconds poll_interval(8);
// What a slice and the work it leaves for the loop (layout, paint) may take together before a
// timer of the window gets its turn.
constexpr std::chrono::microseconds turn_budget(6000);
// The shortest slice: less would spend more on waking than on the calls.
constexpr std::chrono::microseconds shortest_slice(700);
// A paint comes once per frame: the costliest work seen between slices within about a frame is
// what the next slice must leave room for.
constexpr std::chrono::milliseconds follow_up_memory(20);
// Before any is seen (the first slice of a flood), room for a first paint, which draws with cold
// caches.
constexpr std::chrono::microseconds first_follow_up(4500);
} // namespace

QtHandOver::QtHandOver(Sinks sinks, QObject *receiver, std::chrono::milliseconds slice)
    : sinks_(std::move(sinks)), receiver_(receiver), has_receiver_(receiver != nullptr),
      slice_(slice), context_(std::make_unique<QObject>())
{
    poll_timer_ = new QTimer(context_.get());
    poll_timer_->setTimerType(Qt::PreciseTimer);
    poll_timer_->setInterval(poll_interval);
    QObject::connect(poll_timer_, &QTimer::timeout, context_.get(), [this] { poll(); });
    slice_timer_ = new QTimer(context_.get());
    slice_timer_->setSingleShot(true);
    slice_timer_->setTimerType(Qt::PreciseTimer);
    slice_timer_->setInterval(0);
    QObject::connect(slice_timer_, &QTimer::timeout, context_.get(), [this] { drain(); });
}

QtHandOver::~QtHandOver()
{
    std::unique_ptr<QObject> context;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        queue_.clear();
        context = std::move(context_);
    }
    // Deleting the context drops a wake-up still waiting in the event queue.
}

void QtHandOver::display_message(std::string message)
{
    push([this, message = std::move(message)] {
        if (sinks_.display_message)
            sinks_.display_message(message);
    });
}

void QtHandOver::update_users_list(std::vector<std::string> users)
{
    push([this, users = std::move(users)] {
        if (sinks_.update_users_list)
            sinks_.update_users_list(users);
    });
}

void QtHandOver::update_connection_status(bool status)
{
    push([this, status] {
        if (sinks_.update_connection_status)
            sinks_.update_connection_status(status);
    });
}

std::size_t QtHandOver::pending() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
}

void QtHandOver::push(std::function<void()> call)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_)
        return;
    queue_.push_back(std::move(call));
    if (wake_posted_ || polling_)
        return;
    wake_posted_ = true;
    // Posting only queues an event, so holding the mutex here cannot wait on the GUI thread; it
    // keeps the context alive until the post is done.
    QMetaObject::invokeMethod(
            context_.get(), [this] { drain(); }, Qt::QueuedConnection);
}

void QtHandOver::poll()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (wake_posted_)
            return; // a slice is still to come; it goes on polling when it is done
        if (closed_ || queue_.empty()) {
            // The burst is over: the next call wakes the GUI thread again.
            polling_ = false;
            poll_timer_->stop();
            return;
        }
        wake_posted_ = true;
    }
    drain();
}

std::chrono::steady_clock::duration
QtHandOver::slice_length(std::chrono::steady_clock::time_point started)
{
    if (resuming_) {
        // Everything between the last slice and this one was work it left for the loop.
        resuming_ = false;
        const auto between = started - slice_ended_;
        if (between >= follow_up_ || started - follow_up_seen_ > follow_up_memory) {
            follow_up_ = between;
            follow_up_seen_ = started;
        }
    } else if (started - follow_up_seen_ > follow_up_memory) {
        follow_up_ = first_follow_up;
        follow_up_seen_ = started;
    }
    const std::chrono::steady_clock::duration left = turn_budget - follow_up_;
    const std::chrono::steady_clock::duration longest = slice_;
    return std::clamp(left, std::min<std::chrono::steady_clock::duration>(shortest_slice, longest),
                      longest);
}

void QtHandOver::drain()
{
    const auto started = std::chrono::steady_clock::now();
    const auto length = slice_length(started);
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (closed_ || queue_.empty()) {
                wake_posted_ = false;
                const auto now = std::chrono::steady_clock::now();
                if (!polling_ && !closed_ && started - last_emptied_ < burst_gap) {
                    polling_ = true;
                    poll_timer_->start();
                }
                last_emptied_ = now;
                return;
            }
            if (const auto now = std::chrono::steady_clock::now(); now - started >= length) {
                // Let the event loop paint and take input, then go on with the rest.
                slice_ended_ = now;
                resuming_ = true;
                slice_timer_->start();
                return;
            }
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        if (has_receiver_ && !receiver_)
            continue; // the window is gone: nothing left to show the call on
        run_reporting_errors(call);
    }
}

} // namespace marrowbeck::ui
