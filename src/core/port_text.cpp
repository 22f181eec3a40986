#include "core/port_text.hpp"

#include <limits>

#include "core/text.hpp"

namespace marrowbeck {

std::optional<std::int64_t> convert_port(std::string_view text)
{
    const std::string_view number = trim_whitespace(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) {
        negative = number[pos] == '-';
        ++pos;
    }

    // Accumulated as a negative value, which reaches INT64_MIN; past either end it saturates, so
    // a long digit string can never wrap onto a valid port.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool saturated = false;
    bool any_digit = false;
    bool after_underscore = false;
    for (; pos < number.size(); ++pos) {
        const char c = number[pos];
        if (c == '_') {
            // Only between two digits: not first, not doubled, not last (checked below).
            if (!any_digit || after_underscore)
                return std::nullopt;
            after_underscore = true;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        any_digit = true;
        after_underscore = false;
        const int digit = c - '0';
        if (!saturated) {
            if (value < (min + digit) / 10)
                saturated = true;
            else
                value = value * 10 - digit;
        }
    }
    if (!any_digit || after_underscore)
        return std::nullopt;

    if (saturated)
        return negative ? min : std::numeric_limits<std::int64_t>::max();
    if (negative)
        return value;
    if (value == min)
        return std::numeric_limits<std::int64_t>::max();
    return -value;
}

} // namespace marrowbeck
