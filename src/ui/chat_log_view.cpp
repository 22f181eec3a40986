#include "ui/chat_log_view.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QTimerEvent>

#include "ui/chat_log_accessible.hpp"

namespace marrowbeck::ui {

namespace {

// Room between the text and the edge of the view, as a plain-text document keeps.
constexpr int document_margin = 4;
// Laid-out paragraphs kept for painting: a screenful many times over.
constexpr std::size_t layout_cache_size = 96;
// Code points of the basic plane have their advance in a flat table, the rest in a map.
constexpr char32_t flat_advance_limit = 0x10000;
// A text option's default distance between tab stops.
constexpr float tab_advance = 80;
// Wrapping at word boundaries leaves part of each line empty: estimate a little more.
constexpr float wrap_waste = 1.05F;
constexpr int drag_scroll_interval_ms = 50;
// Entries closer together than this are a burst, shown once per frame.
constexpr std::chrono::milliseconds burst_gap(4);
// What the font's caches are warmed with once it is set: what chats here are mostly written in
// (Latin and Cyrillic letters, digits and signs, the marks of the chat window, the emoji seen
// most).
QString everyday_glyphs()
{
    QString sample;
    for (char16_t c = 0x21; c < 0x7f; ++c)
        sample += QChar(c);
    for (char16_t c = 0x410; c < 0x450; ++c)
        sample += QChar(c);
    sample += QStringLiteral(
            "Ёё•★—«»№ 🙂😀😂😊😉😍👍❤️🔥🎉🤔😢");
    return sample;
}

// The view's scroll bar. Entries move its handle by less than a pixel once a chat is long (at the
// end not at all), and each repaint of the bar also draws the rounded background of the view
// behind it: the bar is drawn again only when its handle lands elsewhere. While held (for a frame,
// or while range and value are set one after the other) it is not drawn; release() draws it once
// if the handle then stands elsewhere than on screen.
class LogScrollBar : public QScrollBar
{
public:
    explicit LogScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) { }

    // An invalid colour: the bar is transparent, drawn over what lies behind it.
    void set_background(const QColor &color)
    {
        background_ = color;
        setAttribute(Qt::WA_OpaquePaintEvent, color.isValid() && color.alpha() == 255);
        update();
    }
    bool held() const { return held_; }
    void hold() { held_ = true; }
    void release()
    {
        held_ = false;
        if (shown_unknown_ || handle() != drawn_)
            update();
        shown_unknown_ = false;
    }

protected:
    void sliderChange(SliderChange change) override
    {
        if (!held_ && handle() != drawn_)
            QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent *event) override
    {
        // A paint while held may be a grab() of the view, off screen: what the screen shows is
        // then not known, and the release draws the bar in any case.
        if (held_)
            shown_unknown_ = true;
        else
            drawn_ = handle();
        if (testAttribute(Qt::WA_OpaquePaintEvent))
            QPainter(this).fillRect(event->rect(), background_);
        QScrollBar::paintEvent(event);
    }

private:
    // Where the handle is drawn; empty when the range leaves no handle to draw.
    QRect handle() const
    {
        if (minimum() >= maximum())
            return {};
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                       this);
    }

    QColor background_;
    bool held_ = false;
    bool shown_unknown_ = false;
    QRect drawn_{-1, -1, -1, -1}; // nothing drawn yet
};

LogScrollBar *log_scroll_bar(QAbstractScrollArea *area)
{
    return static_cast<LogScrollBar *>(area->verticalScrollBar());
}

} // namespace

