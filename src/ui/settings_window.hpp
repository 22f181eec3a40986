#pragma once
// The settings window and the theme window: top-level children (of the main window and of a
// settings window respectively), always on top, of a fixed size.

#include <functional>

#include "ui/widgets.hpp"

class QCloseEvent;

namespace marrowbeck::ui {

// Turns "always on top" on or off. A window already on screen keeps its place and stays shown:
// the window system is told directly instead of re-creating the window.
void set_topmost(QWidget *window, bool topmost);

// A settings window: a child window of the main window, destroyed when closed together with the
// theme windows opened from it.
class SettingsWindow : public ThemedWindow
{
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget *master);

protected:
    void closeEvent(QCloseEvent *event) override;
};

// A theme window: a child window (and transient) of its settings window, destroyed when closed.
// `on_close` runs when it is closed by its close button, not when it goes with its settings window.
class ThemeWindow : public ThemedWindow
{
    Q_OBJECT
public:
    explicit ThemeWindow(QWidget *parent_window);

    std::function<void()> on_close;

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace marrowbeck::ui
