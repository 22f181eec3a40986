// The chat view as assistive technology sees it, checked against the layer's text box (a
// read-only plain-text view) wherever that one answers: role and states, the text, units at an
// offset, the selection, places of characters, and the announcement of appended text. Also the
// selection highlight, drawn as the text box draws it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>

#include "ui/chat_log_accessible.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

// Runs the chat view and a text box side by side in one window and compares what their
// accessibility interfaces answer. The fixture feeds the same text, fonts and selections to both,
// so the text box supplies the expected value for most queries; where the tests write expected
// offsets out by hand, these follow from the text they append. Helpers turn an answer into a Unit
// that can be compared and printed. The later tests swap in an announcer that records events into
// one shared list, which has to be emptied before the events of interest. The last test repeats
// the main checks on the real main window, with text coming from a server.
void settle()
{
    // Handling one event can post another, as when a resize leads to a new layout and that to a
    // repaint, so a single pass may stop halfway. Ten rounds let such chains run out before a test
    // looks at the result.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A chat view and a text box of the same size, font and colours in one shown window.
class ChatLogAccessibility : public testing::Test
{
protected:
    // Whatever changes the wrapping or the pixels has to be set alike on both widgets here. A
    // difference in font, width or colour would show up later as a false mismatch in line units or
    // pictures.
    void SetUp() override
    {
        // The window is a member of the fixture and is destroyed with it. If Qt also deleted it on
        // close, it would be destroyed twice.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.resize(700, 350);
        // Both widgets get the window as parent, which deletes them with itself; the fixture's
        // pointers do not own them.
        view = new ChatLogView(&window, 500, 300, 10);
        box = new ThemedTextBox(&window, 500, 300, 10);
        // The casts give both list entries one type, without which the list could not be deduced
        // from two unrelated pointer types.
        for (QWidget *widget : {static_cast<QWidget *>(view), static_cast<QWidget *>(box)}) {
            widget->setFont(themed_font("Arial", 14));
            // The two lie on the same spot and cover each other. That does not matter for text
            // queries, and picture_of hides one before it grabs the other.
            widget->move(7, 4);
        }
        for (ThemedOptions *options :
             {static_cast<ThemedOptions *>(view), static_cast<ThemedOptions *>(box)}) {
            options->configure("fg_color", "#1D1E1E");
            options->configure("text_color", "#FFFFFF");
        }
        // Neither shows a scroll bar, so both wrap at the same width.
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_NE(QAccessible::queryAccessibleInterface(view)->textInterface(), nullptr);
    }

    // Text has to go through here when a test compares the two sides; calling the view's
    // append_text directly leaves the text box behind.
    void append(const QString &text)
    {
        view->append_text(text);
        box->append_text(text);
        settle();
    }

    // Selects the same range on both sides. The anchor may be greater than the cursor, which makes
    // a backwards selection: (15, 2) covers 2 to 15 with the cursor at 2.
    void select(int anchor, int cursor)
    {
        view->set_selection(anchor, cursor);
        QTextCursor selection(box->document());
        // The first setPosition moves anchor and cursor together, and the second, with KeepAnchor,
        // moves the cursor alone. In the other order the selection would collapse.
        selection.setPosition(anchor);
        selection.setPosition(cursor, QTextCursor::KeepAnchor);
        box->setTextCursor(selection);
        settle();
    }

    QAccessibleTextInterface *ours()
    {
        return QAccessible::queryAccessibleInterface(view)->textInterface();
    }
    QAccessibleTextInterface *theirs()
    {
        return QAccessible::queryAccessibleInterface(box)->textInterface();
    }

    // Grabs one widget while the other is hidden, and leaves them so; the next call switches them
    // round as needed. The picture is brought to RGB32 so that two pictures compare by colour,
    // without a difference of format or alpha.
    QImage picture_of(QWidget *shown, QWidget *hidden)
    {
        hidden->hide();
        shown->show();
        settle();
        return shown->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Declared as a value, so it outlives the test body and takes the view and the box with it
    // when the fixture goes.
    ThemedWindow window;
    ChatLogView *view = nullptr;
    ThemedTextBox *box = nullptr;
};

// Compares whole pictures, pixel for pixel, for selections that differ in how they meet line
// breaks. The offsets follow from the text: "alpha beta" is 0 to 10 with its break at 10, the
// empty line's break is at 11, "gamma" is 12 to 17.
TEST_F(ChatLogAccessibility, TheSelectionHighlightCoversLineBreaksAsTheTextBoxDrawsIt)
{
    // Short lines, an empty one, a wrapped one whose break falls in the selection.
    append("alpha beta\n\ngamma\n" + QString("word ").repeated(30) + "\nlast line");
    // The break that ends the wrapped paragraph: 18 characters come before the repeated words and
    // these take 150, so it is at 168. The case built on it selects 165 to 170, which is "rd ",
    // the break and the "l" of the last line.
    const int wrapped_end = static_cast<int>(view->toPlainText().indexOf("\nlast"));
    struct Case
    {
        const char *name;
        int anchor;
        int cursor;
    };
    const Case cases[] = {
            {"within a line", 1, 4},
            {"to the end of a line, without its break", 0, 10},
            {"over one line break", 3, 11},
            {"over an empty line", 6, 13},
            {"backwards over several breaks", 15, 2},
            {"a line break alone", 10, 11},
            {"the break after a wrapped line", wrapped_end - 3, wrapped_end + 2},
            {"everything", 0, static_cast<int>(view->character_count())},
    };
    // Kept as a baseline. Without it, two widgets that both failed to draw a highlight would still
    // count as equal.
    const QImage unselected = picture_of(view, box);
    for (const Case &c : cases) {
        select(c.anchor, c.cursor);
        const QImage ours = picture_of(view, box);
        EXPECT_TRUE(ours == picture_of(box, view)) << c.name;
        EXPECT_FALSE(ours == unselected) << c.name;
    }
    // An empty selection has to take the highlight away again on both sides.
    select(0, 0);
    EXPECT_TRUE(picture_of(view, box) == picture_of(box, view));
}

// A unit as an interface reports it.
struct Unit
{
    QString text = {};
    // The unit covers start up to but not including end, so an empty line is a unit with start
    // equal to end. A query that finds no unit reports -1 for both.
    int start;
    int end;
    bool operator==(const Unit &) const = default;
};

// Lets a failed comparison print the units instead of their raw bytes.
std::ostream &operator<<(std::ostream &out, const Unit &unit)
{
    return out << '"' << unit.text.toStdString() << "\" " << unit.start << ".." << unit.end;
}

// Where two lists of units part (their sizes when one is the start of the other).
std::string first_difference(const std::vector<Unit> &ours, const std::vector<Unit> &theirs)
{
    std::ostringstream out;
    // With both ends given, mismatch stops at the end of the shorter list. That is why both
    // iterators are checked before either is read.
    const auto [mine, other]
            = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
    if (mine != ours.end() && other != theirs.end())
        out << "#" << (mine - ours.begin()) << ": " << *mine << " against " << *other;
    else
        out << ours.size() << " units against " << theirs.size();
    return out.str();
}

using UnitQuery = QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int *,
                                                        int *) const;

// Takes the query as a member pointer, so the same helper serves the text at, before and after an
// offset.
Unit unit(QAccessibleTextInterface *text, UnitQuery query, int offset,
          QAccessible::TextBoundaryType boundary)
{
    // The -7 is a value no query here is expected to give. If an interface leaves an output
    // untouched, the -7 stays visible and cannot pass for the -1 that means no unit.
    Unit result{{}, -7, -7};
    result.text = (text->*query)(offset, boundary, &result.start, &result.end);
    return result;
}

Unit at(QAccessibleTextInterface *text, int offset, QAccessible::TextBoundaryType boundary)
{
    return unit(text, &QAccessibleTextInterface::textAtOffset, offset, boundary);
}

// Used in failure messages, where the bare enumerator would print as a number.
const char *name_of(QAccessible::TextBoundaryType boundary)
{
    switch (boundary) {
    case QAccessible::CharBoundary:
        return "character";
    case QAccessible::WordBoundary:
        return "word";
    case QAccessible::SentenceBoundary:
        return "sentence";
    case QAccessible::ParagraphBoundary:
        return "paragraph";
    case QAccessible::LineBoundary:
        return "line";
    case QAccessible::NoBoundary:
        return "everything";
    }
    return "?";
}

// The loops over this list include NoBoundary, which stands for the text as a whole; tests where
// that makes no sense list their boundaries themselves or skip it.
const QAccessible::TextBoundaryType all_boundaries[] = {
        QAccessible::CharBoundary,      QAccessible::WordBoundary, QAccessible::SentenceBoundary,
        QAccessible::ParagraphBoundary, QAccessible::LineBoundary, QAccessible::NoBoundary,
};

// Sentences, wrapped lines (at blanks and inside a long word), an empty line, runs of blanks,
// clusters of several code points, a no-break space and the line breaks a document takes in.
QString hard_text()
{
    // The text must not end in a line break: the backward reading test starts at the last
    // character and expects to be in the last unit there. A test that needs an empty last
    // paragraph appends the break itself.
    return QString::fromUtf8("Hello world. Second one! third here and more words that wrap "
                             "around the view's right edge at a blank.\n\nlast, line\r\n")
            + QString("x").repeated(130) + QString::fromUtf8(" tail  two   blanks\r")
            + QString::fromUtf8(
                    "👩‍👩‍👧‍👦 and e\u0301 and 🙂🙂? Yes\u00a0no. Done")
            + QString::fromUtf8("\nприветствую всех, кто в чате. Ещё одно предложение!");
}

// Most properties are checked twice, against fixed values and against the text box, so a change on
// either side is noticed.
TEST_F(ChatLogAccessibility, IsFoundAndDescribedAsAReadOnlyTextViewIs)
{
    QAccessibleInterface *ours = QAccessible::queryAccessibleInterface(view);
    QAccessibleInterface *theirs = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    // Makes sure the interface comes from the view's own accessible class and not from a general
    // one that Qt would supply for a scroll area.
    EXPECT_NE(dynamic_cast<ChatLogAccessible *>(ours), nullptr);
    EXPECT_EQ(ours->object(), view);
    EXPECT_TRUE(ours->isValid());
    EXPECT_EQ(ours->role(), theirs->role());
    // The role is that of editable text although the view is read-only; the state flags checked
    // below carry that difference.
    EXPECT_EQ(ours->role(), QAccessible::EditableText);
    view->setFocus();
    const QAccessible::State state = ours->state();
    EXPECT_TRUE(state.readOnly);
    EXPECT_FALSE(state.editable);
    EXPECT_TRUE(state.multiLine);
    EXPECT_TRUE(state.selectableText);
    EXPECT_TRUE(state.focusable);
    EXPECT_EQ(state.readOnly, theirs->state().readOnly);
    EXPECT_EQ(state.editable, theirs->state().editable);
    EXPECT_EQ(state.multiLine, theirs->state().multiLine);
    EXPECT_EQ(state.selectableText, theirs->state().selectableText);
    ASSERT_NE(ours->textInterface(), nullptr);

    // Each view has its own.
    ChatLogView other(&window);
    // A second view must get an interface tied to itself. If the two shared one, a reader would be
    // given the text of the wrong view.
    QAccessibleInterface *others = QAccessible::queryAccessibleInterface(&other);
    ASSERT_NE(others, nullptr);
    EXPECT_NE(others, ours);
    EXPECT_EQ(others->object(), &other);
}

TEST_F(ChatLogAccessibility, GivesTheTextAndTheUnitsAtEveryOffsetAsTheTextBoxDoes)
{
    append(hard_text());
    // Leaves an empty last paragraph, so the offset at the very end is tested on an empty line
    // too.
    append("\n");
    QAccessibleTextInterface *text = ours();
    // Taken from the text box and not from the string that went in, because "\r\n" becomes a
    // single line break and the string is therefore longer than the text held.
    const int count = theirs()->characterCount();
    ASSERT_EQ(text->characterCount(), count);
    EXPECT_EQ(text->text(0, count), theirs()->text(0, count));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view)->text(QAccessible::Value),
              QAccessible::queryAccessibleInterface(box)->text(QAccessible::Value));
    EXPECT_EQ(text->text(6, 11), "world");
    // Lines as shown, at several sizes.
    for (const int size : {14, 9, 22}) {
        // Changing the size moves the places where lines wrap, so line answers kept from the size
        // before would be caught here.
        view->setFont(themed_font("Arial", size));
        box->setFont(themed_font("Arial", size));
        settle();
        // Wrapped lines (at blanks and inside the long word) are among those compared.
        ASSERT_GT(view->line_count(), view->paragraph_count());
        // Offsets run up to and including the count, since the position behind the last character
        // is a valid one. A fatal assertion ends the test at the first mismatch instead of
        // printing thousands.
        for (const QAccessible::TextBoundaryType boundary : all_boundaries)
            for (int offset = 0; offset <= count; ++offset)
                ASSERT_EQ(at(text, offset, boundary), at(theirs(), offset, boundary))
                        << name_of(boundary) << " at " << offset << ", pixel size " << size;
    }
}