ChatLogView::ChatLogView(QWidget *parent, int width, int height, int corner_radius,
                         const QString &fg_color, const QString &text_color)
    : QAbstractScrollArea(parent), corner_radius_(corner_radius)
{
    declare_option("fg_color", fg_color);
    declare_option("text_color", text_color);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new LogScrollBar(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    // The rounded background is the scroll area's own; the viewport only draws text over it.
    viewport()->setAutoFillBackground(false);
    setFont(default_font());
    if (width > 0 && height > 0)
        setFixedSize(width, height);
    apply_options();
    install_chat_log_accessibility();
}

ChatLogView::~ChatLogView() = default;

void ChatLogView::apply_options()
{
    // The padding keeps the text area inside the rounded corners.
    setStyleSheet(QStringLiteral("QAbstractScrollArea { background-color: %1; border: none;"
                                 " border-radius: %2px; padding: %3px; }")
                          .arg(cget("fg_color"))
                          .arg(corner_radius_)
                          .arg(std::max(3, corner_radius_ / 2))
                  + scroll_bar_style());
    // The viewport lies inside the rounded corners, so it can paint its own background; being
    // opaque lets scrolling move what is already drawn instead of drawing it all again.
    const bool opaque = cget("fg_color") != QLatin1String("transparent");
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    // The bar lies inside the rounded corners too: filled with the view's colour, it is drawn
    // alone, without the view and the window behind it.
    log_scroll_bar(this)->set_background(opaque ? QColor(cget("fg_color")) : QColor());
    repaint_all_ = true;
    viewport()->update();
}

// --- Text ----------------------------------------------------------------------------------------

void ChatLogView::append_text(const QString &text)
{
    if (text.isEmpty())
        return;
    const auto now = std::chrono::steady_clock::now();
    append_gap_ = now - last_append_;
    last_append_ = now;
    const auto open = paragraph_count() - 1;
    const ChatText::Appended added = text_.append(text);
    if (added.last_grew) {
        // The paragraph that was last has more text: measure it again, lay it out again.
        if (static_cast<qsizetype>(widths_.size()) > open) {
            widths_.truncate(static_cast<std::size_t>(open));
            line_ends_.truncate(static_cast<std::size_t>(open));
        }
        layouts_.erase(open);
    }
    const qsizetype changed = added.last_grew ? open : open + 1;
    if (changed_from_ < 0 || changed < changed_from_)
        changed_from_ = changed;
    schedule_layout();
    announce_appended_text(this, added.position);
    Q_EMIT appended(added.position, added.length);
    Q_EMIT contents_changed();
}

void ChatLogView::scroll_to_end()
{
    scroll_to_end_pending_ = true;
    schedule_layout();
}

QString ChatLogView::toPlainText() const
{
    return text_.plain_text();
}

QString ChatLogView::selected_text() const
{
    const qsizetype start = std::min(selection_anchor_, selection_cursor_);
    const qsizetype end = std::max(selection_anchor_, selection_cursor_);
    return text_.plain_range(start, end);
}

void ChatLogView::select_all()
{
    select(0, text_.size());
}

void ChatLogView::set_selection(qsizetype anchor, qsizetype cursor)
{
    select(std::clamp<qsizetype>(anchor, 0, text_.size()),
           std::clamp<qsizetype>(cursor, 0, text_.size()));
}

void ChatLogView::select(qsizetype anchor, qsizetype cursor)
{
    const qsizetype old_start = std::min(selection_anchor_, selection_cursor_);
    const qsizetype old_end = std::max(selection_anchor_, selection_cursor_);
    const bool cursor_moved = cursor != selection_cursor_;
    selection_anchor_ = anchor;
    selection_cursor_ = cursor;
    // An empty selection that goes along with the cursor is no selection that changed.
    const bool range_changed = (old_start != old_end || anchor != cursor)
            && (std::min(anchor, cursor) != old_start || std::max(anchor, cursor) != old_end);
    viewport()->update();
    announce_selection(this, range_changed, cursor_moved);
}

void ChatLogView::copy() const
{
    if (selection_anchor_ != selection_cursor_)
        QGuiApplication::clipboard()->setText(selected_text());
}

QMenu *ChatLogView::create_context_menu()
{
    auto *menu = new QMenu(this);
    QAction *copy_action = menu->addAction(QStringLiteral("&Copy"), this, [this] { copy(); });
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(selection_anchor_ != selection_cursor_);
    menu->addSeparator();
    QAction *select_all_action
            = menu->addAction(QStringLiteral("Select All"), this, [this] { select_all(); });
    select_all_action->setShortcut(QKeySequence::SelectAll);
    select_all_action->setEnabled(!text_.is_empty());
    return menu;
}

void ChatLogView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = create_context_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

qsizetype ChatLogView::paragraph_end(qsizetype paragraph) const
{
    return text_.paragraph_end(paragraph);
}

QString ChatLogView::paragraph_text(qsizetype paragraph) const
{
    return text_.paragraph(paragraph);
}

qsizetype ChatLogView::paragraph_at(qsizetype offset) const
{
    return text_.paragraph_at(offset);
}

// --- Heights
// ---------------------------------------------------------------------------------------

void ChatLogView::schedule_layout()
{
    if (layout_scheduled_)
        return;
    layout_scheduled_ = true;
    // Everything appended until the event loop comes round again is measured in one go.
    QMetaObject::invokeMethod(
            this,
            [this] {
                layout_scheduled_ = false;
                update_layout();
            },
            Qt::QueuedConnection);
}

bool ChatLogView::hold_for_frame()
{
    if (painting_ || frame_due_)
        return false;
    if (frame_timer_.isActive())
        return true;
    // Entries that come in a burst (each soon after the one before) are shown once per frame of
    // the display, so a busy chat costs one paint per frame instead of one per entry; the first of
    // a burst, and any entry on its own, is shown at once.
    const auto since_frame = std::chrono::steady_clock::now() - last_frame_;
    const auto frame = frame_interval();
    if (append_gap_ >= burst_gap || since_frame >= frame)
        return false;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(frame - since_frame);
    frame_timer_.start(static_cast<int>(std::max<std::int64_t>(1, wait.count())), Qt::PreciseTimer,
                       this);
    return true;
}

std::chrono::steady_clock::duration ChatLogView::frame_interval() const
{
    const QScreen *screen = viewport()->screen();
    const double rate = std::clamp(screen ? screen->refreshRate() : 60.0, 30.0, 240.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
}

void ChatLogView::ensure_layout()
{
    // Asked for from outside: whatever a frame would show is shown now.
    frame_due_ = true;
    update_layout();
}

void ChatLogView::update_layout()
{
    update_metrics();
    measure_new_paragraphs();
    // While a frame is awaited the end is found by estimate; the paragraphs there are laid out
    // (shaped) when the frame comes, so entries that scroll by between frames are never shaped.
    if (scroll_to_end_pending_ && !hold_for_frame())
        settle_end();
    sync_scroll_bar();
    repaint_changes();
}

qint64 ChatLogView::line_of(Anchor anchor) const
{
    if (static_cast<std::size_t>(anchor.paragraph) >= line_ends_.size())
        return total_lines();
    return lines_before(anchor.paragraph) + std::min(anchor.line, lines_of(anchor.paragraph) - 1);
}

void ChatLogView::show_top(Anchor top)
{
    // Lines that stay on screen are moved, not drawn again; the rest is drawn when painting.
    const qint64 moved = line_of(top) - line_of(shown_top_);
    shown_top_ = top;
    if (moved == 0 || repaint_all_)
        return;
    if (std::abs(moved) < lines_in_view()) {
        const int shift = static_cast<int>(-moved * line_height_);
        viewport()->scroll(0, shift);
        // The margin above the top line stays empty: draw again where it was and where it went.
        viewport()->update(0, 0, viewport()->width(), document_margin + std::max(0, shift));
    } else
        repaint_all_ = true;
}

void ChatLogView::repaint_changes()
{
    if (painting_) {
        // Whatever changed is drawn by this paint inside its area; the rest at the next one, or
        // with the next frame when one is awaited (asking for a paint now would paint every turn).
        const bool changed
                = repaint_all_ || changed_from_ >= 0 || line_of(top_) != line_of(shown_top_);
        repaint_all_ = changed && frame_timer_.isActive();
        if (changed && !repaint_all_)
            viewport()->update();
        changed_from_ = -1;
        shown_top_ = top_;
        return;
    }
    if (hold_for_frame())
        return;
    frame_due_ = false;
    last_frame_ = std::chrono::steady_clock::now();
    if (scroll_bar_held_) {
        // Its changes since the last frame are drawn with this one.
        scroll_bar_held_ = false;
        log_scroll_bar(this)->release();
    }
    show_top(top_);
    if (repaint_all_) {
        repaint_all_ = false;
        changed_from_ = -1;
        viewport()->update();
        return;
    }
    if (changed_from_ < 0)
        return;
    const qint64 row = line_of({changed_from_, 0}) - line_of(top_);
    changed_from_ = -1;
    const int height = viewport()->height();
    const qint64 y = std::max<qint64>(0, document_margin + row * line_height_);
    if (y < height)
        viewport()->update(0, static_cast<int>(y), viewport()->width(),
                           height - static_cast<int>(y));
}

int ChatLogView::line_height()
{
    ensure_layout();
    return line_height_;
}

int ChatLogView::visible_lines()
{
    ensure_layout();
    return lines_in_view();
}

qint64 ChatLogView::line_count()
{
    ensure_layout();
    return total_lines();
}

qint64 ChatLogView::top_line()
{
    ensure_layout();
    return anchor_line();
}

void ChatLogView::update_metrics()
{
    const int width = std::max(1, viewport()->width() - 2 * document_margin);
    const int height = viewport()->height();
    const bool font_changed = !(font() == measured_font_) || advances_.empty();
    if (!font_changed && width == measured_width_ && height == measured_height_)
        return;
    // A view that showed the end (at the height it had) goes on showing it; otherwise its top
    // line stays.
    if (!line_ends_.empty() && measured_height_ >= 0) {
        const int shown = std::max(1, (measured_height_ - 2 * document_margin) / line_height_);
        if (anchor_line() >= total_lines() - shown)
            scroll_to_end_pending_ = true;
    }
    measured_height_ = height;
    if (!font_changed && width == measured_width_)
        return;
    const int old_width = measured_width_;
    measured_width_ = width;
    if (font_changed) {
        measured_font_ = font();
        advances_.assign(flat_advance_limit, -1.0F);
        other_advances_.clear();
        metrics_.emplace(measured_font_);
        font_size_ = static_cast<float>(std::max(1, QFontInfo(measured_font_).pixelSize()));
        // One line as the paragraphs are laid out gives the line height.
        QTextLayout probe(QStringLiteral("x"), measured_font_);
        probe.beginLayout();
        QTextLine line = probe.createLine();
        line.setLeadingIncluded(true);
        line.setLineWidth(1e6);
        probe.endLayout();
        line_height_ = std::max(1, static_cast<int>(std::ceil(line.height())));
    }
    // A paragraph laid out on one line that still fits in the new width breaks the same way: it
    // keeps its shaping (the scroll bar coming narrows the view while the first screen of entries
    // is laid out, and shaping them all again would hold up the entry that brought it).
    std::vector<qsizetype> kept;
    if (font_changed || old_width <= 0)
        layouts_.clear();
    else
        for (auto it = layouts_.begin(); it != layouts_.end();) {
            QTextLayout *layout = it->second.layout.get();
            if (layout->lineCount() == 1 && layout->lineAt(0).naturalTextWidth() <= width
                && !layout->text().isRightToLeft()) {
                layout->lineAt(0).setLineWidth(width);
                kept.push_back(it->first);
                ++it;
            } else
                it = layouts_.erase(it);
        }
    recount_all();
    for (const qsizetype paragraph : kept)
        set_line_count(paragraph, 1);
    repaint_all_ = true;
    if (font_changed && !warm_up_scheduled_) {
        // At the next turn: off the path of the paint under way, before the chat's first text.
        warm_up_scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            warm_up_scheduled_ = false;
            warm_up();
        });
    }
}

