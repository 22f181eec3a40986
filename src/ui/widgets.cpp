/*
 * Implements the themed widgets and what they share: fonts, relative placement, inherited
 * backgrounds and error reporting for handlers. Constructors declare named options; configure()
 * stores a value and calls apply_options(), which repaints or rebuilds the style sheet. Relative
 * positions are kept as properties on the child, and a themed window or frame applies them again
 * whenever it is resized. Font names are resolved through one cache, which FontWarmUp can fill
 * with work done on another thread, provided await() is called on the GUI thread before text is
 * laid out.
 */
#include "ui/widgets.hpp"

#include <cmath>
#include <exception>
#include <iostream>
#include <limits>

#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHash>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>

namespace marrowbeck::ui {

namespace {

// The fractions are stored on the placed widget itself, so a parent needs no list of its placed
// children, and a widget without both properties is left where it is.
const char *const relx_property = "marrowbeck_relx";
const char *const rely_property = "marrowbeck_rely";
const QString transparent = QStringLiteral("transparent");

// Round half away from zero, as a relative placer does.
int round_position(double value)
{
    return static_cast<int>(std::lround(value));
}

void place_now(QWidget *widget)
{
    QWidget *parent = widget->parentWidget();
    const QVariant relx = widget->property(relx_property);
    const QVariant rely = widget->property(rely_property);
    if (!parent || !relx.isValid() || !rely.isValid())
        return;
    // The fractions set the top left corner, not the centre: 0.5 and 0.25 in a 400 x 300 parent
    // give (200, 75).
    widget->move(round_position(relx.toDouble() * parent->width()),
                 round_position(rely.toDouble() * parent->height()));
}

void place_children(QWidget *parent)
{
    for (QObject *child : parent->children()) {
        // Child windows are skipped because their position is on the screen, not inside the
        // parent. Only direct children are visited; a nested frame places its own when it is
        // resized.
        if (auto *widget = qobject_cast<QWidget *>(child); widget && !widget->isWindow())
            place_now(widget);
    }
}

// The colour a widget with a "transparent" fg_color shows: its nearest themed ancestor's.
QString resolved_background(const QWidget *widget, const QString &own)
{
    if (own != transparent)
        return own;
    // The walk includes the nearest window but does not go on to that window's owner, whose colour
    // is not behind this widget.
    for (const QWidget *parent = widget->parentWidget(); parent;
         parent = parent->isWindow() ? nullptr : parent->parentWidget()) {
        // A cross-cast: QWidget and ThemedOptions are unrelated bases, so only a dynamic_cast
        // finds the options. Plain widgets in between give null and are passed over.
        auto *options = dynamic_cast<const ThemedOptions *>(parent);
        if (options && options->has_option("fg_color")) {
            const QString colour = options->cget("fg_color");
            if (colour != transparent)
                return colour;
        }
    }
    // An empty text means that no colour was found; labels and buttons then paint no background.
    return {};
}

QPainterPath rounded_rect(const QRectF &rect, int radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

QString scroll_bar_style()
{
    // The 2-pixel margins leave 6 of the bar's 10 pixels for the handle, so a radius of 3 rounds
    // its ends fully.
    return QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
            "QScrollBar::handle:vertical { background: #6B6B6B; border-radius: 3px;"
            " min-height: 20px; }"
            "QScrollBar:horizontal { height: 0px; }"
            "QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; }"
            "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
}

namespace {

// Each font name resolved once (GUI thread only).
QHash<QString, QString> &resolved_families()
{
    // The table has no lock. That is why the warm-up thread must not touch it and hands its result
    // over through await().
    static QHash<QString, QString> families;
    return families;
}

} // namespace

void preresolve_font_family(const QString &name, const QString &family)
{
    // A family the toolkit does not know is ignored, since caching it would stop themed_font()
    // from looking up a usable one.
    if (!family.isEmpty() && QFontDatabase::hasFamily(family))
        resolved_families().insert(name, family);
}

QFont themed_font(const QString &family, int pixel_size)
{
    static const QString bold_suffix = QStringLiteral(" Bold");
    QString name = family;
    bool bold = false;
    // "Arial Bold" becomes the name "Arial" with the bold flag, so both weights share one cache
    // entry.
    if (name.endsWith(bold_suffix)) {
        name.chop(bold_suffix.size());
        bold = true;
    }
    // A families list skips the system's substitutions ("Arial" is an alias for another family
    // here), so the list starts with the family the name resolves to, then the colour emoji.
    // Resolving takes a font lookup; windows ask for the same few names again and again, so each
    // name is resolved once.
    QHash<QString, QString> &resolved = resolved_families();
    auto found = resolved.constFind(name);
    if (found == resolved.constEnd()) {
        const QString family_found = QFontInfo(QFont(name)).family();
        // If the lookup gives nothing, the name itself is cached, so the list never starts with an
        // empty family and the lookup is not repeated.
        found = resolved.insert(name, family_found.isEmpty() ? name : family_found);
    }
    QFont font(name);
    // The order matters: characters come from the first family that has them, so the emoji family
    // serves only those the text family lacks.
    font.setFamilies({*found, colour_emoji_family()});
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

// Chosen at compile time, one family per platform.
QString colour_emoji_family()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Segoe UI Emoji");
#elif defined(Q_OS_DARWIN)
    return QStringLiteral("Apple Color Emoji");
#else
    return QStringLiteral("Noto Color Emoji");
#endif
}

QFont default_font()
{
    return themed_font(QString::fromLatin1(default_font_name), defaults::font_pixel_size);
}

// The thread starts before the constructor's body runs, so run() must stay away from name_,
// holding_ and the cache, which the body uses at the same time.
FontWarmUp::FontWarmUp(QString name, std::function<QString()> platform_family)
    : name_(std::move(name)), thread_([this, lookup = std::move(platform_family)] { run(lookup); })
{
    // Until await(), the name stands for itself (the lookup is what the thread does): good for
    // setting a window's font, not for laying out text.
    QHash<QString, QString> &resolved = resolved_families();
    // A name that is already resolved keeps its family: holding_ is not set here, and await() then
    // drops the thread's answer.
    if (!resolved.contains(name_)) {
        resolved.insert(name_, name_);
        holding_ = true;
    }
}

FontWarmUp::~FontWarmUp()
{
    // Destroying a std::thread that is still joinable ends the program, so the destructor joins.
    // It also takes the placeholder out of the cache if nobody called await() before.
    await();
}

// Runs on the worker thread. An empty family_ is how it reports that it has no answer, be it for
// want of a lookup function or because the family is unknown.
void FontWarmUp::run(const std::function<QString()> &platform_family)
{
    QString family = platform_family ? platform_family() : QString();
    // The toolkit's font database is shared between threads (and locked): filled here, it spares
    // the GUI thread. (Font engines are per thread: measuring text here would not spare it that.)
    if (!family.isEmpty() && !QFontDatabase::hasFamily(family))
        family.clear(); // not a family the toolkit knows: no answer
    family_ = family; // read by await() after the join
}

void FontWarmUp::await()
{
    // After the first call the thread is no longer joinable, so further calls, the destructor's
    // included, return at once.
    if (!thread_.joinable())
        return;
    // The join also makes the thread's write to family_ visible here, so that field needs no lock.
    thread_.join();
    if (!holding_)
        return;
    holding_ = false;
    // Without an answer the placeholder must go, or themed_font() would take the unresolved name
    // for a finished lookup.
    if (family_.isEmpty())
        resolved_families().remove(name_); // themed_font() looks it up itself
    else
        resolved_families().insert(name_, family_);
}

DefaultFontScope::DefaultFontScope() : previous_(QApplication::font())
{
    // The earlier font was saved in the initialiser list, before this call replaces it; the
    // destructor puts it back. Nested scopes must therefore end in reverse order.
    QApplication::setFont(default_font());
}

DefaultFontScope::~DefaultFontScope()
{
    QApplication::setFont(previous_);
}

void place(QWidget *widget, double relx, double rely)
{
    // Moves the widget at once and leaves the fractions for later resizes. Only ThemedWindow and
    // ThemedFrame reapply them; under another kind of parent the widget stays at this first
    // position.
    widget->setProperty(relx_property, relx);
    widget->setProperty(rely_property, rely);
    place_now(widget);
}

void run_reporting_errors(const std::function<void()> &job)
{
    // Handlers are called from Qt's event processing, which exceptions must not pass through, so
    // they stop here and become a line on standard error. An empty job would be reported too, as
    // std::bad_function_call, which is why callers test theirs first.
    try {
        job();
    } catch (const std::exception &error) {
        std::cerr << "marrowbeck: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "marrowbeck: unknown error" << std::endl;
    }
}

// --- ThemedWindow -------------------------------------------------------------------------------

ThemedWindow::ThemedWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    declare_option("fg_color", defaults::window_color);
    // An accepted close deletes the window, so it must be created with new, and plain pointers to
    // it are not valid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(default_font());
}

void ThemedWindow::set_close_handler(std::function<void()> handler)
{
    close_handler_ = std::move(handler);
}

void ThemedWindow::destroy_window()
{
    // Set before close(), because closeEvent() runs inside that call and must see the flag to pass
    // over the close handler. If the close is refused, the flag is taken back so that the next
    // close asks the handler again.
    destroying_ = true;
    if (!close())
        destroying_ = false;
}

void ThemedWindow::apply_options()
{
    update();
}

void ThemedWindow::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // Only the exposed part is filled.
    painter.fillRect(event->rect(), QColor(resolved_background(this, cget("fg_color"))));
}

void ThemedWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place_children(this);
}

