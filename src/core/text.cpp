#include "core/text.hpp"

#include <cstdint>

namespace marrowbeck {

namespace {

struct Decoded
{
    char32_t code_point = 0;
    std::size_t length = 0; // 0: the bytes at this position do not start a well-formed character
    bool cut = false; // a well-formed start that the end of the buffer cut off
};

// The second byte of a multi-byte sequence carries the range limits that rule out overlongs,
// surrogates and code points above U+10FFFF; later bytes are plain continuation bytes.
Decoded decode_at(std::string_view bytes, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, false};

    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // below: overlong
        else if (lead == 0xED)
            high = 0x9F; // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // below: overlong
        else if (lead == 0xF4)
            high = 0x8F; // above: beyond U+10FFFF
    } else {
        return {}; // stray continuation byte, C0, C1, F5..FF
    }

    for (std::size_t i = 1; i < need; ++i) {
        if (pos + i >= bytes.size())
            return {0, 0, true};
        const std::uint8_t b = byte(pos + i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return {};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need, false};
}

} // namespace

Utf8Check check_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_at(bytes, pos);
        if (d.cut)
            return {Utf8Status::incomplete_tail, bytes.size() - pos};
        if (d.length == 0)
            return {Utf8Status::invalid, 0};
        pos += d.length;
    }
    return {Utf8Status::valid, 0};
}

bool is_valid_utf8(std::string_view bytes)
{
    return check_utf8(bytes).status == Utf8Status::valid;
}

bool is_trim_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0
            || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029
            || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_whitespace(std::string_view utf8)
{
    // One forward pass: the kept part runs from the first character that is not white space to
    // the end of the last one. A byte that does not decode counts as a kept character.
    std::size_t first = utf8.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Decoded d = decode_at(utf8, pos);
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (d.length == 0 || !is_trim_space(d.code_point)) {
            if (first == utf8.size())
                first = pos;
            end = pos + length;
        }
        pos += length;
    }
    if (first == utf8.size())
        return utf8.substr(0, 0);
    return utf8.substr(first, end - first);
}

std::size_t count_code_points(std::string_view utf8)
{
    std::size_t count = 0;
    for (const char c : utf8) {
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

} // namespace marrowbeck
