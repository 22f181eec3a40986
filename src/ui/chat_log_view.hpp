#pragma once
// The chat view: a read-only log of plain text that only grows.
//
// A text document keeps layout data for every paragraph it ever laid out, and lays an entry out
// once when it goes in and again for the scroll; under a flood of entries both cost more than
// everything else the client does. This view keeps the whole text in a compact store of its own
// (chat_text.hpp: UTF-8 in chunks that never move, with the offsets of its paragraphs), and shapes
// text (QTextLayout) only for the paragraphs on screen, in a small cache.
//
// Heights: every line is one fixed line height of the font. How many lines a paragraph wraps to is
// first estimated from the advances of its characters (a per-character cache, no shaping) and made
// exact whenever the paragraph is laid out to be shown; the scroll range is the sum of those
// counts. Appending only stores text; the estimates of new paragraphs are made in one batch, at
// most once per turn of the event loop (or when painting). A scroll to the end lays out the last
// paragraphs exactly, so that the last line is always fully in view after it.
//
// Drawing: during a burst of entries (each soon after the one before) the view is drawn once per
// frame of the display, its scroll bar too; an entry on its own is drawn at once.
//
// Scrolling is by lines. The view holds on to its top line (paragraph and line within it), so it
// stays where it is while text is appended below and when estimates above it become exact.
//
// Options fg_color (background) and text_color, set with configure() like every widget of the
// layer; rounded corners. The user can select with the mouse (a double click selects a word) and
// copy with the copy key; nothing can be edited.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <QTextLayout>

#include "ui/chat_text.hpp"
#include "ui/themed_options.hpp"
#include "ui/widgets.hpp"

class QMenu;

namespace marrowbeck::ui {

class ChatLogView : public QAbstractScrollArea, public ThemedOptions
{
    Q_OBJECT
public:
    ChatLogView(QWidget *parent, int width = defaults::text_box_width,
                int height = defaults::text_box_height,
                int corner_radius = defaults::text_box_corner_radius,
                const QString &fg_color = defaults::text_box_color,
                const QString &text_color = defaults::text_color);
    ~ChatLogView() override;

    // Adds `text` as plain text at the very end, as inserting it at the end of a plain-text
    // document does: a line feed, a carriage return, a CR LF pair or a paragraph separator
    // (U+2029) starts a new line. Costs the length of `text`; no layout happens here.
    void append_text(const QString &text);
    // Brings the end of the text into view (at the next layout, at the latest when painting).
    void scroll_to_end();

    // The whole text, as a plain-text document gives it back (line separators U+2028 as line
    // feeds, no-break spaces as blanks).
    QString toPlainText() const;
    bool is_empty() const { return text_.is_empty(); }
    // Characters held (UTF-16 units, line breaks included) and lines of text (paragraphs: one
    // more than the line breaks).
    qsizetype character_count() const { return text_.size(); }
    qsizetype paragraph_count() const { return text_.paragraph_count(); }

    // The selection, in character offsets into toPlainText(); empty when nothing is selected.
    QString selected_text() const;
    void select_all();
    // Selects from `anchor` to `cursor` (character offsets, held inside the text).
    void set_selection(qsizetype anchor, qsizetype cursor);
    // Copies the selection to the clipboard (nothing happens without a selection).
    void copy() const;
    // The right-click menu of a read-only text view: Copy (with a selection) and Select All.
    QMenu *create_context_menu();

    // For assistive technology (chat_log_accessible.hpp). Offsets are into toPlainText(); the
    // cursor is the end of the selection that moved last.
    qsizetype selection_anchor() const { return selection_anchor_; }
    qsizetype cursor_position() const { return selection_cursor_; }
    // The text as held from `from` to `to`: paragraphs separated by line feeds, line separators
    // and no-break spaces as they came (as a text cursor reads them from a plain-text document).
    QString text_range(qsizetype from, qsizetype to) const { return text_.range(from, to); }
    // The paragraph holding `offset`: its first offset and the offset of its line break (or the
    // end of the text).
    std::pair<qsizetype, qsizetype> paragraph_bounds(qsizetype offset) const;
    // The line as shown that holds `offset`, as a text cursor's start and end of line give it: a
    // line that wraps at a blank ends before that blank.
    std::pair<qsizetype, qsizetype> line_bounds(qsizetype offset);
    // Where the character at `offset` is drawn, in viewport coordinates (outside the viewport
    // when it is scrolled out of view); empty for an offset outside the text.
    QRect character_rect(qsizetype offset);
    // The offset of the character drawn at `point` (viewport coordinates), -1 where there is none.
    qsizetype character_at(const QPoint &point);
    // Scrolls as little as needed to bring the line holding `offset` into view.
    void show_offset(qsizetype offset);

    // Readies the view's font for `sample`: its fallback fonts loaded, its characters' advances
    // known and its glyphs rasterised, so that the first entries holding them are not drawn late
    // by that work. Changes nothing that is shown. The view does it itself, with what chats are
    // mostly written in, at the turn after its font is set.
    void ready_glyphs(const QString &sample);

    // Brings heights and the scroll range up to date now rather than at the next turn.
    void ensure_layout();
    // The height of one line, how many whole lines fit in the view, how many lines the text has
    // (exact for what has been shown), and the line at the top of the view (0: the first).
    int line_height();
    int visible_lines();
    qint64 line_count();
    qint64 top_line();

