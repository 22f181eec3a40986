#pragma once
// The chat view as assistive technology sees it: what a read-only plain-text view offers a screen
// reader, read from the view's own buffer and layouts.
//
// Role and states are those Qt gives a read-only plain-text view (editable text, read-only,
// multi-line, selectable). Units at an offset — characters, words and sentences as a text cursor
// finds them within a paragraph, paragraphs, the lines as shown — are worked out for the one
// paragraph asked about, never over the whole text, so a chat of any length answers as quickly.
// Offsets are those of the view's text (UTF-16 units); -1 stands for the end, as in Qt's own
// text interfaces. Text is given as a text cursor reads it (line separators and no-break spaces
// as they are), the value as toPlainText(). The selection is the view's one selection, the caret
// its moving end (it stays where it was put while text arrives); a change of either, by the user
// or through the interface, is announced as a text view announces it; characters are placed where
// the view draws them. Appended text is announced as inserted text, only while assistive technology
// listens, so appending costs nothing more otherwise.

#include <QAccessibleWidget>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>

namespace marrowbeck::ui {

class ChatLogView;

// Registers the interface with Qt's accessibility (the first time only); every view calls it.
void install_chat_log_accessibility();

// Who hears about appended text: by default Qt's accessibility, while a platform bridge to
// assistive technology is active. Qt reports none active on the offscreen platform, and then
// delivers nothing, not even to an update handler; tests put their own listener in place.
struct ChatLogAnnouncer
{
    bool (*listening)();
    void (*deliver)(QAccessibleEvent *event);
};
// Returns the one that was in place.
ChatLogAnnouncer replace_chat_log_announcer(ChatLogAnnouncer announcer);

namespace detail {
// The announcer's answer to whether anyone listens, asked again whenever Qt's accessibility is
// switched on or off, so that an append only reads this.
extern bool chat_log_listened_to;
void announce_appended_text(ChatLogView *view, qsizetype from);
void announce_selection(ChatLogView *view, bool range_changed, bool cursor_moved);
} // namespace detail

// Tells assistive technology that the text from `from` to the end was appended to `view`.
inline void announce_appended_text(ChatLogView *view, qsizetype from)
{
    if (detail::chat_log_listened_to)
        detail::announce_appended_text(view, from);
}

// Tells assistive technology that the selection of `view` became another range and/or its cursor
// (the selection's moving end) went elsewhere, as a text view reports the user's selecting.
inline void announce_selection(ChatLogView *view, bool range_changed, bool cursor_moved)
{
    if (detail::chat_log_listened_to && (range_changed || cursor_moved))
        detail::announce_selection(view, range_changed, cursor_moved);
}

class ChatLogAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit ChatLogAccessible(ChatLogView *view);

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text type) const override;

    QString text(int start_offset, int end_offset) const override;
    int characterCount() const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *start_offset,
                         int *end_offset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *start_offset,
                             int *end_offset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *start_offset,
                            int *end_offset) const override;

    void selection(int selection_index, int *start_offset, int *end_offset) const override;
    int selectionCount() const override;
    void addSelection(int start_offset, int end_offset) override;
    void removeSelection(int selection_index) override;
    void setSelection(int selection_index, int start_offset, int end_offset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;

    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int start_index, int end_index) override;
    QString attributes(int offset, int *start_offset, int *end_offset) const override;

private:
    struct Unit
    {
        qsizetype start = -1;
        qsizetype end = -1;
        bool operator==(const Unit &) const = default;
    };

    ChatLogView *view() const;
    // The unit of the given kind that holds `offset` (0 <= offset <= characterCount()).
    Unit unit_at(qsizetype offset, QAccessible::TextBoundaryType boundary) const;
    Unit cursor_unit_at(qsizetype offset, QAccessible::TextBoundaryType boundary) const;
    // A text cursor at `offset` in a document of its paragraph alone, which starts at `*start`.
    QTextCursor paragraph_cursor(qsizetype offset, qsizetype *start) const;
    // Where the character before (after) `offset` starts (ends): -1 at the start, one past the
    // text's size at its end.
    qsizetype character_before(qsizetype offset) const;
    qsizetype character_after(qsizetype offset) const;
    QString text_of(Unit unit, int *start_offset, int *end_offset) const;
    // -1 for the end; anything else outside the text is no offset (-1 as well).
    qsizetype resolved(int offset) const;

    // The paragraph the last word, sentence or character was looked up in, as a document of its
    // own for a text cursor to walk.
    mutable QTextDocument paragraph_document_;
    mutable qsizetype document_start_ = -1;
};

} // namespace marrowbeck::ui
