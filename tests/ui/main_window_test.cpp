// The main window over a loopback server: the widget table, what the server's messages show,
// sending with its limits and notices, the status line, and the button pictures.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "ui/chat_log_view.hpp"
#include "ui/messenger_app.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

using namespace std::chrono_literals;
using window_test::press_return;
using window_test::run_until;
using window_test::type_text;

// Fills in only the clock fields and leaves the date fields zero, which is enough for an echo's
// time stamp: 9, 5, 3 shows as "[09:05:03]".
std::tm time_of_day(int hour, int minute, int second)
{
    std::tm value{};
    value.tm_hour = hour;
    value.tm_min = minute;
    value.tm_sec = second;
    return value;
}

// Fixture that opens one window at a time through start() and gives the tests two controls. `now`
// is the window's wall clock in seconds and may be moved while the window is open.
// `notice_duration` is copied into the options, so it has to be set before start().
class MainWindow : public window_test::ChatWindowTest
{
protected:
    // MainWindowPictures passes false because its tests put their own files into img.
    explicit MainWindow(bool with_pictures = true) : work_dir(with_pictures) { }

    // Builds the main window over a new connection to the loopback server and shows it.
    void start(const std::string &nickname = "anna")
    {
        MessengerOptions options;
        options.timing.reconnect_wait = 100ms;
        // The lambda captures the fixture, not the value, so each later change of `now` reaches
        // the open window. The local time is fixed on its own: moving `now` shifts the cooldown
        // but never the stamps in the chat view.
        options.wall_clock = [this] { return now; };
        options.local_time = [] { return time_of_day(9, 5, 3); };
        options.notice_duration = notice_duration;
        open_window({.nickname = nickname, .options = std::move(options)});
    }

    QString chat() const { return app->message_display->toPlainText(); }
    QString notice() const { return app->notification_label->cget("text"); }

    // Types `text` into the entry and presses Return.
    void send(const QString &text)
    {
        app->message_entry->setFocus();
        type_text(app->message_entry, text);
        press_return(app->message_entry);
    }

    // Compares everything the connection has received since it opened, not just the last message.
    // The stream has no marks between messages, so after two sends `bytes` has to be both texts
    // joined, such as "anna: aanna: b".
    bool server_got(std::size_t connection, const std::string &bytes)
    {
        return server.wait_for_bytes(connection,
                                     [&](const std::string &got) { return got == bytes; });
    }

    // The tests name settings.json and img by relative paths. As a member this is built before the
    // test body runs, so it is in place when start() creates the window.
    window_test::TempWorkDir work_dir;
    // Far enough from the initial last_message_time of 0 for the first send to pass the cooldown:
    // 1000 - 0 is well over 3 seconds.
    double now = 1000.0;
    std::chrono::milliseconds notice_duration{3000};
};

