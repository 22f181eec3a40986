/*
 * Turns a message text into the piece to add at the end of the chat view, under three switches
 * read from the settings record. format_chat_entry applies the join/leave filter to the raw text
 * first, then has formatted_message trim it and shorten its time part. No state is kept between
 * calls, so the caller has to say whether the view is still empty.
 */
#include "core/chat_entry.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace marrowbeck {

namespace {

bool switch_on(const SettingsRecord &settings, const char *key)
{
    // A record that is not an object has no keys to look up, so the switch counts as on.
    if (!settings.is_object())
        return true;
    const auto it = settings.find(key);
    return it == settings.end() || is_on(*it);
}

} // namespace

ChatViewSettings chat_view_settings(const SettingsRecord &settings)
{
    ChatViewSettings view;
    view.show_join_leave = switch_on(settings, "show_join_leave");
    view.show_seconds = switch_on(settings, "show_seconds");
    view.auto_scroll = switch_on(settings, "auto_scroll");
    return view;
}

std::string formatted_message(std::string_view message, bool show_seconds)
{
    const std::size_t close = message.find("] ");
    if (!message.starts_with('[') || close == std::string_view::npos)
        return std::string(trim_whitespace(message));

    std::string_view timestamp = message.substr(0, close + 2);
    const std::string_view rest = message.substr(close + 2);
    // Declared outside the branch because timestamp may end up viewing its buffer, which must live
    // until result copies it.
    std::string shortened;
    if (!show_seconds && std::count(timestamp.begin(), timestamp.end(), ':') == 2) {
        // "[h:m:s] " -> "[h:m] "; the fields are taken as they stand.
        const std::string_view inner = timestamp.substr(1, timestamp.size() - 3);
        // The count of two colons guarantees that both finds succeed. For "[12:34:56] " inner is
        // "12:34:56", the colons sit at 2 and 5, and "[12:34] " comes out.
        const std::size_t first_colon = inner.find(':');
        const std::size_t second_colon = inner.find(':', first_colon + 1);
        shortened.append("[")
                .append(inner.substr(0, first_colon))
                .append(":")
                .append(inner.substr(first_colon + 1, second_colon - first_colon - 1))
                .append("] ");
        timestamp = shortened;
    }
    std::string result(timestamp);
    result.append(trim_whitespace(rest));
    return result;
}

std::optional<ChatEntry> format_chat_entry(std::string_view message,
                                           const ChatViewSettings &settings, bool view_empty)
{
    if (!settings.show_join_leave
        && (message.find(join_phrase) != std::string_view::npos
            || message.find(leave_phrase) != std::string_view::npos))
        return std::nullopt;

    ChatEntry entry;
    if (!view_empty)
        entry.append = "\n";
    entry.append += formatted_message(message, settings.show_seconds);
    entry.scroll = settings.auto_scroll;
    return entry;
}

} // namespace marrowbeck