void ThemedWindow::closeEvent(QCloseEvent *event)
{
    if (close_handler_ && !destroying_) {
        // With a handler set, an ordinary close request does not close the window; it only runs
        // the handler. The event is refused first, so the window stays open even if the handler
        // throws.
        event->ignore();
        run_reporting_errors(close_handler_);
        return;
    }
    event->accept();
}

// --- ThemedFrame --------------------------------------------------------------------------------

ThemedFrame::ThemedFrame(QWidget *parent, int width, int height, int corner_radius,
                         const QString &fg_color)
    : QFrame(parent), corner_radius_(corner_radius)
{
    declare_option("fg_color", fg_color);
    setFrameShape(QFrame::NoFrame);
    // A size of zero or less leaves that direction free: width 200 with height 0 fixes the width
    // and lets a layout choose the height.
    if (width > 0 && height > 0)
        setFixedSize(width, height);
    else if (width > 0)
        setFixedWidth(width);
    else if (height > 0)
        setFixedHeight(height);
}

QPainterPath ThemedFrame::outline() const
{
    // Shared by the frame's own painting and by labels inside it, which clip to it, so both follow
    // the same corners.
    return rounded_rect(QRectF(rect()), corner_radius_);
}

void ThemedFrame::apply_options()
{
    update();
}

