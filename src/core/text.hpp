#pragma once
// UTF-8 helpers shared by the wire rules, the chat view rules and the send limits.
// All text in the core is std::string holding UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace marrowbeck {

enum class Utf8Status {
    valid,           // the whole buffer is well-formed UTF-8
    incomplete_tail, // well-formed but for the first 1-3 bytes of a character cut off at the very end
    invalid,         // anything else: overlongs, surrogates, > U+10FFFF, stray continuation bytes, ...
};

struct Utf8Check
{
    Utf8Status status = Utf8Status::valid;
    // With incomplete_tail: how many bytes at the end start a character that is not complete (1..3).
    std::size_t tail_bytes = 0;
};

// Strict check of one buffer. A byte-order mark is an ordinary character here.
Utf8Check check_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The white space that trimming removes: tab, LF, VT, FF, CR, U+001C..U+001F, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_trim_space(char32_t code_point);

// Trims that white space at both ends. Expects valid UTF-8; bytes that do not decode are kept.
std::string_view trim_whitespace(std::string_view utf8);

// Number of Unicode code points (the unit in which chat line lengths are counted).
std::size_t count_code_points(std::string_view utf8);

} // namespace marrowbeck
