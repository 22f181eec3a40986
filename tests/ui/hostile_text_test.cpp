// A hostile server against the real main window: markup, terminal escapes, NUL bytes, direction
// overrides and reads of the full 1024 bytes are shown as the plain characters they are; lists
// of names far longer than one read, and a flood of lists, neither crash nor stall the window.

#if defined(__linux__)
#    include <linux/tcp.h>
#    include <netinet/in.h>
#    include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include "net/socket.hpp"
#include "platform/socket_diagnostics.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/messenger_app.hpp"
#include "ui/qt_hand_over.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

using namespace std::chrono_literals;
using window_test::run_until;

QString utf8(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The participants box's lines ("• name\n" each) back as names.
std::vector<std::string> names_in_box(const QString &box)
{
    std::vector<std::string> names;
    const QString bullet = QStringLiteral("• ");
    for (const QString &row : box.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names.push_back(
                (row.startsWith(bullet) ? row.mid(bullet.size()) : "?" + row).toStdString());
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

class HostileServer : public window_test::ChatWindowTest
{
protected:
    void SetUp() override { open_window({.keep_socket = &client_socket}); }

    QString chat() const { return app->message_display->toPlainText(); }
    QString box() const { return app->users_list->toPlainText(); }

    // Bytes the client's reading loop has not taken from its socket yet.
    long unread_by_client() const
    {
        return static_cast<long>(
                platform::unread_bytes(client_socket->native_handle()).value_or(0));
    }

    // Whether the system tells how many bytes a socket has received so far (read or not): only
    // Linux's TCP_INFO does among the platforms the client runs on.
    static constexpr bool counts_received_bytes =
#if defined(__linux__)
            true;
#else
            false;
#endif

    // Bytes the client's socket has received so far, read or not (0 where the system does not
    // tell; see counts_received_bytes).
    std::uint64_t received_by_client() const
    {
#if defined(__linux__)
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(client_socket->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_bytes_received;
#else
        return 0;
#endif
    }

    window_test::TempWorkDir work_dir;
    std::shared_ptr<Socket> client_socket; // kept to look at what is still unread
};

TEST_F(HostileServer, MarkupEscapesAndControlsAreShownAsThePlainCharacters)
{
    struct Case
    {
        const char *what;
        std::string from_server; // one read
        QString shown; // the entry it makes
    };
    const std::string nul_text("a\0b\0", 4);
    const std::string long_ascii(1024, 'x');
    std::string long_cyrillic;
    for (int i = 0; i < 512; ++i)
        long_cyrillic += "ж"; // 1024 bytes
    const Case cases[] = {
            {"bold", "<b>x</b>", "<b>x</b>"},
            {"image", "<img src=x>", "<img src=x>"},
            {"entity", "&amp;", "&amp;"},
            {"table and script", "<table><tr><td>1</td></tr></table><script>x()</script>",
             "<table><tr><td>1</td></tr></table><script>x()</script>"},
            {"markup after a time", "[12:34:56] [bob] <i>hi</i> &lt;",
             "[12:34:56] [bob] <i>hi</i> &lt;"},
            {"colour escape", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
            {"title escape", "\x1b]0;owned\x07!", "\x1b]0;owned\x07!"},
            {"NUL bytes", nul_text, utf8(nul_text)},
            {"right-to-left override", "abc\u202Edef\u202C", utf8("abc\u202Edef\u202C")},
            {"isolates and marks", "\u2067x\u2069\u200F\u061C", utf8("\u2067x\u2069\u200F\u061C")},
            {"1024 bytes, ASCII", long_ascii, utf8(long_ascii)},
            {"1024 bytes, Cyrillic", long_cyrillic, utf8(long_cyrillic)},
    };

    QString expected;
    for (const Case &c : cases) {
        // Each message is its own read: wait for it before the next one goes.
        ASSERT_TRUE(server.send(0, c.from_server)) << c.what;
        expected += (expected.isEmpty() ? "" : "\n") + c.shown;
        ASSERT_TRUE(run_until([&] { return chat() == expected; })) << c.what;
    }

    // One line per entry, every character as it came: the chat view holds plain text only (it
    // has no formats, images or links to give any of it).
    EXPECT_EQ(app->message_display->paragraph_count(), static_cast<qsizetype>(std::size(cases)));
    EXPECT_EQ(chat().toStdString(), expected.toStdString());
    EXPECT_FALSE(app->master->windowTitle().contains("owned"));

    // Laying out and painting all of it (direction overrides, controls, long lines) works.
    EXPECT_FALSE(master->grab().isNull());
    EXPECT_TRUE(box().isEmpty());
}

TEST_F(HostileServer, AListLongerThanOneReadShowsItsFirstReadAndTheRestAsChatText)
{
    // 3000 names in one write: the reading loop takes at most 1024 bytes at a time, so only the
    // first read is a user list; the later reads are chat text like any other.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back("user" + std::to_string(i));
    const std::string list = "USERS:" + joined(names);
    ASSERT_GT(list.size(), 10u * 1024);
    ASSERT_TRUE(server.send(0, list));

    // Entries are split at read boundaries only; no white space to trim, nothing filtered.
    auto rest_shown = [&] { return chat().remove(QLatin1Char('\n')).toStdString(); };
    auto accounted = [&] {
        const std::string head = "USERS:" + joined(names_in_box(box()));
        const std::string rest = rest_shown();
        return !box().isEmpty() && head.size() <= 1024
                && (list == head + rest || list == head + "," + rest);
    };
    ASSERT_TRUE(run_until(accounted, 20s)) << "box: " << box().left(200).toStdString()
                                           << "...\nchat: " << chat().left(200).toStdString()
                                           << "... (" << chat().size() << " characters)";
    const std::vector<std::string> shown = names_in_box(box());
    EXPECT_GE(shown.size(), 50u);
    // The box holds the list's first names in order (the last one possibly cut by the read).
    for (std::size_t i = 0; i + 1 < shown.size(); ++i)
        EXPECT_EQ(shown[i], names[i]);
    for (const QString &entry : chat().split(QLatin1Char('\n')))
        EXPECT_LE(entry.toUtf8().size(), 1024);
}

// A byte-order mark is a character like any other: kept at the start of the first entry of the
// empty view, of a later entry, and of a name.
TEST_F(HostileServer, AByteOrderMarkAtTheStartOfAMessageIsShown)
{
    const std::string bom = "\xEF\xBB\xBF";
    const QString mark(QChar(0xFEFF));
    ASSERT_TRUE(server.send(0, bom + "first"));
    ASSERT_TRUE(run_until([&] { return chat().endsWith(QStringLiteral("first")); }));
    EXPECT_EQ(chat(), mark + "first");
    // Sent only once the first is shown, so that it is a read of its own.
    ASSERT_TRUE(server.send(0, bom + "second"));
    ASSERT_TRUE(run_until([&] { return chat().endsWith(QStringLiteral("second")); }));
    EXPECT_EQ(chat(), mark + "first\n" + mark + "second");
    ASSERT_TRUE(server.send(0, "USERS:" + bom + "anna"));
    ASSERT_TRUE(run_until([&] { return box().contains(QStringLiteral("anna")); }));
    EXPECT_EQ(box(), QStringLiteral("• ") + mark + "anna\n");
}

TEST_F(HostileServer, AFloodOfUserListsEndsWithTheLastOneAndTheWindowKeepsTicking)
{
    if (!counts_received_bytes)
        GTEST_SKIP() << "would check that a flood of 500 user lists ends with the last list shown "
                        "while the window keeps ticking; it sends the last list only once the "
                        "client's socket has received every earlier byte, a count (TCP_INFO) "
                        "this system does not give";
    // 500 lists, each one write of exactly 1024 bytes, the most one read takes (a longer list
    // cannot be one message: see the test above). About 250 names each, 125,000 in all; each
    // list's first name says which list it is.
    constexpr int list_count = 500;
    std::vector<std::string> lists;
    for (int k = 0; k < list_count; ++k) {
        std::string list = "USERS:list" + std::to_string(1000 + k);
        for (int i = 0; list.size() < 1024 - 5; ++i)
            list += "," + std::to_string(i);
        list += "," + std::string(1024 - list.size() - 1, 'z');
        ASSERT_EQ(list.size(), 1024u);
        lists.push_back(list);
    }
    auto box_for = [](const std::string &list) {
        QString text;
        for (const QString &name : utf8(list.substr(6)).split(QLatin1Char(',')))
            text += QStringLiteral("• ") + name + QLatin1Char('\n');
        return text;
    };
    const QString last_box = box_for(lists.back());

    // The window's pulse: a 10 ms timer. Its largest gap while the flood is carried out shows
    // whether the GUI thread kept painting and taking input. The bound is loose on purpose (it
    // must hold under the sanitizers on a loaded machine); the benchmark measures the real figure.
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = clock.elapsed();
    qint64 largest_gap = 0;
    int last_list_seen = -1;
    bool lists_in_order = true;
    QTimer pulse;
    pulse.setInterval(10);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        largest_gap = std::max(largest_gap, now - last_tick);
        last_tick = now;
        // The box only ever moves on to a later list.
        const QString first = app->users_list->document()->firstBlock().text();
        if (first.startsWith(QStringLiteral("• list"))) {
            const int seen = first.mid(6, 4).toInt() - 1000;
            lists_in_order = lists_in_order && seen >= last_list_seen;
            last_list_seen = seen;
        }
    });
    pulse.start();

    std::atomic<bool> sent_all{false};
    std::atomic<bool> send_failed{false};
    std::atomic<std::size_t> queued_for_window{0};
    std::thread flood([&] {
        std::uint64_t sent = 0;
        for (std::size_t k = 0; k < lists.size(); ++k) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            const bool last = k + 1 == lists.size();
            // The wire has no framing: a list stays one read only while the transport keeps the
            // write whole, which a loaded machine does not promise. Keeping the client's unread
            // bytes low keeps nearly every list whole; the last list goes only once the reading
            // loop has taken every earlier byte, so it is one read of its own whatever happened
            // before it, and it is carried out behind the updates still queued for the window.
            auto hold_back = [&] {
                return last ? received_by_client() < sent || unread_by_client() > 0
                            : unread_by_client() > 8 * 1024;
            };
            while (hold_back() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (last)
                queued_for_window = app->hand_over->pending();
            if (!server.send(0, lists[k])) {
                send_failed = true;
                return;
            }
            sent += lists[k].size();
        }
        sent_all = true;
    });
    last_tick = clock.elapsed();
    const bool ended
            = run_until([&] { return send_failed || (sent_all && box() == last_box); }, 30s);
    pulse.stop();
    flood.join();

    ASSERT_FALSE(send_failed);
    ASSERT_TRUE(ended) << "box begins: " << box().left(80).toStdString();
    EXPECT_EQ(box(), last_box);
    EXPECT_TRUE(lists_in_order);
    EXPECT_LT(largest_gap, 200) << "ms between two ticks of a 10 ms timer during the flood";
    // A list the transport split shows its later part as chat text, never as a list of its own.
    const QStringList fragments = chat().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &fragment : fragments) {
        EXPECT_FALSE(fragment.startsWith(QStringLiteral("USERS:"))) << fragment.toStdString();
        EXPECT_LE(fragment.toUtf8().size(), 1024);
    }
    std::printf("user-list flood: %d lists of 1024 bytes, largest gap of a 10 ms timer %lld ms, "
                "%zu updates still queued for the window when the last list went out, %lld chat "
                "entries from lists the transport split\n",
                list_count, static_cast<long long>(largest_gap), queued_for_window.load(),
                static_cast<long long>(fragments.size()));

    // Still serving: the next message shows at once.
    ASSERT_TRUE(server.send(0, "after the flood"));
    EXPECT_TRUE(run_until([&] { return chat().endsWith(QStringLiteral("after the flood")); }));
}

} // namespace
} // namespace marrowbeck::ui