void ChatLogView::warm_up()
{
    // The first text of a chat finds the font's caches cold: the advances of its characters, the
    // shaping of its scripts, the glyphs drawn, and the fallback fonts of Cyrillic and colour
    // emoji loaded, all in the turn that first shows it. The letters of the chat's everyday
    // scripts and common emoji are measured, shaped and drawn once beforehand.
    if (metrics_)
        ready_glyphs(everyday_glyphs());
}

float ChatLogView::advance_of(char32_t code_point)
{
    float *slot = nullptr;
    if (code_point < flat_advance_limit) {
        slot = &advances_[code_point];
        if (*slot >= 0)
            return *slot;
    } else if (auto it = other_advances_.find(code_point); it != other_advances_.end()) {
        return it->second;
    }
    float advance = 0;
    const QChar::Category category = QChar::category(code_point);
    if (code_point == U'\t')
        advance = tab_advance;
    else if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing
             && category != QChar::Other_Format)
        // (Marks and joiners add nothing of their own to a glyph cluster.) A character of the
        // basic plane is looked up without shaping a string for it, which costs many times more
        // each time a character is seen for the first time.
        advance = static_cast<float>(
                code_point < flat_advance_limit && !QChar::isSurrogate(code_point)
                        ? metrics_->horizontalAdvance(QChar(static_cast<char16_t>(code_point)))
                        : metrics_->horizontalAdvance(QString::fromUcs4(&code_point, 1)));
    if (slot)
        *slot = advance;
    else
        other_advances_.emplace(code_point, advance);
    return advance;
}