TEST_F(MainWindow, IsBuiltAsTheWidgetTableSays)
{
    // The two leading blanks show that the nickname is not trimmed: the title gets three blanks
    // after the dash, one of its own and two from the name, and the nickname label keeps them too.
    start("  anna");
    EXPECT_EQ(master->windowTitle(), "Marrowbeck -   anna");
    // Equal size, minimum and maximum mean that the user cannot resize the window, which the fixed
    // positions below rely on.
    EXPECT_EQ(master->size(), QSize(700, 350));
    EXPECT_EQ(master->minimumSize(), QSize(700, 350));
    EXPECT_EQ(master->maximumSize(), QSize(700, 350));

    // Positions are relative to the parent widget, so {9, 0} for a label in a frame is near that
    // frame's corner, not the window's. A size given as {} is an invalid QSize, which counts as
    // empty, and the loop then checks the position alone.
    struct Place
    {
        QWidget *widget;
        QPoint pos;
        QSize size; // empty: sized by its text
    };
    const Place places[] = {
            {app->message_display, {7, 4}, {500, 300}},
            {app->profile_frame, {518, 4}, {175, 150}},
            {app->profile_label, {9, 0}, {}},
            {app->nickname_label, {9, 23}, {}},
            {app->connection_status, {9, 45}, {}},
            {app->version_label, {9, 68}, {}},
            {app->users_frame, {518, 158}, {175, 180}},
            {app->users_label, {9, 0}, {}},
            {app->users_list, {18, 36}, {155, 100}},
            {app->message_entry, {7, 310}, {455, 28}},
            {app->send_button, {469, 310}, {30, 25}},
            {app->notification_label, {7, 280}, {}},
            {app->settings_button, {26, 105}, {120, 25}},
    };
    for (const Place &p : places) {
        // Ends the test on a null widget, since the next lines would dereference it.
        ASSERT_TRUE(p.widget);
        EXPECT_EQ(p.widget->pos(), p.pos) << p.widget->objectName().toStdString();
        if (!p.size.isEmpty()) {
            EXPECT_EQ(p.widget->size(), p.size) << p.widget->objectName().toStdString();
        }
    }
    EXPECT_EQ(app->profile_label->parentWidget(), app->profile_frame.data());
    EXPECT_EQ(app->settings_button->parentWidget(), app->profile_frame.data());
    EXPECT_EQ(app->users_list->parentWidget(), app->users_frame.data());
    // The notice line lies over the chat view's lower edge and is drawn above it.
    EXPECT_LT(app->notification_label->y(), app->message_display->geometry().bottom());
    // The chat view covers y 4 to 303 and the notice line starts at y 280, so the two overlap. If
    // the view came later in this list, it would paint over the notices.
    const QObjectList stacking = master->children(); // bottom to top
    EXPECT_GT(stacking.indexOf(app->notification_label), stacking.indexOf(app->message_display));

    struct Text
    {
        ThemedOptions *widget;
        QString text;
        int pixel_size;
        bool bold;
    };
    const Text texts[] = {
            {app->profile_label, "• Профиль", 14, true},
            {app->nickname_label, "     ★ Ник:   anna", 13, false},
            {app->connection_status, "     ● Статус: Онлайн", 13, false},
            {app->version_label, "     ◆ Версия: 1.0", 13, false},
            {app->users_label, "• Участники", 13, true},
            {app->notification_label, "", 12, false},
            {app->settings_button, "⚙️ Настройки", 12, false},
            {app->send_button, "", 13, false},
    };
    for (const Text &t : texts) {
        // ThemedOptions gives access to the option texts but not to the font, so the cast crosses
        // over to the QWidget side of the same object.
        auto *widget = dynamic_cast<QWidget *>(t.widget);
        EXPECT_EQ(t.widget->cget("text"), t.text);
        // The send button has no text, so the font values in its row are only fillers and go
        // unchecked.
        if (t.widget != app->send_button) {
            EXPECT_EQ(widget->font().pixelSize(), t.pixel_size) << t.text.toStdString();
            EXPECT_EQ(widget->font().bold(), t.bold) << t.text.toStdString();
        }
    }
    EXPECT_EQ(app->message_display->font().pixelSize(), 14);
    EXPECT_EQ(app->users_list->font().pixelSize(), 12);
    EXPECT_TRUE(app->settings_button->font().families().contains(colour_emoji_family()));

    // Colours that no theme changes.
    EXPECT_EQ(app->notification_label->cget("text_color"), "#ff3333");
    EXPECT_EQ(app->version_label->cget("text_color"), "#888888");
    EXPECT_EQ(app->message_display->cget("fg_color"),
              QString::fromStdString(app->themes.at("dark").text_box));

    // The chat view takes no typing.
    window_test::type_text(app->message_display, "zz");
    EXPECT_TRUE(app->users_list->isReadOnly());
    EXPECT_TRUE(chat().isEmpty());
    EXPECT_EQ(app->last_message_time, 0);
    EXPECT_EQ(app->message_cooldown, 3);
    EXPECT_EQ(app->max_message_length, 300);
    EXPECT_EQ(app->current_theme, "dark");
    EXPECT_TRUE(std::filesystem::exists("settings.json"));
}

