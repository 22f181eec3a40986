// The program's top level driven in-process: the nickname and server windows, the port error box,
// the greeting and the main window, and how each way of ending gives its exit status.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include "client_process.hpp"
#include "core/placement.hpp"
#include "platform/standard_streams.hpp"
#include "support/loopback_server.hpp"
#include "ui/startup.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

using namespace std::chrono_literals;
using window_test::press_return;
using window_test::run_until;
using window_test::type_text;
using window_test::visible_window;

// Runs the client with `scenario` started from its event loop, and returns the exit status. Once
// the scenario is over, every window still open is closed, so a failed step cannot hang the run.
int run_with(const std::function<void()> &scenario, MessengerOptions options = {},
             FontWarmUp *fonts = nullptr)
{
    QTimer::singleShot(0, [&] {
        scenario();
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible())
                window->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(60s);
    return run_client(*static_cast<QApplication *>(QCoreApplication::instance()),
                      std::move(options), fonts);
}

QWidget *wait_for_window(const QString &name)
{
    QWidget *found = nullptr;
    run_until([&] { return (found = visible_window(name)) != nullptr; });
    return found;
}

template<typename Widget> Widget *child(QWidget *window, const char *name)
{
    return window ? window->findChild<Widget *>(name) : nullptr;
}

// Types into the nickname window and presses its "Enter".
void enter_nickname(const QString &nickname)
{
    QWidget *window = wait_for_window("nickname_window");
    ASSERT_TRUE(window);
    type_text(child<ThemedEntry>(window, "nickname_entry"), nickname);
    QTest::mouseClick(child<ThemedButton>(window, "nickname_enter_button"), Qt::LeftButton);
}

void enter_server(const QString &ip, const QString &port)
{
    QWidget *window = wait_for_window("server_info_window");
    ASSERT_TRUE(window);
    type_text(child<ThemedEntry>(window, "ip_entry"), ip);
    type_text(child<ThemedEntry>(window, "port_entry"), port);
    QTest::mouseClick(child<ThemedButton>(window, "server_enter_button"), Qt::LeftButton);
}

QMessageBox *port_error_box()
{
    QMessageBox *found = nullptr;
    run_until([&] {
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->objectName() == "port_error_box" && window->isVisible())
                found = qobject_cast<QMessageBox *>(window);
        return found != nullptr;
    });
    return found;
}

class Startup : public testing::Test
{
protected:
    window_test::TempWorkDir work_dir;
    test::LoopbackServer server;
    QString port_text() const { return QString::number(server.port()); }
};

