// The chat view's text store: what goes in reads back exactly, in UTF-16 offsets, whatever the
// mix of scripts and line breaks and wherever the chunk boundaries fall; the columns of paragraph
// offsets keep their values through blocks, wide spreads and shifts.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "ui/chat_text.hpp"

namespace marrowbeck::ui {
namespace {

// What a plain-text document makes of one inserted text: every paragraph break one line feed.
QString held_form(const QString &text)
{
    QString out;
    // Takes one append at a time, so a CR that ends one append and the LF that begins the next
    // count as two breaks: "one\r" then "\ntwo" gives "one\n\ntwo".
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Only a CR directly before an LF is dropped. In "three\r\r\n" the first CR is a break of
        // its own and the second is skipped, which leaves two line feeds.
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            continue; // the line feed that follows stands for the pair
        // 0x2028 is not among the breaks: it stays inside its paragraph and turns into a line feed
        // only in plain_form.
        const bool breaks = c == u'\n' || c == u'\r' || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1;
        out += breaks ? QChar(u'\n') : text[i];
    }
    return out;
}

// Works on its own copy and replaces one unit by one unit, so lengths and offsets stay those of
// the held text. The range checks rely on this when they cut first and convert afterwards.
QString plain_form(QString text)
{
    for (QChar &c : text) {
        if (c.unicode() == 0x2028)
            c = QLatin1Char('\n');
        else if (c.unicode() == 0xA0)
            c = QLatin1Char(' ');
    }
    return text;
}

// A pair of surrogates is one code point; a surrogate on its own stands for itself.
std::vector<char32_t> code_points_of(const QString &text)
{
    std::vector<char32_t> out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // The bound is tested before looking ahead, so a high surrogate at the very end falls
        // through to the other branch and is kept as a lone unit.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, text[i + 1].unicode()));
            // The low half has been used up; without this step it would be reported a second time
            // as a lone surrogate.
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Builds text from raw UTF-16 units, which allows unpaired surrogates; decoding from UTF-8 could
// not produce them.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (const char16_t c : list)
        text += QChar(c);
    return text;
}

struct StoreCase
{
    const char *name;
    // Each element is one call to append, so where a text is cut is part of the case.
    std::vector<QString> appends;
};

// Some cuts fall inside a unit of meaning on purpose. In "unpaired surrogates" the first append
// ends with 0xD83D and the second begins with 0xDE42, so the two halves meet in the store and read
// back as the single code point U+1F642.
std::vector<StoreCase> store_cases()
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x99\x82"); // U+1F642, a surrogate pair
    return {
            {"ascii lines", {"hello", "\nworld", "\n", "again"}},
            {"every kind of break",
             {"a\nb", "\rc", "\r\nd", units({u'e', 0x2029, u'f'}), units({u'g', 0xFDD0, u'h'}),
              units({u'i', 0xFDD1, u'j'})}},
            {"CR LF split over two appends", {"one\r", "\ntwo", "\r\n\r\n", "three\r\r\n"}},
            {"breaks only", {"\n", "\n\n", "\r", "\r\n"}},
            {"latin-1 and cyrillic mixed",
             {QString::fromUtf8("caf\xC3\xA9 \xC3\xBC"),
              QString::fromUtf8("\n\xD0\xBF\xD1\x80\xD0\xB8"
                                "vet ok"),
              QString::fromUtf8("\n\xC3\xA0\xD0\xB4\xC3\xA0")}},
            {"three-byte characters",
             {QString::fromUtf8("\xE2\x82\xAC\xE4\xB8\xAD\xE6\x96\x87"),
              QString::fromUtf8("\n\xE2\x80\xA6x")}},
            {"surrogate pairs", {emoji, "\n" + emoji + "x" + emoji, emoji + emoji + "\n" + emoji}},
            {"unpaired surrogates",
             {units({u'a', 0xD83D}), units({0xDE42, u'b'}), units({u'\n', 0xDC00, 0xD800, u'c'}),
              units({0xD83D, u'\n', 0xDE42})}},
            {"specials read back otherwise",
             {units({u'x', 0x2028, u'y', 0xA0, u'z'}), units({u'\n', 0xA0, 0xA0})}},
            {"no-break spaces alone", {units({u'a', 0xA0, u'b'}), units({u'\n', 0xA0})}},
            {"pairs after three-byte characters",
             {(QString::fromUtf8("\xE2\x82\xAC") + emoji).repeated(9),
              "\nx" + (QString::fromUtf8("\xE2\x82\xAC\xE2\x82\xAC") + emoji).repeated(5)}},
            {"a long paragraph over many chunks",
             {QString(300, QLatin1Char('a')) + QString::fromUtf8("\xD0\xB4").repeated(200)
                      + emoji.repeated(50),
              QString::fromUtf8("\xE2\x82\xAC").repeated(77) + "\nend"}},
    };
}

