// The port text of the server window: convert_port against a plain reference reading of the same
// rules, on any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "core/port_text.hpp"
#include "core/text.hpp"

namespace {

// Sign, then digits with single underscores between digits; magnitudes beyond int64 saturate.
std::optional<std::int64_t> reference(std::string_view text)
{
    std::string_view s = marrowbeck::trim_whitespace(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign is empty by now and gives nullopt. Refusing an underscore at the front also
    // keeps the s[i - 1] read below inside the text.
    if (s.empty() || s.front() == '_' || s.back() == '_')
        return std::nullopt;
    __int128 value = 0;
    constexpr __int128 cap = static_cast<__int128>(1) << 64;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (s[i - 1] == '_')
                return std::nullopt;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        // Digits stop accumulating once value reaches 2^64, but the loop runs on, so that a bad
        // character after a long number still gives nullopt. The last step starts below 2^64 and
        // so ends below 10 * 2^64, which __int128 holds.
        if (value < cap)
            value = value * 10 + (c - '0');
    }
    // Negating before the clamp lets -9223372036854775808 come out exactly, although its magnitude
    // is one above the int64 maximum.
    if (negative)
        value = -value;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (value < min)
        return min;
    if (value > max)
        return max;
    return static_cast<std::int64_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::optional<std::int64_t> port = marrowbeck::convert_port(text);
    if (port != reference(text))
        std::abort();
    if (port && marrowbeck::port_in_range(*port) != (*port >= 0 && *port <= 65535))
        std::abort();
    return 0;
}
