/*
 * Stores appended text as UTF-8 chunks and turns it back into UTF-16 by paragraph or by range.
 * ChatText::append cuts its input at paragraph breaks, has put_units encode the runs between them
 * into the last chunk, and records where the next paragraph starts in two OffsetColumns, one
 * counting UTF-16 units and one byte positions. Both columns get their entries together, so one
 * index names the same paragraph in either. Reading goes the other way: a binary search in the
 * unit column finds the paragraph, the byte column says where its bytes lie, and decode walks the
 * chunks between.
 */
#include "ui/chat_text.hpp"

#include <algorithm>
#include <limits>

namespace marrowbeck::ui {

namespace {

// Kept as a signed 64-bit value so that distances compare with it without narrowing or a change of
// sign.
constexpr qint64 narrow_limit = std::numeric_limits<std::uint32_t>::max();

// What starts a new paragraph when a plain-text document takes text in.
bool breaks_paragraph(char16_t u)
{
    return u == u'\n' || u == u'\r' || u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1;
}

// These are stored unchanged and only counted, so that plain_range can skip its replacing pass
// when the text holds none.
bool is_special(char16_t u)
{
    return u == QChar::LineSeparator || u == QChar::Nbsp;
}

} // namespace

// --- OffsetColumn --------------------------------------------------------------------------------

qint64 OffsetColumn::operator[](std::size_t i) const
{
    // Plain division finds the block because push_back opens a new one only when those before it
    // are full; only the last may be part filled.
    const Block &block = blocks_[i / block_size_];
    const std::size_t j = i % block_size_;
    return block.is_wide() ? block.wide[j] : block.base + block.narrow[j];
}

// The block must hold at least one value: is_wide() tells the two forms apart by `wide` not being
// empty.
void OffsetColumn::widen(Block &block)
{
    block.wide.reserve(block.narrow.capacity());
    for (const std::uint32_t distance : block.narrow)
        block.wide.push_back(block.base + distance);
    block.narrow = {};
}

void OffsetColumn::push_back(qint64 value)
{
    // Also true for an empty column (0 == 0), so the first value opens the first block. That value
    // becomes the base and is stored as distance 0.
    if (size_ == blocks_.size() * block_size_) {
        Block block;
        block.base = value;
        block.narrow.reserve(block_size_);
        blocks_.push_back(std::move(block));
    }
    Block &block = blocks_.back();
    if (!block.is_wide() && value - block.base > narrow_limit)
        widen(block);
    if (block.is_wide())
        block.wide.push_back(value);
    else
        block.narrow.push_back(static_cast<std::uint32_t>(value - block.base));
    ++size_;
}

// Only the block holding `from` needs its values touched one by one; a later narrow block moves as
// a whole with its base. With base 10 and distances 0, 3, 7, add_from(1, 2) gives distances 0, 5,
// 9, which read as 10, 15, 19.
void OffsetColumn::add_from(std::size_t from, qint64 change)
{
    if (change == 0 || from >= size_)
        return;
    const std::size_t first_block = from / block_size_;
    Block &block = blocks_[first_block];
    const std::size_t j = from % block_size_;
    // A wide block's base is not kept up to date from here on; its values stand on their own.
    if (block.is_wide()) {
        for (std::size_t k = j; k < block.wide.size(); ++k)
            block.wide[k] += change;
    } else if (j == 0) {
        block.base += change;
    } else {
        // Distances from the base only grow here if the change is positive; a negative one keeps
        // them at or above the first value's, as the sequence stays ordered.
        const qint64 largest = block.base + block.narrow.back() + change;
        // The last distance is the largest of an ordered block, so checking it alone covers the
        // others.
        if (largest - block.base > narrow_limit) {
            widen(block);
            for (std::size_t k = j; k < block.wide.size(); ++k)
                block.wide[k] += change;
        } else {
            for (std::size_t k = j; k < block.narrow.size(); ++k)
                block.narrow[k] = static_cast<std::uint32_t>(block.narrow[k] + change);
        }
    }
    for (std::size_t b = first_block + 1; b < blocks_.size(); ++b) {
        if (blocks_[b].is_wide())
            for (qint64 &value : blocks_[b].wide)
                value += change;
        else
            blocks_[b].base += change;
    }
}

void OffsetColumn::truncate(std::size_t count)
{
    if (count >= size_)
        return;
    size_ = count;
    // Rounds up: 4097 values in blocks of 4096 keep two blocks, the second cut to one value below.
    // When the count is a multiple of the block size, the last block kept is full and needs no
    // cut.
    blocks_.resize((count + block_size_ - 1) / block_size_);
    if (count % block_size_ != 0) {
        Block &block = blocks_.back();
        if (block.is_wide())
            block.wide.resize(count % block_size_);
        else
            block.narrow.resize(count % block_size_);
    }
}

std::size_t OffsetColumn::upper_bound(qint64 value) const
{
    // The first block whose first value is greater; the answer lies in the block before it.
    const auto after = std::upper_bound(
            blocks_.begin(), blocks_.end(), value, [this](qint64 v, const Block &block) {
                // A wide block is compared by its first value, since add_from may have left its
                // base behind.
                return v < (block.is_wide() ? block.wide.front() : block.base);
            });
    // Either the column is empty or even its first value is greater.
    if (after == blocks_.begin())
        return 0;
    const Block &block = *(after - 1);
    const auto index = static_cast<std::size_t>(after - 1 - blocks_.begin());
    std::size_t within = 0;
    if (block.is_wide()) {
        within = static_cast<std::size_t>(
                std::upper_bound(block.wide.begin(), block.wide.end(), value) - block.wide.begin());
    } else {
        const qint64 distance = value - block.base;
        // No stored distance can exceed the limit, so the whole block counts. The test also keeps
        // a larger distance from being cut to 32 bits by the cast below.
        within = distance >= narrow_limit
                ? block.narrow.size()
                : static_cast<std::size_t>(std::upper_bound(block.narrow.begin(),
                                                            block.narrow.end(),
                                                            static_cast<std::uint32_t>(distance))
                                           - block.narrow.begin());
    }
    // When nothing in the block is greater, this is the index of the next block's first value, or
    // size() after the last block. With blocks of four holding 0, 3, 7, 7 and 9, 12, looking for 7
    // gives 0 * 4 + 4 = 4, where the 9 is.
    return index * block_size_ + within;
}

// --- ChatText ------------------------------------------------------------------------------------

ChatText::ChatText(std::size_t chunk_bytes, std::size_t block_size)
    : chunk_bytes_(std::max<std::size_t>(4, chunk_bytes)), unit_starts_(block_size),
      byte_starts_(block_size)
{
    // The empty text already has one paragraph, starting at 0. This entry also guarantees that
    // paragraph_at finds a paragraph for offset 0.
    unit_starts_.push_back(0);
    byte_starts_.push_back(0);
}

void ChatText::start_chunk()
{
    // The fill of the chunk being left must be noted before fill_ is reset: for_each_piece needs
    // it to skip the unused bytes at that chunk's end.
    if (!chunks_.empty())
        chunk_used_.push_back(static_cast<std::uint32_t>(fill_));
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_bytes_));
    fill_ = 0;
}