void ThemedFrame::paintEvent(QPaintEvent *)
{
    const QString colour = cget("fg_color");
    // Painting nothing lets the parent's background show through, corners included.
    if (colour == transparent)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline(), QColor(colour));
}

void ThemedFrame::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    place_children(this);
}

// --- ThemedLabel --------------------------------------------------------------------------------

ThemedLabel::ThemedLabel(QWidget *parent, const QString &text, const QFont &font,
                         const QString &text_color, int width, int height)
    : QLabel(parent), width_(width), height_(height)
{
    declare_option("text", text);
    declare_option("text_color", text_color);
    declare_option("fg_color", transparent);
    // Plain text keeps markup characters in the text visible instead of having them interpreted.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAlignment(Qt::AlignCenter);
    setFont(font);
    // Must come after setFont(), since fit() measures the text with the label's font.
    apply_options();
}

void ThemedLabel::fit()
{
    const QFontMetrics metrics(font());
    const int text_width = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + 2;
    // The given width is a minimum: with width_ 100, a text of 118 pixels makes the label 118 + 2
    // = 120 wide. With width_ 0 the label is as wide as its text, and an empty text gives width 0.
    setFixedSize(width_ > 0 ? std::max(width_, text_width) : text_width,
                 std::max(height_, metrics.height()));
}

