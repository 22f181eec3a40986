#pragma once
// The small themeable widget layer every window is built from: frames, labels, buttons, switches,
// sliders, text boxes, entries and windows whose colours are options set and read by name
// (fg_color, text_color, hover_color, progress_color, button_color, button_hover_color), with
// rounded corners. Recolouring is then a plain table of configure() calls.
//
// Colour values are colour texts ("#RRGGBB", stored as given, letter case kept): cget() returns
// exactly what configure() was given. Peer text never goes through rich text: labels are
// Qt::PlainText and text boxes are plain-text views.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/themed_options.hpp"

namespace marrowbeck::ui {

// A top-level window (the main window, a settings window, a theme window). fg_color = background.
class ThemedWindow : public QWidget, public ThemedOptions
{
    Q_OBJECT
public:
    explicit ThemedWindow(QWidget *parent = nullptr);

protected:
    void apply_options() override;
};

class ThemedFrame : public QFrame, public ThemedOptions
{
    Q_OBJECT
public:
    // width/height 0: sized by its layout. corner_radius in pixels.
    ThemedFrame(QWidget *parent, int width, int height, int corner_radius, const QString &fg_color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void apply_options() override;
};

// text_color; fg_color "transparent" by default. Always plain text.
class ThemedLabel : public QLabel, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedLabel(QWidget *parent, const QString &text, const QFont &font, const QString &text_color);

protected:
    void apply_options() override;
};

// fg_color, hover_color, text_color; rounded; runs `command` on a click.
class ThemedButton : public QPushButton, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedButton(QWidget *parent, const QString &text, int width, int height,
                 std::function<void()> command);

protected:
    void paintEvent(QPaintEvent *event) override;
    void apply_options() override;

private:
    std::function<void()> command_;
};

// Read-only plain-text box: fg_color (background), text_color; rounded corners.
class ThemedTextBox : public QPlainTextEdit, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedTextBox(QWidget *parent, int width, int height, int corner_radius);

protected:
    void apply_options() override;
};

// Single-line entry: fg_color, text_color.
class ThemedEntry : public QLineEdit, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedEntry(QWidget *parent, int width);

protected:
    void apply_options() override;
};

} // namespace marrowbeck::ui