float ChatLogView::estimate_width(qsizetype paragraph)
{
    const float *table = advances_.data();
    float width = 0;
    text_.for_each_code_point(paragraph, [&](char32_t code_point) {
        const float advance = code_point < flat_advance_limit ? table[code_point] : -1;
        width += advance >= 0 ? advance : advance_of(code_point);
    });
    return width;
}

int ChatLogView::estimated_lines(float width_px) const
{
    const auto available = static_cast<float>(measured_width_);
    if (width_px <= available)
        return 1;
    return std::max(1, static_cast<int>(std::ceil(width_px * wrap_waste / available)));
}

void ChatLogView::measure_new_paragraphs()
{
    const auto count = static_cast<std::size_t>(paragraph_count());
    if (widths_.size() == count)
        return;
    for (std::size_t p = widths_.size(); p < count; ++p) {
        const float width = estimate_width(static_cast<qsizetype>(p));
        widths_.push_back(width / font_size_);
        const qint64 before = line_ends_.empty() ? 0 : line_ends_.back();
        line_ends_.push_back(before + estimated_lines(width));
    }
}

void ChatLogView::recount_all()
{
    // Widths are kept in units of the font size, so another size or width only recounts.
    qint64 lines = 0;
    line_ends_.clear();
    for (std::size_t p = 0; p < widths_.size(); ++p) {
        lines += estimated_lines(widths_[p] * font_size_);
        line_ends_.push_back(lines);
    }
}

