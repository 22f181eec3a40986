#pragma once
// The client's side of the chat wire protocol.
//
// Plain TCP, UTF-8 text, no framing of any kind: no terminator, no length prefix, no escaping.
// Out: the nickname greeting (the nickname alone, once, right after the first connect), chat lines
// ("nickname: text") and keep-alive probes (an empty send, nothing on the wire).
// In: each read of up to 1024 bytes is one server message: "USERS:" + comma-separated names is
// the participants list, anything beginning "users:" is dropped, everything else is chat text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marrowbeck {

inline constexpr std::size_t receive_buffer_size = 1024;

std::string nickname_greeting(std::string_view nickname);
std::string chat_line(std::string_view nickname, std::string_view text);

enum class ServerMessageKind { user_list, dropped, chat_text };

struct ServerMessage
{
    ServerMessageKind kind = ServerMessageKind::chat_text;
    std::vector<std::string> users; // user_list: trimmed, non-empty names in order, duplicates kept
    std::string text; // chat_text: the message unchanged
};

// Sorts one decoded message: untrimmed, case-sensitive, "USERS:" tested before "users:".
ServerMessage sort_server_message(std::string_view message);

// The names part after "USERS:": split at every ',', each piece trimmed, empty pieces dropped.
std::vector<std::string> parse_user_list(std::string_view names);

// Turns the reads of one connection into server messages. Each read is decoded as strict UTF-8 by
// itself, except that a character cut off by the end of a read is not an error: its 1-3 bytes are
// kept and put before the next read, so long Cyrillic text is not lost.
class ReadAssembler
{
public:
    struct Outcome
    {
        bool valid = true; // false: the bytes are not UTF-8; the reading loop ends
        // With valid: the decoded message. It is empty when the read held only the start of a cut
        // character; the caller then shows nothing and sorts nothing (an empty message is no
        // server message).
        std::string message;
    };

    // The carried bytes (at most 3) go before `read`; the whole is checked as strict UTF-8. After
    // an invalid read the assembler should not be used again: the connection is over.

    Outcome take(std::string_view read);
    std::size_t carried_bytes() const { return carry_.size(); }

private:
    std::string carry_;
};

} // namespace marrowbeck
