/*
 * Gives screen readers the chat view's text, selection and places on screen, and reports changes
 * to them. A factory registered once with Qt builds the interface object for a view; its methods
 * read the view at each call and keep only the paragraph last searched. For text around an offset,
 * the offset is resolved, its unit found, and units before or after are sought from there by
 * characters. Changes go the other way: the view calls the announce functions, which send events
 * through one replaceable announcer, while a shared flag records whether it listens.
 */
#include "ui/chat_log_accessible.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <QColor>
#include <QFontInfo>
#include <QTextCursor>

#include "ui/chat_log_view.hpp"

namespace marrowbeck::ui {

namespace {

// (Wrapped: the address of a function imported from a DLL is no constant.)
bool qt_listens()
{
    return QAccessible::isActive();
}

void qt_deliver(QAccessibleEvent *event)
{
    QAccessible::updateAccessibility(event);
}

// Initialised at compile time, so it is ready before the constructor of any static object could
// use it.
constinit ChatLogAnnouncer announcer{&qt_listens, &qt_deliver};

int as_int(qsizetype offset)
{
    return static_cast<int>(std::clamp<qsizetype>(offset, INT_MIN, INT_MAX));
}

QAccessibleInterface *chat_log_interface(const QString &class_name, QObject *object)
{
    // Qt asks for each class name up the object's inheritance in turn, so a derived view is still
    // served when this name comes up; null for other names lets Qt go on looking.
    if (class_name != QLatin1String(ChatLogView::staticMetaObject.className()))
        return nullptr;
    auto *view = qobject_cast<ChatLogView *>(object);
    return view ? new ChatLogAccessible(view) : nullptr;
}

QString css_colour(const QString &colour)
{
    const QColor c(colour);
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Asks the announcer again when a platform bridge switches accessibility on or off (Qt has set
// its state by then).
class ListenerWatch : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool) override
    {
        // The argument is ignored on purpose: a replaced announcer may answer differently from Qt,
        // and the flag must follow whichever is in place.
        detail::chat_log_listened_to = announcer.listening();
    }
};

} // namespace

bool detail::chat_log_listened_to = false;

void install_chat_log_accessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&chat_log_interface);
        // Never destroyed: Qt may still report a change while the program ends.
        static ListenerWatch *const watch = new ListenerWatch;
        QAccessible::installActivationObserver(watch);
        // The observer hears only of later switches, so the state at this moment has to be read
        // once here.
        detail::chat_log_listened_to = announcer.listening();
        return true;
    }();
    (void)installed;
}

void detail::announce_appended_text(ChatLogView *view, qsizetype from)
{
    // The event lives on the stack, so whatever delivers it must be done with it before returning.
    // The text sent is everything from the given offset to the end.
    QAccessibleTextInsertEvent event(view, as_int(from),
                                     view->text_range(from, view->character_count()));
    announcer.deliver(&event);
}

// Reads the selection back from the view, which must have stored the new one before calling. The
// range is sent in ascending order, the cursor as it is: anchor 9 and cursor 4 give the selection
// 4 to 9 and the cursor 4.
void detail::announce_selection(ChatLogView *view, bool range_changed, bool cursor_moved)
{
    const qsizetype anchor = view->selection_anchor();
    const qsizetype cursor = view->cursor_position();
    if (range_changed) {
        QAccessibleTextSelectionEvent event(view, as_int(std::min(anchor, cursor)),
                                            as_int(std::max(anchor, cursor)));
        announcer.deliver(&event);
    }
    if (cursor_moved) {
        QAccessibleTextCursorEvent event(view, as_int(cursor));
        announcer.deliver(&event);
    }
}

ChatLogAnnouncer replace_chat_log_announcer(ChatLogAnnouncer replacement)
{
    const ChatLogAnnouncer previous = std::exchange(announcer, replacement);
    // Without this the flag would keep the old announcer's answer until Qt next switched
    // accessibility, and the inline announce functions would go by it.
    detail::chat_log_listened_to = announcer.listening();
    return previous;
}

