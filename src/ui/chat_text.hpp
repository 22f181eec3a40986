#pragma once
// The chat view's text, held compactly: a log that only grows, read mostly a paragraph at a time.
//
// The text is kept as UTF-8 in fixed-size chunks (chat text is mostly ASCII and Cyrillic, so this
// is half the size of UTF-16 or less), and the buffers never move once written: growing by a chunk
// costs no copy of what is held, and the memory in use never jumps to twice the text while a copy
// is made. A code point never straddles two chunks (a chunk that cannot take the next one whole
// is left with a few unused bytes at its end), so any run of a chunk decodes by itself. Surrogates
// that come unpaired are kept as three-byte sequences of their own, so every text reads back
// exactly as it went in.
//
// Offsets in the interface are UTF-16 units into the text as held, as a QString of it would have
// them. Each paragraph has its first UTF-16 offset and its first byte kept, in columns of 32-bit
// values relative to a 64-bit base per block; an offset inside a paragraph is found by decoding
// that paragraph alone.
//
// Paragraphs are separated by one line feed; a carriage return, a CR LF pair, a paragraph
// separator (U+2029) and the two characters U+FDD0 and U+FDD1 that a plain-text document takes as
// paragraph breaks are stored as that one line feed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QStringView>

namespace marrowbeck::ui {

// Values of any type in blocks of a fixed size: pushing never copies the earlier values.
template<typename T> class BlockArray
{
public:
    explicit BlockArray(std::size_t block_size = 4096) : block_size_(block_size) { }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T operator[](std::size_t i) const { return blocks_[i / block_size_][i % block_size_]; }
    T &operator[](std::size_t i) { return blocks_[i / block_size_][i % block_size_]; }
    T back() const { return (*this)[size_ - 1]; }
    void push_back(T value)
    {
        if (size_ == blocks_.size() * block_size_)
            blocks_.push_back(std::make_unique<T[]>(block_size_));
        (*this)[size_++] = value;
    }
    // Keeps the first `count` values (blocks no longer needed are given back).
    void truncate(std::size_t count)
    {
        if (count >= size_)
            return;
        size_ = count;
        blocks_.resize((count + block_size_ - 1) / block_size_);
    }
    void clear() { truncate(0); }
    std::size_t capacity() const { return blocks_.size() * block_size_; }

private:
    std::size_t block_size_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<T[]>> blocks_;
};

// A non-decreasing sequence of 64-bit values, held as 32-bit distances from the first value of
// their block. A block whose values spread too far for that holds them whole instead.
class OffsetColumn
{
public:
    explicit OffsetColumn(std::size_t block_size = 4096) : block_size_(block_size) { }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    qint64 operator[](std::size_t i) const;
    qint64 back() const { return (*this)[size_ - 1]; }
    // `value` must not be less than back().
    void push_back(qint64 value);
    // Adds `change` to every value from index `from` on; the sequence must stay non-decreasing.
    void add_from(std::size_t from, qint64 change);
    void truncate(std::size_t count);
    void clear() { truncate(0); }
    // The index of the first value greater than `value` (size() when there is none).
    std::size_t upper_bound(qint64 value) const;
    std::size_t capacity() const { return blocks_.size() * block_size_; }

private:
    struct Block
    {
        qint64 base = 0;
        std::vector<std::uint32_t> narrow; // value - base
        std::vector<qint64> wide; // the values themselves, once a distance needs more bits
        bool is_wide() const { return !wide.empty(); }
        std::size_t count() const { return is_wide() ? wide.size() : narrow.size(); }
    };
    static void widen(Block &block);

    std::size_t block_size_;
    std::size_t size_ = 0;
    std::vector<Block> blocks_;
};

class ChatText
{
public:
    // `chunk_bytes` (at least 4): the size of one text chunk.
    explicit ChatText(std::size_t chunk_bytes = 64 * 1024, std::size_t block_size = 4096);

    struct Appended
    {
        qsizetype position = 0; // where the added text begins (UTF-16 units)
        qsizetype length = 0; // UTF-16 units added, a CR LF pair counting as one line break
        bool last_grew = false; // the paragraph that was last before has more text now
    };
    // Adds `text` at the end; a paragraph break of any kind becomes one line feed.
    Appended append(QStringView text);