qint64 ChatLogView::lines_before(qsizetype paragraph) const
{
    return paragraph <= 0 ? 0 : line_ends_[static_cast<std::size_t>(paragraph) - 1];
}

qint64 ChatLogView::lines_of(qsizetype paragraph) const
{
    return line_ends_[static_cast<std::size_t>(paragraph)] - lines_before(paragraph);
}

qint64 ChatLogView::total_lines() const
{
    return line_ends_.empty() ? 0 : line_ends_.back();
}

void ChatLogView::set_line_count(qsizetype paragraph, qint64 lines)
{
    if (static_cast<std::size_t>(paragraph) >= line_ends_.size())
        return;
    const qint64 change = lines - lines_of(paragraph);
    if (change == 0)
        return;
    line_ends_.add_from(static_cast<std::size_t>(paragraph), change);
}

ChatLogView::Anchor ChatLogView::locate(qint64 line) const
{
    if (line_ends_.empty())
        return {};
    line = std::clamp<qint64>(line, 0, total_lines() - 1);
    const auto paragraph = static_cast<qsizetype>(line_ends_.upper_bound(line));
    return {paragraph, line - lines_before(paragraph)};
}

qint64 ChatLogView::anchor_line() const
{
    if (static_cast<std::size_t>(top_.paragraph) >= line_ends_.size())
        return 0;
    return lines_before(top_.paragraph) + std::min(top_.line, lines_of(top_.paragraph) - 1);
}

int ChatLogView::lines_in_view() const
{
    return std::max(1, (viewport()->height() - 2 * document_margin) / line_height_);
}

void ChatLogView::settle_end()
{
    scroll_to_end_pending_ = false;
    // The paragraphs that fill the view from the bottom are laid out, so their counts are exact.
    const qint64 wanted = lines_in_view();
    qint64 have = 0;
    for (auto p = static_cast<qsizetype>(line_ends_.size()) - 1; p >= 0 && have < wanted; --p) {
        layout_for(p);
        have += lines_of(p);
    }
    top_ = locate(std::max<qint64>(0, total_lines() - wanted));
}

void ChatLogView::sync_scroll_bar()
{
    QScrollBar *bar = verticalScrollBar();
    const qint64 top_most = std::max<qint64>(0, total_lines() - lines_in_view());
    const int maximum = static_cast<int>(std::min<qint64>(top_most, INT_MAX));
    qint64 top = anchor_line();
    if (top > maximum) {
        top = maximum;
        top_ = locate(top);
    }
    LogScrollBar *log_bar = log_scroll_bar(this);
    if (!scroll_bar_held_ && hold_for_frame()) {
        // The bar follows at once; it is drawn again with the next frame.
        scroll_bar_held_ = true;
        log_bar->hold();
    }
    // A longer range moves the handle up until the value follows: judge it once both are set.
    const bool judge_after = !log_bar->held();
    if (judge_after)
        log_bar->hold();
    syncing_scroll_bar_ = true;
    bar->setSingleStep(1);
    bar->setPageStep(lines_in_view());
    bar->setRange(0, maximum);
    bar->setValue(static_cast<int>(top));
    syncing_scroll_bar_ = false;
    if (judge_after)
        log_bar->release();
}

