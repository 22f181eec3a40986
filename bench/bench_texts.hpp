#pragma once
// The chat texts every flood, anchor and latency run sends: deterministic, 40 to 60 bytes of UTF-8
// each, in the shapes a chat server sends (a bracketed time and nickname, join and leave lines,
// Cyrillic and Latin words). None begins or ends with white space, none holds a line break and none
// begins with "USERS:" or "users:", so the chat view shows each one exactly as sent (seconds shown
// by default) and the expected view is the texts joined by line breaks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace marrowbeck::bench {

inline constexpr std::size_t min_text_bytes = 40;
inline constexpr std::size_t max_text_bytes = 60;

// xorshift64*: the same texts on every run and machine.
class TextRandom
{
public:
    explicit TextRandom(std::uint64_t seed) : state_(seed ? seed : 1) { }
    std::uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 2685821657736338717ULL;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// `emoji` false swaps the one emoji word for a plain one (for telling glyph costs apart).
inline std::vector<std::string> make_chat_texts(std::size_t count, std::uint64_t seed = 20240611,
                                                bool emoji = true)
{
    static const char *const words[]
            = {"hello",       "world", "ok",     "see",     "you",  "later",  "what",   "about",
               "the",         "build", "привет", "как",     "дела", "хорошо", "завтра", "сервер",
               "чат",         "да",    "нет",    "спасибо", "ping", "lunch?", "12:30",  "a:b",
               "<b>bold</b>", "&amp;", "100%",   "файл",    "ага",  "🙂"};
    const char *const no_emoji = "ok";
    constexpr std::size_t word_count = sizeof(words) / sizeof(words[0]);
    TextRandom random(seed);
    std::vector<std::string> texts;
    texts.reserve(count);
    char buffer[64];
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t target
                = min_text_bytes + random.below(max_text_bytes - min_text_bytes + 1);
        std::string text;
        const std::size_t shape = random.below(20);
        const unsigned user = static_cast<unsigned>(random.below(500));
        if (shape == 0) {
            std::snprintf(buffer, sizeof buffer, "user%03u присоединился к чату ", user);
            text = buffer;
        } else if (shape == 1) {
            std::snprintf(buffer, sizeof buffer, "user%03u покинул чат ", user);
            text = buffer;
        } else {
            const unsigned seconds = static_cast<unsigned>((i * 7) % 86400);
            std::snprintf(buffer, sizeof buffer, "[%02u:%02u:%02u] [user%03u] ", seconds / 3600,
                          seconds / 60 % 60, seconds % 60, user);
            text = buffer;
        }
        // Words while they fit, then "#<index>" so that every text is unique; letters pad the
        // rest. Nothing ends in white space.
        std::string tail(1, '#');
        tail += std::to_string(i);
        for (;;) {
            const char *chosen = words[random.below(word_count)];
            const std::string word
                    = !emoji && std::string_view(chosen) == "🙂" ? no_emoji : chosen;
            if (text.size() + word.size() + 1 + tail.size() > target)
                break;
            text += word + " ";
        }
        if (text.back() != ' ')
            text += ' ';
        text += tail;
        while (text.size() < target)
            text += static_cast<char>('a' + random.below(26));
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace marrowbeck::bench
