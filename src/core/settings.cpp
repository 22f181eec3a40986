#include "core/settings.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <system_error>

#include "core/file_save.hpp"
#include "core/text.hpp"

namespace marrowbeck {

namespace {

using Json = nlohmann::ordered_json;

// Copying or writing out a nested value recurses once per level: a hand-made file nested a
// hundred thousand levels deep would overflow the stack. Such a file counts as damaged.
constexpr int max_nesting_depth = 512;

struct TooDeep
{
};

// The parsed top-level object, or nothing when the text cannot be used as settings.
std::optional<Json> parse_settings(const std::string &content)
{
    // nlohmann skips a leading byte-order mark silently; a file written by us never has one.
    if (content.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    if (!is_valid_utf8(content))
        return std::nullopt;
    // No JSON text holds a raw NUL, and nlohmann would take one for the end of the input and
    // accept whatever follows it.
    if (content.find('\0') != std::string::npos)
        return std::nullopt;

    const Json::parser_callback_t refuse_deep = [](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start
             || event == Json::parse_event_t::array_start)
            && depth >= max_nesting_depth)
            throw TooDeep{};
        return true;
    };
    try {
        Json parsed = Json::parse(content, refuse_deep);
        // Every top level but an object (an array and "" included) is unusable.
        if (!parsed.is_object())
            return std::nullopt;
        return parsed;
    } catch (const TooDeep &) {
        return std::nullopt;
    } catch (const std::exception &) {
        // Syntax errors, and numbers beyond the range of a double (out_of_range 406).
        return std::nullopt;
    }
}

// nlohmann's printed form of a double (the same layout as printf's %g with the exponent limits
// below, ".0" on an integral value, at least two exponent digits, "null" for NaN and infinity),
// but with the shortest digits that read back as the same double: its own digit generator is
// sometimes one digit longer than needed.
void append_double(std::string &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }

    // Shortest round trip in scientific form: "d[.ddd]e(+|-)XX".
    char buffer[64];
    const auto result
            = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits(1, scientific[0]);
    if (e > 1)
        digits.append(scientific.substr(2, e - 2));
    int exponent = 0;
    const char *exponent_begin = scientific.data() + e + 1;
    const bool negative_exponent = *exponent_begin == '-';
    if (*exponent_begin == '+' || negative_exponent)
        ++exponent_begin;
    std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);
    if (negative_exponent)
        exponent = -exponent;

    // The value is 0.<digits> x 10^point; nlohmann writes it without an exponent for
    // -4 < point <= 15.
    constexpr int min_point = -4;
    constexpr int max_point = 15;
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    if (length <= point && point <= max_point) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= max_point) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (min_point < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        const int shown = point - 1;
        out += shown < 0 ? '-' : '+';
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
    }
}

// nlohmann's dump(4, ' ', false, strict), byte for byte, except for the digits of doubles and
// the line break, which is the platform's.
void write_value(std::string &out, const Json &value, int indent)
{
    constexpr int step = 4;
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool object = value.is_object();
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? '{' : '[';
        out += text_line_break;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ',';
                out += text_line_break;
            }
            first = false;
            out.append(static_cast<std::size_t>(indent + step), ' ');
            if (object) {
                // The key escaped exactly as a text value is.
                out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::strict);
                out += ": ";
            }
            write_value(out, *it, indent + step);
        }
        out += text_line_break;
        out.append(static_cast<std::size_t>(indent), ' ');
        out += object ? '}' : ']';
        return;
    }
    case Json::value_t::number_float:
        append_double(out, value.get<double>());
        return;
    case Json::value_t::binary: {
        // No file brings one; printed as nlohmann would, shifted to this level.
        const std::string text = value.dump(step, ' ', false, Json::error_handler_t::strict);
        for (const char c : text) {
            if (c != '\n') {
                out += c;
                continue;
            }
            out += text_line_break;
            out.append(static_cast<std::size_t>(indent), ' ');
        }
        return;
    }
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return;
    }
}

void print_line(std::ostream &out, const std::string &line)
{
    try {
        out << line << '\n';
        out.flush();
    } catch (...) {
        // A closed standard output must not stop the program.
    }
}

} // namespace

SettingsRecord default_settings()
{
    SettingsRecord record = SettingsRecord::object();
    record["show_seconds"] = true;
    record["message_sound"] = true;
    record["auto_scroll"] = true;
    record["font_size"] = 14;
    record["text_scale"] = 1.0;
    record["show_join_leave"] = true;
    record["current_theme"] = "dark";
    return record;
}

bool is_on(const nlohmann::ordered_json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0; // NaN is on
    case Json::value_t::string:
        return !value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !value.empty();
    }
    return true;
}

std::string settings_text(const SettingsRecord &record)
{
    std::string text;
    write_value(text, record, 0);
    return text;
}

void load_settings_file(const std::filesystem::path &path, SettingsRecord &record,
                        std::ostream &out)
{
    std::optional<Json> parsed;
    ReadResult result = ReadResult::unusable;
    try {
        std::string content;
        result = read_regular_file(path, content);
        if (result == ReadResult::ok)
            parsed = parse_settings(content);
    } catch (...) {
        // Out of memory on a huge file: unusable like any other.
        result = ReadResult::unusable;
    }

    if (result == ReadResult::missing) {
        save_settings_file(path, record, out);
        return;
    }
    if (!parsed) {
        print_line(out, damaged_file_line);
        save_settings_file(path, record, out);
        return;
    }
    // A key already present keeps its place; new keys follow in file order.
    for (auto &member : parsed->items())
        record[member.key()] = std::move(member.value());
}

void save_settings_file(const std::filesystem::path &path, const SettingsRecord &record,
                        std::ostream &out)
{
    std::string error;
    try {
        save_file_atomically(path, settings_text(record));
        return;
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    print_line(out, save_error_prefix + error);
}

std::optional<int> chat_font_size(const nlohmann::ordered_json &text_scale)
{
    constexpr std::int64_t base = 14;
    switch (text_scale.type()) {
    case Json::value_t::boolean:
        return text_scale.get<bool>() ? 14 : 0;
    case Json::value_t::number_integer: {
        const std::int64_t scale = text_scale.get<std::int64_t>();
        if (scale > INT_MAX / base || scale < INT_MIN / base)
            return std::nullopt;
        return static_cast<int>(scale * base);
    }
    case Json::value_t::number_unsigned: {
        const std::uint64_t scale = text_scale.get<std::uint64_t>();
        if (scale > static_cast<std::uint64_t>(INT_MAX / base))
            return std::nullopt;
        return static_cast<int>(scale * base);
    }
    case Json::value_t::number_float: {
        const double size = std::trunc(14.0 * text_scale.get<double>());
        if (!std::isfinite(size) || size > INT_MAX || size < INT_MIN)
            return std::nullopt;
        return static_cast<int>(size);
    }
    default:
        return std::nullopt;
    }
}

} // namespace marrowbeck