TEST_F(Startup, NicknameAndServerLeadToTheGreetingAndTheMainWindow)
{
    std::string greeting;
    QString title;
    int windows_in_chat = 0;
    const int status = run_with([&] {
        QWidget *nickname_window = wait_for_window("nickname_window");
        ASSERT_TRUE(nickname_window);
        EXPECT_EQ(nickname_window->windowTitle(), "Enter Nickname");
        EXPECT_EQ(nickname_window->size(), QSize(400, 275));
        const QSize screen = nickname_window->screen()->geometry().size();
        const Geometry centre = center_on_screen(screen.width(), screen.height(), 400, 275);
        EXPECT_EQ(nickname_window->pos(), QPoint(centre.x, centre.y));

        // An empty nickname and Return do nothing.
        auto *entry = child<ThemedEntry>(nickname_window, "nickname_entry");
        QTest::mouseClick(child<ThemedButton>(nickname_window, "nickname_enter_button"),
                          Qt::LeftButton);
        type_text(entry, "  Марина");
        press_return(entry);
        run_until([] { return false; }, 50ms);
        EXPECT_TRUE(nickname_window->isVisible());
        EXPECT_FALSE(visible_window("server_info_window"));
        QTest::mouseClick(child<ThemedButton>(nickname_window, "nickname_enter_button"),
                          Qt::LeftButton);

        QWidget *server_window = wait_for_window("server_info_window");
        ASSERT_TRUE(server_window);
        EXPECT_FALSE(visible_window("nickname_window"));
        EXPECT_EQ(server_window->windowTitle(), "Enter Server Info");
        EXPECT_EQ(server_window->size(), QSize(400, 275));
        auto *port_entry = child<ThemedEntry>(server_window, "port_entry");
        type_text(child<ThemedEntry>(server_window, "ip_entry"), "127.0.0.1");
        type_text(port_entry, " " + port_text() + " ");
        press_return(port_entry);
        run_until([] { return false; }, 50ms);
        EXPECT_EQ(server.connection_count(), 0u);
        EXPECT_TRUE(server_window->isVisible());
        QTest::mouseClick(child<ThemedButton>(server_window, "server_enter_button"),
                          Qt::LeftButton);

        QWidget *main_window = wait_for_window("main_window");
        ASSERT_TRUE(main_window);
        title = main_window->windowTitle();
        windows_in_chat = window_test::visible_window_count();
        server.wait_for_bytes(0, std::string("  Марина").size());
        greeting = server.received(0);
        main_window->close();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(greeting, "  Марина");
    EXPECT_EQ(title, "Marrowbeck -   Марина");
    EXPECT_EQ(windows_in_chat, 1);
}

// What the nickname window holds when it is shown and when it is first painted.
struct FirstWindowLook
{
    int labels_when_shown = -1;
    bool painted = false;
    QStringList texts_when_painted; // the label's and the button's, each visible
    QImage image;
};

class FirstWindowWatch : public QObject
{
public:
    explicit FirstWindowWatch(FirstWindowLook &look) : look_(look) { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWidget *>(watched);
        if (!window || window->objectName() != "nickname_window")
            return false;
        if (event->type() == QEvent::Show && look_.labels_when_shown < 0)
            look_.labels_when_shown = static_cast<int>(window->findChildren<QLabel *>().size());
        if (event->type() == QEvent::Paint && !look_.painted) {
            look_.painted = true;
            for (auto *label : window->findChildren<ThemedLabel *>())
                if (label->isVisible())
                    look_.texts_when_painted << label->text();
            for (auto *button : window->findChildren<ThemedButton *>())
                if (button->isVisible())
                    look_.texts_when_painted << button->text();
        }
        return false;
    }

private:
    FirstWindowLook &look_;
};

FirstWindowLook first_window_look(bool fonts_ahead)
{
    FirstWindowLook look;
    FirstWindowWatch watch(look);
    qApp->installEventFilter(&watch);
    std::optional<FontWarmUp> fonts;
    if (fonts_ahead)
        fonts.emplace(QString::fromLatin1(default_font_name), [] {
            return QFontInfo(QFont(QString::fromLatin1(default_font_name))).family();
        });
    const int status = run_with(
            [&] {
                QWidget *window = wait_for_window("nickname_window");
                ASSERT_TRUE(window);
                run_until([&] { return look.painted; });
                look.image = window->grab().toImage();
                window->close();
            },
            {}, fonts ? &*fonts : nullptr);
    qApp->removeEventFilter(&watch);
    EXPECT_EQ(status, 0);
    return look;
}

TEST_F(Startup, WithFontsFoundAheadTheNicknameWindowIsShownFirstAndLooksTheSame)
{
    const FirstWindowLook plain = first_window_look(false);
    const FirstWindowLook ahead = first_window_look(true);
    const QStringList texts = {"Введите ваше имя:", "Enter"};
    EXPECT_EQ(plain.labels_when_shown, 1);
    // Sent to the display before its text is laid out, and painted with all of it all the same.
    EXPECT_EQ(ahead.labels_when_shown, 0);
    EXPECT_EQ(plain.texts_when_painted, texts);
    EXPECT_EQ(ahead.texts_when_painted, texts);
    ASSERT_FALSE(plain.image.isNull());
    EXPECT_EQ(ahead.image, plain.image);
    EXPECT_EQ(themed_font(QString::fromLatin1(default_font_name), 13).families().first(),
              QFontInfo(QFont(QString::fromLatin1(default_font_name))).family());
}

TEST_F(Startup, APortTextThatIsNoWholeNumberShowsTheErrorBoxAndKeepsTheTexts)
{
    const QString bad_ports[] = {"", "   ", "80.0", "80a", "8__0", "_80", "80_", "+ 80", "+", "١٢"};
    std::string greeting;
    const int status = run_with([&] {
        enter_nickname("bob");
        QWidget *server_window = wait_for_window("server_info_window");
        ASSERT_TRUE(server_window);
        auto *ip_entry = child<ThemedEntry>(server_window, "ip_entry");
        auto *port_entry = child<ThemedEntry>(server_window, "port_entry");
        auto *enter = child<ThemedButton>(server_window, "server_enter_button");
        type_text(ip_entry, "127.0.0.1");
        for (const QString &bad : bad_ports) {
            SCOPED_TRACE(bad.toStdString());
            port_entry->setText(bad);
            QTest::mouseClick(enter, Qt::LeftButton);
            QMessageBox *box = port_error_box();
            ASSERT_TRUE(box);
            EXPECT_EQ(box->windowTitle(), "Error");
            EXPECT_EQ(box->text(), "Invalid port number. Please enter a valid number.");
            EXPECT_TRUE(box->isModal());
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            run_until([] { return !visible_window("port_error_box"); });
            EXPECT_TRUE(server_window->isVisible());
            EXPECT_EQ(ip_entry->text(), "127.0.0.1");
            EXPECT_EQ(port_entry->text(), bad);
        }
        EXPECT_EQ(server.connection_count(), 0u);

        // Once corrected, "Enter" goes on (leading zeros and a sign are whole numbers too).
        port_entry->setText("+000" + port_text());
        QTest::mouseClick(enter, Qt::LeftButton);
        QWidget *main_window = wait_for_window("main_window");
        ASSERT_TRUE(main_window);
        server.wait_for_bytes(0, 3);
        greeting = server.received(0);
        main_window->close();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(greeting, "bob");
}

TEST_F(Startup, AFailedFirstConnectionLeavesNoWindowReportsAndEndsWithZero)
{
    server.stop_listening();
    struct Case
    {
        QString ip;
        QString port;
        std::string report; // a part of the report on standard error, when it is fixed here
    };
    const Case cases[] = {
            {"127.0.0.1", port_text(), ""}, // refused
            {"127.0.0.1", "70000", "port 70000 is outside 0..65535"},
            {"127.0.0.1", "-1", "port -1 is outside 0..65535"},
            // More digits than 64 bits hold: reported as typed, not as the capped value.
            {"127.0.0.1", " 123456789012345678901234567890 ",
             "port 123456789012345678901234567890 is outside 0..65535"},
            {"127.0.0.1", "-0099_999_999_999_999_999_999",
             "port -0099_999_999_999_999_999_999 is outside 0..65535"},
            {"999.1.1.1", "80", ""}, // does not resolve
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.ip + ":" + c.port).toStdString());
        int windows_after = -1;
        bool main_seen = false;
        testing::internal::CaptureStderr();
        const int status = run_with([&] {
            QTimer spy;
            QObject::connect(&spy, &QTimer::timeout,
                             [&] { main_seen = main_seen || visible_window("main_window"); });
            spy.start(1);
            enter_nickname("bob");
            enter_server(c.ip, c.port);
            // The run ends by itself; the scenario only watches.
            run_until([] { return false; }, 300ms);
            windows_after = window_test::visible_window_count();
        });
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(windows_after, 0);
        EXPECT_FALSE(main_seen);
        EXPECT_FALSE(errors.empty());
        EXPECT_EQ(errors.find("Invalid port"), std::string::npos);
        if (!c.report.empty()) {
            EXPECT_NE(errors.find(c.report), std::string::npos) << errors;
        }
    }
}

TEST_F(Startup, ClosingAStartUpWindowEndsWithZero)
{
    bool server_window_seen = false;
    int status = run_with([&] {
        QWidget *window = wait_for_window("nickname_window");
        ASSERT_TRUE(window);
        window->close();
        run_until([] { return false; }, 100ms);
        server_window_seen = visible_window("server_info_window") != nullptr;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(server_window_seen);

    status = run_with([&] {
        enter_nickname("bob");
        QWidget *window = wait_for_window("server_info_window");
        ASSERT_TRUE(window);
        window->close();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(Startup, AFailedConstructionLeavesNoWindowAndClosesTheSocket)
{
    window_test::write_text_file("settings.json", "{\"current_theme\": \"no_such_theme\"}");
    int windows_after = -1;
    testing::internal::CaptureStderr();
    const int status = run_with([&] {
        enter_nickname("bob");
        enter_server("127.0.0.1", port_text());
        run_until([] { return false; }, 300ms);
        windows_after = window_test::visible_window_count();
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(windows_after, 0);
    EXPECT_FALSE(errors.empty());
    // Nothing of the main window is left behind, hidden or not.
    for (QWidget *window : QApplication::topLevelWidgets())
        EXPECT_NE(window->objectName(), "main_window");
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.received(0), "bob");
    EXPECT_TRUE(server.wait_for_peer_close(0));
}

TEST_F(Startup, ClosingTheMainWindowEndsAtOnceWhileAReconnectRetries)
{
    std::chrono::steady_clock::time_point closed_at;
    bool offline_seen = false;
    const int status = run_with([&] {
        enter_nickname("bob");
        enter_server("127.0.0.1", port_text());
        QWidget *main_window = wait_for_window("main_window");
        ASSERT_TRUE(main_window);
        ASSERT_TRUE(server.wait_for_connections(1));
        server.stop_listening();
        server.close(0);
        run_until([] { return false; }, 100ms);
        auto *entry = child<ThemedEntry>(main_window, "message_entry");
        type_text(entry, "queued");
        press_return(entry);
        auto *status_line = child<ThemedLabel>(main_window, "connection_status");
        offline_seen = run_until([&] { return status_line->text() == "○ Статус: Оффлайн"; });
        closed_at = std::chrono::steady_clock::now();
        main_window->close();
    });
    const auto took = std::chrono::steady_clock::now() - closed_at;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(offline_seen);
    EXPECT_LT(took, 2s);
}

// The client binary itself: with no display to talk to, the toolkit cannot come up, which is an
// error escaping the top level.
QProcessEnvironment without_display()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", ":54321");
    return environment;
}

TEST(ClientProgram, EndsWithOneWhenTheToolkitCannotComeUp)
{
    const QString client = window_test::client_program();
    if (!QFileInfo::exists(client))
        GTEST_SKIP() << "no client binary at " << client.toStdString();
    window_test::ChildSetup child;
    child.program = client;
    child.environment = without_display();
    const window_test::ChildResult result = window_test::run_child(child);
    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.exit_code, 1);
}

// Its report then goes to a standard error that is a pipe nobody reads: the write fails, the
// status stays 1.
TEST(ClientProgram, AClosedStandardErrorKeepsTheStatus)
{
    if (!window_test::closed_pipes_signal)
        GTEST_SKIP() << "would check that a write to a pipe with no reader does not end the client "
                        "with a signal; only POSIX systems send one";
    const QString client = window_test::client_program();
    if (!QFileInfo::exists(client))
        GTEST_SKIP() << "no client binary at " << client.toStdString();
    window_test::ChildSetup child;
    child.program = client;
    child.environment = without_display();
    child.closed_pipe_fd = 2;
    const window_test::ChildResult result = window_test::run_child(child);
    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(result.crashed) << "ended by a signal";
    EXPECT_EQ(result.exit_code, 1);
}

// The whole start-up, through a connection, with standard output or error a pipe nobody reads.
// The windows are driven in a child run of this test program (see run_closed_pipe_child), which
// sets up the process the way the client's main() does.
TEST(ClosedPipes, EveryExitStatusStaysTheProgramsOwn)
{
    if (!window_test::closed_pipes_signal)
        GTEST_SKIP() << "would check that a write to a pipe with no reader does not end the client "
                        "with a signal; only POSIX systems send one";
    const char *cases[] = {
            "damaged-settings", // the damaged-file line goes to a closed standard output
            "port-out-of-range", // the failed connect's report to a closed standard error
    };
    for (const char *which : cases) {
        SCOPED_TRACE(which);
        const window_test::TempWorkDir work_dir;
        window_test::write_text_file("settings.json", "{ not json");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("MARROWBECK_TEST_CLOSED_PIPE", which);
        // The child closes the stream's reader itself, once it has set up as the client does.
        window_test::ChildSetup child;
        child.program = QCoreApplication::applicationFilePath();
        child.environment = environment;
        child.working_directory = QString::fromStdString(work_dir.path().string());
        const window_test::ChildResult result = window_test::run_child(child);
        ASSERT_TRUE(result.finished);
        EXPECT_FALSE(result.crashed) << "ended by a signal";
        EXPECT_EQ(result.exit_code, 0);
    }
}

} // namespace
} // namespace marrowbeck::ui

namespace marrowbeck::ui {

// A child run of ui_tests (tests/ui/main.cpp calls this instead of the tests): prepares the
// process as the client's main() does, closes the reader of one standard stream and runs the
// client through a start-up. Returns the exit status of that run, or 10 and up when a check of
// the child's own fails. Nothing may be printed here: the stream leads nowhere.
int run_closed_pipe_child(const std::string &which)
{
    platform::ignore_closed_pipes();
    test::LoopbackServer server;
    int status = -1;
    bool settings_rewritten = false;
    if (which == "damaged-settings") {
        window_test::make_closed_pipe(1);
        status = run_with([&] {
            enter_nickname("bob");
            enter_server("127.0.0.1", QString::number(server.port()));
            QWidget *main_window = wait_for_window("main_window");
            if (main_window)
                main_window->close();
        });
        // The damaged file was replaced by the defaults once the damage had been reported.
        settings_rewritten = window_test::read_text_file("settings.json").rfind("{\n", 0) == 0;
        if (server.connection_count() != 1)
            return 11;
        if (!settings_rewritten)
            return 12;
    } else if (which == "port-out-of-range") {
        window_test::make_closed_pipe(2);
        status = run_with([&] {
            enter_nickname("bob");
            enter_server("127.0.0.1", "70000");
            run_until([] { return false; }, std::chrono::milliseconds(300));
        });
    } else {
        return 13;
    }
    return status;
}

} // namespace marrowbeck::ui
