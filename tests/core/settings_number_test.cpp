// Doubles in the settings file: nlohmann's layout, the shortest digits that read back.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/file_save.hpp"
#include "core/settings.hpp"
#include "platform_lines.hpp"

namespace marrowbeck {
namespace {

using Json = nlohmann::ordered_json;

// The text written for one double: the value of the only member of a record.
std::string written_double(double value)
{
    SettingsRecord record = SettingsRecord::object();
    record["x"] = value;
    const std::string text = settings_text(record);
    const std::string head = "{" + std::string(text_line_break) + "    \"x\": ";
    const std::string tail = std::string(text_line_break) + "}";
    EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// The expected text built from other parts: the shortest digit count found with printf and
// strtod (correctly rounded on glibc), the layout from nlohmann's own formatter.
std::string reference_text(double value)
{
    std::string sign = std::signbit(value) ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0)
        return sign + "0.0";
    char scientific[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(scientific, sizeof scientific, "%.*e", digits - 1, magnitude);
        if (std::strtod(scientific, nullptr) == magnitude)
            break;
    }
    // scientific: d[.ddd]e(+|-)XX
    std::string mantissa;
    char *p = scientific;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            mantissa += *p;
    const int exponent = std::atoi(p + 1);
    char buffer[64] = {};
    std::copy(mantissa.begin(), mantissa.end(), buffer);
    const int length = static_cast<int>(mantissa.size());
    char *end = nlohmann::detail::dtoa_impl::format_buffer(buffer, length, exponent - length + 1,
                                                           -4, 15);
    return sign + std::string(buffer, end);
}

TEST(SettingsNumbers, ChosenDoubles)
{
    struct Case
    {
        double value;
        const char *text;
    } cases[] = {
            // nlohmann prints one digit more for these.
            {-6016.951217939863, "-6016.951217939863"},
            {1.0, "1.0"},
            {-1.0, "-1.0"},
            {0.0, "0.0"},
            {-0.0, "-0.0"},
            {1.2, "1.2"},
            {1.4 - (1.4 - 0.8) / 6, "1.2999999999999998"},
            {0.1, "0.1"},
            {0.0001, "0.0001"},
            {0.00001, "1e-05"},
            {1.5e-7, "1.5e-07"},
            {123.0, "123.0"},
            {1e14, "100000000000000.0"},
            {123456789012345.6, "123456789012345.6"},
            {1e15, "1e+15"},
            {1.5e15, "1.5e+15"},
            {1e16, "1e+16"},
            {12345678901234567.0, "1.2345678901234568e+16"},
            {1e100, "1e+100"},
            {5e-324, "5e-324"},
            {2.2250738585072014e-308, "2.2250738585072014e-308"},
            {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
            {std::nan(""), "null"},
            {std::numeric_limits<double>::infinity(), "null"},
            {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(written_double(c.value), c.text) << c.text;
}

// Random doubles of every kind against the reference; nlohmann itself gets some of them wrong.
TEST(SettingsNumbers, ShortestRoundTripOnRandomDoubles)
{
    std::mt19937_64 random(20261228);
    std::uniform_real_distribution<double> moderate(-1e4, 1e4);
    std::uniform_int_distribution<int> small_exponent(-330, 310);
    int longer_in_nlohmann = 0;
    int checked = 0;
    for (int i = 0; i < 300000; ++i) {
        double value = 0;
        switch (i % 4) {
        case 0: // any bit pattern that is a finite double
            do
                value = std::bit_cast<double>(random());
            while (!std::isfinite(value));
            break;
        case 1:
            value = moderate(random);
            break;
        case 2: // few digits, at every scale: short texts and the layout boundaries
            value = static_cast<double>(static_cast<std::int64_t>(random() % 100000) - 50000)
                    * std::pow(10.0, small_exponent(random));
            break;
        default: // near the switch to the exponent form
            value = std::ldexp(static_cast<double>(random() >> 11), -53)
                    * std::pow(10.0, static_cast<int>(random() % 24) - 6);
            break;
        }
        if (!std::isfinite(value))
            continue;
        const std::string text = written_double(value);
        ASSERT_EQ(text, reference_text(value))
                << "value bits " << std::bit_cast<std::uint64_t>(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(Json::parse(text).get<double>(), value) << text;
        const std::string theirs = Json(value).dump();
        longer_in_nlohmann += theirs.size() > text.size();
        ++checked;
    }
    EXPECT_GT(checked, 290000);
    // The point of writing our own: nlohmann's digits are sometimes not the shortest.
    EXPECT_GT(longer_in_nlohmann, 0);
}

TEST(SettingsNumbers, EverythingButDoublesIsNlohmannsForm)
{
    SettingsRecord record = SettingsRecord::object();
    record["a"] = Json::array({1, -2, 3u, nullptr, true, "т\"\\\x01", Json::object(), Json::array(),
                               Json::object({{"k", Json::array({Json::array({false})})}})});
    record["ключ \"\n"] = Json::object({{"x", Json::object({{"y", "z"}})}});
    record["bin"] = Json::binary({1, 2, 3}, 7);
    record["bin_deep"] = Json::array({Json::binary({}), Json::binary({9})});
    record["n"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(settings_text(record),
              test::platform_lines(record.dump(4, ' ', false, Json::error_handler_t::strict)));
}

} // namespace
} // namespace marrowbeck