void ThemedLabel::apply_options()
{
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(cget("text_color")));
    setPalette(colours);
    if (text() != cget("text"))
        setText(cget("text"));
    // Runs after setText(), because it measures the text the label holds now.
    fit();
    update();
}

void ThemedLabel::paintEvent(QPaintEvent *event)
{
    // Looked up at each paint, so a transparent label picks up an ancestor's new colour the next
    // time it is painted. The frame's outline is in frame coordinates; shifting it by -pos() turns
    // it into the label's own.
    const QString background = resolved_background(this, cget("fg_color"));
    if (!background.isEmpty()) {
        QPainter painter(this);
        // Inside a rounded frame, stay inside its outline.
        if (auto *frame = qobject_cast<ThemedFrame *>(parentWidget()))
            painter.setClipPath(frame->outline().translated(-pos()));
        painter.fillRect(rect(), QColor(background));
    }
    QLabel::paintEvent(event);
}

// --- ThemedButton -------------------------------------------------------------------------------

ThemedButton::ThemedButton(QWidget *parent, const QString &text, int width, int height,
                           std::function<void()> command, const QFont &font)
    : QPushButton(parent), command_(std::move(command))
{
    declare_option("text", text);
    declare_option("fg_color", defaults::button_color);
    declare_option("hover_color", defaults::button_hover_color);
    declare_option("text_color", defaults::text_color);
    // A click leaves the keyboard focus where it was, for example in an entry being typed into.
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
    setDefault(false);
    setFont(font);
    setFixedSize(width, height);
    setAttribute(Qt::WA_Hover);
    QPushButton::setText(text);
    // The command is tested at click time; a button without one does nothing.
    connect(this, &QPushButton::clicked, this, [this] {
        if (command_)
            run_reporting_errors(command_);
    });
}

void ThemedButton::set_image(const QPixmap &image, QSize size)
{
    image_ = image;
    // A null image removes the picture, and its size is cleared with it.
    image_size_ = image.isNull() ? QSize() : size;
    update();
}

void ThemedButton::apply_options()
{
    if (QPushButton::text() != cget("text"))
        QPushButton::setText(cget("text"));
    update();
}

void ThemedButton::enterEvent(QEnterEvent *event)
{
    QPushButton::enterEvent(event);
    // paintEvent() picks the colour by underMouse(), so the button has to be repainted when the
    // pointer enters or leaves.
    update();
}

void ThemedButton::leaveEvent(QEvent *event)
{
    QPushButton::leaveEvent(event);
    update();
}

void ThemedButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QString colour = underMouse() ? cget("hover_color") : cget("fg_color");
    // A "transparent" colour is replaced by the ancestor's, so such a button blends into what
    // surrounds it.
    const QString background = resolved_background(this, colour);
    if (!background.isEmpty())
        painter.fillPath(rounded_rect(QRectF(rect()), corner_radius_), QColor(background));

    const QString label = cget("text");
    const QFontMetrics metrics(font());
    // The gap counts only when there is both an image and a text; otherwise a lone one would sit
    // off centre.
    const int spacing = (!image_.isNull() && !label.isEmpty()) ? 6 : 0;
    const int text_width = label.isEmpty() ? 0 : metrics.horizontalAdvance(label);
    const int image_width = image_.isNull() ? 0 : image_size_.width();
    // Image, gap and text are centred as one group: in a 140-pixel button, 20 + 6 + 54 = 80 gives
    // x = 30, and the text starts at 56.
    int x = (width() - (image_width + spacing + text_width)) / 2;
    if (!image_.isNull()) {
        const QRect target(x, (height() - image_size_.height()) / 2, image_size_.width(),
                           image_size_.height());
        // The pixmap is scaled to the target rectangle, whatever its own size.
        painter.drawPixmap(target, image_);
        x += image_width + spacing;
    }
    if (!label.isEmpty()) {
        painter.setPen(QColor(cget("text_color")));
        painter.setFont(font());
        painter.drawText(QRect(x, 0, text_width + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         label);
    }
}

// --- ThemedTextBox ------------------------------------------------------------------------------

ThemedTextBox::ThemedTextBox(QWidget *parent, int width, int height, int corner_radius,
                             const QString &fg_color, const QString &text_color)
    : QPlainTextEdit(parent), corner_radius_(corner_radius)
{
    declare_option("fg_color", fg_color);
    declare_option("text_color", text_color);
    // Read-only stops the user's typing, not append_text(), which edits the document directly.
    setReadOnly(true);
    // Entries are only appended; an undo history would grow with the chat for nothing.
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFont(default_font());
    // Unlike ThemedFrame, the size is fixed only when both numbers are positive.
    if (width > 0 && height > 0)
        setFixedSize(width, height);
    apply_options();
}

void ThemedTextBox::append_text(const QString &text)
{
    if (text.isEmpty())
        return;
    // A separate cursor leaves the widget's own cursor alone. No line break is added, so callers
    // put their own into the text, and the view is not scrolled: that is left to scroll_to_end().
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

void ThemedTextBox::scroll_to_end()
{
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ThemedTextBox::clear_text()
{
    document()->clear();
}

void ThemedTextBox::apply_options()
{
    // Resolved here and not while painting, so a transparent box keeps the ancestor's colour as it
    // was when the options were last applied.
    const QString background = resolved_background(this, cget("fg_color"));
    // The padding keeps the text area inside the rounded corners.
    setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                                 " border-radius: %3px; padding: %4px; }")
                          .arg(background.isEmpty() ? QStringLiteral("transparent") : background,
                               cget("text_color"))
                          .arg(corner_radius_)
                          .arg(std::max(3, corner_radius_ / 2))
                  + scroll_bar_style());
}

// --- ThemedEntry --------------------------------------------------------------------------------

ThemedEntry::ThemedEntry(QWidget *parent, int width, int height) : QLineEdit(parent)
{
    declare_option("fg_color", defaults::entry_color);
    declare_option("text_color", defaults::text_color);
    declare_option("border_color", defaults::entry_border_color);
    // A chat line may be longer than the line edit's usual limit; the send limits judge it.
    setMaxLength(std::numeric_limits<int>::max());
    setFont(default_font());
    setFixedSize(width, height);
    apply_options();
}

void ThemedEntry::keyPressEvent(QKeyEvent *event)
{
    // Only the main Return key runs the handler; the keypad's Enter arrives as Qt::Key_Enter. The
    // line edit still gets the key afterwards, so the handler must not delete the entry directly.
    if (event->key() == Qt::Key_Return && on_return_)
        run_reporting_errors(on_return_);
    QLineEdit::keyPressEvent(event);
}

void ThemedEntry::apply_options()
{
    // The sheet is rebuilt whole from the current options. Border and padding take 2 + 4 = 6
    // pixels from the left and right of the fixed width.
    setStyleSheet(
            QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 2px solid %3;"
                           " border-radius: %4px; padding: 0px 4px; }")
                    .arg(cget("fg_color"), cget("text_color"), cget("border_color"))
                    .arg(defaults::button_corner_radius));
}

} // namespace marrowbeck::ui
