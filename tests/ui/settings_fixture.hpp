#pragma once
// A main window over a loopback connection, in a temporary working directory of its own, with the
// means to open and find the settings and theme windows and to count the settings file's writes.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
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
        QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/marrowbeck-ui-XXXXXX"));
        if (!directory.isValid())
            throw std::runtime_error("cannot make a temporary directory");
        // Removed here, after the working directory is back (a directory in use cannot be
        // removed everywhere).
        directory.setAutoRemove(false);
        path_ = std::filesystem::path(directory.path().toStdU16String());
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

// Counts the saves of "settings.json" since the last take(), as the main window reports each one
// (the fixture's windows report to every counter alive). At each save the file must hold exactly
// the record saved, so a counted save is one that really wrote the file. A counter, unlike a
// file watcher, neither merges two saves in a row (a reset) nor depends on the platform.
class SaveCounter
{
public:
    SaveCounter() { counters().push_back(this); }
    ~SaveCounter() { std::erase(counters(), this); }
    SaveCounter(const SaveCounter &) = delete;
    SaveCounter &operator=(const SaveCounter &) = delete;

    int take() { return std::exchange(count_, 0); }

    // The main window's report of a save.
    static void saved(const SettingsRecord &record)
    {
        std::string text = read_file("settings.json");
#ifdef _WIN32
        // Written with the platform's line break.
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
#endif
        EXPECT_EQ(text, settings_text(record))
                << "a save that did not leave the record in the file";
        for (SaveCounter *counter : counters())
            ++counter->count_;
    }

private:
    static std::vector<SaveCounter *> &counters()
    {
        static std::vector<SaveCounter *> alive;
        return alive;
    }

    int count_ = 0;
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
        MessengerOptions options;
        options.settings_saved = &SaveCounter::saved;
        open_window({.options = std::move(options),
                     .remember_server = false,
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