// The parameter is the chunk size, handed to the store's constructor; the whole set of cases runs
// once for each size.
class ChatTextStore : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(ChatTextStore, ReadsBackWhatWentInWithItsOffsets)
{
    for (const StoreCase &c : store_cases()) {
        SCOPED_TRACE(c.name);
        ChatText store(GetParam(), 4);
        QString expected;
        for (const QString &text : c.appends) {
            const QString added = held_form(text);
            const ChatText::Appended appended = store.append(text);
            // Compared before expected grows, so its size is still the offset where the new text
            // starts. After "one\r" the store holds 4 units, so "\ntwo" must report position 4 and
            // length 4.
            EXPECT_EQ(appended.position, expected.size());
            EXPECT_EQ(appended.length, added.size());
            // The last paragraph grew when the text begins with something other than a break.
            EXPECT_EQ(appended.last_grew, !added.isEmpty() && added[0] != QLatin1Char('\n'));
            expected += added;
        }
        // Fatal, because the loops below take their offsets from expected and would only add noise
        // if the sizes differed. It ends the whole test, the remaining cases included.
        ASSERT_EQ(store.size(), expected.size());
        EXPECT_EQ(store.is_empty(), expected.isEmpty());
        EXPECT_EQ(store.text(), expected);
        EXPECT_EQ(store.plain_text(), plain_form(expected));

        // Empty parts are kept, so n breaks make n + 1 paragraphs. The "breaks only" case holds
        // five line feeds and therefore six empty paragraphs.
        const QStringList paragraphs = expected.split(QLatin1Char('\n'));
        ASSERT_EQ(store.paragraph_count(), paragraphs.size());
        qsizetype start = 0;
        for (qsizetype p = 0; p < paragraphs.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(store.paragraph_start(p), start);
            EXPECT_EQ(store.paragraph_end(p), start + paragraphs[p].size());
            EXPECT_EQ(store.paragraph(p), paragraphs[p]);
            std::vector<char32_t> code_points;
            store.for_each_code_point(p,
                                      [&code_points](char32_t cp) { code_points.push_back(cp); });
            // The expected code points come from the joined paragraph, not from the separate
            // appends, so a pair split over two appends has to come out as one.
            EXPECT_EQ(code_points, code_points_of(paragraphs[p]));
            // The end offset is included: the position of a line break belongs to the paragraph it
            // closes. In "hello\nworld" offsets 0 to 5 are paragraph 0 and offset 6 starts
            // paragraph 1.
            for (qsizetype offset = start; offset <= start + paragraphs[p].size(); ++offset)
                EXPECT_EQ(store.paragraph_at(offset), p) << "offset " << offset;
            // The extra 1 steps over the line break, which belongs to the text but to no
            // paragraph's content.
            start += paragraphs[p].size() + 1;
        }

        // Every range, including those that cut a surrogate pair or start inside a paragraph.
        for (qsizetype from = 0; from <= expected.size(); from += 1 + expected.size() / 97)
            for (qsizetype to = from; to <= expected.size(); to += 1 + expected.size() / 89) {
                // Both steps are 1 for texts under 89 units, which tries each pair of offsets. The
                // long paragraph has 681 units, so both steps become 1 + 7 = 8 there, which keeps
                // the number of comparisons down.
                EXPECT_EQ(store.range(from, to), expected.mid(from, to - from))
                        << from << ".." << to;
                EXPECT_EQ(store.plain_range(from, to), plain_form(expected.mid(from, to - from)));
            }
        // Bounds outside the text are cut to it, at both ends, rather than refused.
        EXPECT_EQ(store.range(-5, expected.size() + 5), expected);
    }
}

