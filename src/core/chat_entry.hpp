#pragma once
// How display_message turns a text into what is appended to the chat view.

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace marrowbeck {

inline constexpr std::string_view join_phrase = "присоединился к чату";
inline constexpr std::string_view leave_phrase = "покинул чат";

struct ChatViewSettings
{
    bool show_join_leave = true;
    bool show_seconds = true;
    bool auto_scroll = true;
};

// The three keys read by the truth rule (a missing key counts as its default, on).
ChatViewSettings chat_view_settings(const SettingsRecord &settings);

struct ChatEntry
{
    // Exactly what goes at the end of the view: "\n" first when the view was not empty, then the
    // formatted message (which may be empty: a text of white space adds nothing but that break).
    std::string append;
    bool scroll = true; // auto_scroll: bring the end into view
};

// nullopt: dropped by the join/leave filter (nothing appended, no scroll).
std::optional<ChatEntry> format_chat_entry(std::string_view message, const ChatViewSettings &settings,
                                           bool view_empty);

// The formatting of one message alone: timestamp rule, seconds rule and trimming.
std::string formatted_message(std::string_view message, bool show_seconds);

} // namespace marrowbeck