ChatLogAccessible::ChatLogAccessible(ChatLogView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{ }

ChatLogView *ChatLogAccessible::view() const
{
    return static_cast<ChatLogView *>(widget());
}

void *ChatLogAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast matters: the text interface is a second base class with an address of its own
    // inside the object, and a plain this would reach the caller as the wrong pointer.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State ChatLogAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.editable = false;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString ChatLogAccessible::text(QAccessible::Text type) const
{
    if (type == QAccessible::Value)
        return view()->toPlainText();
    return QAccessibleWidget::text(type);
}

// --- Text ----------------------------------------------------------------------------------------

QString ChatLogAccessible::text(int start_offset, int end_offset) const
{
    // The start is clamped first and then bounds the end, so a reversed range comes out empty: in
    // 10 characters, -3 to 4 reads 0 to 4, and 8 to 5 reads nothing.
    const qsizetype size = view()->character_count();
    const qsizetype start = std::clamp<qsizetype>(start_offset, 0, size);
    const qsizetype end = std::clamp<qsizetype>(end_offset, start, size);
    return view()->text_range(start, end);
}

int ChatLogAccessible::characterCount() const
{
    return as_int(view()->character_count());
}

qsizetype ChatLogAccessible::resolved(int offset) const
{
    // In a text of 10 characters, -1 and 10 both give 10, the place after the last character,
    // while 11 and -2 give -1. Callers test for a negative result before using it.
    const qsizetype count = view()->character_count();
    if (offset == -1)
        return count;
    return offset >= 0 && offset <= count ? offset : -1;
}

QTextCursor ChatLogAccessible::paragraph_cursor(qsizetype offset, qsizetype *start) const
{
    // Words, sentences and characters never reach over a line break, so the paragraph alone
    // tells them.
    const auto [first, end] = view()->paragraph_bounds(offset);
    const QString text = view()->text_range(first, end);
    // The text is compared as well as the start, because the last paragraph can grow in place. Raw
    // text is used since toPlainText() turns no-break spaces into plain ones and would never match
    // a paragraph that has them. Refilling the document disturbs cursors handed out earlier, so a
    // caller finishes with one before asking for the next.
    if (first != document_start_ || paragraph_document_.toRawText() != text) {
        paragraph_document_.setPlainText(text);
        document_start_ = first;
    }
    QTextCursor cursor(&paragraph_document_);
    cursor.setPosition(as_int(offset - first));
    *start = first;
    return cursor;
}

ChatLogAccessible::Unit
ChatLogAccessible::cursor_unit_at(qsizetype offset, QAccessible::TextBoundaryType boundary) const
{
    const auto [first, end] = view()->paragraph_bounds(offset);
    // The paragraph's document does not hold its line break, which is a character all the same. In
    // "ab\ncd", offset 2 gives 2 to 3; offset 5, the end of the text, gives the empty unit 5 to 5.
    if (boundary == QAccessible::CharBoundary && offset == end)
        return end < view()->character_count() ? Unit{end, end + 1} : Unit{end, end};
    qsizetype start = 0;
    const QTextCursor cursor = paragraph_cursor(offset, &start);
    const auto [from, to] = QAccessible::qAccessibleTextBoundaryHelper(cursor, boundary);
    return {start + from, start + to};
}

qsizetype ChatLogAccessible::character_before(qsizetype offset) const
{
    if (offset <= 0)
        return -1;
    // The cursor cannot leave its paragraph, so the step over a line break is taken by hand: in
    // "ab\ncd", from 3 to 2. Elsewhere the cursor steps over a whole character, which may be
    // several UTF-16 units.
    if (offset == view()->paragraph_bounds(offset).first)
        return offset - 1; // the line break
    qsizetype start = 0;
    QTextCursor cursor = paragraph_cursor(offset, &start);
    cursor.movePosition(QTextCursor::PreviousCharacter);
    return start + cursor.position();
}

qsizetype ChatLogAccessible::character_after(qsizetype offset) const
{
    // One past the size, so that the loop in textAfterOffset(), which runs while the probe is at
    // most the size, comes to its end.
    if (offset >= view()->character_count())
        return view()->character_count() + 1;
    if (offset == view()->paragraph_bounds(offset).second)
        return offset + 1; // past the line break
    qsizetype start = 0;
    QTextCursor cursor = paragraph_cursor(offset, &start);
    cursor.movePosition(QTextCursor::NextCharacter);
    return start + cursor.position();
}

ChatLogAccessible::Unit ChatLogAccessible::unit_at(qsizetype offset,
                                                   QAccessible::TextBoundaryType boundary) const
{
    switch (boundary) {
    case QAccessible::NoBoundary:
        return {0, view()->character_count()};
    case QAccessible::ParagraphBoundary: {
        const auto [start, end] = view()->paragraph_bounds(offset);
        return {start, end};
    }
    case QAccessible::LineBoundary: {
        // Lines are those of the current wrapping, so the same offset can give other bounds once
        // the view's width or font changes.
        const auto [start, end] = view()->line_bounds(offset);
        return {start, end};
    }
    case QAccessible::CharBoundary:
    case QAccessible::WordBoundary:
    case QAccessible::SentenceBoundary:
        break;
    }
    return cursor_unit_at(offset, boundary);
}

QString ChatLogAccessible::text_of(Unit unit, int *start_offset, int *end_offset) const
{
    *start_offset = as_int(unit.start);
    *end_offset = as_int(unit.end);
    // The default unit, -1 to -1, means none: the caller gets -1 for both offsets and a null
    // string.
    return unit.start < 0 ? QString() : view()->text_range(unit.start, unit.end);
}

QString ChatLogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundary,
                                        int *start_offset, int *end_offset) const
{
    const qsizetype at = resolved(offset);
    return text_of(at < 0 ? Unit{} : unit_at(at, boundary), start_offset, end_offset);
}