// An empty text still has one valid offset, 0, and queries there have to answer without a
// character to refer to.
TEST_F(ChatLogAccessibility, AnEmptyViewAnswersAsAnEmptyTextBox)
{
    QAccessibleTextInterface *text = ours();
    EXPECT_EQ(text->characterCount(), 0);
    EXPECT_EQ(text->text(0, 0), QString());
    for (const QAccessible::TextBoundaryType boundary : all_boundaries) {
        EXPECT_EQ(at(text, 0, boundary), at(theirs(), 0, boundary)) << name_of(boundary);
        // Before and after are checked against a written value: with no text there is no
        // neighbouring unit for any boundary, not even an empty one.
        for (const UnitQuery query : {&QAccessibleTextInterface::textBeforeOffset,
                                      &QAccessibleTextInterface::textAfterOffset})
            EXPECT_EQ(unit(text, query, 0, boundary), (Unit{{}, -1, -1})) << name_of(boundary);
    }
    EXPECT_EQ(text->selectionCount(), 0);
    EXPECT_EQ(text->cursorPosition(), 0);
    EXPECT_TRUE(text->characterRect(0).isNull());
    const QPoint inside = view->viewport()->mapToGlobal(QPoint(20, 10));
    EXPECT_EQ(text->offsetAtPoint(inside), -1);
    // Nothing is asserted about this call. It stands here so that an empty range in an empty text
    // is run through the scrolling code.
    text->scrollToSubstring(0, 0);
    int start = -7;
    int end = -7;
    // The look is described even without text, over the empty range 0 to 0.
    EXPECT_FALSE(text->attributes(0, &start, &end).isEmpty());
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
}