    // What the buffers that grow with every entry have room for (for tests: they must grow
    // geometrically, not by what each entry adds).
    struct StorageCapacity
    {
        qsizetype text = 0;
        std::size_t starts = 0;
        std::size_t widths = 0;
        std::size_t line_ends = 0;
    };
    // How many times a paragraph has been laid out (shaped) so far (for tests).
    std::uint64_t layouts_made() const { return layouts_made_; }
    // How many paragraphs paints have drawn so far (for tests).
    std::uint64_t paragraphs_drawn() const { return paragraphs_drawn_; }
    StorageCapacity storage_capacity() const
    {
        return {static_cast<qsizetype>(text_.byte_capacity()), text_.paragraph_capacity(),
                widths_.capacity(), line_ends_.capacity()};
    }

Q_SIGNALS:
    // After every append_text() that added something.
    void contents_changed();
    // The same, with where the added text went: `length` characters (UTF-16 units, as in
    // toPlainText()) from `position` on; a CR LF pair goes in as one line break.
    void appended(qsizetype position, qsizetype length);

protected:
    void apply_options() override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    struct Anchor
    {
        qsizetype paragraph = 0;
        qint64 line = 0; // line within the paragraph
    };
    struct CachedLayout
    {
        std::unique_ptr<QTextLayout> layout;
        std::uint64_t used = 0;
    };

    void schedule_layout();
    void update_layout();
    void update_metrics();
    void warm_up();
    void measure_new_paragraphs();
    void recount_all();
    float estimate_width(qsizetype paragraph);
    float advance_of(char32_t code_point);
    int estimated_lines(float width_px) const;
    qint64 lines_before(qsizetype paragraph) const;
    qint64 lines_of(qsizetype paragraph) const;
    qint64 total_lines() const;
    void set_line_count(qsizetype paragraph, qint64 lines);
    Anchor locate(qint64 line) const;
    qint64 anchor_line() const;
    int lines_in_view() const;
    void sync_scroll_bar();
    void repaint_changes();
    bool hold_for_frame();
    std::chrono::steady_clock::duration frame_interval() const;
    void show_top(Anchor top);
    qint64 line_of(Anchor anchor) const;
    void settle_end();
    QTextLayout *layout_for(qsizetype paragraph);
    QString paragraph_text(qsizetype paragraph) const;
    qsizetype paragraph_end(qsizetype paragraph) const;
    qsizetype paragraph_at(qsizetype offset) const;
    qsizetype offset_at(const QPoint &point);
    QTextLayout *exact_layout_for(qsizetype paragraph);
    QTextLine shown_line_at(qsizetype offset, qsizetype *paragraph);
    void drag_to(const QPoint &point);
    // Every change of the selection or the cursor goes through here (offsets held inside the text).
    void select(qsizetype anchor, qsizetype cursor);

    int corner_radius_;

    // The text, every paragraph separated by one line feed, with the offsets of its paragraphs.
    ChatText text_;
    // Estimated natural width of each measured paragraph, in units of the font's pixel size.
    BlockArray<float> widths_;
    // Lines through each measured paragraph (cumulative), estimates until laid out.
    OffsetColumn line_ends_;

    // Font and width the counts and the layouts are for; a change recounts lazily.
    QFont measured_font_;
    int measured_width_ = -1;
    int measured_height_ = -1; // of the viewport, to tell whether it showed the end
    int line_height_ = 1;
    float font_size_ = 1;
    std::vector<float> advances_; // the basic plane; negative: not measured yet
    std::unordered_map<char32_t, float> other_advances_;
    std::optional<QFontMetricsF> metrics_; // of measured_font_, for the advances

    std::unordered_map<qsizetype, CachedLayout> layouts_;
    std::uint64_t layout_clock_ = 0;
    std::uint64_t layouts_made_ = 0;
    std::uint64_t paragraphs_drawn_ = 0;

    Anchor top_;
    // What the viewport shows: painted for `shown_top_`, except from paragraph `changed_from_` on
    // (new or grown text) or everywhere (`repaint_all_`: font, width, colours).
    Anchor shown_top_;
    qsizetype changed_from_ = -1;
    bool repaint_all_ = true;
    bool painting_ = false;
    bool scroll_to_end_pending_ = false;
    bool layout_scheduled_ = false;
    bool syncing_scroll_bar_ = false;

    qsizetype selection_anchor_ = 0;
    qsizetype selection_cursor_ = 0;
    bool dragging_ = false;
    QPoint drag_point_;
    QBasicTimer drag_scroll_timer_;
    // Paints are merged to frames during bursts: when the last frame was shown and the last
    // append made, the time between the last two appends, and the wait for the next frame.
    std::chrono::steady_clock::time_point last_frame_;
    std::chrono::steady_clock::time_point last_append_;
    std::chrono::steady_clock::duration append_gap_ = std::chrono::hours(1);
    QBasicTimer frame_timer_;
    bool scroll_bar_held_ = false; // its drawing waits for the next frame
    bool frame_due_ = false; // the frame timer has fired: show what is held
    bool warm_up_scheduled_ = false;
};

} // namespace marrowbeck::ui