QTextLayout *ChatLogView::layout_for(qsizetype paragraph)
{
    if (auto it = layouts_.find(paragraph); it != layouts_.end()) {
        it->second.used = ++layout_clock_;
        return it->second.layout.get();
    }
    if (layouts_.size() >= layout_cache_size) {
        auto oldest = layouts_.begin();
        for (auto it = layouts_.begin(); it != layouts_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        layouts_.erase(oldest);
    }
    ++layouts_made_;
    auto layout = std::make_unique<QTextLayout>(paragraph_text(paragraph), measured_font_);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    int lines = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(measured_width_);
        line.setPosition(QPointF(0, static_cast<qreal>(lines) * line_height_));
        ++lines;
    }
    layout->endLayout();
    set_line_count(paragraph, std::max(1, lines));
    QTextLayout *result = layout.get();
    layouts_[paragraph] = CachedLayout{std::move(layout), ++layout_clock_};
    return result;
}

void ChatLogView::ready_glyphs(const QString &sample)
{
    update_metrics();
    for (const char32_t code_point : sample.toUcs4())
        advance_of(code_point);
    // Drawn once off screen: glyphs go into the font's cache, which painting the view draws from.
    QTextLayout layout(sample, measured_font_);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(std::max(1, measured_width_));
        line.setPosition(QPointF(0, y));
        y += line_height_;
    }
    layout.endLayout();
    QImage image(std::max(1, measured_width_), std::max(1, static_cast<int>(std::ceil(y))),
                 QImage::Format_RGB32);
    image.fill(QColor(cget("fg_color")));
    QPainter painter(&image);
    painter.setPen(QColor(cget("text_color")));
    layout.draw(&painter, QPointF(0, 0));
}

// --- Painting and scrolling --------------------------------------------------------------------

void ChatLogView::paintEvent(QPaintEvent *event)
{
    painting_ = true;
    update_layout();
    painting_ = false;
    const qint64 lines_before_paint = total_lines();
    QPainter painter(viewport());
    // The region is mostly a new line at the bottom and a strip at the top: its bounding rect
    // would be the whole view, so each paragraph is tested against the region's rects.
    const QRegion &area = event->region();
    if (viewport()->testAttribute(Qt::WA_OpaquePaintEvent)) {
        const QColor background(cget("fg_color"));
        for (const QRect &rect : area)
            painter.fillRect(rect, background);
    }
    painter.setPen(QColor(cget("text_color")));
    const int bottom = viewport()->height();
    const qsizetype selection_start = std::min(selection_anchor_, selection_cursor_);
    const qsizetype selection_end = std::max(selection_anchor_, selection_cursor_);
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));

    qint64 y = document_margin;
    for (qsizetype p = top_.paragraph; p < static_cast<qsizetype>(line_ends_.size()) && y < bottom;
         ++p) {
        QTextLayout *layout = layout_for(p);
        const int lines = std::max(1, layout->lineCount());
        const qint64 first = p == top_.paragraph ? std::min<qint64>(top_.line, lines - 1) : 0;
        const qint64 height = (lines - first) * line_height_;
        // Drawing a paragraph from a line inside it also draws the line above, which touches
        // the clip: its lowest pixels reach into the margin at the top.
        const qint64 above = first > 0 ? line_height_ : 0;
        const QRect rows(0, static_cast<int>(y - above), viewport()->width(),
                         static_cast<int>(std::min<qint64>(height + above, INT_MAX / 2)));
        if (area.intersects(rows)) {
            QList<QTextLayout::FormatRange> selections;
            const qsizetype start = text_.paragraph_start(p);
            const qsizetype from = std::max(selection_start, start);
            // A selected line break is drawn too (after the line's text), as a text view does.
            const qsizetype to = std::min(selection_end, paragraph_end(p) + 1);
            if (from < to)
                selections.append(
                        {static_cast<int>(from - start), static_cast<int>(to - from), selected});
            const QPointF origin(document_margin, static_cast<qreal>(y - first * line_height_));
            // The clip starts at the top line's upper edge: any lower, and it would cut the top
            // row off the highlight of a selected line break there.
            const QRectF clip(0, static_cast<qreal>(y), viewport()->width(),
                              static_cast<qreal>(bottom - y));
            layout->draw(&painter, origin, selections, clip);
            ++paragraphs_drawn_;
        }
        y += height;
    }
    if (total_lines() != lines_before_paint) {
        sync_scroll_bar();
        // A count made exact while painting moves the lines below it, also those outside this
        // paint's area that a scroll shift placed by the estimate (and the top, when the end came
        // closer): draw everything again.
        viewport()->update();
    }
    shown_top_ = top_;
}

void ChatLogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    repaint_all_ = true;
    schedule_layout();
}

void ChatLogView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange
        || event->type() == QEvent::StyleChange) {
        repaint_all_ = true;
        schedule_layout();
    }
}

void ChatLogView::scrollContentsBy(int, int)
{
    if (syncing_scroll_bar_)
        return;
    QScrollBar *bar = verticalScrollBar();
    if (bar->value() == bar->maximum() && bar->maximum() > 0) {
        // The end as estimated may lie above the real one: make the last counts exact.
        settle_end();
        sync_scroll_bar();
    } else {
        const Anchor from = top_;
        const qint64 step = bar->value() - anchor_line();
        top_ = locate(bar->value());
        if (step < 0 && step > -lines_in_view() && top_.paragraph < from.paragraph) {
            // A step up into a paragraph counted by estimate: count it exactly first, so the step
            // is taken from the line shown rather than from where the estimate put it.
            layout_for(top_.paragraph);
            top_ = locate(line_of(from) + step);
            sync_scroll_bar();
        }
    }
    repaint_changes();
}

// --- Selection
// -------------------------------------------------------------------------------------

qsizetype ChatLogView::offset_at(const QPoint &point)
{
    ensure_layout();
    const qint64 row = static_cast<qint64>(
            std::floor(static_cast<double>(point.y() - document_margin) / line_height_));
    const qint64 line = anchor_line() + row;
    if (line < 0)
        return 0;
    if (line >= total_lines())
        return text_.size();
    const Anchor at = locate(line);
    QTextLayout *layout = layout_for(at.paragraph);
    const int index = static_cast<int>(std::min<qint64>(at.line, layout->lineCount() - 1));
    const int position = layout->lineAt(index).xToCursor(point.x() - document_margin);
    return text_.paragraph_start(at.paragraph) + position;
}

void ChatLogView::drag_to(const QPoint &point)
{
    select(selection_anchor_, offset_at(point));
}

void ChatLogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qsizetype offset = offset_at(event->position().toPoint());
    dragging_ = true;
    select(event->modifiers() & Qt::ShiftModifier ? selection_anchor_ : offset, offset);
}

void ChatLogView::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    drag_point_ = event->position().toPoint();
    drag_to(drag_point_);
    // Dragging past the top or bottom edge keeps scrolling that way.
    const bool outside = drag_point_.y() < 0 || drag_point_.y() >= viewport()->height();
    if (outside && !drag_scroll_timer_.isActive())
        drag_scroll_timer_.start(drag_scroll_interval_ms, this);
    else if (!outside)
        drag_scroll_timer_.stop();
}

void ChatLogView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !dragging_) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    drag_scroll_timer_.stop();
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (selection_anchor_ != selection_cursor_ && clipboard->supportsSelection())
        clipboard->setText(selected_text(), QClipboard::Selection);
}

void ChatLogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    const qsizetype offset = offset_at(event->position().toPoint());
    const qsizetype paragraph = paragraph_at(offset);
    const qsizetype start = text_.paragraph_start(paragraph);
    const QString text = paragraph_text(paragraph);
    const auto at = offset - start;
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at);
    qsizetype word_start = at;
    qsizetype word_end = at;
    if (!words.isAtBoundary() || !(words.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
        word_start = std::max<qsizetype>(0, words.toPreviousBoundary());
    words.setPosition(at);
    const qsizetype next = words.toNextBoundary();
    word_end = next < 0 ? text.size() : next;
    dragging_ = false;
    select(start + word_start, start + word_end);
}

void ChatLogView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == frame_timer_.timerId()) {
        frame_timer_.stop();
        frame_due_ = true;
        update_layout();
        // The frame is drawn now: work that comes before a paint queued for later (more entries)
        // would make the paint lay out the end again for what the frame has just settled.
        QCoreApplication::sendPostedEvents(window(), QEvent::UpdateRequest);
        return;
    }
    if (event->timerId() != drag_scroll_timer_.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    verticalScrollBar()->triggerAction(drag_point_.y() < 0 ? QAbstractSlider::SliderSingleStepSub
                                                           : QAbstractSlider::SliderSingleStepAdd);
    drag_to(drag_point_);
}

void ChatLogView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        select_all();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        event->accept();
        return;
    }
    // Arrows and page keys scroll; anything else is not for a read-only view.
    QAbstractScrollArea::keyPressEvent(event);
}

// --- For assistive technology ------------------------------------------------------------------

