#pragma once
// Helpers of the main-window and start-up tests: a temporary working directory (with or without
// the button pictures), a main window over a loopback server, typing one key event per code point,
// bounded waits that run the event loop, and finding windows and widgets by object name.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "net/socket.hpp"
#include "support/loopback_server.hpp"
#include "ui/messenger_app.hpp"
#include "ui/widgets.hpp"

namespace marrowbeck::ui::window_test {

inline std::filesystem::path source_img_dir()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "img";
}

// A fresh working directory for the life of the object (settings.json and img/ are relative to
// it). `with_pictures` links in the project's img/ directory.
class TempWorkDir
{
public:
    explicit TempWorkDir(bool with_pictures = true) : previous_(std::filesystem::current_path())
    {
        QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/marrowbeck-win-XXXXXX"));
        if (!directory.isValid())
            throw std::runtime_error("cannot make a temporary directory");
        // Removed here, after the working directory is back (a directory in use cannot be
        // removed everywhere).
        directory.setAutoRemove(false);
        path_ = std::filesystem::path(directory.path().toStdU16String());
        // A copy, not a link: links to directories need privileges on some systems.
        if (with_pictures)
            std::filesystem::copy(source_img_dir(), path_ / "img",
                                  std::filesystem::copy_options::recursive);
        std::filesystem::current_path(path_);
    }
    ~TempWorkDir()
    {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempWorkDir(const TempWorkDir &) = delete;
    TempWorkDir &operator=(const TempWorkDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

inline std::string read_text_file(const std::filesystem::path &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text_file(const std::filesystem::path &name, const std::string &text)
{
    std::ofstream(name, std::ios::binary) << text;
}

// What differs between the main windows the tests open.
struct ChatWindowSetup
{
    std::string nickname = "anna";
    MessengerOptions options{};
    bool remember_server = true; // set_server, as the start-up does, for the reconnects
    std::optional<QRect> client_area{}; // empty: where Qt places it
    std::shared_ptr<Socket> *keep_socket = nullptr; // also gets the client socket
};

// A fixture with a loopback server and the main window a test builds over a connection to it;
// the window is gone at the end of each test.
class ChatWindowTest : public testing::Test
{
protected:
    void TearDown() override { close_window(); }

    // Connects a new client socket and waits until the server has accepted it.
    [[nodiscard]] bool connect_client()
    {
        const std::size_t before = server.connection_count();
        new_socket = Socket::create();
        new_socket->connect_to("127.0.0.1", server.port());
        if (!server.wait_for_connections(before + 1))
            return false;
        connection_index = before;
        return true;
    }

    // Builds the main window over the socket connect_client() made, without showing it; the socket
    // is handed over, not kept. A close request leaves the window open. Throws what the
    // constructor throws (the master window is then gone).
    void build_window(const std::string &nickname, MessengerOptions options = {})
    {
        master = new ThemedWindow;
        master->set_close_handler([] {});
        try {
            app = std::make_unique<MessengerApp>(master, std::move(new_socket), nickname,
                                                 std::move(options));
        } catch (...) {
            delete master.data();
            throw;
        }
    }

    // Connects, builds the main window and shows it.
    void open_window(ChatWindowSetup setup = {})
    {
        ASSERT_TRUE(connect_client());
        if (setup.keep_socket)
            *setup.keep_socket = new_socket;
        build_window(setup.nickname, std::move(setup.options));
        if (setup.remember_server)
            app->set_server("127.0.0.1", server.port());
        if (setup.client_area)
            master->setGeometry(*setup.client_area);
        master->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(master));
    }

    void close_window()
    {
        app.reset();
        delete master.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    marrowbeck::test::LoopbackServer server;
    std::size_t connection_index = 0; // the server's number for the latest connect_client()
    QPointer<ThemedWindow> master;
    std::unique_ptr<MessengerApp> app;

private:
    std::shared_ptr<Socket> new_socket; // connected, not yet handed to a window
};

// Runs the event loop until `done()` holds or `timeout` has passed; returns whether it holds.
template<typename Condition>
bool run_until(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Types `text` into `widget`, one key event per code point (QTest::keyClicks takes ASCII only).
inline void type_text(QWidget *widget, const QString &text)
{
    for (const char32_t code_point : text.toUcs4()) {
        const QString one = QString::fromUcs4(&code_point, 1);
        QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, one, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, one, Qt::NoModifier);
    }
}

inline void press_return(QWidget *widget)
{
    QTest::keyClick(widget, Qt::Key_Return);
}

// The visible window with this object name, or null.
inline QWidget *visible_window(const QString &name)
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->objectName() == name && window->isVisible())
            return window;
    return nullptr;
}

inline int visible_window_count()
{
    int count = 0;
    for (QWidget *window : QApplication::topLevelWidgets())
        count += window->isVisible() ? 1 : 0;
    return count;
}

} // namespace marrowbeck::ui::window_test