// Chunks smaller than any code point sequence plus a line break, odd sizes that cut sequences
// everywhere, and the size the view uses.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, ChatTextStore, ::testing::Values(4, 5, 6, 7, 13, 64 * 1024));

// A plain TEST may share the fixture's name, since the parameterized tests are registered under
// the ChunkSizes/ prefix.
TEST(ChatTextStore, AnEmptyStoreHasOneEmptyParagraph)
{
    ChatText store;
    EXPECT_TRUE(store.is_empty());
    EXPECT_EQ(store.paragraph_count(), 1);
    EXPECT_EQ(store.paragraph_end(0), 0);
    EXPECT_EQ(store.paragraph(0), QString());
    EXPECT_EQ(store.text(), QString());
    // Empty text is neither a break nor growth, and the last check shows that it does not make the
    // store allocate a chunk either.
    const ChatText::Appended appended = store.append(QString());
    EXPECT_EQ(appended.length, 0);
    EXPECT_FALSE(appended.last_grew);
    EXPECT_EQ(store.byte_capacity(), 0U);
}

TEST(ChatTextStore, GrowsByWholeChunksAndKeepsUtf8Size)
{
    // Cyrillic takes two bytes, as in UTF-16, and ASCII one: the store is never larger than the
    // UTF-8 text plus one chunk.
    constexpr std::size_t chunk = 1024;
    ChatText store(chunk);
    const QString entry = QString::fromUtf8("[12:00:00] [nick] \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2"
                                            "\xD0\xB5\xD1\x82 hello");
    std::size_t utf8 = 0;
    for (int i = 0; i < 1000; ++i) {
        // The break goes before each entry but the first, so 1000 entries have 999 breaks; the
        // byte count below adds them the same way.
        store.append((i ? QStringLiteral("\n") : QString()) + entry);
        utf8 += static_cast<std::size_t>(entry.toUtf8().size()) + (i ? 1 : 0);
    }
    // One entry is 30 UTF-16 units and 36 UTF-8 bytes, so the total is 36,999 bytes. The only
    // multiple of 1024 within the two bounds that follow is 37 chunks, 37,888 bytes.
    EXPECT_EQ(store.byte_capacity() % chunk, 0U);
    EXPECT_LE(store.byte_capacity(), utf8 + chunk);
    EXPECT_GE(store.byte_capacity(), utf8);
    // Two bytes per unit is what the same text takes as UTF-16: 30,999 units, or 61,998 bytes.
    EXPECT_LT(store.byte_capacity(), static_cast<std::size_t>(store.size()) * 2);
}

// --- The columns -------------------------------------------------------------------------------

