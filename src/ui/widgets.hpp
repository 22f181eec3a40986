#pragma once
// The small themeable widget layer every window is built from: windows, frames, labels, buttons,
// text boxes and entries whose colours are options set and read by name (fg_color, text_color,
// hover_color, border_color), with rounded corners. Recolouring is then a plain table of
// configure() calls.
//
// Colour values are colour texts ("#RRGGBB", stored as given, letter case kept): cget() returns
// exactly what configure() was given. "transparent" as a fg_color means "the parent's fg_color".
// Peer text never goes through rich text: labels are Qt::PlainText and text boxes are plain-text
// views that are only ever appended to with QTextCursor::insertText.
//
// Sizes are in pixels. A width or height of 0 means "natural size" (or: sized by a layout).
//
// Placement: place() puts a widget's top-left corner at a fraction of its parent's size (like a
// relative placer: the widget keeps its own size). Windows and frames place their children again
// when they are resized.

#include <functional>
#include <string>
#include <thread>

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/themed_options.hpp"

namespace marrowbeck::ui {

// The layer's defaults (dark appearance): used where a window sets no colour of its own.
namespace defaults {
inline const QString window_color = QStringLiteral("#242424");
inline const QString frame_color = QStringLiteral("#2B2B2B");
inline const QString text_color = QStringLiteral("#DCE4EE");
inline const QString button_color = QStringLiteral("#1F6AA5");
inline const QString button_hover_color = QStringLiteral("#144870");
inline const QString entry_color = QStringLiteral("#343638");
inline const QString entry_border_color = QStringLiteral("#565B5E");
inline const QString text_box_color = QStringLiteral("#1D1E1E");
inline constexpr int font_pixel_size = 13;
inline constexpr int button_width = 140;
inline constexpr int button_height = 28;
inline constexpr int button_corner_radius = 6;
inline constexpr int entry_width = 140;
inline constexpr int entry_height = 28;
inline constexpr int label_height = 28;
inline constexpr int text_box_width = 200;
inline constexpr int text_box_height = 200;
inline constexpr int text_box_corner_radius = 6;
} // namespace defaults

// A font given as family and pixel size. A family ending in " Bold" (such as "Arial Bold") is that
// family in bold weight. A colour emoji font follows the family, so that emoji render in colour.
QFont themed_font(const QString &family, int pixel_size);
// The colour emoji family of the platform the client runs on (Segoe UI Emoji on Windows, Apple
// Color Emoji on macOS, Noto Color Emoji elsewhere), the fallback after each text family.
QString colour_emoji_family();
// The layer's default font: this family at defaults::font_pixel_size.
inline constexpr const char *default_font_name = "Arial";
QFont default_font();
// Tells themed_font() what `name` resolves to, found by other means (the platform's font
// configuration, ahead of time), so that it need not load a font for it. Ignored when the
// toolkit knows no such family. GUI thread, before the first themed_font() for `name`.
void preresolve_font_family(const QString &name, const QString &family);

// Font work that the first window's text needs, done on a thread of its own while the GUI thread
// makes the window and sends it to the display: the platform's font set-up and what it makes of
// the font name `name` (`platform_family`, given by the program, which may link the platform's
// font library; empty: no answer), then the toolkit's list of fonts and its check of that family.
// Fonts come out as without it.
//
// Made on the GUI thread once the application object exists; the thread starts at once. Until
// await() returns, themed_font() names `name` without looking it up: a font to give a window,
// never to lay out text with. await() joins the thread and makes themed_font() give the real
// font again (the answer found, or, without one, the toolkit's own lookup); a font made for
// `name` before it must then be made again. A name already resolved is left as it is. The
// destructor awaits too.
class FontWarmUp
{
public:
    FontWarmUp(QString name, std::function<QString()> platform_family);
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

    void await();

private:
    void run(const std::function<QString()> &platform_family);

    const QString name_;
    QString family_; // written by the thread, read after the join
    bool holding_ = false; // GUI thread: default_font() is named without a lookup until await()
    std::jthread thread_; // last: started once the members above exist
};

// While it lives, the application default font is the layer's default font, then the previous one
// again. Widgets built meanwhile that set the layer's font anyway (an entry lays out its empty text
// in its constructor) then do not load the toolkit's own default font first; windows built later
// (message boxes, menus) keep the toolkit's default.
class DefaultFontScope
{
public:
    DefaultFontScope();
    ~DefaultFontScope();
    DefaultFontScope(const DefaultFontScope &) = delete;
    DefaultFontScope &operator=(const DefaultFontScope &) = delete;

private:
    QFont previous_;
};

// The style sheet of the layer's scroll bars: a thin vertical bar, no horizontal one.
QString scroll_bar_style();

// Puts `widget` with its top-left corner at (relx, rely) of its parent's size, rounded to whole
// pixels, and remembers the fractions so the parent can place it again when resized.
void place(QWidget *widget, double relx, double rely);

// A top-level window (the main window, a settings window, a theme window, a start-up dialog), even
// when it has a parent. fg_color = background.
//
// Closing it (the title bar's close button) destroys it, and its child windows with it, unless a
// close handler is set: then the handler runs instead and the window stays until the handler
// closes or destroys it. A window with no close handler must therefore be heap-allocated.
class ThemedWindow : public QWidget, public ThemedOptions
{
    Q_OBJECT
public:
    explicit ThemedWindow(QWidget *parent = nullptr);