TEST_F(ChatLogAccessibility, GivesTheUnitsBeforeAndAfterAnOffset)
{
    append("Hello world. Second one!\n\nlast, line");
    struct Case
    {
        QAccessible::TextBoundaryType boundary;
        int offset;
        Unit before;
        Unit after;
    };
    const Unit none{{}, -1, -1};
    // The offsets count through the text: "Hello" 0 to 5, "world" 6 to 11, the breaks at 24 and
    // 25, "last" from 26, the end at 36. A word's end still belongs to it, so at 5 there is
    // nothing before and "world" follows. The empty paragraph counts as an empty unit at 25. An
    // offset of -1 means the end, while -2 and 37 lie outside and find nothing.
    const Case cases[] = {
            {QAccessible::CharBoundary, 0, none, {"e", 1, 2}},
            {QAccessible::CharBoundary, 5, {"o", 4, 5}, {"w", 6, 7}},
            {QAccessible::CharBoundary, 24, {"!", 23, 24}, {"\n", 25, 26}},
            {QAccessible::CharBoundary, 35, {"n", 34, 35}, none},
            {QAccessible::CharBoundary, 36, {"e", 35, 36}, none},
            {QAccessible::WordBoundary, 0, none, {"world", 6, 11}},
            {QAccessible::WordBoundary, 5, none, {"world", 6, 11}},
            {QAccessible::WordBoundary, 8, {"Hello", 0, 5}, {".", 11, 12}},
            {QAccessible::WordBoundary, 27, {"", 25, 25}, {",", 30, 31}},
            {QAccessible::WordBoundary, 36, {",", 30, 31}, none},
            {QAccessible::SentenceBoundary, 3, none, {"Second one!", 13, 24}},
            {QAccessible::SentenceBoundary, 20, {"Hello world. ", 0, 13}, {"", 25, 25}},
            {QAccessible::SentenceBoundary, 30, {"", 25, 25}, none},
            {QAccessible::ParagraphBoundary, 4, none, {"", 25, 25}},
            {QAccessible::ParagraphBoundary,
             25,
             {"Hello world. Second one!", 0, 24},
             {"last, line", 26, 36}},
            {QAccessible::ParagraphBoundary, -1, {"", 25, 25}, none},
            {QAccessible::LineBoundary, 26, {"", 25, 25}, none},
            {QAccessible::NoBoundary, 7, none, none},
            {QAccessible::WordBoundary, 37, none, none},
            {QAccessible::WordBoundary, -2, none, none},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(unit(ours(), &QAccessibleTextInterface::textBeforeOffset, c.offset, c.boundary),
                  c.before)
                << "before " << name_of(c.boundary) << " at " << c.offset;
        EXPECT_EQ(unit(ours(), &QAccessibleTextInterface::textAfterOffset, c.offset, c.boundary),
                  c.after)
                << "after " << name_of(c.boundary) << " at " << c.offset;
    }
}

