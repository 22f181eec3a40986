#pragma once
// The port text of the server window, read as a base-10 whole number.

#include <cstdint>
#include <optional>
#include <string_view>

namespace marrowbeck {

// Rules: white space around is ignored (the trim white space of text.hpp); one '+' or '-' may stand
// directly before the first digit; ASCII digits; a single '_' may stand between two digits; leading
// zeros are allowed. Anything else is not a whole number (nullopt).
//
// The conversion sets no range: a number of any size passes. Values beyond the int64 range
// saturate to INT64_MIN / INT64_MAX, so they stay out of the port range and never wrap onto a
// valid port; the connection attempt refuses them (port_in_range).
std::optional<std::int64_t> convert_port(std::string_view text);

inline bool port_in_range(std::int64_t port)
{
    return port >= 0 && port <= 65535;
}

} // namespace marrowbeck
