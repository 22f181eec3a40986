// Checks the UTF-8 classifier against the definition itself: every scalar value encoded by a
// plain encoder gives the set of well-formed sequences, their proper prefixes the cut ones.

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/wire.hpp"

namespace marrowbeck {
namespace {

// Encodes by value alone and refuses nothing: a surrogate or 0x110000 also comes out as bytes,
// which the tests below use to get ill-formed input. For U+20AC the third branch gives E0|2, 80|02
// and 80|2C, that is E2 82 AC.
std::string encode(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Sequences of up to four bytes, packed with their length into one number.
std::uint64_t key(std::string_view bytes)
{
    // Starting from the length keeps strings with leading NUL bytes apart: one NUL gives 0x100,
    // two give 0x20000. Without it both would be 0.
    std::uint64_t k = bytes.size();
    for (const char c : bytes)
        k = (k << 8) | static_cast<std::uint8_t>(c);
    return k;
}

// Holds the two sets of packed sequences that the expected answers are looked up in: complete
// encodings, and their beginnings that stop short.
struct Oracle
{
    std::unordered_set<std::uint64_t> whole;
    std::unordered_set<std::uint64_t> cut;

    Oracle()
    {
        whole.reserve(0x110000);
        cut.reserve(0x110000);
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            // Surrogates have no well-formed encoding. Leaving them out also keeps ED A0 out of
            // the cut set, so that it is judged invalid and not unfinished.
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const std::string bytes = encode(c);
            whole.insert(key(bytes));
            // Stops before the full length, so an ASCII character adds nothing here and a
            // four-byte one adds its first one, two and three bytes.
            for (std::size_t n = 1; n < bytes.size(); ++n)
                cut.insert(key(std::string_view(bytes).substr(0, n)));
        }
    }

    // The longest beginning has three bytes, so longer input is refused before it is packed. Empty
    // input is not in the set and gives false.
    bool is_cut(std::string_view bytes) const { return bytes.size() < 4 && cut.count(key(bytes)); }

    // The encodings are prefix-free, so at each place at most one of them fits.
    Utf8Status expected(std::string_view bytes) const
    {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            // Tries lengths 1 to 4 at this place; n ends at 5 when none fits. The size test keeps
            // substr from returning a shortened piece near the end. For "ab\xD0" the two letters
            // match with n = 1, then D0 matches nothing and is found in the cut set, so the answer
            // is incomplete_tail.
            std::size_t n = 1;
            while (n <= 4 && (pos + n > bytes.size() || !whole.count(key(bytes.substr(pos, n)))))
                ++n;
            if (n > 4)
                return is_cut(bytes.substr(pos)) ? Utf8Status::incomplete_tail
                                                 : Utf8Status::invalid;
            pos += n;
        }
        return Utf8Status::valid;
    }
};

// Built on first use and shared by the tests, as filling the sets means encoding more than a
// million characters.
const Oracle &oracle()
{
    static const Oracle instance;
    return instance;
}

// A failed ASSERT leaves this function but not the calling loop, so the callers go on to their
// next sequence.
void expect_matches(const std::string &bytes)
{
    const Utf8Check check = check_utf8(bytes);
    const Utf8Status expected = oracle().expected(bytes);
    ASSERT_EQ(check.status, expected)
            << std::hex << static_cast<unsigned>(bytes[0] & 0xFF) << " size " << bytes.size();
    if (expected == Utf8Status::incomplete_tail) {
        const std::string_view view = bytes;
        // The tail length is checked from both sides: the last tail_bytes bytes have to be the
        // beginning of a character, and everything before them has to be valid by itself.
        ASSERT_TRUE(oracle().is_cut(view.substr(view.size() - check.tail_bytes)));
        ASSERT_EQ(oracle().expected(view.substr(0, view.size() - check.tail_bytes)),
                  Utf8Status::valid);
    }
}

TEST(Utf8Oracle, EveryOneAndTwoByteSequence)
{
    for (int a = 0; a < 256; ++a) {
        expect_matches(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            expect_matches({static_cast<char>(a), static_cast<char>(b)});
    }
}

TEST(Utf8Oracle, EveryThreeByteSequenceOfTheBorderLeads)
{
    // These leads lie at the edges of the rules: C2 and DF bound the two-byte leads, E0, ED, F0
    // and F4 narrow the range of the second byte, and F5 is past the last lead. Trying every lead
    // would take over 16 million sequences.
    for (int a : {0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5}) {
        for (int b = 0; b < 256; ++b) {
            for (int c = 0; c < 256; ++c)
                expect_matches({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
    }
}

TEST(Utf8Oracle, EveryScalarValueIsValidAndEverySurrogateInvalid)
{
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        ASSERT_EQ(is_valid_utf8(encode(c)), !surrogate) << std::hex << static_cast<unsigned>(c);
    }
    // The first value past the end encodes as F4 90 80 80, which has the right shape but is out of
    // range.
    ASSERT_FALSE(is_valid_utf8(encode(0x110000)));
}

TEST(Utf8Oracle, RandomSplitsOfTextAreReassembledExactly)
{
    // The fixed seed makes the run repeatable, so a failure can be reproduced with the same
    // standard library.
    std::mt19937 random(12345);
    std::uniform_int_distribution<char32_t> any(0, 0x10FFFF);
    std::uniform_int_distribution<int> width(0, 3);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        while (text.size() < 3000) {
            const char32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
            // Picking a limit first mixes the encoded lengths. Without it about 94 in 100 values
            // would be above U+FFFF and take four bytes.
            char32_t c = any(random) % limits[width(random)];
            // A surrogate would make the text itself ill-formed, and the reads below could not all
            // be valid.
            if (c >= 0xD800 && c <= 0xDFFF)
                c = U'ж';
            text += encode(c);
        }
        ReadAssembler reads;
        std::string shown;
        // Reads run from one byte to a full buffer, so a character may be cut at any point and
        // even be spread over several reads.
        std::uniform_int_distribution<std::size_t> read_size(1, receive_buffer_size);
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t n = std::min(read_size(random), text.size() - pos);
            const auto outcome = reads.take(std::string_view(text).substr(pos, n));
            ASSERT_TRUE(outcome.valid);
            ASSERT_TRUE(is_valid_utf8(outcome.message));
            shown += outcome.message;
            pos += n;
        }
        // The text ends with a whole character, so once all of it is taken nothing may be left
        // waiting.
        ASSERT_EQ(shown, text);
        ASSERT_EQ(reads.carried_bytes(), 0u);
    }
}

TEST(Utf8Oracle, RandomBytesNeverBreakTheTextRules)
{
    std::mt19937 random(777);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        // Lengths from 0 to 11, so empty input is covered as well.
        std::string bytes(static_cast<std::size_t>(byte(random) % 12), '\0');
        for (char &c : bytes)
            c = static_cast<char>(byte(random));
        const Utf8Check check = check_utf8(bytes);
        if (check.status == Utf8Status::incomplete_tail) {
            ASSERT_GE(check.tail_bytes, 1u);
            ASSERT_LE(check.tail_bytes, 3u);
            ASSERT_TRUE(is_valid_utf8(bytes.substr(0, bytes.size() - check.tail_bytes)));
        }
        const std::string_view trimmed = trim_whitespace(bytes);
        ASSERT_LE(trimmed.size(), bytes.size());
        // The trimmed text has to be one unbroken piece of the input. An empty result passes,
        // since find gives 0 for it.
        ASSERT_NE(bytes.find(trimmed), std::string::npos);
        (void)count_code_points(bytes);
    }
}

} // namespace
} // namespace marrowbeck
