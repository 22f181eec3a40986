#include <string>

#include <gtest/gtest.h>

#include "core/chat_entry.hpp"

namespace marrowbeck {
namespace {

TEST(ChatEntry, LeadingTimeTable)
{
    struct Case
    {
        const char *message;
        const char *seconds_off;
        const char *seconds_on;
    } cases[] = {
            {"[12:34:56] [nick] hello", "[12:34] [nick] hello", "[12:34:56] [nick] hello"},
            {"[12:34] hello", "[12:34] hello", "[12:34] hello"},
            {"[1:2:3:4] x", "[1:2:3:4] x", "[1:2:3:4] x"},
            {"[a:b:c] x", "[a:b] x", "[a:b:c] x"},
            {"[12:34:56] a:b:c", "[12:34] a:b:c", "[12:34:56] a:b:c"},
            {"[12:34:56]hello", "[12:34:56]hello", "[12:34:56]hello"},
            // Blanks between the bracket and the rest and at the end go; the closing blank stays.
            {"[12:34:56]    hi   \n", "[12:34] hi", "[12:34:56] hi"},
            {"[12:34:56] ", "[12:34] ", "[12:34:56] "},
            {"[12:34:56] \t \n", "[12:34] ", "[12:34:56] "},
            // Only the first "] " ends the time; a second bracket belongs to the text.
            {"[12:34:56] ] x", "[12:34] ] x", "[12:34:56] ] x"},
            {"[1:2] [3:4:5] x", "[1:2] [3:4:5] x", "[1:2] [3:4:5] x"},
            // Not at the very start: trimmed only, seconds kept.
            {"  [12:34:56] hi ", "[12:34:56] hi", "[12:34:56] hi"},
            {"\n[12:34:56] hi", "[12:34:56] hi", "[12:34:56] hi"},
            {"[12:34:56]", "[12:34:56]", "[12:34:56]"},
            {"[::] x", "[:] x", "[::] x"},
            {"[] x", "[] x", "[] x"},
            {"  plain text  ", "plain text", "plain text"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatted_message(c.message, false), c.seconds_off) << c.message;
        EXPECT_EQ(formatted_message(c.message, true), c.seconds_on) << c.message;
    }
}

TEST(ChatEntry, LineBreakOnlyAfterTheFirstEntry)
{
    const ChatViewSettings settings;
    auto first = format_chat_entry("hello", settings, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->append, "hello");
    auto next = format_chat_entry(" hi ", settings, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->append, "\nhi");
}

TEST(ChatEntry, WhiteSpaceOnlyText)
{
    const ChatViewSettings settings;
    // To an empty view: nothing at all, so the view stays empty.
    auto to_empty = format_chat_entry("\n", settings, true);
    ASSERT_TRUE(to_empty);
    EXPECT_EQ(to_empty->append, "");
    // To a view with text: an empty line.
    auto to_filled = format_chat_entry(" \t\xC2\xA0\n", settings, false);
    ASSERT_TRUE(to_filled);
    EXPECT_EQ(to_filled->append, "\n");
}

TEST(ChatEntry, JoinLeaveFilter)
{
    ChatViewSettings off;
    off.show_join_leave = false;
    const ChatViewSettings on;
    for (const char *message : {"anna присоединился к чату", "bob покинул чат",
                                "[12:00:00] [me] я покинул чат?", "   покинул чат   "}) {
        EXPECT_FALSE(format_chat_entry(message, off, true)) << message;
        EXPECT_FALSE(format_chat_entry(message, off, false)) << message;
        EXPECT_TRUE(format_chat_entry(message, on, false)) << message;
    }
    // Case-sensitive: other letter case is shown.
    auto shown = format_chat_entry("bob Покинул чат", off, false);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->append, "\nbob Покинул чат");
    // The filter looks at the text before trimming: a phrase split by a line break is no phrase.
    EXPECT_TRUE(format_chat_entry("покинул\nчат", off, false));
}

TEST(ChatEntry, ScrollFollowsAutoScroll)
{
    ChatViewSettings settings;
    settings.auto_scroll = false;
    auto entry = format_chat_entry("x", settings, true);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->scroll);
    settings.auto_scroll = true;
    EXPECT_TRUE(format_chat_entry("x", settings, true)->scroll);
}

TEST(ChatEntry, SecondsRuleFollowsTheSetting)
{
    ChatViewSettings settings;
    settings.show_seconds = false;
    EXPECT_EQ(format_chat_entry("[09:05:03] [Иван] Привет", settings, false)->append,
              "\n[09:05] [Иван] Привет");
}

TEST(ChatEntry, SettingsReadByTheTruthRule)
{
    SettingsRecord record = default_settings();
    ChatViewSettings view = chat_view_settings(record);
    EXPECT_TRUE(view.show_join_leave);
    EXPECT_TRUE(view.show_seconds);
    EXPECT_TRUE(view.auto_scroll);

    record["show_join_leave"] = 0;
    record["show_seconds"] = "false"; // a non-empty text is on
    record["auto_scroll"] = nullptr;
    view = chat_view_settings(record);
    EXPECT_FALSE(view.show_join_leave);
    EXPECT_TRUE(view.show_seconds);
    EXPECT_FALSE(view.auto_scroll);

    // A key missing from the record counts as its default.
    view = chat_view_settings(SettingsRecord::object());
    EXPECT_TRUE(view.show_join_leave && view.show_seconds && view.auto_scroll);
}

} // namespace
} // namespace marrowbeck