// Walks the text as a screen reader does, going from each unit to its neighbour, and compares the
// walk with a list made from the text box. A unit skipped, repeated or out of order makes the
// lists differ.
TEST_F(ChatLogAccessibility, ReadingUnitByUnitVisitsEachOnceInOrderBothWays)
{
    append(hard_text());
    const int count = ours()->characterCount();
    for (const QAccessible::TextBoundaryType boundary :
         {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary,
          QAccessible::ParagraphBoundary, QAccessible::LineBoundary}) {
        // The units the text box finds from one unit's end to the next, in order.
        std::vector<Unit> expected;
        for (int offset = 0; offset < count;) {
            const Unit found = at(theirs(), offset, boundary);
            // Asking at a unit's end can return that same unit. One with characters is dropped
            // since it starts before its own end; an empty one, such as 25 to 25, passes that test
            // and needs the comparison for equality.
            if (expected.empty()
                || (found.start >= expected.back().end && !(found == expected.back())))
                expected.push_back(found);
            // An empty unit, or one that ends where the search stands, would not move the offset
            // on, so it advances by at least one.
            offset = std::max(found.end, offset + 1);
        }
        std::vector<Unit> forwards{at(ours(), 0, boundary)};
        // The size limit lets the walk grow to one unit more than expected and then stops it. A
        // query that kept returning the same unit would therefore fail the comparison and not loop
        // for ever.
        for (Unit next = forwards.back(); next.start >= 0 && forwards.size() <= expected.size();) {
            next = unit(ours(), &QAccessibleTextInterface::textAfterOffset, next.start, boundary);
            if (next.start >= 0)
                forwards.push_back(next);
        }
        EXPECT_TRUE(forwards == expected)
                << name_of(boundary) << " forwards: " << first_difference(forwards, expected);
        // Starts inside the last unit, on its last character, and puts each find in front, so the
        // finished list is in text order and compares with the same expected list.
        std::vector<Unit> backwards{at(ours(), count - 1, boundary)};
        for (Unit next = backwards.back();
             next.start >= 0 && backwards.size() <= expected.size();) {
            next = unit(ours(), &QAccessibleTextInterface::textBeforeOffset, next.start, boundary);
            if (next.start >= 0)
                backwards.insert(backwards.begin(), next);
        }
        EXPECT_TRUE(backwards == expected)
                << name_of(boundary) << " backwards: " << first_difference(backwards, expected);
    }
}