    // UTF-16 units held, line breaks included.
    qsizetype size() const { return size_; }
    bool is_empty() const { return size_ == 0; }
    // One more than the line breaks: an empty text has one, empty, paragraph.
    qsizetype paragraph_count() const { return static_cast<qsizetype>(unit_starts_.size()); }
    qsizetype paragraph_start(qsizetype paragraph) const
    {
        return unit_starts_[static_cast<std::size_t>(paragraph)];
    }
    // The offset of the paragraph's line break, or the end of the text for the last.
    qsizetype paragraph_end(qsizetype paragraph) const;
    // The paragraph holding `offset` (0 .. size()); the line break belongs to the one it ends.
    qsizetype paragraph_at(qsizetype offset) const;
    QString paragraph(qsizetype paragraph) const;
    // The held text from `from` to `to` (clamped to the text).
    QString range(qsizetype from, qsizetype to) const;
    QString text() const { return range(0, size_); }
    // As a plain-text document gives its text back: line separators (U+2028) as line feeds,
    // no-break spaces as blanks.
    QString plain_range(qsizetype from, qsizetype to) const;
    QString plain_text() const { return plain_range(0, size_); }

    // Calls `f(char32_t)` for every code point of the paragraph, in order (an unpaired surrogate
    // comes as itself).
    template<typename F> void for_each_code_point(qsizetype paragraph, F &&f) const;

    // Bytes the chunks have room for, and values the paragraph columns have room for.
    std::size_t byte_capacity() const { return chunks_.size() * chunk_bytes_; }
    std::size_t paragraph_capacity() const
    {
        return unit_starts_.capacity() + byte_starts_.capacity();
    }

private:
    // Positions of bytes: chunk index times chunk size plus the place in the chunk.
    qint64 end_position() const
    {
        return chunks_.empty() ? 0
                               : static_cast<qint64>((chunks_.size() - 1) * chunk_bytes_ + fill_);
    }
    qint64 paragraph_byte_end(qsizetype paragraph) const;
    void start_chunk();
    void put_units(QStringView units);
    // Decodes the bytes from `from` to `to` (positions), appending to `out`.
    QChar *decode(qint64 from, qint64 to, QChar *out) const;
    template<typename F> void for_each_piece(qint64 from, qint64 to, F &&f) const;

    std::size_t chunk_bytes_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<std::uint32_t> chunk_used_; // bytes written into each full chunk
    std::size_t fill_ = 0; // bytes written into the last chunk
    qsizetype size_ = 0;
    qsizetype special_characters_ = 0; // U+2028 and U+00A0, which read back otherwise
    OffsetColumn unit_starts_;
    OffsetColumn byte_starts_;
};

template<typename F> void ChatText::for_each_piece(qint64 from, qint64 to, F &&f) const
{
    const auto chunk_bytes = static_cast<qint64>(chunk_bytes_);
    while (from < to) {
        const auto chunk = static_cast<std::size_t>(from / chunk_bytes);
        const qint64 chunk_start = static_cast<qint64>(chunk) * chunk_bytes;
        const qint64 used
                = chunk + 1 < chunks_.size() ? chunk_used_[chunk] : static_cast<qint64>(fill_);
        const qint64 end = std::min(to, chunk_start + used);
        if (end > from)
            f(chunks_[chunk].get() + (from - chunk_start),
              chunks_[chunk].get() + (end - chunk_start));
        from = chunk_start + chunk_bytes;
    }
}

template<typename F> void ChatText::for_each_code_point(qsizetype paragraph, F &&f) const
{
    // A pair whose halves came in two appends is stored as two sequences; it is still one code
    // point of the text, so a high surrogate waits for what follows it.
    char32_t high = 0;
    const auto flush = [&] {
        if (high != 0) {
            f(high);
            high = 0;
        }
    };
    const qint64 from = byte_starts_[static_cast<std::size_t>(paragraph)];
    for_each_piece(from, paragraph_byte_end(paragraph), [&](const char *begin, const char *end) {
        const auto *c = reinterpret_cast<const unsigned char *>(begin);
        const auto *stop = reinterpret_cast<const unsigned char *>(end);
        while (c < stop) {
            const unsigned char lead = *c;
            if (lead < 0x80) {
                flush();
                f(static_cast<char32_t>(lead));
                ++c;
            } else if (lead < 0xE0) {
                flush();
                f(static_cast<char32_t>(((lead & 0x1F) << 6) | (c[1] & 0x3F)));
                c += 2;
            } else if (lead < 0xF0) {
                const auto unit = static_cast<char32_t>(((lead & 0x0F) << 12) | ((c[1] & 0x3F) << 6)
                                                        | (c[2] & 0x3F));
                c += 3;
                if (high != 0 && QChar::isLowSurrogate(unit)) {
                    f(QChar::surrogateToUcs4(static_cast<char16_t>(high),
                                             static_cast<char16_t>(unit)));
                    high = 0;
                    continue;
                }
                flush();
                if (QChar::isHighSurrogate(unit))
                    high = unit;
                else
                    f(unit);
            } else {
                flush();
                f(static_cast<char32_t>(((lead & 0x07) << 18) | ((c[1] & 0x3F) << 12)
                                        | ((c[2] & 0x3F) << 6) | (c[3] & 0x3F)));
                c += 4;
            }
        }
    });
    flush();
}

} // namespace marrowbeck::ui