std::pair<qsizetype, qsizetype> ChatLogView::paragraph_bounds(qsizetype offset) const
{
    const qsizetype paragraph = paragraph_at(std::clamp<qsizetype>(offset, 0, text_.size()));
    return {text_.paragraph_start(paragraph), paragraph_end(paragraph)};
}

QTextLayout *ChatLogView::exact_layout_for(qsizetype paragraph)
{
    const qint64 lines_before_layout = total_lines();
    QTextLayout *layout = layout_for(paragraph);
    // A paragraph counted by estimate is exact now; lines on screen keep their places (the top
    // line is held by paragraph), only the scroll range moves.
    if (total_lines() != lines_before_layout)
        sync_scroll_bar();
    return layout;
}

QTextLine ChatLogView::shown_line_at(qsizetype offset, qsizetype *paragraph)
{
    ensure_layout();
    *paragraph = paragraph_at(std::clamp<qsizetype>(offset, 0, text_.size()));
    QTextLayout *layout = exact_layout_for(*paragraph);
    const auto position = static_cast<int>(offset - text_.paragraph_start(*paragraph));
    const QTextLine line = layout->lineForTextPosition(position);
    return line.isValid() ? line : layout->lineAt(layout->lineCount() - 1);
}

std::pair<qsizetype, qsizetype> ChatLogView::line_bounds(qsizetype offset)
{
    qsizetype paragraph = 0;
    const QTextLine line = shown_line_at(offset, &paragraph);
    const qsizetype start = text_.paragraph_start(paragraph) + line.textStart();
    qsizetype end = start + line.textLength();
    if (line.lineNumber() < lines_of(paragraph) - 1 && end > start
        && layout_for(paragraph)->text()[line.textStart() + line.textLength() - 1].isSpace())
        --end;
    return {start, end};
}

QRect ChatLogView::character_rect(qsizetype offset)
{
    if (offset < 0 || offset >= text_.size())
        return {};
    qsizetype paragraph = 0;
    const QTextLine line = shown_line_at(offset, &paragraph);
    const auto position = static_cast<int>(offset - text_.paragraph_start(paragraph));
    // The character reaches to the next place a cursor can stand; a line break has no width.
    const int next = std::min(layout_for(paragraph)->nextCursorPosition(position),
                              line.textStart() + line.textLength());
    const qreal x = line.cursorToX(position);
    const qreal x_end = next > position ? line.cursorToX(next) : x;
    const qint64 row = line_of({paragraph, line.lineNumber()}) - line_of(top_);
    const qint64 y
            = std::clamp<qint64>(document_margin + row * line_height_, INT_MIN / 2, INT_MAX / 2);
    const int left = document_margin + static_cast<int>(std::floor(std::min(x, x_end)));
    const int right = document_margin + static_cast<int>(std::ceil(std::max(x, x_end)));
    return {left, static_cast<int>(y), right - left, line_height_};
}

qsizetype ChatLogView::character_at(const QPoint &point)
{
    ensure_layout();
    if (!viewport()->rect().contains(point))
        return -1;
    const qint64 row = static_cast<qint64>(
            std::floor(static_cast<double>(point.y() - document_margin) / line_height_));
    const qint64 line = line_of(top_) + row;
    if (row < 0 || line >= total_lines())
        return -1;
    const Anchor at = locate(line);
    QTextLayout *layout = exact_layout_for(at.paragraph);
    const QTextLine text_line
            = layout->lineAt(static_cast<int>(std::min<qint64>(at.line, layout->lineCount() - 1)));
    const qreal x = point.x() - document_margin;
    if (x < text_line.x() || x >= text_line.x() + text_line.naturalTextWidth())
        return -1;
    return text_.paragraph_start(at.paragraph)
            + text_line.xToCursor(x, QTextLine::CursorOnCharacter);
}

void ChatLogView::show_offset(qsizetype offset)
{
    qsizetype paragraph = 0;
    const QTextLine line = shown_line_at(offset, &paragraph);
    const qint64 wanted = line_of({paragraph, line.lineNumber()});
    const qint64 top = line_of(top_);
    QScrollBar *bar = verticalScrollBar();
    if (wanted < top)
        bar->setValue(static_cast<int>(std::min<qint64>(wanted, INT_MAX)));
    else if (wanted >= top + lines_in_view())
        bar->setValue(static_cast<int>(std::min<qint64>(wanted - lines_in_view() + 1, INT_MAX)));
}

} // namespace marrowbeck::ui
