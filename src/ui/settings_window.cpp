#include "ui/settings_window.hpp"

#include <QCloseEvent>
#include <QWindow>

namespace marrowbeck::ui {

void set_topmost(QWidget *window, bool topmost)
{
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, topmost);
    if (QWindow *handle = window->windowHandle()) {
        // setWindowFlags() on a created window hides it until shown again; the native window
        // takes the new state as it is.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

SettingsWindow::SettingsWindow(QWidget *master) : ThemedWindow(master)
{
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);
}

void SettingsWindow::closeEvent(QCloseEvent *event)
{
    // The theme windows are deleted with this one; take them off the screen at the same moment.
    for (ThemeWindow *theme_window : findChildren<ThemeWindow *>(Qt::FindDirectChildrenOnly))
        theme_window->hide();
    ThemedWindow::closeEvent(event);
}

ThemeWindow::ThemeWindow(QWidget *parent_window) : ThemedWindow(parent_window)
{
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);
}

void ThemeWindow::closeEvent(QCloseEvent *event)
{
    ThemedWindow::closeEvent(event);
    if (event->isAccepted() && on_close)
        on_close();
}

} // namespace marrowbeck::ui