    // Replaces the default close (destroy) with `handler`; an empty handler restores the default.
    void set_close_handler(std::function<void()> handler);
    // Closes the window the default way whatever handler is set.
    void destroy_window();

protected:
    void apply_options() override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    std::function<void()> close_handler_;
    bool destroying_ = false;
};

// A rounded panel. fg_color = its colour ("transparent": none of its own).
class ThemedFrame : public QFrame, public ThemedOptions
{
    Q_OBJECT
public:
    // width/height 0: sized by its parent's layout.
    ThemedFrame(QWidget *parent, int width, int height, int corner_radius, const QString &fg_color);
    ThemedFrame(QWidget *parent, const QString &fg_color)
        : ThemedFrame(parent, 0, 0, default_corner_radius, fg_color)
    { }

    static constexpr int default_corner_radius = 6;
    int corner_radius() const { return corner_radius_; }
    // The rounded outline in this frame's coordinates.
    QPainterPath outline() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void apply_options() override;

private:
    int corner_radius_;
};

// A line of text: options text, text_color, fg_color ("transparent" by default). Always plain
// text. At least 28 pixels high, text centred; as wide as its text (it grows and shrinks with its
// text when no width is given).
class ThemedLabel : public QLabel, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedLabel(QWidget *parent, const QString &text, const QFont &font = default_font(),
                const QString &text_color = defaults::text_color, int width = 0,
                int height = defaults::label_height);

    // Same as configure("text", text).
    void set_text(const QString &text) { configure("text", text); }

protected:
    void apply_options() override;
    void paintEvent(QPaintEvent *event) override;

private:
    void fit();
    int width_;
    int height_;
};

// A rounded button: options text, fg_color, hover_color, text_color. Runs `command` on a click
// (errors it raises are reported on standard error and go no further). It takes no keyboard
// focus and is never a default button, so Return and Space never press it.
class ThemedButton : public QPushButton, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedButton(QWidget *parent, const QString &text, int width = defaults::button_width,
                 int height = defaults::button_height, std::function<void()> command = {},
                 const QFont &font = default_font());

    void set_command(std::function<void()> command) { command_ = std::move(command); }
    // A picture drawn centred at `size` (before the text, if any); a null pixmap: none.
    void set_image(const QPixmap &image, QSize size);
    bool has_image() const { return !image_.isNull(); }
    QSize image_size() const { return image_size_; }
    int corner_radius() const { return corner_radius_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void apply_options() override;

private:
    std::function<void()> command_;
    QPixmap image_;
    QSize image_size_;
    int corner_radius_ = defaults::button_corner_radius;
};

// Read-only plain-text box: options fg_color (background), text_color; rounded corners. The user
// can select and copy but not edit. Text goes in only through append_text().
class ThemedTextBox : public QPlainTextEdit, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedTextBox(QWidget *parent, int width = defaults::text_box_width,
                  int height = defaults::text_box_height,
                  int corner_radius = defaults::text_box_corner_radius,
                  const QString &fg_color = defaults::text_box_color,
                  const QString &text_color = defaults::text_color);

    // Inserts `text` as plain text at the very end; never reads the existing text.
    void append_text(const QString &text);
    // Brings the end of the text into view.
    void scroll_to_end();
    // Removes all text.
    void clear_text();

protected:
    void apply_options() override;

private:
    int corner_radius_;
};

// Single-line entry: options fg_color, text_color, border_color. `on_return` (when set) runs when
// Return is pressed in it; the key then goes on as usual.
class ThemedEntry : public QLineEdit, public ThemedOptions
{
    Q_OBJECT
public:
    explicit ThemedEntry(QWidget *parent, int width = defaults::entry_width,
                         int height = defaults::entry_height);

    void set_return_handler(std::function<void()> handler) { on_return_ = std::move(handler); }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void apply_options() override;

private:
    std::function<void()> on_return_;
};

// Runs `job`; an exception it raises is reported on standard error, as a handler's error is.
void run_reporting_errors(const std::function<void()> &job);

} // namespace marrowbeck::ui
