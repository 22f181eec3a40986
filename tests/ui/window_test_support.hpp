#pragma once
// Helpers of the main-window and start-up tests: a temporary working directory (with or without
// the button pictures), typing one key event per code point, bounded waits that run the event
// loop, and finding windows and widgets by object name.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <QWidget>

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
        std::string pattern = (std::filesystem::temp_directory_path() / "marrowbeck-win-XXXXXX");
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (with_pictures)
            std::filesystem::create_directory_symlink(source_img_dir(), path_ / "img");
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