QString ChatLogAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary,
                                            int *start_offset, int *end_offset) const
{
    const qsizetype at = resolved(offset);
    if (at < 0)
        return text_of({}, start_offset, end_offset);
    // The nearest unit that ends where the one at the offset starts, or before. (The search goes
    // by whole characters, never from inside one.)
    const Unit unit = unit_at(at, boundary);
    for (qsizetype probe = character_before(unit.start); probe >= 0;) {
        const Unit before = unit_at(probe, boundary);
        // Units need not touch. For paragraphs in "ab\ncd" at offset 4, the unit is 3 to 5, the
        // probe 2 finds 0 to 2, and its end at 2 is accepted across the line break.
        if (before.end <= unit.start && before != unit)
            return text_of(before, start_offset, end_offset);
        // Going on from the lower of the two skips the rest of a rejected unit and moves back at
        // least one character each time, so the loop ends.
        probe = character_before(std::min(probe, before.start));
    }
    return text_of({}, start_offset, end_offset);
}

QString ChatLogAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundary,
                                           int *start_offset, int *end_offset) const
{
    const qsizetype at = resolved(offset);
    if (at < 0)
        return text_of({}, start_offset, end_offset);
    // The nearest unit that starts where the one at the offset ends, or after. Past the end of
    // the text there is no unit, except an empty last line (or paragraph).
    const Unit unit = unit_at(at, boundary);
    const qsizetype count = view()->character_count();
    const bool empty_last_unit_counts
            = boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary;
    // The offset can lie beyond the end of its own unit, hence the larger of the two. For
    // paragraphs in "ab\ncd" at offset 0, the probe 2 finds 0 to 2 again and is passed over; the
    // probe 3 finds 3 to 5.
    for (qsizetype probe = std::max(unit.end, at); probe <= count; probe = character_after(probe)) {
        const Unit after = unit_at(probe, boundary);
        // In "ab\n" the paragraph after offset 0 is the empty one, 3 to 3, and is returned with
        // those offsets. The character after offset 2 would also be 3 to 3, but is reported as
        // none.
        if (after.start == count && after.end == count && !empty_last_unit_counts)
            break;
        if (after.start >= unit.end && after != unit)
            return text_of(after, start_offset, end_offset);
    }
    return text_of({}, start_offset, end_offset);
}

// --- Selection -----------------------------------------------------------------------------------

