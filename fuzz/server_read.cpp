// What the receive thread does with the reads of one connection: ReadAssembler, the sorting of each
// message, the participants list and the chat entry under settings taken from the input.
//
// Input: three bytes choosing the values of show_seconds, show_join_leave and auto_scroll, then the
// reads, separated by 0xFF bytes (0xFF is never part of UTF-8, so nothing is lost by reserving it);
// a read longer than 1024 bytes arrives as several, as it would from the socket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_entry.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/wire.hpp"

namespace {

using marrowbeck::SettingsRecord;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct SwitchValue
{
    const char *json; // nullptr: the key is missing
    bool on;
};

// The truth rule written out: false, null, zero, "", [] and {} are off; a missing key is on.
const SwitchValue switch_values[] = {
        {nullptr, true}, {"true", true},  {"false", false},    {"null", false},
        {"0", false},    {"1", true},     {"0.0", false},      {"-0.0", false},
        {"0.5", true},   {"\"\"", false}, {"\"false\"", true}, {"[]", false},
        {"[0]", true},   {"{}", false},   {"{\"a\":0}", true}, {"-1", true},
};
constexpr std::size_t switch_value_count = sizeof switch_values / sizeof switch_values[0];

void check_user_list(std::string_view message, const marrowbeck::ServerMessage &sorted)
{
    check(sorted.users == marrowbeck::parse_user_list(message.substr(6)));
    std::size_t names_bytes = 0;
    for (const std::string &name : sorted.users) {
        check(!name.empty());
        check(marrowbeck::trim_whitespace(name) == name);
        check(name.find(',') == std::string::npos);
        check(marrowbeck::is_valid_utf8(name));
        names_bytes += name.size();
    }
    check(names_bytes <= message.size() - 6);
}

void check_entry(std::string_view text, const marrowbeck::ChatViewSettings &settings,
                 bool &view_empty)
{
    const auto entry = marrowbeck::format_chat_entry(text, settings, view_empty);
    const bool has_phrase = text.find(marrowbeck::join_phrase) != std::string_view::npos
            || text.find(marrowbeck::leave_phrase) != std::string_view::npos;
    if (!settings.show_join_leave && has_phrase) {
        check(!entry);
        return;
    }
    check(entry.has_value());
    check(entry->scroll == settings.auto_scroll);
    std::string_view shown = entry->append;
    if (!view_empty) {
        check(shown.starts_with('\n'));
        shown.remove_prefix(1);
    }
    check(shown == marrowbeck::formatted_message(text, settings.show_seconds));
    check(marrowbeck::is_valid_utf8(shown));
    check(shown.size() <= text.size());

    const std::size_t close = text.find("] ");
    if (text.starts_with('[') && close != std::string_view::npos) {
        // The time part keeps its closing "] "; only what follows it is trimmed.
        const std::string_view timestamp = text.substr(0, close + 2);
        const std::size_t stamp_end = shown.find("] ") + 2;
        check(stamp_end >= 2 && stamp_end <= shown.size());
        const std::string_view rest = shown.substr(stamp_end);
        check(marrowbeck::trim_whitespace(rest) == rest);
        check(rest == marrowbeck::trim_whitespace(text.substr(close + 2)));
        if (settings.show_seconds || std::count(timestamp.begin(), timestamp.end(), ':') != 2)
            check(shown.substr(0, stamp_end) == timestamp);
        else
            check(stamp_end < timestamp.size());
    } else {
        check(shown == marrowbeck::trim_whitespace(text));
    }
    view_empty = view_empty && shown.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.size() < 3)
        return 0;

    SettingsRecord settings = marrowbeck::default_settings();
    const char *keys[] = {"show_seconds", "show_join_leave", "auto_scroll"};
    bool expected[3];
    for (int i = 0; i < 3; ++i) {
        const SwitchValue &value
                = switch_values[static_cast<std::uint8_t>(input[i]) % switch_value_count];
        expected[i] = value.on;
        if (value.json)
            settings[keys[i]] = SettingsRecord::parse(value.json);
        else
            settings.erase(keys[i]);
    }
    input.remove_prefix(3);
    const marrowbeck::ChatViewSettings view = marrowbeck::chat_view_settings(settings);
    check(view.show_seconds == expected[0]);
    check(view.show_join_leave == expected[1]);
    check(view.auto_scroll == expected[2]);

    marrowbeck::ReadAssembler assembler;
    bool view_empty = true;
    std::string carried;
    while (!input.empty()) {
        std::size_t length = std::min(input.find('\xFF'), input.size());
        length = std::min(length, marrowbeck::receive_buffer_size);
        const std::string_view read = input.substr(0, length);
        input.remove_prefix(std::min(input.size(),
                                     length + (input.size() > length && input[length] == '\xFF')));
        if (read.empty())
            continue; // a socket read has at least one byte

        const auto outcome = assembler.take(read);
        if (!outcome.valid)
            break; // the reading loop ends here
        check(marrowbeck::is_valid_utf8(outcome.message));
        check(assembler.carried_bytes() <= 3);
        // Nothing lost, nothing added: the carried bytes reappear at the front of the next read.
        std::string before = carried + std::string(read);
        check(before.size() == outcome.message.size() + assembler.carried_bytes());
        check(before.compare(0, outcome.message.size(), outcome.message) == 0);
        carried = before.substr(outcome.message.size());
        if (outcome.message.empty())
            continue;

        const std::string_view message = outcome.message;
        const marrowbeck::ServerMessage sorted = marrowbeck::sort_server_message(message);
        switch (sorted.kind) {
        case marrowbeck::ServerMessageKind::user_list:
            check(message.starts_with("USERS:"));
            check_user_list(message, sorted);
            break;
        case marrowbeck::ServerMessageKind::dropped:
            check(message.starts_with("users:") && !message.starts_with("USERS:"));
            break;
        case marrowbeck::ServerMessageKind::chat_text:
            check(!message.starts_with("USERS:") && !message.starts_with("users:"));
            check(sorted.text == message);
            check_entry(sorted.text, view, view_empty);
            break;
        }
    }
    return 0;
}
