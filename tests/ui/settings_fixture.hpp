#pragma once
// A main window over a loopback connection, in a temporary working directory of its own, with the
// means to open and find the settings and theme windows and to count the settings file's writes.

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/messenger_app.hpp"
#include "ui/slider.hpp"
#include "ui/switch.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui::test {

// Makes a fresh directory the working directory for the life of the object.
class WorkDir
{
public:
    WorkDir() : previous_(std::filesystem::current_path())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marrowbeck-ui-XXXXXX");
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~WorkDir()
    {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

inline std::string read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string &name, const std::string &text)
{
    std::ofstream(name, std::ios::binary) << text;
}

inline nlohmann::ordered_json saved_settings()
{
    return nlohmann::ordered_json::parse(read_file("settings.json"));
}

// Counts the writes of "settings.json" in the working directory since the last take(): every
// save puts a whole new file in place under that name.
class SaveCounter
{
public:
    SaveCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, ".", IN_MOVED_TO | IN_CREATE) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~SaveCounter() { ::close(fd_); }
    SaveCounter(const SaveCounter &) = delete;
    SaveCounter &operator=(const SaveCounter &) = delete;

    int take()
    {
        int count = 0;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                return count;
            for (char *at = buffer; at < buffer + length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->len > 0 && std::string(event->name) == "settings.json")
                    ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
};

// Waits, running the event loop, until `done()` holds or five seconds have passed.
template<typename Condition> bool wait_until(Condition done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

template<typename Widget> Widget *find_by_text(QObject *root, const QString &text)
{
    for (Widget *widget : root->findChildren<Widget *>()) {
        if constexpr (std::is_same_v<Widget, ThemedSwitch>) {
            if (widget->text() == text)
                return widget;
        } else if (widget->cget("text") == text) {
            return widget;
        }
    }
    return nullptr;
}

class AppFixture : public window_test::ChatWindowTest
{
protected:
    // Builds the main window over a new connection; `settings_text`, when given, is written to
    // "settings.json" first. Throws what the constructor throws (the master window is then gone).
    void start(const std::string &settings_text = {})
    {
        if (!settings_text.empty())
            write_file("settings.json", settings_text);
        // The main window's client area at (120, 80).
        open_window({.remember_server = false,
                     .client_area = QRect(120, 80, main_window_width, main_window_height)});
    }

    // Open settings windows, oldest first.
    std::vector<ThemedWindow *> settings_windows() const
    {
        std::vector<ThemedWindow *> windows;
        for (QObject *child : master->children())
            if (auto *window = qobject_cast<ThemedWindow *>(child); window && window->isWindow())
                windows.push_back(window);
        return windows;
    }

    ThemedButton *settings_button() const
    {
        return master->findChild<ThemedButton *>("settings_button");
    }

    // Presses the main window's settings button; returns the window it opened.
    ThemedWindow *open_settings_window()
    {
        const std::size_t before = settings_windows().size();
        QTest::mouseClick(settings_button(), Qt::LeftButton);
        const auto windows = settings_windows();
        if (windows.size() != before + 1)
            return nullptr;
        return windows.back();
    }

    // Presses the theme button of `settings_window`; returns the theme window it opened.
    ThemedWindow *open_theme_window(ThemedWindow *settings_window)
    {
        const auto before = theme_windows(settings_window);
        QTest::mouseClick(find_by_text<ThemedButton>(settings_window, "🎨 Сменить тему"),
                          Qt::LeftButton);
        const auto after = theme_windows(settings_window);
        if (after.size() != before.size() + 1)
            return nullptr;
        return after.back();
    }

    static std::vector<ThemedWindow *> theme_windows(ThemedWindow *settings_window)
    {
        std::vector<ThemedWindow *> windows;
        for (QObject *child : settings_window->children())
            if (auto *window = qobject_cast<ThemedWindow *>(child); window && window->isWindow())
                windows.push_back(window);
        return windows;
    }

    static bool topmost(QWidget *window)
    {
        return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)
                && (!window->windowHandle()
                    || window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    }

    int chat_font_pixel_size() const { return app->message_display->font().pixelSize(); }

    WorkDir work_dir;
};

} // namespace marrowbeck::ui::test