void ChatLogAccessible::selection(int selection_index, int *start_offset, int *end_offset) const
{
    *start_offset = 0;
    *end_offset = 0;
    const qsizetype anchor = view()->selection_anchor();
    const qsizetype cursor = view()->cursor_position();
    if (selection_index != 0 || anchor == cursor)
        return;
    *start_offset = as_int(std::min(anchor, cursor));
    *end_offset = as_int(std::max(anchor, cursor));
}

int ChatLogAccessible::selectionCount() const
{
    return view()->selection_anchor() != view()->cursor_position() ? 1 : 0;
}

void ChatLogAccessible::addSelection(int start_offset, int end_offset)
{
    // The view holds one selection: a new one takes its place, as in a text view.
    setSelection(0, start_offset, end_offset);
}

void ChatLogAccessible::removeSelection(int selection_index)
{
    // Collapses onto the cursor, so the caret stays where it was.
    if (selection_index == 0)
        view()->set_selection(view()->cursor_position(), view()->cursor_position());
}

void ChatLogAccessible::setSelection(int selection_index, int start_offset, int end_offset)
{
    if (selection_index != 0)
        return;
    const qsizetype count = view()->character_count();
    // Only -1 is translated here; the view clamps other values to the text. The end offset becomes
    // the moving end, so in 10 characters -1 and 0 select everything with the caret at the start.
    view()->set_selection(start_offset == -1 ? count : start_offset,
                          end_offset == -1 ? count : end_offset);
}

int ChatLogAccessible::cursorPosition() const
{
    return as_int(view()->cursor_position());
}

void ChatLogAccessible::setCursorPosition(int position)
{
    const qsizetype at = position == -1 ? view()->character_count() : position;
    view()->set_selection(at, at);
}

// --- Places --------------------------------------------------------------------------------------

QRect ChatLogAccessible::characterRect(int offset) const
{
    const QRect place = view()->character_rect(offset);
    // The view answers a null rectangle for an offset outside the text; mapped to the screen, it
    // would look like a real place. A line break has no width but a line's height, so it passes
    // this test.
    if (place.isNull())
        return {};
    return {view()->viewport()->mapToGlobal(place.topLeft()), place.size()};
}

int ChatLogAccessible::offsetAtPoint(const QPoint &point) const
{
    return as_int(view()->character_at(view()->viewport()->mapFromGlobal(point)));
}

void ChatLogAccessible::scrollToSubstring(int start_index, int end_index)
{
    const qsizetype start = resolved(start_index);
    const qsizetype end = resolved(end_index);
    if (start < 0 || end < 0)
        return;
    // The end first, then the start: the start is in view afterwards, the end too when both fit.
    view()->show_offset(end);
    // Were the order reversed, bringing a distant end into view could scroll the start out again.
    view()->show_offset(start);
}

QString ChatLogAccessible::attributes(int offset, int *start_offset, int *end_offset) const
{
    const qsizetype at = resolved(offset);
    if (at < 0) {
        *start_offset = -1;
        *end_offset = -1;
        return {};
    }
    // One font and one pair of colours for the whole text.
    *start_offset = 0;
    *end_offset = characterCount();
    const QFont font = view()->font();
    // The size comes from QFontInfo because a font set in pixels has no point size of its own and
    // would report -1.
    QString attributes
            = QStringLiteral("font-family:\"%1\";font-size:%2pt;font-weight:%3;"
                             "font-style:%4;text-position:baseline;text-align:left;")
                      .arg(font.family())
                      .arg(QFontInfo(font).pointSizeF())
                      .arg(font.bold() ? QStringLiteral("bold") : QStringLiteral("normal"))
                      .arg(font.italic() ? QStringLiteral("italic") : QStringLiteral("normal"));
    attributes += QStringLiteral("color:%1;").arg(css_colour(view()->cget("text_color")));
    const QString background = view()->cget("fg_color");
    // A colour such as "transparent" is valid but has alpha 0, and css_colour() drops alpha, so
    // without this test it would be reported as solid black.
    if (const QColor colour(background); colour.isValid() && colour.alpha() > 0)
        attributes += QStringLiteral("background-color:%1;").arg(css_colour(background));
    return attributes;
}

} // namespace marrowbeck::ui
