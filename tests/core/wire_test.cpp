/*
 * Checks the byte format spoken with the server and how incoming bytes become messages. Outgoing
 * units are compared with their exact text, because nothing is trimmed or added beyond the
 * nickname prefix. Incoming messages go through a table that gives the expected kind and user list
 * for each. The last tests feed a ReadAssembler read by read: it hands on the complete characters
 * and carries a cut one over to the next read, so the order of the calls on one object matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wire.hpp"

namespace marrowbeck {
namespace {

// Gives bytes as pairs of hex digits with blanks between them, for comparing and for failure
// output.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char matters: a plain char may be negative for bytes from 80 up, and the
    // shift would then index outside the digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

TEST(WireUnits, GreetingIsTheNicknameAlone)
{
    EXPECT_EQ(hex(nickname_greeting("Иван")), "d0 98 d0 b2 d0 b0 d0 bd");
    EXPECT_EQ(nickname_greeting("  blanks  "), "  blanks  ");
}

TEST(WireUnits, ChatLineIsNicknameColonBlankText)
{
    const std::string line = chat_line("Иван", "Привет");
    // Sizes are in bytes: 8 for the nickname, 2 for colon and blank, 12 for the text.
    EXPECT_EQ(line.size(), 22u);
    EXPECT_EQ(line, "Иван: Привет");
    EXPECT_EQ(chat_line(" a ", "  x  "), " a :   x  ");
    // A text of nothing but blanks is still a line: the separator's one blank and the three typed
    // ones make four.
    EXPECT_EQ(chat_line("n", "   "), "n:    ");
}

struct SortCase
{
    const char *name;
    std::string message;
    ServerMessageKind kind;
    std::vector<std::string> users;
    friend void PrintTo(const SortCase &c, std::ostream *os) { *os << c.name; }
};

class SortTest : public ::testing::TestWithParam<SortCase>
{
};

TEST_P(SortTest, Sorts)
{
    const SortCase &c = GetParam();
    const ServerMessage sorted = sort_server_message(c.message);
    EXPECT_EQ(sorted.kind, c.kind);
    EXPECT_EQ(sorted.users, c.users);
    // The text is filled for chat alone and then equals the whole message; a user list or a
    // dropped message leaves it empty.
    EXPECT_EQ(sorted.text, c.kind == ServerMessageKind::chat_text ? c.message : "");
}

using K = ServerMessageKind;
// The case of the prefix decides: "USERS:" at the very start makes a list, "users:" is dropped,
// and "Users:" or a blank in front makes it ordinary chat. A list runs to the end of the message,
// as nothing marks its end; chat that arrived in the same read therefore becomes part of the last
// name. " anna , ,bob,anna" splits into four pieces, of which the blank one goes and the repeated
// name stays.
INSTANTIATE_TEST_SUITE_P(
        Messages, SortTest,
        ::testing::Values(SortCase{"prefix_alone_is_an_empty_list", "USERS:", K::user_list, {}},
                          SortCase{"names_trimmed_blank_pieces_dropped_duplicates_kept",
                                   "USERS: anna , ,bob,anna",
                                   K::user_list,
                                   {"anna", "bob", "anna"}},
                          SortCase{"only_commas_and_blanks", "USERS:, ,\t,\n,", K::user_list, {}},
                          SortCase{"unicode_spaces_trimmed",
                                   "USERS:\xC2\xA0Иван\xE3\x80\x80,\r\nПётр\n",
                                   K::user_list,
                                   {"Иван", "Пётр"}},
                          SortCase{"inner_blank_kept", "USERS:a b", K::user_list, {"a b"}},
                          SortCase{"list_then_chat_in_one_read",
                                   "USERS:annahello",
                                   K::user_list,
                                   {"annahello"}},
                          SortCase{"leading_blank_is_chat", " USERS:anna", K::chat_text, {}},
                          SortCase{"mixed_case_is_chat", "Users:anna", K::chat_text, {}},
                          SortCase{"lower_case_dropped", "users:anything at all", K::dropped, {}},
                          SortCase{"lower_case_alone_dropped", "users:", K::dropped, {}},
                          SortCase{"chat_kept_untrimmed", "  hello \n", K::chat_text, {}},
                          SortCase{"short_prefix_is_chat", "USERS", K::chat_text, {}}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(ReadAssembler, WholeReadsPassUnchanged)
{
    ReadAssembler reads;
    // A byte order mark is passed on as a character like any other, not stripped.
    const auto outcome = reads.take("\xEF\xBB\xBFhello");
    EXPECT_TRUE(outcome.valid);
    EXPECT_EQ(outcome.message, "\xEF\xBB\xBFhello");
    EXPECT_EQ(reads.carried_bytes(), 0u);
}

TEST(ReadAssembler, CharacterCutByTheReadIsCarriedToTheNext)
{
    // "Привет" split after the first byte of "и" (d0 b8), then after two bytes of an emoji.
    ReadAssembler reads;
    auto first = reads.take("Пр\xD0");
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.message, "Пр");
    EXPECT_EQ(reads.carried_bytes(), 1u);

    // B8 completes the D0 carried from the first read, so "и" appears at the front of this
    // message; the two emoji bytes at the end are held back in turn.
    auto second = reads.take("\xB8вет \xF0\x9F");
    EXPECT_TRUE(second.valid);
    EXPECT_EQ(second.message, "ивет ");
    EXPECT_EQ(reads.carried_bytes(), 2u);

    // A read holding nothing but more of the cut character gives an empty message.
    auto third = reads.take("\x98");
    EXPECT_TRUE(third.valid);
    EXPECT_EQ(third.message, "");
    EXPECT_EQ(reads.carried_bytes(), 3u);

    auto fourth = reads.take("\x80!");
    EXPECT_TRUE(fourth.valid);
    EXPECT_EQ(fourth.message, "\xF0\x9F\x98\x80!");
    EXPECT_EQ(reads.carried_bytes(), 0u);
}

TEST(ReadAssembler, InvalidBytesEndTheConnection)
{
    // "\xE0\x80" is short but no continuation could repair it, so it is refused at once and not
    // carried.
    for (const std::string &bad : std::initializer_list<std::string>{
                 "\xFF", "a\xC0\x80", "\xED\xA0\x80", "\xE0\x80", "\x80"}) {
        // A new object for each case, so no carried bytes or failure from the previous one can
        // play a part.
        ReadAssembler reads;
        EXPECT_FALSE(reads.take(bad).valid) << hex(bad);
    }
    // A carried start that the next read does not continue is invalid too.
    ReadAssembler reads;
    EXPECT_TRUE(reads.take("ok\xD0").valid);
    // The carried D0 is judged together with the new read, so "a", valid by itself, makes the pair
    // D0 61, which is not.
    EXPECT_FALSE(reads.take("a").valid);
}

TEST(ReadAssembler, FullBufferOfCyrillicLosesNothing)
{
    // The first 1024 bytes are "a", 511 letters and the first byte of the next letter.
    std::string text = "a";
    // The text has 1 + 600 * 2 = 1201 bytes. The second read brings the other 177: the missing
    // half of one letter and 88 whole ones, and 511 + 1 + 88 = 600.
    for (int i = 0; i < 600; ++i)
        text += "ж";
    ReadAssembler reads;
    std::string shown;
    for (std::size_t pos = 0; pos < text.size(); pos += receive_buffer_size) {
        const auto outcome = reads.take(std::string_view(text).substr(pos, receive_buffer_size));
        ASSERT_TRUE(outcome.valid);
        shown += outcome.message;
    }
    EXPECT_EQ(shown, text);
    EXPECT_EQ(reads.carried_bytes(), 0u);
}

} // namespace
} // namespace marrowbeck
