/*
 * Checks the UTF-8 classifier, the white space trimmer and the code point counter of core/text.hpp
 * on fixed inputs. The classifier is driven by a table of byte strings, one test per row, where
 * each row carries the status expected for it and, for a cut sequence, the number of bytes in the
 * unfinished tail. The other tests call the functions directly. Most inputs are written as byte
 * escapes, so that ill-formed and invisible characters can be read in the source.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace marrowbeck {
namespace {

struct Utf8Case
{
    const char *name;
    std::string bytes;
    Utf8Status status;
    // Compared for incomplete_tail rows alone; the other rows leave it at 0, which makes no claim
    // about what tail_bytes holds for them.
    std::size_t tail = 0;
    // GoogleTest finds this friend by argument lookup and prints the row's name with it, instead
    // of dumping raw bytes that may not be valid text.
    friend void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }
};

class Utf8CheckTest : public ::testing::TestWithParam<Utf8Case>
{
};

TEST_P(Utf8CheckTest, Classifies)
{
    // Both entry points are checked on the same bytes, so is_valid_utf8 has to agree with
    // check_utf8: a cut sequence counts as not valid, exactly like an ill-formed one.
    const Utf8Case &c = GetParam();
    const Utf8Check check = check_utf8(c.bytes);
    EXPECT_EQ(check.status, c.status);
    if (c.status == Utf8Status::incomplete_tail) {
        EXPECT_EQ(check.tail_bytes, c.tail);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.status == Utf8Status::valid);
}

// The line between incomplete_tail and invalid is whether more bytes could still complete the
// sequence. E0 A0 may become E0 A0 80, so it is cut with a tail of 2; E0 80 could only begin an
// overlong form, so it is invalid at once, and so are ED A0 and F4 90. Some literals are split in
// two because a hex escape takes every hex digit that follows: "\xBFabc" would be read as one
// escape. The "nul_byte" row passes its length, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
        Bytes, Utf8CheckTest,
        ::testing::Values(
                Utf8Case{"empty", "", Utf8Status::valid},
                Utf8Case{"ascii", "hello", Utf8Status::valid},
                Utf8Case{"cyrillic", "Привет", Utf8Status::valid},
                Utf8Case{"bom_is_a_character", "\xEF\xBB\xBFhi", Utf8Status::valid},
                Utf8Case{"nul_byte", std::string("a\0b", 3), Utf8Status::valid},
                Utf8Case{"largest_code_point", "\xF4\x8F\xBF\xBF", Utf8Status::valid},
                Utf8Case{"emoji", "\xF0\x9F\x98\x80", Utf8Status::valid},
                Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", Utf8Status::valid},
                Utf8Case{"first_after_surrogates", "\xEE\x80\x80", Utf8Status::valid},
                Utf8Case{"smallest_three_byte", "\xE0\xA0\x80", Utf8Status::valid},
                Utf8Case{"smallest_four_byte", "\xF0\x90\x80\x80", Utf8Status::valid},
                Utf8Case{"cut_two_byte", "ab\xD0", Utf8Status::incomplete_tail, 1},
                Utf8Case{"cut_three_byte_after_one", "\xE0", Utf8Status::incomplete_tail, 1},
                Utf8Case{"cut_three_byte_after_two", "x\xE0\xA0", Utf8Status::incomplete_tail, 2},
                Utf8Case{"cut_four_byte_after_three", "\xF0\x9F\x98", Utf8Status::incomplete_tail,
                         3},
                Utf8Case{"cut_largest_after_three", "\xF4\x8F\xBF", Utf8Status::incomplete_tail, 3},
                Utf8Case{"overlong_two_byte_c0", "\xC0\x80", Utf8Status::invalid},
                Utf8Case{"overlong_two_byte_c1", "\xC1\xBF", Utf8Status::invalid},
                Utf8Case{"lone_c0_is_no_prefix", "\xC0", Utf8Status::invalid},
                Utf8Case{"overlong_three_byte", "\xE0\x80\x80", Utf8Status::invalid},
                Utf8Case{"overlong_prefix_cut", "\xE0\x80", Utf8Status::invalid},
                Utf8Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", Utf8Status::invalid},
                Utf8Case{"surrogate", "\xED\xA0\x80", Utf8Status::invalid},
                Utf8Case{"surrogate_prefix_cut", "\xED\xA0", Utf8Status::invalid},
                Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", Utf8Status::invalid},
                Utf8Case{"above_10ffff_prefix_cut", "\xF4\x90", Utf8Status::invalid},
                Utf8Case{"f5_lead", "\xF5\x80\x80\x80", Utf8Status::invalid},
                Utf8Case{"ff_byte", "a\xFF", Utf8Status::invalid},
                Utf8Case{"stray_continuation", "a\x80", Utf8Status::invalid},
                Utf8Case{"stray_continuation_at_start",
                         "\xBF"
                         "abc",
                         Utf8Status::invalid},
                Utf8Case{"lead_followed_by_ascii",
                         "\xD0"
                         "a",
                         Utf8Status::invalid},
                Utf8Case{"cut_in_the_middle",
                         "\xE0\xA0"
                         "abc",
                         Utf8Status::invalid},
                Utf8Case{"too_many_continuations", "\xD0\x98\x80", Utf8Status::invalid}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(TrimSpace, RemovesEveryConventionSpaceAndNothingElse)
{
    // Every white space character, written in UTF-8, around a word.
    const std::string spaces = "\t\n\v\f\r\x1C\x1D\x1E\x1F \xC2\x85\xC2\xA0\xE1\x9A\x80"
                               "\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                               "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    // The blank inside "a b" has to survive: trimming works on the two ends and leaves the middle
    // alone.
    EXPECT_EQ(trim_whitespace(spaces + "a b" + spaces), "a b");
    EXPECT_EQ(trim_whitespace(spaces), "");
    EXPECT_EQ(trim_whitespace(""), "");

    // Look-alikes that are not white space stay: zero-width space, BOM, NUL, U+200B, U+180E.
    for (const std::string &kept :
         std::initializer_list<std::string>{"\xE2\x80\x8B", "\xEF\xBB\xBF", std::string(1, '\0'),
                                            std::string("\xE1\xA0\x8E")}) {
        // Each kept character stands between two plain blanks, so the trimmer has to remove those
        // and then stop at the look-alike from both sides.
        EXPECT_EQ(trim_whitespace(" " + kept + " "), kept);
    }
    // The listed values include the ends of ranges, such as U+001C and U+001F or U+2000 and
    // U+200A; the list below takes their outer neighbours, U+001B and U+200B, to catch a range
    // that is one too wide.
    for (char32_t c : {U'\x09', U'\x0D', U'\x1C', U'\x1F', U'\x20', U'\x85', U'\xA0', U'\x1680',
                       U'\x2000', U'\x200A', U'\x2028', U'\x2029', U'\x202F', U'\x205F', U'\x3000'})
        EXPECT_TRUE(is_trim_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'\x08', U'\x0E', U'\x1B', U'\x21', U'\x84', U'\x86', U'\x9F', U'\x200B',
                       U'\x2027', U'\x202A', U'\xFEFF', U'\x3001'})
        EXPECT_FALSE(is_trim_space(c)) << static_cast<unsigned>(c);
}

TEST(TrimSpace, KeepsBytesThatDoNotDecode)
{
    // FF can't be part of any UTF-8 sequence, yet it stays while the blanks around it go: a byte
    // that does not decode is treated as content, not as space.
    EXPECT_EQ(trim_whitespace(" \xFF "), "\xFF");
    EXPECT_EQ(trim_whitespace("\xC2 "), "\xC2");
    // A cut U+00A0 at the end is no white space character.
    EXPECT_EQ(trim_whitespace("a \xC2"), "a \xC2");
}

TEST(CodePoints, CountsCharactersNotBytes)
{
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("Привет"), 6u);
    // Eight bytes, two characters: an emoji of four bytes and the euro sign of three would make
    // seven, so neither the byte count nor a fixed width gives the result.
    EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
    // A flag is two code points, as is "⚙️" (U+2699 U+FE0F).
    EXPECT_EQ(count_code_points("\xE2\x9A\x99\xEF\xB8\x8F"), 2u);
}

} // namespace
} // namespace marrowbeck