// Runs the same steps on both interfaces and compares everything they report after each one. The
// steps build on one another, so their order matters.
TEST_F(ChatLogAccessibility, SelectsAsTheTextBoxDoes)
{
    append("alpha beta\ngamma delta\nthird line");
    const int count = ours()->characterCount();
    // The selection and the cursor as an interface reports them.
    auto selection_of = [](QAccessibleTextInterface *text) {
        // Six numbers: the selection count, the cursor, then start and end for index 0 and index
        // 1. Index 1 is asked for as well, to compare the answer for a selection that does not
        // exist.
        std::vector<int> state{text->selectionCount(), text->cursorPosition()};
        for (int index = 0; index < 2; ++index) {
            int start = -7;
            int end = -7;
            text->selection(index, &start, &end);
            state.insert(state.end(), {start, end});
        }
        return state;
    };
    struct Step
    {
        const char *name;
        // A plain function pointer is enough because the steps capture nothing; the interface and
        // the text length are handed in.
        void (*act)(QAccessibleTextInterface *text, int count);
    };
    // (The text box's cursor went along with the text it was given; the view's stays at the start
    // until the user or the interface moves it.)
    const Step steps[] = {
            {"cursor at the start",
             [](QAccessibleTextInterface *t, int) { t->setCursorPosition(0); }},
            {"set forwards", [](QAccessibleTextInterface *t, int) { t->setSelection(0, 3, 8); }},
            {"set backwards", [](QAccessibleTextInterface *t, int) { t->setSelection(0, 15, 2); }},
            {"another index", [](QAccessibleTextInterface *t, int) { t->setSelection(1, 4, 5); }},
            {"added", [](QAccessibleTextInterface *t, int) { t->addSelection(11, 16); }},
            {"removed", [](QAccessibleTextInterface *t, int) { t->removeSelection(0); }},
            {"to the end", [](QAccessibleTextInterface *t, int n) { t->setSelection(0, 6, n); }},
            {"cursor moved", [](QAccessibleTextInterface *t, int) { t->setCursorPosition(5); }},
            {"everything", [](QAccessibleTextInterface *t, int n) { t->setSelection(0, 0, n); }},
            {"another index removed",
             [](QAccessibleTextInterface *t, int) { t->removeSelection(1); }},
    };
    for (const Step &step : steps) {
        step.act(ours(), count);
        step.act(theirs(), count);
        EXPECT_EQ(selection_of(ours()), selection_of(theirs())) << step.name;
        // QTextCursor gives paragraph breaks as U+2029, whereas the view gives "\n", so one is
        // turned into the other before comparing.
        EXPECT_EQ(view->selected_text(),
                  box->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n'))
                << step.name;
    }
    // What the user selects is what the interface reports, and the other way round.
    view->select_all();
    // One selection, cursor at the end, range 0 to count; the missing second selection reads as 0
    // to 0.
    EXPECT_EQ(selection_of(ours()), (std::vector<int>{1, count, 0, count, 0, 0}));
    ours()->setSelection(0, 6, 16);
    EXPECT_EQ(view->selected_text(), "beta\ngamma");
    // Offsets outside the text are held inside it; -1 is the end.
    ours()->setSelection(0, 1000, -1);
    // Both 1000 and -1 come to the end of the text, so the range is empty and leaves just a cursor
    // there.
    EXPECT_EQ(ours()->selectionCount(), 0);
    EXPECT_EQ(ours()->cursorPosition(), count);
    ours()->setSelection(0, -5, 5);
    EXPECT_EQ(view->selected_text(), "alpha");
}

// Checks places in both directions, from offset to rectangle and from point to offset, and then
// against the pixels actually drawn.
TEST_F(ChatLogAccessibility, PlacesCharactersWhereTheViewDrawsThem)
{
    for (int i = 0; i < 60; ++i)
        append(QString("%1entry %2 Mj").arg(i ? "\n" : "").arg(i));
    QAccessibleTextInterface *text = ours();
    // The interface speaks in screen coordinates, so the viewport is mapped to the screen before
    // the two are compared.
    const QRect viewport(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
    const int line = view->line_height();
    // The first line, then one scrolled to the top.
    for (const int top : {0, 20}) {
        view->verticalScrollBar()->setValue(top);
        settle();
        ASSERT_EQ(view->top_line(), top);
        const QImage image = view->viewport()->grab().toImage();
        // The entries are short enough not to wrap, so the entry number is also the line number.
        // The blank after the number keeps "entry 2" from being found in "entry 20".
        const int first
                = static_cast<int>(view->toPlainText().indexOf(QString("entry %1 ").arg(top)));
        const QRect e = text->characterRect(first);
        const QRect n = text->characterRect(first + 1);
        // Side by side on one line, one line high, at the top of the view.
        EXPECT_EQ(e.top(), viewport.top() + 4) << top;
        EXPECT_EQ(e.height(), line);
        EXPECT_EQ(n.top(), e.top());
        EXPECT_GE(n.left(), e.right());
        EXPECT_GT(e.width(), 2);
        // The next entry, one line lower; every character is found again at its middle.
        const int next
                = static_cast<int>(view->toPlainText().indexOf(QString("entry %1 ").arg(top + 1)));
        EXPECT_EQ(text->characterRect(next).top(), e.top() + line);
        // The loop stops before next - 1, which is the line break and has no drawn character to
        // find.
        for (int offset = first; offset < next - 1; ++offset) {
            const QRect place = text->characterRect(offset);
            EXPECT_EQ(text->offsetAtPoint(place.center()), offset) << offset;
        }
        // The "M" is drawn inside its place.
        const QRect m = text->characterRect(next - 3).translated(-viewport.topLeft());
        int lit = 0;
        for (int y = m.top(); y <= m.bottom(); ++y)
            for (int x = m.left(); x <= m.right(); ++x)
                lit += qGray(image.pixel(x, y)) > 110 ? 1 : 0;
        // The text is white on a dark ground, so bright pixels belong to the glyph. An empty
        // place, or one beside the character, would hold too few.
        EXPECT_GT(lit, 10) << top;
    }
    // A character scrolled out is placed above the view; there is no character outside the
    // text or beside a line's end, nor a place outside the text.
    EXPECT_LT(text->characterRect(0).bottom(), viewport.top());
    EXPECT_EQ(text->offsetAtPoint(viewport.topLeft() - QPoint(5, 5)), -1);
    // Level with the first shown line, but far to the right of its short text.
    EXPECT_EQ(text->offsetAtPoint(viewport.topLeft() + QPoint(480, 4 + line / 2)), -1);
    EXPECT_TRUE(text->characterRect(text->characterCount()).isNull());
    EXPECT_TRUE(text->characterRect(-3).isNull());
}

// The entries have from 0 to 24 extra words and so take different numbers of lines, which means a
// line cannot be worked out from the entry number.
TEST_F(ChatLogAccessibility, ScrollsASubstringIntoView)
{
    for (int i = 0; i < 200; ++i)
        append(QString("%1entry %2 ").arg(i ? "\n" : "").arg(i)
               + QString("word ").repeated(i % 25));
    view->scroll_to_end();
    settle();
    const QRect viewport(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
    // Looks at the vertical extent alone; the whole character has to fit, not just its top.
    auto in_view = [&](int offset) {
        const QRect place = ours()->characterRect(offset);
        return place.top() >= viewport.top() && place.bottom() <= viewport.bottom();
    };
    const QString all = view->toPlainText();
    // The order brings jumps up and down, to the very first entry and to the last, each starting
    // from where the one before left the view.
    for (const int entry : {10, 0, 150, 199, 120}) {
        const int offset = static_cast<int>(all.indexOf(QString("entry %1 ").arg(entry)));
        ours()->scrollToSubstring(offset, offset + 5);
        settle();
        EXPECT_TRUE(in_view(offset)) << entry;
        EXPECT_EQ(view->verticalScrollBar()->value(), view->top_line()) << entry;
    }
    // One already in view stays where it is.
    const qint64 top = view->top_line();
    const int shown = static_cast<int>(all.indexOf("entry 121 "));
    // Has to hold before the call, since the check below means something just for text that needs
    // no scrolling.
    ASSERT_TRUE(in_view(shown));
    ours()->scrollToSubstring(shown, shown + 3);
    settle();
    EXPECT_EQ(view->top_line(), top);
}

TEST_F(ChatLogAccessibility, DescribesTheTextsLook)
{
    append("one\ntwo");
    int start = -7;
    int end = -7;
    const QString attributes = ours()->attributes(5, &start, &end);
    // One look for the whole text.
    EXPECT_EQ(start, 0);
    // The length of "one\ntwo", with the line break counted as one character.
    EXPECT_EQ(end, 7);
    // The family as the text box names it; the size in points (the text box gives none for a font
    // sized in pixels, as the layer's are).
    const QString family = theirs()->attributes(5, &start, &end).section(';', 0, 0);
    EXPECT_TRUE(family.startsWith("font-family:")) << family.toStdString();
    EXPECT_TRUE(attributes.startsWith(family + ";")) << attributes.toStdString();
    // One point is 1/72 inch, so at 96 dots per inch 14 pixels make 14 * 72 / 96 = 10.5 points.
    const double points = 14 * 72.0 / view->logicalDpiY();
    EXPECT_TRUE(attributes.contains(QString(";font-size:%1pt;").arg(points)))
            << attributes.toStdString();
    EXPECT_TRUE(attributes.contains("color:rgb(255,255,255);")) << attributes.toStdString();
    EXPECT_TRUE(attributes.contains("background-color:rgb(29,30,30);")) << attributes.toStdString();
    view->configure("text_color", "#FF0000");
    // The leading semicolon keeps the match away from "background-color". The offset -1 again
    // stands for the end of the text.
    EXPECT_TRUE(ours()->attributes(-1, &start, &end).contains(";color:rgb(255,0,0);"));
    // The text ends at 7, so 8 is outside: no attributes, and -1 for both ends.
    EXPECT_EQ(ours()->attributes(8, &start, &end), QString());
    EXPECT_EQ(start, -1);
    EXPECT_EQ(end, -1);
}

TEST_F(ChatLogAccessibility, ReadingALongChatIsQuickAndLeavesTheViewWhereItIs)
{
    constexpr int entries = 100000;
    QString expected;
    for (int i = 0; i < entries; ++i) {
        const QString entry = QString("%1[12:34:56] [user%2] hello there, this is entry %3 of many "
                                      "and it is long enough to wrap once or twice. Really.")
                                      .arg(i ? "\n" : "")
                                      .arg(i % 97)
                                      .arg(i)
                + QString(" word").repeated(i % 20);
        // Goes to the view alone. The expected string takes the place of the text box as the
        // reference, and a unit found is checked as a slice of it.
        view->append_text(entry);
        expected += entry;
    }
    view->scroll_to_end();
    settle();
    const qint64 top = view->top_line();
    // The number of lines above the view plus those shown make up the whole, which is what being
    // at the end means here.
    ASSERT_EQ(top + view->visible_lines(), view->line_count());
    QAccessibleTextInterface *text = ours();
    ASSERT_EQ(text->characterCount(), expected.size());
    // A line far above, whose paragraph was only estimated, is counted exactly when asked for: the
    // scroll range follows at once (the scroll bar is read before anything else brings the view
    // up to date), and the view still shows the end.
    int start = 0;
    int end = 0;
    for (int entry = 1; entry < 80; ++entry) {
        const auto offset = static_cast<int>(expected.indexOf(QString("entry %1 ").arg(entry)));
        text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end);
        const int value = view->verticalScrollBar()->value();
        ASSERT_EQ(value, view->verticalScrollBar()->maximum()) << entry;
        ASSERT_EQ(value + view->visible_lines(), view->line_count()) << entry;
    }
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        // Spread over the whole text, most of it never shown.
        const int offset
                = static_cast<int>((static_cast<qint64>(i) * 7919 * 104729) % expected.size());
        for (const QAccessible::TextBoundaryType boundary : all_boundaries) {
            // This one would return the whole chat, over ten million characters, for each of the
            // 3000 offsets and drown the times of the others.
            if (boundary == QAccessible::NoBoundary)
                continue;
            const QString found = text->textAtOffset(offset, boundary, &start, &end);
            ASSERT_EQ(found, expected.mid(start, end - start));
            ASSERT_LE(start, offset);
            // An offset on a line break sits at its unit's end, so the end itself has to be
            // accepted; the bound leaves one more character of room.
            ASSERT_LE(offset, end + 1);
        }
        // These two results are not compared. The calls are here for the time they take and for
        // their effect on the scroll position checked below.
        text->textAfterOffset(offset, QAccessible::LineBoundary, &start, &end);
        text->characterRect(offset);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    // Generous: a build with sanitizers is many times slower than a release build.
    EXPECT_LT(seconds.count(), 20.0);
    // Lines counted exactly on the way change the scroll range, not what is shown: the scroll
    // bar (read before anything brings the view up to date) is at the end, and that is the end.
    const int value = view->verticalScrollBar()->value();
    const int maximum = view->verticalScrollBar()->maximum();
    EXPECT_EQ(value, maximum);
    EXPECT_EQ(value + view->visible_lines(), view->line_count());
    EXPECT_EQ(view->top_line(), value);
    const QRect viewport(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size());
    EXPECT_TRUE(viewport.contains(text->characterRect(static_cast<int>(expected.size()) - 1)));
}

// What assistive technology was told.
struct Announcement
{
    QAccessible::Event type;
    QObject *object;
    // Stays -1 for a kind of event that remember does not take apart.
    int position; // where text went in, the selection's start, or the cursor
    QString text = {};
    int end = -1; // the selection's end
    bool operator==(const Announcement &) const = default;
};

// Prints the kind of event as its number, followed by place and text, for failed comparisons of
// whole lists.
std::ostream &operator<<(std::ostream &out, const Announcement &a)
{
    return out << a.type << " at " << a.position << " to " << a.end << ": \""
               << a.text.toStdString() << '"';
}

// Shared by the tests that listen. Listening empties it when it is put in place, so nothing is
// left over from a test before.
std::vector<Announcement> announcements;

// Copies what it needs out of the event and does not keep the pointer. The type decides which
// event class the cast may name, so a new kind needs a branch of its own.
void remember(QAccessibleEvent *event)
{
    Announcement announcement{event->type(), event->object(), -1, {}};
    if (event->type() == QAccessible::TextInserted) {
        auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        announcement.position = inserted->changePosition();
        announcement.text = inserted->textInserted();
    } else if (event->type() == QAccessible::TextSelectionChanged) {
        auto *selection = static_cast<QAccessibleTextSelectionEvent *>(event);
        announcement.position = selection->selectionStart();
        announcement.end = selection->selectionEnd();
    } else if (event->type() == QAccessible::TextCaretMoved) {
        announcement.position = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
    }
    announcements.push_back(announcement);
}

// Puts a listener in place for one test, and the one before back after it.
class Listening
{
public:
    // The replacement returns the announcer that was in place, which is kept for the destructor.
    // The object has to be a named local: a temporary would put the old one back at once.
    explicit Listening(bool (*listening)())
        : previous_(replace_chat_log_announcer({listening, &remember}))
    {
        announcements.clear();
    }
    // Also runs when a fatal assertion leaves the test early, so a later test does not meet this
    // listener.
    ~Listening() { replace_chat_log_announcer(previous_); }

private:
    ChatLogAnnouncer previous_;
};

// The empty append must not be announced. The second text is reported as it was taken in, with
// "\r\n" as one break: 12 characters from 5, which puts the third at 17.
TEST_F(ChatLogAccessibility, AnnouncesAppendedTextToAListener)
{
    const Listening listening([] { return true; });
    view->append_text("first");
    view->append_text("");
    view->append_text("\r\nsecond\u00a0line");
    view->append_text(" more");
    const std::vector<Announcement> expected{
            {QAccessible::TextInserted, view, 0, "first"},
            {QAccessible::TextInserted, view, 5, QString::fromUtf8("\nsecond\u00a0line")},
            {QAccessible::TextInserted, view, 17, " more"},
    };
    EXPECT_EQ(announcements, expected);
    // Each tells where the text now stands in what the interface reads.
    for (const Announcement &a : announcements)
        EXPECT_EQ(ours()->text(a.position, a.position + static_cast<int>(a.text.size())), a.text);
}

TEST_F(ChatLogAccessibility, AnnouncesWhatTheUserSelectsAndWhereTheCursorGoes)
{
    append("alpha beta\ngamma delta");
    // Put in place after the text went in, so that insertion is not in the list.
    const Listening listening([] { return true; });
    QWidget *area = view->viewport();
    // The middle of the character at `offset`.
    auto at = [&](int offset) { return view->character_rect(offset).center(); };
    constexpr auto selection = QAccessible::TextSelectionChanged;
    constexpr auto caret = QAccessible::TextCaretMoved;
    struct Step
    {
        const char *name;
        // A std::function and not a plain pointer, because the steps capture the view and the
        // helper for places.
        std::function<void()> act;
        std::vector<Announcement> expected;
    };
    // Each step starts from the state the one before left. The press sets the anchor at 6, so
    // dragging to 13 gives 6 to 13 and dragging back to 2 gives 2 to 6: the range is told in text
    // order and the cursor event tells which end moves. Shift-click still extends from 6. Turning
    // the range 3 to 22 round changes the cursor and not the range, so one event comes. Where both
    // come, the selection is first.
    const std::vector<Step> steps{
            // The cursor starts at 0: a click before the first character changes nothing.
            {"click where the cursor is",
             [&] { QTest::mouseClick(area, Qt::LeftButton, {}, at(0) - QPoint(3, 0)); },
             {}},
            {"press",
             [&] { QTest::mousePress(area, Qt::LeftButton, {}, at(6)); },
             {{caret, view, 6}}},
            {"drag",
             [&] { QTest::mouseMove(area, at(13)); },
             {{selection, view, 6, QString(), 13}, {caret, view, 13}}},
            {"drag back over the anchor",
             [&] { QTest::mouseMove(area, at(2)); },
             {{selection, view, 2, QString(), 6}, {caret, view, 2}}},
            {"release", [&] { QTest::mouseRelease(area, Qt::LeftButton, {}, at(2)); }, {}},
            {"shift click",
             [&] { QTest::mouseClick(area, Qt::LeftButton, Qt::ShiftModifier, at(17)); },
             {{selection, view, 6, QString(), 17}, {caret, view, 17}}},
            {"double click on a word",
             [&] { QTest::mouseDClick(area, Qt::LeftButton, {}, at(1)); },
             {{selection, view, 0, QString(), 5}, {caret, view, 5}}},
            {"select all",
             [&] { view->select_all(); },
             {{selection, view, 0, QString(), 22}, {caret, view, 22}}},
            {"selected again", [&] { view->select_all(); }, {}},
            {"through the interface",
             [&] { ours()->setSelection(0, 22, 3); },
             {{selection, view, 3, QString(), 22}, {caret, view, 3}}},
            {"same range, other way round",
             [&] { ours()->setSelection(0, 3, 22); },
             {{caret, view, 22}}},
            {"text arrives",
             [&] { view->append_text(" more"); },
             {{QAccessible::TextInserted, view, 22, " more"}}},
            {"cursor put",
             [&] { ours()->setCursorPosition(4); },
             {{selection, view, 4, QString(), 4}, {caret, view, 4}}},
            // An empty selection that moves with the cursor is no change of the selection.
            {"cursor moved", [&] { ours()->setCursorPosition(9); }, {{caret, view, 9}}},
    };
    for (const Step &step : steps) {
        // Clears the record but not the selection, so a step is judged by its own events. Settling
        // afterwards catches any that would arrive late.
        announcements.clear();
        step.act();
        settle();
        EXPECT_EQ(announcements, step.expected) << step.name;
    }
}

// At namespace scope because the listening test is a plain function pointer, and a lambda that
// captured a local would not convert to one.
bool someone_listens = false;

TEST_F(ChatLogAccessibility, AnnouncesOnlyWhileSomeoneListensAsAccessibilityComesAndGoes)
{
    someone_listens = false;
    const Listening listening([] { return someone_listens; });
    view->append_text("unheard");
    // A platform bridge switches accessibility on, then off again.
    someone_listens = true;
    // The flag is set before accessibility is switched on, and cleared before it is switched off,
    // so code that reacts to the switch already finds the new answer.
    QAccessible::setActive(true);
    view->append_text(" heard");
    someone_listens = false;
    QAccessible::setActive(false);
    view->append_text(" unheard");
    // Text that nobody heard still counts: "unheard" takes 0 to 7, so the announced text is placed
    // at 7.
    EXPECT_EQ(announcements,
              (std::vector<Announcement>{{QAccessible::TextInserted, view, 7, " heard"}}));
}

// Uses Qt's own answer in place of a made-up one, with a listener ready to record anything that
// gets through.
TEST_F(ChatLogAccessibility, AnnouncesNothingWhileNoAssistiveTechnologyListens)
{
    // Qt's own test of whether anyone listens, which here (offscreen) says no one does.
    ASSERT_FALSE(QAccessible::isActive());
    const Listening listening(&QAccessible::isActive);
    view->append_text("first");
    view->append_text("\nsecond");
    EXPECT_TRUE(announcements.empty());
}

// The main window, as a screen reader finds it.
class MainWindowAccessibility : public window_test::ChatWindowTest
{
protected:
    void SetUp() override { open_window(); }

    window_test::TempWorkDir work_dir;
};

TEST_F(MainWindowAccessibility, TheChatCanBeFoundReadAndFollowedFromTheWindow)
{
    // In place before the first message is sent, so the announcement at offset 0 is recorded too.
    const Listening listening([] { return true; });
    ASSERT_TRUE(server.send(0, "[12:34:56] [bob] hello"));
    // Waits for the first entry to be shown before the second is sent, so the two are added one
    // after the other.
    ASSERT_TRUE(window_test::run_until([&] { return !app->message_display->is_empty(); }));
    ASSERT_TRUE(server.send(0, "[12:34:57] [eve] <b>hi</b> there"));
    ASSERT_TRUE(
            window_test::run_until([&] { return app->message_display->paragraph_count() == 2; }));
    const QString chat = "[12:34:56] [bob] hello\n[12:34:57] [eve] <b>hi</b> there";

    // Among the window's children, the chat view with its text.
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(master);
    ASSERT_NE(window, nullptr);
    QAccessibleInterface *chat_view = nullptr;
    // Goes through the direct children, as a screen reader would, and picks the one that stands
    // for the chat view; finding none fails the test.
    for (int i = 0; i < window->childCount(); ++i)
        if (window->child(i)->object() == app->message_display)
            chat_view = window->child(i);
    ASSERT_NE(chat_view, nullptr);
    EXPECT_EQ(chat_view->role(), QAccessible::EditableText);
    EXPECT_TRUE(chat_view->state().readOnly);
    ASSERT_NE(chat_view->textInterface(), nullptr);
    QAccessibleTextInterface *text = chat_view->textInterface();
    EXPECT_EQ(text->text(0, text->characterCount()), chat);
    int start = 0;
    int end = 0;
    // The first entry is 22 characters long and its break is at 22, so offset 30 lies in the
    // second line. The tags in it come back as plain characters, not as formatting.
    EXPECT_EQ(text->textAtOffset(30, QAccessible::LineBoundary, &start, &end),
              "[12:34:57] [eve] <b>hi</b> there");

    // Each entry was announced as it came, with the line break before it.
    const std::vector<Announcement> expected{
            {QAccessible::TextInserted, app->message_display, 0, "[12:34:56] [bob] hello"},
            {QAccessible::TextInserted, app->message_display, 22,
             "\n[12:34:57] [eve] <b>hi</b> there"},
    };
    EXPECT_EQ(announcements, expected);
}

} // namespace
} // namespace marrowbeck::ui