TEST_F(MainWindow, TitleShowsTheNicknameExactlyAsTyped)
{
    // Qt reads "[*]" in a window title as the place of a modified mark and leaves it out.
    const std::string nicknames[]
            = {"a[*]b", "[*]", "[*][*]", "x [*][*][*] y", "[*[*]", "[[*]*]", "<b>&amp;</b>"};
    // The names hold runs of one, two and three marks because Qt treats them differently: it shows
    // a doubled mark as one literal "[*]" and takes a single one left over as the placeholder. The
    // remaining names have broken or nested brackets and markup.
    for (const std::string &nickname : nicknames) {
        SCOPED_TRACE(nickname);
        start(nickname);
        ASSERT_TRUE(master->windowHandle());
        // The native window's title is the text after Qt has dealt with the marks. windowTitle()
        // would return the string as it was set and could not show a lost "[*]". The handle exists
        // only once the native window does, hence the assertion before it.
        EXPECT_EQ(master->windowHandle()->title(),
                  QString::fromStdString("Marrowbeck - " + nickname));
        close_window();
    }
}

TEST_F(MainWindow, ShowsTheSendPictureAt20PixelsAfterScalingItTo50)
{
    start();
    ASSERT_TRUE(app->photo_send);
    ASSERT_TRUE(app->photo_file);
    EXPECT_EQ(app->photo_send->size(), QSize(50, 50));
    EXPECT_EQ(app->photo_file->size(), QSize(50, 50));
    EXPECT_TRUE(app->send_button->has_image());
    EXPECT_EQ(app->send_button->image_size(), QSize(20, 20));
}

TEST_F(MainWindow, ShowsServerTextAndUserListsAsPlainText)
{
    start();
    struct Step
    {
        std::string from_server;
        QString chat_view; // the whole chat view afterwards
        QString users_list; // the whole participants box afterwards
    };
    // The steps build on each other. The prefix is case-sensitive, so "users:carl" changes neither
    // box. A list is split at commas, keeps inner blanks and duplicates and drops blank names:
    // "Иван Петров,bob,bob, ," gives three lines. An empty list clears the box. Chat text is
    // trimmed at both ends, and its markup stays visible as typed.
    const Step steps[] = {
            {"USERS:anna, bob", "", "• anna\n• bob\n"},
            {"[12:34:56] [bob] <b>x</b>", "[12:34:56] [bob] <b>x</b>", "• anna\n• bob\n"},
            {"users:carl", "[12:34:56] [bob] <b>x</b>", "• anna\n• bob\n"},
            {"USERS:Иван Петров,bob,bob, ,", "[12:34:56] [bob] <b>x</b>",
             "• Иван Петров\n• bob\n• bob\n"},
            {"  <a href=\"http://x\">link</a>  ",
             "[12:34:56] [bob] <b>x</b>\n<a href=\"http://x\">link</a>",
             "• Иван Петров\n• bob\n• bob\n"},
            {"USERS:", "[12:34:56] [bob] <b>x</b>\n<a href=\"http://x\">link</a>", ""},
            {"[1:2:3] Привет",
             "[12:34:56] [bob] <b>x</b>\n<a href=\"http://x\">link</a>\n[1:2:3] Привет", ""},
    };
    for (const Step &step : steps) {
        // Each message goes as a read of its own: wait for the previous one to show.
        ASSERT_TRUE(server.send(0, step.from_server));
        // For a message that changes nothing this condition already holds before the bytes arrive,
        // so the wait ends at once. The 30 ms pause after it gives such a message time to do harm.
        EXPECT_TRUE(run_until([&] {
            return chat() == step.chat_view && app->users_list->toPlainText() == step.users_list;
        })) << step.from_server
            << "\nchat: " << chat().toStdString()
            << "\nusers: " << app->users_list->toPlainText().toStdString();
        run_until([] { return false; }, 30ms); // the dropped message must change nothing
        EXPECT_EQ(chat(), step.chat_view);
    }
}

TEST_F(MainWindow, TextThatArrivesDuringConstructionWaitsForTheEventLoop)
{
    // Connects and builds in two steps instead of calling start(), so that the text can already
    // lie in the socket when the window is made.
    ASSERT_TRUE(connect_client());
    ASSERT_TRUE(server.send(0, "early"));
    // Give the bytes time to reach the socket before the receive thread starts.
    std::this_thread::sleep_for(50ms);
    build_window("anna");
    // The event loop has not run since the window was built, so text received by now may be
    // waiting but must not be in the view.
    EXPECT_TRUE(chat().isEmpty());
    EXPECT_TRUE(run_until([&] { return chat() == "early"; }));
}

