/*
 * Tests the two steps from typed text to a port. convert_port() decides whether the text is a
 * decimal integer and gives an empty optional if not; a number too big for 64 bits is held at the
 * nearest limit. port_in_range() then judges the value, so "-80" converts and is refused only in
 * the second step.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/port_text.hpp"

namespace marrowbeck {
namespace {

// Also the result for anything larger: 9223372036854775807 and 9223372036854775808 both give this
// value.
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

TEST(PortText, Conversion)
{
    struct Case
    {
        // A std::string, since one case holds a zero byte: as a C string it would end after "80"
        // and convert. Some literals are split because a hex escape would otherwise take in the
        // digits that follow it.
        std::string text;
        std::optional<std::int64_t> port;
    } cases[] = {
            {" 80 ", 80},
            {"+80", 80},
            {"0080", 80},
            {"8_0", 80},
            {"80", 80},
            {"-80", -80},
            {"-0", 0},
            {"0", 0},
            {"000", 0},
            {"6_5_5_3_5", 65535},
            {"1_000", 1000},
            {"\t\n 80\r\n", 80},
            {"\xC2\xA0"
             "80\xE3\x80\x80",
             80}, // U+00A0 and U+3000 around
            {"\xE2\x80\xA8+80\x1F", 80}, // U+2028 and U+001F
            {"65616", 65616}, // passed on, never cut to 16 bits (80)
            {"65536", 65536},
            {"9223372036854775807", int64_max},
            {"9223372036854775808", int64_max},
            {"-9223372036854775808", int64_min},
            {"-9223372036854775809", int64_min},
            {"1234567890123456789012345678901234567890", int64_max},
            {"-1234567890123456789012345678901234567890", int64_min},
            {"", std::nullopt},
            {"   ", std::nullopt},
            {"80.0", std::nullopt},
            {"80a", std::nullopt},
            {"8__0", std::nullopt},
            {"_80", std::nullopt},
            {"80_", std::nullopt},
            {"+_80", std::nullopt},
            {"+ 80", std::nullopt},
            {"+", std::nullopt},
            {"-", std::nullopt},
            {"+-80", std::nullopt},
            {"--80", std::nullopt},
            {"8 0", std::nullopt},
            {"0x50", std::nullopt},
            {"1e3", std::nullopt},
            {"\xD9\xA8\xD9\xA0", std::nullopt}, // Arabic-Indic digits: ASCII digits only
            {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt}, // fullwidth digits
            {"\xE2\x80\x8B"
             "80",
             std::nullopt}, // zero-width space is no white space
            {std::string("80\0", 3), std::nullopt},
            {"80\xFF", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convert_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(PortText, HugeNumbersStayOutOfRange)
{
    // Far more digits than 64 bits hold: the value must stay at the limit however many follow.
    const std::string digits(100000, '9');
    const auto port = convert_port(digits);
    // Stops the test here, as reading an empty optional is undefined.
    ASSERT_TRUE(port);
    EXPECT_FALSE(port_in_range(*port));
    // Numbers that would wrap onto 80 in 16 or 32 bits.
    for (const char *text : {"65616", "4294967376", "18446744073709551696"}) {
        // These are 80 plus 2^16, 2^32 and 2^64. The first two fit in 64 bits and come back whole;
        // the third is held at the maximum.
        const auto value = convert_port(text);
        ASSERT_TRUE(value) << text;
        EXPECT_FALSE(port_in_range(*value)) << text;
    }
    // Both ends of the range, 0 and 65535, belong to it.
    EXPECT_TRUE(port_in_range(*convert_port("0")));
    EXPECT_TRUE(port_in_range(*convert_port("65535")));
    EXPECT_FALSE(port_in_range(*convert_port("-1")));
}

} // namespace
} // namespace marrowbeck