void ChatText::put_units(QStringView units)
{
    const char16_t *u = units.utf16();
    const char16_t *const end = u + units.size();
    while (u < end) {
        // Four bytes are the longest sequence, so with that much room at least one more code point
        // fits and the loop below advances.
        if (chunks_.empty() || chunk_bytes_ - fill_ < 4)
            start_chunk();
        char *const first = chunks_.back().get() + fill_;
        char *out = first;
        // Units that surely fit go in without a check per code point: three bytes each at most,
        // and a pair four for its two, even one that the last of them begins.
        const auto fits = static_cast<std::ptrdiff_t>((chunk_bytes_ - fill_ - 1) / 3);
        const char16_t *const stop = u + std::min(end - u, fits);
        while (u < stop) {
            const char16_t c = *u++;
            if (c < 0x80) {
                *out++ = static_cast<char>(c);
            } else if (c < 0x800) {
                *out++ = static_cast<char>(0xC0 | (c >> 6));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (QChar::isHighSurrogate(c) && u < end && QChar::isLowSurrogate(*u)) {
                // The low half may lie beyond `stop`, which is why the look-ahead is bounded by
                // `end`.
                const char32_t code_point = QChar::surrogateToUcs4(c, *u++);
                *out++ = static_cast<char>(0xF0 | (code_point >> 18));
                *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
            } else {
                // Also an unpaired surrogate, as a sequence of its own.
                *out++ = static_cast<char>(0xE0 | (c >> 12));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        fill_ += static_cast<std::size_t>(out - first);
    }
}

ChatText::Appended ChatText::append(QStringView text)
{
    Appended appended;
    appended.position = size_;
    // The index of the paragraph that was last before this call; text added while it is still the
    // last one makes it grow.
    const qsizetype open = paragraph_count() - 1;
    qsizetype run_start = 0;
    const char16_t *units = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = units[i];
        // The quick way out for most characters: no break lies strictly between the carriage
        // return and U+2028. The no-break space does, so it is counted here, and is_special below
        // then only meets U+2028.
        if (c < 0x2028 && c > u'\r') {
            if (c == QChar::Nbsp)
                ++special_characters_;
            continue;
        }
        if (is_special(c))
            ++special_characters_;
        if (!breaks_paragraph(c))
            continue;
        // A break with no text before it leaves last_grew false, as the old paragraph is ended but
        // not lengthened.
        if (i > run_start && paragraph_count() - 1 == open)
            appended.last_grew = true;
        put_units(text.mid(run_start, i - run_start));
        size_ += i - run_start;
        if (c == u'\r' && i + 1 < text.size() && units[i + 1] == u'\n')
            ++i;
        // A line feed needs one byte, so it may still go into the last bytes of a chunk that
        // put_units would leave unused.
        if (chunks_.empty() || fill_ == chunk_bytes_)
            start_chunk();
        chunks_.back()[fill_++] = '\n';
        ++size_;
        unit_starts_.push_back(size_);
        // Taken after the line feed is written, so the byte before this position is that line
        // feed. If the next run opens a new chunk, this position stays in the old one, at its used
        // end, and for_each_piece moves on from there.
        byte_starts_.push_back(end_position());
        run_start = i + 1;
    }
    if (run_start < text.size()) {
        if (paragraph_count() - 1 == open)
            appended.last_grew = true;
        put_units(text.mid(run_start));
        size_ += text.size() - run_start;
    }
    appended.length = size_ - appended.position;
    return appended;
}

// For "ab\ncd" the starts are 0 and 3: paragraph 0 ends at 2, its line feed, and paragraph 1 at 5,
// the size of the text.
qsizetype ChatText::paragraph_end(qsizetype paragraph) const
{
    const auto next = static_cast<std::size_t>(paragraph) + 1;
    return next < unit_starts_.size() ? unit_starts_[next] - 1 : size_;
}

qint64 ChatText::paragraph_byte_end(qsizetype paragraph) const
{
    // Stepping back one byte is enough because the line feed is a single byte in the same chunk as
    // the position after it.
    const auto next = static_cast<std::size_t>(paragraph) + 1;
    return next < byte_starts_.size() ? byte_starts_[next] - 1 : end_position();
}

// In "ab\ncd", offset 2 (the line feed) has one start at or below it, giving paragraph 0; offset 3
// has two, giving paragraph 1. An offset equal to size() gives the last paragraph.
qsizetype ChatText::paragraph_at(qsizetype offset) const
{
    return static_cast<qsizetype>(unit_starts_.upper_bound(offset)) - 1;
}

// `out` must have room for every unit decoded; the callers size it from the unit column. Returns
// the place after the last unit written. A surrogate stored on its own comes back as one unit, so
// halves that came in separate appends stand side by side again.
QChar *ChatText::decode(qint64 from, qint64 to, QChar *out) const
{
    char16_t *o = reinterpret_cast<char16_t *>(out);
    for_each_piece(from, to, [&o](const char *begin, const char *end) {
        const auto *c = reinterpret_cast<const unsigned char *>(begin);
        const auto *stop = reinterpret_cast<const unsigned char *>(end);
        while (c < stop) {
            const unsigned char lead = *c;
            if (lead < 0x80) {
                *o++ = lead;
                ++c;
            } else if (lead < 0xE0) {
                *o++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (c[1] & 0x3F));
                c += 2;
            } else if (lead < 0xF0) {
                *o++ = static_cast<char16_t>(((lead & 0x0F) << 12) | ((c[1] & 0x3F) << 6)
                                             | (c[2] & 0x3F));
                c += 3;
            } else {
                const char32_t code_point = ((lead & 0x07) << 18) | ((c[1] & 0x3F) << 12)
                        | ((c[2] & 0x3F) << 6) | (c[3] & 0x3F);
                *o++ = QChar::highSurrogate(code_point);
                *o++ = QChar::lowSurrogate(code_point);
                c += 4;
            }
        }
    });
    return reinterpret_cast<QChar *>(o);
}

QString ChatText::paragraph(qsizetype paragraph) const
{
    const qsizetype length = paragraph_end(paragraph) - paragraph_start(paragraph);
    QString text(length, Qt::Uninitialized);
    decode(byte_starts_[static_cast<std::size_t>(paragraph)], paragraph_byte_end(paragraph),
           text.data());
    return text;
}

QString ChatText::range(qsizetype from, qsizetype to) const
{
    from = std::clamp<qsizetype>(from, 0, size_);
    to = std::clamp<qsizetype>(to, from, size_);
    if (from == to)
        return {};
    // Whole paragraphs are decoded, then cut: an offset inside a paragraph is only known by
    // reading it.
    const qsizetype first = paragraph_at(from);
    // `to` is exclusive; using to - 1 avoids decoding a further paragraph when the range stops
    // right at its start.
    const qsizetype last = paragraph_at(to - 1);
    const qsizetype start = paragraph_start(first);
    // Takes in the line feed after the last paragraph if there is one, and byte_end below does the
    // same, so units and bytes cover the same text. For "ab\ncd", range(1, 4) decodes all five
    // units and cuts out "b\nc".
    const qsizetype end = paragraph_end(last) + (last + 1 < paragraph_count() ? 1 : 0);
    QString text(end - start, Qt::Uninitialized);
    const qint64 byte_end = last + 1 < paragraph_count()
            ? byte_starts_[static_cast<std::size_t>(last) + 1]
            : end_position();
    decode(byte_starts_[static_cast<std::size_t>(first)], byte_end, text.data());
    if (from == start && to == end)
        return text;
    return text.mid(from - start, to - from);
}

QString ChatText::plain_range(qsizetype from, qsizetype to) const
{
    QString text = range(from, to);
    if (special_characters_ == 0)
        return text;
    // Each replacement is one unit for one, so offsets into this text and into the held text
    // agree.
    for (QChar &c : text) {
        if (c.unicode() == QChar::LineSeparator)
            c = QLatin1Char('\n');
        else if (c.unicode() == QChar::Nbsp)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace marrowbeck::ui