TEST_F(MainWindow, SendsTheChatLineAndShowsItsEcho)
{
    start("Иван");
    send("Привет <i>мир</i>");
    // The two formats differ: the server gets "nickname: text", while the chat view shows "[time]
    // [nickname] text". The server sends nothing back here, so the line in the view comes from the
    // client itself.
    EXPECT_TRUE(server_got(0, "Иван: Привет <i>мир</i>"));
    EXPECT_TRUE(run_until([&] { return chat() == "[09:05:03] [Иван] Привет <i>мир</i>"; }))
            << chat().toStdString();
    EXPECT_TRUE(app->message_entry->text().isEmpty());
    EXPECT_EQ(app->last_message_time, 1000.0);

    // The send button does the same; a text of blanks is sent as it is.
    now += 3.0;
    // The clock has just moved by exactly the 3 second cooldown, so this second send is let
    // through.
    app->message_entry->setText("   ");
    QTest::mouseClick(app->send_button, Qt::LeftButton);
    EXPECT_TRUE(server_got(0, "Иван: Привет <i>мир</i>Иван:    "));
    EXPECT_TRUE(run_until([&] {
        // The echo's text after its time is trimmed like any entry.
        return chat() == "[09:05:03] [Иван] Привет <i>мир</i>\n[09:05:03] [Иван]";
    })) << chat().toStdString();
}

TEST_F(MainWindow, SendLimitsShowNoticesAndKeepTheEntry)
{
    start();
    // Each of these letters is one QChar but two bytes in UTF-8. A text of 300 is 600 bytes and
    // still passes, so the limit counts characters, not bytes.
    const QString limit(300, QChar(u'ж'));
    const QString too_long = limit + QStringLiteral("ж");
    const QString too_long_notice = "Сообщение слишком длинное! Максимум 300 символов";

    struct Press
    {
        double at; // wall clock of the press
        QString text; // in the entry
        QString notice; // the notice line afterwards ("" : none shown)
        bool sent; // handed to a send worker
    };
    // Refused presses do not move last_message_time, so after the second row the waits all count
    // from 1000.0. The notice shows 3 minus the elapsed time with the fraction cut off: at 1002.4
    // that is 0.6, shown as 0, at 1000.5 it is 2.5, shown as 2, and at 999.0 it is 3 + 1 = 4.
    // During the cooldown even an empty entry gets the notice.
    const Press presses[] = {
            {1000.0, too_long, too_long_notice, false},
            {1000.0, limit, "", true}, // the first send is never held back; it clears the notice
            {1002.4, "x", "Подождите 0 сек. перед отправкой", false},
            {1000.5, "x", "Подождите 2 сек. перед отправкой", false},
            {1001.0, too_long, too_long_notice, false}, // length is checked first
            {1001.0, "", "Подождите 2 сек. перед отправкой", false},
            {999.0, "x", "Подождите 4 сек. перед отправкой", false}, // clock set back
            {1003.0, "x", "", true}, // exactly 3 s passes
    };
    std::string expected_bytes;
    for (const Press &press : presses) {
        now = press.at;
        app->message_entry->setText(press.text);
        // Called directly, so no event loop runs before the notice is read and no notice timer can
        // clear it in between.
        app->send_message();
        EXPECT_EQ(notice(), press.notice) << press.at;
        if (press.sent) {
            expected_bytes += "anna: " + press.text.toStdString();
            EXPECT_TRUE(app->message_entry->text().isEmpty());
            EXPECT_EQ(app->last_message_time, press.at);
            EXPECT_TRUE(server_got(0, expected_bytes));
        } else {
            EXPECT_EQ(app->message_entry->text(), press.text);
        }
    }

    // Later an empty press does nothing at all.
    now = 2000.0;
    // A send that goes through clears the notice line, so a notice that survives shows that the
    // empty press stopped before that point. The cooldown is long over: 2000 - 1003 = 997 seconds.
    app->show_notification("kept");
    app->message_entry->clear();
    app->send_message();
    EXPECT_EQ(notice(), "kept");
    EXPECT_EQ(app->last_message_time, 1003.0);
    run_until([] { return false; }, 50ms);
    EXPECT_EQ(server.received(0), expected_bytes);
}

