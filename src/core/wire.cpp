/*
 * Builds the outgoing texts and turns received bytes into sorted messages. Bytes pass first
 * through ReadAssembler::take, and its decoded text goes to sort_server_message, which leaves the
 * names to parse_user_list. Only the assembler keeps state between calls, so each connection needs
 * its own, fed in arrival order.
 */
#include "core/wire.hpp"

#include "core/text.hpp"

namespace marrowbeck {

namespace {
constexpr std::string_view user_list_prefix = "USERS:";
constexpr std::string_view dropped_prefix = "users:";
} // namespace

std::string nickname_greeting(std::string_view nickname)
{
    return std::string(nickname);
}

std::string chat_line(std::string_view nickname, std::string_view text)
{
    std::string line;
    line.reserve(nickname.size() + 2 + text.size());
    line.append(nickname).append(": ").append(text);
    return line;
}

std::vector<std::string> parse_user_list(std::string_view names)
{
    std::vector<std::string> users;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = names.find(',', start);
        // With no comma left the piece runs to the end, so the last name needs none after it:
        // "Ann, ,Bob" gives Ann and Bob.
        const std::string_view piece = names.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string_view name = trim_whitespace(piece);
        if (!name.empty())
            users.emplace_back(name);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return users;
}

ServerMessage sort_server_message(std::string_view message)
{
    ServerMessage sorted;
    if (message.starts_with(user_list_prefix)) {
        sorted.kind = ServerMessageKind::user_list;
        sorted.users = parse_user_list(message.substr(user_list_prefix.size()));
    } else if (message.starts_with(dropped_prefix)) {
        sorted.kind = ServerMessageKind::dropped;
    } else {
        sorted.kind = ServerMessageKind::chat_text;
        sorted.text = std::string(message);
    }
    return sorted;
}

ReadAssembler::Outcome ReadAssembler::take(std::string_view read)
{
    std::string bytes = std::move(carry_);
    // A moved-from string has unspecified contents; leftovers here would be put before the next
    // read again.
    carry_.clear();
    bytes.append(read);

    const Utf8Check check = check_utf8(bytes);
    switch (check.status) {
    case Utf8Status::valid:
        return {true, std::move(bytes)};
    case Utf8Status::incomplete_tail:
        // The tail is copied before the resize cuts it off: of 1024 bytes with a 2-byte tail, 1022
        // are returned.
        carry_.assign(bytes, bytes.size() - check.tail_bytes, check.tail_bytes);
        bytes.resize(bytes.size() - check.tail_bytes);
        return {true, std::move(bytes)};
    case Utf8Status::invalid:
        break;
    }
    return {false, {}};
}

} // namespace marrowbeck
