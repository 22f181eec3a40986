#pragma once
// How the connection's threads have widget work done: the call is queued for the GUI thread and
// the caller goes on at once. Queued calls run one at a time, in the order queued; calls queued
// before the GUI's event loop runs wait for it.

#include <string>
#include <vector>

namespace marrowbeck {

class HandOver
{
public:
    virtual ~HandOver() = default;
    virtual void display_message(std::string message) = 0;
    virtual void update_users_list(std::vector<std::string> users) = 0;
    virtual void update_connection_status(bool status) = 0;
};

} // namespace marrowbeck