TEST_F(MainWindow, EachNoticeHasItsOwnTimerAndAnEarlierOneClearsALaterNotice)
{
    // Set before start(), which copies it. The first notice's timer is due at 600 ms and the
    // second's at about 900 ms.
    notice_duration = 600ms;
    start();
    app->show_notification("first");
    const auto first_shown = std::chrono::steady_clock::now();
    run_until([] { return false; }, 300ms);
    app->show_notification("second");
    const auto second_shown = std::chrono::steady_clock::now();
    EXPECT_EQ(notice(), "second");
    ASSERT_TRUE(run_until([&] { return notice().isEmpty(); }));
    const auto cleared = std::chrono::steady_clock::now();
    // Cleared by the first notice's timer, well before the second's own would fire.
    EXPECT_GE(cleared - first_shown, 550ms);
    EXPECT_LT(cleared - second_shown, 550ms);
}

TEST_F(MainWindow, OfflineTextIsQueuedAndSentAfterTheReconnect)
{
    start();
    server.close(0);
    ASSERT_TRUE(run_until([&] { return !app->connection->is_connected(); }));
    // The end of the reading loop shows as offline; nothing reconnects yet.
    EXPECT_TRUE(run_until([&] {
        return app->connection_status->cget("text") == "○ Статус: Оффлайн"
                && app->connection_status->cget("text_color") == "#ff3333";
    }));
    run_until([] { return false; }, 50ms);
    EXPECT_EQ(server.connection_count(), 1u);

    // With nobody listening, the reconnect that the next send starts cannot succeed, so the queue
    // and the empty chat view can be checked at leisure.
    server.stop_listening();
    app->show_notification("shown");
    send("offline line");
    EXPECT_TRUE(app->message_entry->text().isEmpty());
    EXPECT_EQ(notice(), "shown"); // a queued text leaves the notice line alone
    EXPECT_EQ(app->last_message_time, 0);
    // The queue holds the bare text. The "anna: " in front is added when it is sent, as the bytes
    // on the second connection show.
    EXPECT_EQ(app->connection->unsent_messages_snapshot(),
              std::vector<std::string>{"offline line"});
    EXPECT_TRUE(app->connection->reconnect_running());
    EXPECT_TRUE(chat().isEmpty()); // no echo until it is sent
    // No cooldown while offline.
    send("second line");
    EXPECT_TRUE(app->message_entry->text().isEmpty());

    server.listen_again();
    // Index 1 below exists only after the second connection has been accepted.
    ASSERT_TRUE(server.wait_for_connections(2));
    EXPECT_TRUE(server_got(1, "anna: offline lineanna: second line"));
    EXPECT_TRUE(run_until([&] {
        return app->connection_status->cget("text") == "● Статус: Онлайн"
                && app->connection_status->cget("text_color") == "#00ff88";
    })) << app->connection_status->cget("text").toStdString();
    // Checked without a further wait: both echoes have to be in the view by the time the status
    // line turns back to online.
    EXPECT_EQ(chat(), "[09:05:03] [anna] offline line\n[09:05:03] [anna] second line");
}

TEST_F(MainWindow, ChatViewKeepsTrackOfEmptinessWithoutReadingItBack)
{
    start();
    // A line break goes in front of an entry only when the view already holds text. This entry
    // trims to nothing and leaves the view empty, so the next one starts without a break. The
    // later blank entry adds just its break, which makes the empty line between "first" and
    // "second".
    app->display_message("\n   ");
    EXPECT_TRUE(chat().isEmpty());
    app->display_message("[12:00:00] first");
    app->display_message("  ");
    app->display_message("second");
    EXPECT_EQ(chat(), "[12:00:00] first\n\nsecond");
}

TEST_F(MainWindow, AutoScrollFollowsTheSetting)
{
    start();
    // Changed while the window is open, so the setting has to be looked up for each message rather
    // than once at the start.
    app->settings["auto_scroll"] = false;
    for (int i = 0; i < 200; ++i)
        app->display_message("line " + std::to_string(i));
    // The view takes in what arrived at the next turn of the event loop.
    QScrollBar *bar = app->message_display->verticalScrollBar();
    ASSERT_TRUE(run_until([&] { return bar->maximum() > 0; }));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(app->message_display->top_line(), 0);

    app->settings["auto_scroll"] = true;
    app->display_message("last");
    EXPECT_TRUE(run_until([&] { return bar->value() == bar->maximum(); }));
    ChatLogView *view = app->message_display;
    // The last line sits at the bottom edge. With 201 lines and room for 18, for example, the top
    // line would be 183.
    EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count());
}

