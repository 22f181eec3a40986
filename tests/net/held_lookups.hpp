#pragma once
// A name lookup that does not answer until the test lets it go: for the tests of connects and
// reconnects that must end promptly while a lookup is stuck (DNS out of reach).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/socket.hpp"
#include "net_helpers.hpp"

namespace marrowbeck::test {

// A name lookup that waits until the test lets it go, then asks getaddrinfo.
struct HeldLookupState
{
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
};

inline HeldLookupState &held_lookups()
{
    static HeldLookupState state;
    return state;
}

inline int held_resolver(const char *node, const char *service, const addrinfo *hints,
                         addrinfo **result)
{
    HeldLookupState &state = held_lookups();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        ++state.entered;
        state.changed.notify_all();
        // Bounded, so that a connect which wrongly waits for the lookup fails the test instead of
        // hanging it.
        state.changed.wait_for(lock, 10s, [&] { return state.released; });
    }
    return platform::system_resolver()(node, service, hints, result);
}

// Holds every lookup made while it exists; at the end lets them go and waits for their helpers.
class HoldLookups
{
public:
    HoldLookups()
    {
        // Helpers of earlier lookups may still be on their way out.
        EXPECT_TRUE(eventually([] { return Socket::lookups_running() == 0; }));
        {
            std::lock_guard<std::mutex> lock(held_lookups().mutex);
            held_lookups().entered = 0;
            held_lookups().released = false;
        }
        previous_ = Socket::replace_resolver(&held_resolver);
    }
    ~HoldLookups()
    {
        release();
        EXPECT_TRUE(eventually([] { return Socket::lookups_running() == 0; }));
        Socket::replace_resolver(previous_);
    }
    HoldLookups(const HoldLookups &) = delete;
    HoldLookups &operator=(const HoldLookups &) = delete;

    bool wait_entered(int count)
    {
        HeldLookupState &state = held_lookups();
        std::unique_lock<std::mutex> lock(state.mutex);
        return state.changed.wait_for(lock, 5s, [&] { return state.entered >= count; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(held_lookups().mutex);
        return held_lookups().entered;
    }
    void release()
    {
        HeldLookupState &state = held_lookups();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.released = true;
        state.changed.notify_all();
    }
    void hold_again()
    {
        HeldLookupState &state = held_lookups();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.released = false;
    }

private:
    Socket::Resolver previous_ = nullptr;
};

} // namespace marrowbeck::test