TEST(OffsetColumn, HoldsValuesNearAndFarApartAcrossBlocks)
{
    // Distances that fit 32 bits, and a block whose spread does not, next to ones that do again.
    const std::vector<qint64> values = {0,
                                        1,
                                        1,
                                        7,
                                        1000,
                                        (qint64(1) << 32) - 1,
                                        (qint64(1) << 32),
                                        (qint64(1) << 32) + 5,
                                        (qint64(1) << 40),
                                        (qint64(1) << 40) + 1,
                                        (qint64(1) << 40) + 2,
                                        (qint64(1) << 41)};
    // The block size decides which values share a block. With 1 each value stands alone; with 4
    // the first block spreads over 7 and the last over 2^40; with 64 all twelve values share one
    // block.
    for (const std::size_t block :
         {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(64)}) {
        SCOPED_TRACE(block);
        OffsetColumn column(block);
        for (const qint64 v : values)
            column.push_back(v);
        ASSERT_EQ(column.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(column[i], values[i]) << i;
        EXPECT_EQ(column.back(), values.back());
        for (const qint64 probe :
             {qint64(-1), qint64(0), qint64(1), qint64(6), qint64(7), (qint64(1) << 32) - 1,
              (qint64(1) << 32), (qint64(1) << 40) + 1, (qint64(1) << 42)}) {
            // The answer is the index of the first value greater than the probe: 0 for -1, 3 for 1
            // (past both equal values), and 12, the size, for 2^42.
            const auto expected = static_cast<std::size_t>(
                    std::upper_bound(values.begin(), values.end(), probe) - values.begin());
            EXPECT_EQ(column.upper_bound(probe), expected) << probe;
        }
    }
}

TEST(OffsetColumn, ShiftsEverythingFromAnIndexOn)
{
    struct Shift
    {
        std::size_t from;
        qint64 change;
    };
    // Each keeps the values in order, as the column asks; a shift by 2^33 makes distances that
    // need more than 32 bits inside a block, one back makes them fit again.
    const Shift shifts[]
            = {{0, 5},  {3, 2},  {4, -1},  {5, qint64(1) << 33}, {5, -(qint64(1) << 32)}, {9, -2},
               {11, 1}, {11, 0}, {12, 100}};
    for (const std::size_t block :
         {std::size_t(1), std::size_t(4), std::size_t(5), std::size_t(64)}) {
        SCOPED_TRACE(block);
        OffsetColumn column(block);
        std::vector<qint64> reference;
        for (qint64 v = 0; v < 12; ++v) {
            reference.push_back(v * 3);
            column.push_back(v * 3);
        }
        for (const Shift &shift : shifts) {
            // The shifts add up. Index 9 starts at 27 and reaches 2^32 + 31 after the shift by -2,
            // just above index 8 at 2^32 + 30. A start of 12 equals the size, so that last shift
            // must change nothing.
            column.add_from(shift.from, shift.change);
            for (std::size_t i = shift.from; i < reference.size(); ++i)
                reference[i] += shift.change;
            // Checks the table of shifts itself: an entry that broke the order would make both the
            // column's search and std::upper_bound meaningless.
            ASSERT_TRUE(std::is_sorted(reference.begin(), reference.end()));
            for (std::size_t i = 0; i < reference.size(); ++i)
                ASSERT_EQ(column[i], reference[i])
                        << "after shifting from " << shift.from << " at " << i;
            for (std::size_t i = 0; i < reference.size(); ++i)
                EXPECT_EQ(column.upper_bound(reference[i]),
                          static_cast<std::size_t>(
                                  std::upper_bound(reference.begin(), reference.end(), reference[i])
                                  - reference.begin()));
        }
        // A value appended after the shifts must read back as given, not moved by the changes made
        // before it.
        column.push_back(reference.back() + 1);
        EXPECT_EQ(column.back(), reference.back() + 1);
    }
}

TEST(OffsetColumn, TruncatesAndGrowsAgain)
{
    OffsetColumn column(4);
    for (qint64 v = 0; v < 10; ++v)
        column.push_back(v * 10);
    // Capacity counts whole blocks: 10 values in blocks of 4 need three blocks, so 12.
    EXPECT_EQ(column.capacity(), 12U);
    column.truncate(5);
    ASSERT_EQ(column.size(), 5U);
    EXPECT_EQ(column.back(), 40);
    // Five values need two blocks, so truncating gives the third one back.
    EXPECT_EQ(column.capacity(), 8U);
    // These land on indexes 5 to 8: three fill up the second block and 44 opens a new third one.
    // They start above 40 to keep the column in order.
    column.push_back(41);
    column.push_back(42);
    column.push_back(43);
    column.push_back(44);
    EXPECT_EQ(column[8], 44);
    EXPECT_EQ(column[3], 30);
    column.clear();
    EXPECT_TRUE(column.empty());
    EXPECT_EQ(column.capacity(), 0U);
}

TEST(BlockArray, KeepsValuesThroughBlocksAndTruncation)
{
    BlockArray<float> array(3);
    // Halves of small integers are exact in a float, so plain equality is enough in the checks
    // below.
    for (int i = 0; i < 10; ++i)
        array.push_back(static_cast<float>(i) / 2);
    ASSERT_EQ(array.size(), 10U);
    EXPECT_EQ(array.capacity(), 12U);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(array[i], static_cast<float>(i) / 2);
    // The element is writable in place; index 4 lies in the second block of three.
    array[4] = 99;
    EXPECT_EQ(array[4], 99);
    array.truncate(4);
    EXPECT_EQ(array.size(), 4U);
    EXPECT_EQ(array.back(), 1.5F);
    // Four values in blocks of 3 still need two blocks, so the second stays, partly filled.
    EXPECT_EQ(array.capacity(), 6U);
    array.push_back(7);
    // The new value takes the slot that held 99 before the truncation; the old value must not show
    // through.
    EXPECT_EQ(array[4], 7);
}

} // namespace
} // namespace marrowbeck::ui