// Working directories with damaged or missing pictures.
class MainWindowPictures : public MainWindow
{
protected:
    MainWindowPictures() : MainWindow(false) { }
};

TEST_F(MainWindowPictures, AnyFailedPictureLeavesABlankSendButtonThatStillSends)
{
    struct Case
    {
        const char *name;
        bool send_ok;
        bool file_ok;
        // Writes text under the name send.png. It goes with send_ok false, since both would write
        // the same path.
        bool send_is_junk;
    };
    const Case cases[] = {
            {"send missing", false, true, false},
            {"file missing", true, false, false},
            {"both missing", false, false, false},
            {"send not a picture", false, true, true},
    };
    const auto img = std::filesystem::path("img");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left behind: copy_file throws when its target already
        // exists, and an old picture would hide a missing one.
        std::filesystem::remove_all(img);
        std::filesystem::create_directory(img);
        if (c.send_ok)
            std::filesystem::copy_file(window_test::source_img_dir() / "send.png",
                                       img / "send.png");
        if (c.send_is_junk)
            window_test::write_text_file(img / "send.png", "not a picture at all");
        if (c.file_ok)
            std::filesystem::copy_file(window_test::source_img_dir() / "file.png",
                                       img / "file.png");

        // The pictures are loaded while the window is built, so the capture covers start() alone
        // and ends before the checks print anything.
        testing::internal::CaptureStdout();
        start();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string prefix = "Ошибка при загрузке изображения: ";
        // rfind with position 0 can match only at the very start, so nothing may be printed before
        // the prefix.
        ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_GT(out.size(), prefix.size() + 1) << "the library's error text follows";
        EXPECT_EQ(out.back(), '\n');
        // One line even when both files are missing: the first failure ends the loading. It also
        // drops a picture that is fine by itself, so "file missing" leaves the send button blank
        // too.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_FALSE(app->photo_send);
        EXPECT_FALSE(app->photo_file);
        EXPECT_FALSE(app->send_button->has_image());
        EXPECT_EQ(app->send_button->size(), QSize(30, 25));

        app->message_entry->setText("still sends");
        QTest::mouseClick(app->send_button, Qt::LeftButton);
        // Each pass opens a connection of its own on the same server, so a fixed index 0 would fit
        // only the first case.
        EXPECT_TRUE(server_got(connection_index, "anna: still sends"));

        close_window();
    }
}

TEST_F(MainWindowPictures, PicturesOfAnyShapeAreScaledTo50By50)
{
    std::filesystem::create_directory("img");
    // One picture is taller than wide, the other wider than tall, and each has one side above 50
    // and one below. Reaching 50 by 50 therefore means stretching each side separately, without
    // keeping the proportions.
    QImage tall(37, 91, QImage::Format_RGB32);
    tall.fill(Qt::red);
    ASSERT_TRUE(tall.save("img/send.png"));
    QImage wide(300, 7, QImage::Format_Grayscale8);
    wide.fill(128);
    ASSERT_TRUE(wide.save("img/file.png"));

    testing::internal::CaptureStdout();
    start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(app->photo_send && app->photo_file);
    EXPECT_EQ(app->photo_send->size(), QSize(50, 50));
    EXPECT_EQ(app->photo_file->size(), QSize(50, 50));
    const QImage scaled = app->photo_send->toImage();
    EXPECT_EQ(QColor(scaled.pixel(25, 25)), QColor(Qt::red));
    // An opaque corner shows that the picture fills the whole square. Fitting it in with its
    // proportions kept would leave clear margins beside it.
    EXPECT_EQ(qAlpha(scaled.pixel(0, 0)), 255);
    EXPECT_EQ(app->send_button->image_size(), QSize(20, 20));
}

} // namespace
} // namespace marrowbeck::ui
