// The chat view's own log view: text in as a plain-text document takes it, drawn as the layer's
// text box draws it, scrolled by lines with the last line in view after a scroll to the end, the
// view held still while text arrives, selection and copy, fonts, options, and the cost of a flood.

#include <chrono>
#include <memory>
#include <stdexcept>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include "ui/chat_log_view.hpp"
#include "ui/qt_hand_over.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

using namespace std::chrono_literals;

void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A shown window holding a chat view as the main window places it.
class LogView : public testing::Test
{
protected:
    void SetUp() override
    {
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.resize(700, 350);
        make_view();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // A new view in place of the old one, as the main window makes it.
    void make_view()
    {
        delete view;
        view = new ChatLogView(&window, 500, 300, 10);
        view->setFont(themed_font("Arial", 14));
        view->move(7, 4);
        view->configure("fg_color", "#1D1E1E");
        view->configure("text_color", "#FFFFFF");
        view->show();
    }

    // Whether the screen shows exactly what a full paint of the view draws. Paints come when the
    // event loop gets to them; a wrong partial paint never catches up.
    bool shows_all()
    {
        QWidget *text = view->viewport();
        auto on_screen = [&] {
            const QPoint at = text->mapTo(&window, QPoint(0, 0));
            return window.screen()
                    ->grabWindow(window.winId(), at.x(), at.y(), text->width(), text->height())
                    .toImage()
                    .convertToFormat(QImage::Format_RGB32);
        };
        auto full_paint
                = [&] { return text->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        return window_test::run_until([&] { return on_screen() == full_paint(); }, 2s);
    }

    // Appends 40 entries, some wrapping to several lines, each followed to the end (and laid out at
    // once with `lay_out_each`); after each, the screen must show what a full paint draws.
    void append_entries_checking_the_screen(bool lay_out_each)
    {
        for (int i = 0; i < 40; ++i) {
            view->append_text(QString::fromUtf8("%1[12:00:%2] [nick] typed 🙂 text, gy %3")
                                      .arg(i ? "\n" : "")
                                      .arg(i)
                                      .arg(QString("x").repeated(i % 7 == 0 ? 120 : 3)));
            view->scroll_to_end();
            if (lay_out_each)
                view->ensure_layout();
            ASSERT_TRUE(shows_all()) << "entry " << i;
        }
    }

    QImage text_area()
    {
        settle();
        return view->viewport()->grab().toImage();
    }

    // The text offset under a point of the viewport (line `row` counted from the top of the view,
    // `x` pixels into the text).
    QPoint at_line(int row, int x)
    {
        return {4 + x, 4 + row * view->line_height() + view->line_height() / 2};
    }

    void mouse(QEvent::Type type, QPoint point, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, point, view->viewport()->mapToGlobal(point), Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &event);
    }

    ThemedWindow window;
    ChatLogView *view = nullptr;
};

// Rows of `image` holding pixels lighter than the view's dark background.
std::vector<int> text_rows(const QImage &image)
{
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 110) {
                rows.push_back(y);
                break;
            }
    return rows;
}

TEST(ChatLogViewText, TakesTextInAsAPlainTextDocumentDoes)
{
    struct Case
    {
        const char *name;
        QStringList appends;
    };
    const Case cases[] = {
            {"nothing", {}},
            {"empty appends", {"", ""}},
            {"one entry", {"hello"}},
            {"entries with line breaks", {"[12:00] one", "\ntwo", "\n", "\nthree\nand more"}},
            {"a lone line break", {"\n"}},
            {"markup stays text", {"<b>bold</b> &amp; <a href='x'>link</a>"}},
            {"growing the last line", {"par", "tial", " line", "\nnext"}},
            {"carriage returns", {"a\r\nb", "\rc\r", "\nd"}},
            {"paragraph and line separators",
             {QString::fromUtf16(u"a\u2029b\u2028c"), QString::fromUtf16(u"\u00a0no-break")}},
            {"emoji and Cyrillic",
             {QString::fromUtf8("привет 🙂"), QString::fromUtf8("\n⚙️ 🎨")}},
    };
    for (const Case &c : cases) {
        ChatLogView view(nullptr);
        QTextDocument document;
        QTextCursor cursor(&document);
        for (const QString &text : c.appends) {
            view.append_text(text);
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text);
        }
        EXPECT_EQ(view.toPlainText(), document.toPlainText()) << c.name;
        EXPECT_EQ(view.paragraph_count(), document.blockCount()) << c.name;
        EXPECT_EQ(view.character_count(), document.characterCount() - 1) << c.name;
        EXPECT_EQ(view.is_empty(), document.isEmpty()) << c.name;
    }
}

TEST(ChatLogViewText, ReportsEveryAppendThatAddsText)
{
    ChatLogView view(nullptr);
    int changes = 0;
    QObject::connect(&view, &ChatLogView::contents_changed, [&] { ++changes; });
    view.append_text("one");
    view.append_text("");
    view.append_text("\ntwo");
    EXPECT_EQ(changes, 2);
}

TEST(ChatLogViewText, TellsWhereAppendedTextWent)
{
    ChatLogView view(nullptr);
    QString before;
    std::vector<QString> added;
    QObject::connect(&view, &ChatLogView::appended, [&](qsizetype position, qsizetype length) {
        EXPECT_EQ(position, before.size());
        EXPECT_EQ(view.toPlainText().left(position), before);
        added.push_back(view.toPlainText().mid(position, length));
        before = view.toPlainText();
    });
    for (const QString &text : {QString("one"), QString(), QString("\r\ntwo\r"),
                                QString::fromUtf8("\n🙂 три\u2029")})
        view.append_text(text);
    const std::vector<QString> expected = {"one", "\ntwo\n", QString::fromUtf8("\n🙂 три\n")};
    EXPECT_EQ(added, expected);
    EXPECT_EQ(before, view.toPlainText());
}

TEST_F(LogView, DrawsTextAsTheLayersTextBoxDoes)
{
    // Wrapping at word boundaries and anywhere, emoji in colour, Cyrillic, at several sizes. (At
    // some other sizes a symbol from another font, such as the gear, makes a text box line one
    // pixel taller; this view keeps one line height per font.)
    QString text = QString::fromUtf8("[12:00] [anna] привет 🎨 ⚙️ x\n\nsecond line\n")
            + QString("word ").repeated(24) + "\n" + QString("x").repeated(90)
            + QString::fromUtf8("\ntab\there\t\tend\r\ne\u0301a\u0308 combined\n   \n")
            + (QString("w").repeated(30) + " ").repeated(2) + QString::fromUtf8("\u2028after ")
            + QString::fromUtf8("🙂").repeated(30) + QString("i").repeated(100)
            + QString::fromUtf8("\nǺÅÉ Ṩ e\u0301\u0301\u0301 gjpqy");
    auto *box = new ThemedTextBox(&window, 500, 300, 10);
    box->move(7, 4);
    box->configure("fg_color", "#1D1E1E");
    box->configure("text_color", "#FFFFFF");
    box->append_text(text);
    view->append_text(text);
    // The text fits: the text box may still show an empty scroll bar; neither gets one here, so
    // both wrap at the same width.
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (const int size : {14, 9, 15}) {
        box->setFont(themed_font("Arial", size));
        view->setFont(themed_font("Arial", size));
        settle();
        box->hide();
        view->show();
        const QImage ours = view->grab().toImage();
        view->hide();
        box->show();
        const QImage theirs = box->grab().toImage();
        view->show();
        EXPECT_EQ(ours, theirs) << "pixel size " << size;
    }
    delete box;
}

TEST_F(LogView, ScrollToEndShowsTheLastLineWhole)
{
    // Long paragraphs whose wrapped height only a layout knows, then a short last line.
    for (int i = 0; i < 60; ++i) {
        const QString entry = i % 3 == 0
                ? QString("a ").repeated(150 + i)
                : QString::fromUtf8("👩‍👩‍👧‍👦 line %1 ").arg(i).repeated(4);
        view->append_text((i ? "\n" : "") + entry);
        view->scroll_to_end();
    }
    view->append_text("\nMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM");
    view->scroll_to_end();
    const QImage image = text_area();
    const int line = view->line_height();
    EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count());
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());

    // The lowest text sits in the last line's place, wholly inside the view, and is the wide
    // last entry.
    const std::vector<int> rows = text_rows(image);
    ASSERT_FALSE(rows.empty());
    const int last_line_top = 4 + (view->visible_lines() - 1) * line;
    EXPECT_GE(rows.back(), last_line_top);
    EXPECT_LT(rows.back(), last_line_top + line);
    EXPECT_LT(rows.back(), image.height() - 4);
    int wide = 0;
    for (int x = 0; x < image.width(); ++x)
        wide += qGray(image.pixel(x, last_line_top + line / 2)) > 110 ? 1 : 0;
    EXPECT_GT(wide, 60);
}

TEST_F(LogView, ResizingAViewThatShowsTheEndKeepsShowingIt)
{
    for (int i = 0; i < 80; ++i)
        view->append_text(QString("%1entry %2 ").arg(i ? "\n" : "").arg(i)
                          + QString("word ").repeated(i % 40));
    view->scroll_to_end();
    settle();
    for (const QSize size : {QSize(500, 200), QSize(300, 200), QSize(600, 330), QSize(600, 120)}) {
        view->setFixedSize(size);
        settle();
        EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count())
                << size.width() << "x" << size.height();
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }
    // One that shows other lines keeps its top line.
    view->verticalScrollBar()->setValue(10);
    settle();
    view->setFixedSize(600, 250);
    settle();
    EXPECT_EQ(view->top_line(), 10);
}

TEST_F(LogView, StaysWhereItIsWhileTextArrivesWithoutScrolling)
{
    for (int i = 0; i < 100; ++i)
        view->append_text(QString("%1line %2").arg(i ? "\n" : "").arg(i));
    settle();
    QScrollBar *bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);

    for (const int top : {0, 20}) {
        bar->setValue(top);
        const QImage before = text_area();
        for (int i = 0; i < 200; ++i)
            view->append_text(QString("\nmore %1 ").arg(i) + QString("w ").repeated(i));
        const QImage after = text_area();
        EXPECT_EQ(view->top_line(), top);
        EXPECT_EQ(bar->value(), top);
        EXPECT_EQ(before, after) << "top line " << top;
    }

    // The wheel and the page keys move it by lines.
    bar->setValue(0);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_EQ(view->top_line(), view->visible_lines());
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogView, WhatIsOnScreenIsWhatAFullPaintDraws)
{
    // Text arriving one entry per turn and scrolling move what is already drawn instead of
    // drawing it again; the screen must still show exactly what a full paint draws.
    append_entries_checking_the_screen(false);
    if (HasFatalFailure())
        return;
    QScrollBar *bar = view->verticalScrollBar();
    for (const int step : {-1, -3, 2, -20, 5, 1}) {
        bar->setValue(bar->value() + step);
        ASSERT_TRUE(shows_all()) << "scrolled by " << step;
        view->append_text("\nwhile scrolled up");
        ASSERT_TRUE(shows_all()) << "appended after scrolling by " << step;
    }
}

// Entries whose wrapped height the estimate gets wrong one way or the other, and texts that are
// easy to cut wrongly: the screen must match a full paint while scrolling a line at a time.
struct HardText
{
    const char *name;
    QString entry;
};

std::vector<HardText> hard_texts()
{
    return {
            // Words a little over half a line long: one word per line, half of each line empty.
            {"long words", (QString("w").repeated(30) + " ").repeated(9)},
            {"narrow letters", QString("i").repeated(700)},
            {"wide emoji", QString::fromUtf8("🙂").repeated(120)},
            {"tabs", QString("a\tbb\tccc\t").repeated(30)},
            {"combining marks", QString::fromUtf8("e\u0301a\u0308 ").repeated(120)},
            {"blanks only", QString(" ").repeated(400)},
            {"line breaks of all kinds",
             QString::fromUtf8("one\r\ntwo\rthree\u2029four\u2028five")},
    };
}

TEST_F(LogView, ScrollingThroughHardTextsDrawsWhatAFullPaintDraws)
{
    for (const HardText &c : hard_texts()) {
        make_view();
        QTextDocument document;
        QTextCursor cursor(&document);
        for (int i = 0; i < 12; ++i) {
            const QString entry = QString("%1entry %2 ").arg(i ? "\n" : "").arg(i) + c.entry;
            view->append_text(entry);
            cursor.insertText(entry);
            view->scroll_to_end();
        }
        ASSERT_TRUE(shows_all()) << c.name;
        EXPECT_EQ(view->top_line(), std::max<qint64>(0, view->line_count() - view->visible_lines()))
                << c.name;
        QScrollBar *bar = view->verticalScrollBar();
        for (int step = 0; step < 30 && bar->value() > 0; ++step) {
            bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
            ASSERT_TRUE(shows_all()) << c.name << ", one line up, step " << step;
        }
        for (const int step : {7, -3, 25, -40, 2}) {
            bar->setValue(bar->value() + step);
            ASSERT_TRUE(shows_all()) << c.name << ", scrolled by " << step;
        }
        EXPECT_EQ(view->toPlainText(), document.toPlainText()) << c.name;
    }
}

TEST_F(LogView, ScrollToEndShowsTheLastLineOfHardTextsWhole)
{
    for (const HardText &c : hard_texts()) {
        for (int i = 0; i < 8; ++i)
            view->append_text("\n" + c.entry);
        view->append_text("\nMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM");
        view->scroll_to_end();
        const QImage image = text_area();
        const int line = view->line_height();
        EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count()) << c.name;
        const int last_line_top = 4 + (view->visible_lines() - 1) * line;
        int wide = 0;
        for (int x = 0; x < image.width(); ++x)
            wide += qGray(image.pixel(x, last_line_top + line / 2)) > 110 ? 1 : 0;
        EXPECT_GT(wide, 60) << c.name;
        const std::vector<int> rows = text_rows(image);
        ASSERT_FALSE(rows.empty()) << c.name;
        EXPECT_LT(rows.back(), last_line_top + line) << c.name;
    }
}

TEST_F(LogView, GoingToTheEndByKeyOrScrollBarShowsTheLastLineOfHardTexts)
{
    for (const HardText &c : hard_texts()) {
        for (int i = 0; i < 30; ++i)
            view->append_text("\n" + c.entry);
        settle();
        QScrollBar *bar = view->verticalScrollBar();
        view->setFocus();
        for (const char *how : {"Ctrl+End", "scroll bar", "page keys"}) {
            bar->setValue(0);
            settle();
            if (how[0] == 'C') {
                QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
            } else if (how[0] == 's') {
                bar->setValue(bar->maximum());
            } else {
                for (int i = 0; i < 500 && bar->value() < bar->maximum(); ++i) {
                    QTest::keyClick(view, Qt::Key_PageDown);
                    settle();
                }
            }
            settle();
            EXPECT_EQ(view->top_line(),
                      std::max<qint64>(0, view->line_count() - view->visible_lines()))
                    << c.name << ", " << how;
        }
    }
}

TEST_F(LogView, ALineUpMovesTheTextByOneLine)
{
    // Paragraphs that wrap to more lines than estimated, shown from the end up.
    for (int i = 0; i < 20; ++i) {
        QString entry = i ? "\n" : "";
        for (int word = 0; word < 9; ++word)
            entry += QString("%1 %2 ").arg(i * 10 + word).arg(QString("w").repeated(26));
        view->append_text(entry);
    }
    view->scroll_to_end();
    QScrollBar *bar = view->verticalScrollBar();
    const int line = view->line_height();
    for (int step = 0; step < 40; ++step) {
        const QImage before = text_area();
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        const QImage after = text_area();
        const int shown = 4 + (view->visible_lines() - 1) * line;
        EXPECT_EQ(after.copy(0, 4 + line, after.width(), shown - 4 - line),
                  before.copy(0, 4, before.width(), shown - 4 - line))
                << "step " << step;
    }
}

TEST_F(LogView, EmptyHugeAndExtremeFontsNeitherCrashNorLoseText)
{
    // An empty view takes clicks, a double click, selecting all and copying.
    QApplication::clipboard()->setText("before");
    mouse(QEvent::MouseButtonPress, at_line(0, 10), Qt::LeftButton);
    mouse(QEvent::MouseMove, at_line(3, 200), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at_line(3, 200), Qt::NoButton);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at_line(0, 10));
    view->select_all();
    view->copy();
    std::unique_ptr<QMenu>(view->create_context_menu());
    EXPECT_EQ(view->selected_text(), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    EXPECT_FALSE(text_area().isNull());

    // One entry of a megabyte, then extreme font sizes.
    const QString huge = QString("abcdefgh ").repeated(1 << 17).left(1 << 20);
    view->append_text("first\n" + huge + "\nlast");
    for (const int size : {14, 1, 200, 14}) {
        view->setFont(themed_font("Arial", size));
        view->scroll_to_end();
        EXPECT_FALSE(text_area().isNull()) << size;
        EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count()) << size;
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum()) << size;
    }
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    EXPECT_FALSE(text_area().isNull());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at_line(1, 30));
    EXPECT_EQ(view->selected_text(), "abcdefgh");
    view->select_all();
    EXPECT_EQ(view->selected_text(), "first\n" + huge + "\nlast");
}

TEST_F(LogView, SelectionKeepsClustersWholeAndReachesScrolledOutLines)
{
    // Dragging over emoji and combined letters ends only between whole characters.
    const QString cluster = QString::fromUtf8("👩‍👩‍👧‍👦🙂e\u0301");
    view->append_text(cluster.repeated(8));
    settle();
    for (int x = 1; x < 200; x += 3) {
        mouse(QEvent::MouseButtonPress, at_line(0, 0), Qt::LeftButton);
        mouse(QEvent::MouseMove, at_line(0, x), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at_line(0, x), Qt::NoButton);
        const QString selected = view->selected_text();
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, view->toPlainText());
        graphemes.setPosition(selected.size());
        EXPECT_TRUE(graphemes.isAtBoundary()) << "x " << x << ": " << selected.size();
    }

    // A selection started above the view and finished below takes every line between.
    QString expected = cluster.repeated(8);
    for (int i = 0; i < 80; ++i) {
        const QString entry = QString("\nline %1 ").arg(i) + QString("word ").repeated(i % 30);
        view->append_text(entry);
        expected += entry;
    }
    settle();
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(0);
    mouse(QEvent::MouseButtonPress, at_line(0, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at_line(0, 0), Qt::NoButton);
    bar->setValue(bar->maximum());
    settle();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(490, 290),
                      view->viewport()->mapToGlobal(QPointF(490, 290)), Qt::LeftButton,
                      Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(view->viewport(), &press);
    EXPECT_EQ(view->selected_text(), expected);
}

TEST_F(LogView, SelectsWithTheMouseAndCopiesTheSelection)
{
    view->append_text("alpha beta\ngamma delta\nthird line");
    settle();
    QApplication::clipboard()->clear();

    // From the start of the first line to past the end of the second.
    mouse(QEvent::MouseButtonPress, at_line(0, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, at_line(1, 150), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at_line(1, 400), Qt::NoButton);
    EXPECT_EQ(view->selected_text(), "alpha beta\ngamma delta");
    const QImage selected = text_area();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "alpha beta\ngamma delta");

    // A double click selects the word under the pointer.
    const int beta = QFontMetrics(view->font()).horizontalAdvance("alpha be");
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at_line(0, beta));
    EXPECT_EQ(view->selected_text(), "beta");

    // The selection is drawn (highlighted), and typing edits nothing.
    view->select_all();
    EXPECT_NE(text_area(), selected);
    window_test::type_text(view, "zz");
    QTest::keyClick(view, Qt::Key_Backspace);
    EXPECT_EQ(view->toPlainText(), "alpha beta\ngamma delta\nthird line");
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "alpha beta\ngamma delta\nthird line");
}

TEST_F(LogView, DraggingPastTheTopScrollsAndSelectsEverythingOnTheWay)
{
    QString expected;
    for (int i = 0; i < 60; ++i) {
        const QString entry = QString("%1line %2 ").arg(i ? "\n" : "").arg(i)
                + (QString("w").repeated(30) + " ").repeated(i % 4);
        view->append_text(entry);
        expected += entry;
    }
    view->scroll_to_end();
    settle();
    QScrollBar *bar = view->verticalScrollBar();
    ASSERT_GT(bar->value(), 0);
    // From the very end (below the last line) up past the top edge, until the view is at the top.
    mouse(QEvent::MouseButtonPress, QPoint(490, 295), Qt::LeftButton);
    mouse(QEvent::MouseMove, QPoint(0, -10), Qt::LeftButton);
    ASSERT_TRUE(window_test::run_until([&] { return bar->value() == 0; }, 20s));
    mouse(QEvent::MouseMove, at_line(0, -4), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, at_line(0, -4), Qt::NoButton);
    EXPECT_EQ(view->selected_text(), expected);
}

TEST_F(LogView, AFontChangeWhileScrolledUpKeepsTheTopEntryAndDrawsItAll)
{
    for (int i = 0; i < 60; ++i)
        view->append_text(QString("%1entry %2 ").arg(i ? "\n" : "").arg(i)
                          + QString::fromUtf8("🙂 word ").repeated(i % 9));
    settle();
    view->verticalScrollBar()->setValue(30);
    settle();
    // Which entry is at the top: the line breaks before the text selected from there down.
    auto entries_from_top = [&] {
        mouse(QEvent::MouseButtonPress, at_line(0, 0), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at_line(0, 0), Qt::NoButton);
        QMouseEvent to_end(QEvent::MouseButtonPress, QPointF(490, 295),
                           view->viewport()->mapToGlobal(QPointF(490, 295)), Qt::LeftButton,
                           Qt::LeftButton, Qt::ShiftModifier);
        QApplication::sendEvent(view->viewport(), &to_end);
        mouse(QEvent::MouseButtonRelease, QPoint(490, 295), Qt::NoButton);
        const QString selected = view->selected_text();
        const qsizetype at = view->toPlainText().indexOf(selected);
        return at < 0 || selected.isEmpty() ? -1 : view->toPlainText().left(at).count('\n');
    };
    const qsizetype before_change = entries_from_top();
    ASSERT_GT(before_change, 0);
    for (const int size : {22, 9, 14}) {
        view->setFont(themed_font("Arial", size));
        settle();
        EXPECT_EQ(entries_from_top(), before_change) << size;
        const QImage shown = text_area();
        view->viewport()->repaint();
        EXPECT_EQ(shown, text_area()) << size;
    }
}

TEST_F(LogView, TheContextMenuCopiesTheSelectionAndSelectsAll)
{
    view->append_text("first line\nsecond line");
    settle();
    QApplication::clipboard()->clear();

    std::unique_ptr<QMenu> menu(view->create_context_menu());
    QList<QAction *> actions;
    for (QAction *action : menu->actions())
        if (!action->isSeparator())
            actions.append(action);
    ASSERT_EQ(actions.size(), 2);
    EXPECT_FALSE(actions[0]->isEnabled()) << "Copy needs a selection";
    ASSERT_TRUE(actions[1]->isEnabled());

    actions[1]->trigger();
    EXPECT_EQ(view->selected_text(), "first line\nsecond line");
    std::unique_ptr<QMenu> with_selection(view->create_context_menu());
    QAction *copy = with_selection->actions().front();
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "first line\nsecond line");
}

TEST_F(LogView, FontChangesRelayoutTheText)
{
    view->append_text(QString("word ").repeated(200));
    settle();
    const int small_height = view->line_height();
    const qint64 small_lines = view->line_count();
    view->setFont(themed_font("Arial", 28));
    view->scroll_to_end();
    settle();
    EXPECT_GT(view->line_height(), small_height);
    EXPECT_GT(view->line_count(), small_lines);
    EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count());
    EXPECT_EQ(view->font().pixelSize(), 28);
}

TEST_F(LogView, OptionsAreSetAndReadByName)
{
    view->configure("fg_color", "#AbCdEf");
    view->configure("text_color", "#102030");
    EXPECT_EQ(view->cget("fg_color"), "#AbCdEf");
    EXPECT_EQ(view->cget("text_color"), "#102030");
    EXPECT_THROW(view->configure("hover_color", "#000000"), std::invalid_argument);
    EXPECT_THROW(view->cget("text"), std::invalid_argument);

    window.configure("fg_color", "#000000");
    view->configure("fg_color", "#203040");
    view->configure("text_color", "#F0E010");
    view->append_text("MMMM");
    settle();
    const QImage image = window.grab(view->geometry()).toImage();
    EXPECT_EQ(image.pixelColor(250, 150), QColor("#203040"));
    // Rounded corners: the very corner shows the window behind.
    EXPECT_EQ(image.pixelColor(0, 0), QColor("#000000"));
    bool text_coloured = false;
    for (int x = 0; x < 60 && !text_coloured; ++x)
        text_coloured = image.pixelColor(9 + x, 16) == QColor("#F0E010");
    EXPECT_TRUE(text_coloured);
}

TEST(ChatLogViewStorage, GrowsGeometricallyWhileEntriesArriveOneByOne)
{
    // Each entry measured on its own turn, as a slow chat has it: a buffer sized to the exact new
    // count each time would be copied whole for every entry, and a long chat would slow down with
    // its length.
    constexpr int count = 20000;
    ChatLogView view(nullptr);
    view.resize(500, 300);
    using Capacity = ChatLogView::StorageCapacity;
    struct Buffer
    {
        const char *name;
        std::size_t (*of)(const Capacity &);
        int changes = 0;
    };
    Buffer buffers[] = {
            {"text", [](const Capacity &c) { return static_cast<std::size_t>(c.text); }},
            {"paragraph starts", [](const Capacity &c) { return c.starts; }},
            {"widths", [](const Capacity &c) { return c.widths; }},
            {"line ends", [](const Capacity &c) { return c.line_ends; }},
    };
    Capacity last = view.storage_capacity();
    for (int i = 0; i < count; ++i) {
        view.append_text(QString("%1entry %2").arg(i ? "\n" : "").arg(i));
        view.ensure_layout();
        const Capacity now = view.storage_capacity();
        for (Buffer &buffer : buffers)
            buffer.changes += buffer.of(now) != buffer.of(last) ? 1 : 0;
        last = now;
    }
    ASSERT_EQ(view.paragraph_count(), count);
    // Doubling needs about 15 steps for 20,000; any geometric growth stays far below a hundred.
    for (const Buffer &buffer : buffers) {
        EXPECT_GT(buffer.changes, 0) << buffer.name;
        EXPECT_LE(buffer.changes, 100) << buffer.name;
    }
}

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(LogView, ABurstOfEntriesIsPaintedOncePerFrameAndAnEntryOnItsOwnAtOnce)
{
    PaintCounter counter;
    view->viewport()->installEventFilter(&counter);
    settle();

    // Entries one per turn of the event loop, as fast as they come: paints follow the display's
    // frames, not the entries.
    const auto started = std::chrono::steady_clock::now();
    int entries = 0;
    counter.paints = 0;
    const std::uint64_t layouts_before = view->layouts_made();
    while (std::chrono::steady_clock::now() - started < 300ms) {
        view->append_text(QString("%1burst entry %2").arg(entries ? "\n" : "").arg(entries));
        view->scroll_to_end();
        ++entries;
        QCoreApplication::processEvents();
    }
    const double elapsed_ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                      .count();
    const double frame_ms = 1000.0 / std::clamp(window.screen()->refreshRate(), 30.0, 240.0);
    ASSERT_GT(entries, 100);
    EXPECT_LE(counter.paints, elapsed_ms / frame_ms + 5) << entries << " entries";
    // Only what a frame shows is shaped: entries that scrolled by between frames never are.
    EXPECT_LT(view->layouts_made() - layouts_before, static_cast<std::uint64_t>(entries) / 2);
    ASSERT_TRUE(shows_all());

    // After a pause, one entry is painted on the next turn, without waiting for a frame.
    QTest::qWait(100);
    counter.paints = 0;
    view->append_text("\nalone");
    view->scroll_to_end();
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    view->viewport()->removeEventFilter(&counter);
}

TEST_F(LogView, DuringAFloodTheEndIsLaidOutOncePerFrame)
{
    PaintCounter counter;
    view->viewport()->installEventFilter(&counter);
    settle();

    // Entries longer than the view, handed over as the engine's are: the last entry alone fills
    // the view, so finding the end lays out one paragraph, and it is laid out again only when
    // more entries come between the frame that found the end and its paint.
    QtHandOver hand_over({[&](const std::string &text) {
                              view->append_text(QString::fromStdString(text));
                              view->scroll_to_end();
                          },
                          {},
                          {}});
    std::string words;
    for (int i = 0; i < 80; ++i)
        words += "a few words of a long entry ";
    constexpr int entries = 12000;
    for (int i = 0; i < entries; ++i)
        hand_over.display_message((i ? "\n" : "") + std::to_string(i) + " " + words);
    counter.paints = 0;
    const std::uint64_t layouts_before = view->layouts_made();
    ASSERT_TRUE(window_test::run_until([&] { return hand_over.pending() == 0; }, 30s));
    settle();
    ASSERT_GT(counter.paints, 3);
    // Laid out twice per frame, it would be about two per paint.
    EXPECT_LE(view->layouts_made() - layouts_before,
              static_cast<std::uint64_t>(counter.paints * 5 / 4 + 1))
            << counter.paints << " paints";
    ASSERT_TRUE(shows_all());
    view->viewport()->removeEventFilter(&counter);
}

TEST_F(LogView, TheFirstTextOfAChatIsDrawnWithWarmCaches)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "would check that the first text of a chat is drawn about as fast as the same "
                    "text again; a sanitizer's own cost is larger than the difference";
#endif
    // A font no other test draws with, so that its caches start cold here.
    const QFont font = themed_font("Arial", 23);
    const QString text = QString::fromUtf8("Hello, how are you? Привет, как дела? 😀 ok");
    const auto first_paint_ms = [&] {
        view->setFont(font);
        settle();
        QTest::qWait(150); // the view is up and idle for a while before the chat's first text
        const auto started = std::chrono::steady_clock::now();
        view->append_text(text);
        view->ensure_layout();
        view->viewport()->repaint();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
    };
    const double first = first_paint_ms();
    make_view();
    const double again = first_paint_ms();
    // Cold, measuring, shaping and drawing it would load glyphs and the emoji font: some 3.5 ms
    // more than the same text takes again; warm, about 1 ms more.
    EXPECT_LT(first - again, 2.0) << "first " << first << " ms, again " << again << " ms";
}

// Entries that wrap to several lines, each laid out as soon as it is in: drawing a paragraph
// from a line inside it also draws the lowest pixels of the line above into the margin at the
// top, in a full paint and on the screen alike.
TEST_F(LogView, LinesScrolledWithinAParagraphShowWhatAFullPaintDraws)
{
    append_entries_checking_the_screen(true);
}

// A change that moves what is drawn and adds a line draws that line alone: the rest is moved.
TEST_F(LogView, APaintDrawsOnlyTheLinesThatChanged)
{
    struct Case
    {
        const char *name;
        void (*change)(ChatLogView *);
        std::uint64_t most_drawn;
    };
    const Case cases[] = {
            {"an entry at the end",
             [](ChatLogView *v) {
                 v->append_text("\none more entry");
                 v->scroll_to_end();
             },
             1},
            {"a line up",
             [](ChatLogView *v) {
                 v->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
             },
             1},
            {"a line down",
             [](ChatLogView *v) {
                 v->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
             },
             1},
    };
    for (int i = 0; i < 60; ++i)
        view->append_text(QString("%1[12:00:%2] [nick] entry number %2").arg(i ? "\n" : "").arg(i));
    view->scroll_to_end();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() - 10);
    ASSERT_TRUE(shows_all());
    for (const Case &c : cases) {
        c.change(view);
        ASSERT_TRUE(shows_all()) << c.name;
        const std::uint64_t before = view->paragraphs_drawn();
        c.change(view);
        settle();
        EXPECT_LE(view->paragraphs_drawn() - before, c.most_drawn) << c.name;
        ASSERT_TRUE(shows_all()) << c.name;
    }
}

// The scroll bar as the screen shows it and as a full paint of the view draws it.
std::pair<QImage, QImage> scroll_bar_images(QWidget &window, ChatLogView *view)
{
    QScrollBar *bar = view->verticalScrollBar();
    const QRect in_view(bar->mapTo(view, QPoint(0, 0)), bar->size());
    const QPoint in_window = bar->mapTo(&window, QPoint(0, 0));
    const QImage on_screen = window.screen()
                                     ->grabWindow(window.winId(), in_window.x(), in_window.y(),
                                                  bar->width(), bar->height())
                                     .toImage()
                                     .convertToFormat(QImage::Format_RGB32);
    const QImage full = view->grab().toImage().copy(in_view).convertToFormat(QImage::Format_RGB32);
    return {on_screen, full};
}

// The scroll bar on screen once it shows what a full paint draws (empty if it never does).
QImage settled_scroll_bar(QWidget &window, ChatLogView *view)
{
    QImage shown;
    window_test::run_until(
            [&] {
                const auto [on_screen, full] = scroll_bar_images(window, view);
                shown = on_screen == full ? on_screen : QImage();
                return !shown.isNull();
            },
            2s);
    return shown;
}

TEST_F(LogView, TheScrollBarIsDrawnAgainOnlyWhenItsHandleMoves)
{
    struct Case
    {
        const char *name;
        int entries;
        bool follow_the_end;
        bool handle_moves;
    };
    // At the end the handle stays at the bottom (once it is at its least length); scrolled up, it
    // creeps up a pixel now and then as the text grows below.
    const Case cases[] = {
            {"following the end of 300 entries", 300, true, false},
            {"following the end of 3,000 entries", 3000, true, false},
            {"scrolled up in 3,000 entries", 3000, false, true},
    };
    for (const Case &c : cases) {
        make_view();
        QString many;
        for (int i = 0; i < c.entries; ++i)
            many += QString("%1entry %2").arg(i ? "\n" : "").arg(i);
        view->append_text(many);
        view->scroll_to_end();
        QScrollBar *bar = view->verticalScrollBar();
        if (!c.follow_the_end) {
            view->ensure_layout();
            bar->setValue(bar->maximum() / 2);
        }
        ASSERT_TRUE(shows_all()) << c.name;
        // Whatever a frame still holds back is shown before the count starts (a slow build can
        // still be waiting for one here).
        view->ensure_layout();
        settle();
        QImage last = settled_scroll_bar(window, view);
        ASSERT_FALSE(last.isNull()) << c.name;
        PaintCounter counter;
        bar->installEventFilter(&counter);
        // The view's own rounded background behind the bar is not drawn for the bar.
        PaintCounter behind;
        view->installEventFilter(&behind);
        int looks = 0;
        int paints = 0;
        int paints_behind = 0;
        for (int i = 0; i < 60; ++i) {
            const int before = counter.paints;
            const int before_behind = behind.paints;
            view->append_text(QString("\none more entry %1").arg(i));
            if (c.follow_the_end)
                view->scroll_to_end();
            // Entries this close together are shown with the next frame: show it now, so that
            // the full paint below never comes while the bar waits for a frame.
            settle();
            view->ensure_layout();
            settle();
            paints += counter.paints - before;
            paints_behind += behind.paints - before_behind;
            // (The full paint is sent to the bar too: it is not counted.)
            const auto [on_screen, full] = scroll_bar_images(window, view);
            ASSERT_EQ(on_screen, full) << c.name << ", entry " << i;
            looks += on_screen == last ? 0 : 1;
            last = on_screen;
        }
        bar->removeEventFilter(&counter);
        view->removeEventFilter(&behind);
        EXPECT_EQ(paints_behind, 0) << c.name;
        EXPECT_EQ(looks > 0, c.handle_moves) << c.name;
        EXPECT_LE(paints, looks) << c.name;
        // A handle that moves a long way is drawn where it went.
        bar->setValue(c.follow_the_end ? 0 : bar->maximum());
        const QImage moved = settled_scroll_bar(window, view);
        ASSERT_FALSE(moved.isNull()) << c.name;
        EXPECT_NE(moved, last) << c.name;
    }
}

TEST_F(LogView, ReadyingGlyphsChangesNothingShown)
{
    const QString sample = QStringLiteral("abc привет 🙂👍 12:30");
    struct Case
    {
        const char *name;
        int entries;
    };
    const Case cases[] = {{"an empty view", 0}, {"a view that scrolls", 60}};
    for (const Case &c : cases) {
        make_view();
        for (int i = 0; i < c.entries; ++i)
            view->append_text(QString("%1запись %2 🙂").arg(i ? "\n" : "").arg(i));
        view->scroll_to_end();
        ASSERT_TRUE(shows_all()) << c.name;
        const QImage before = text_area();
        const auto layouts = view->layouts_made();
        const auto drawn = view->paragraphs_drawn();
        const qint64 top = view->top_line();
        const qint64 lines = view->line_count();
        view->ready_glyphs(sample);
        settle();
        // Neither laid out nor painted anything of the view's.
        EXPECT_EQ(view->layouts_made(), layouts) << c.name;
        EXPECT_EQ(view->paragraphs_drawn(), drawn) << c.name;
        EXPECT_EQ(view->top_line(), top) << c.name;
        EXPECT_EQ(view->line_count(), lines) << c.name;
        EXPECT_EQ(text_area(), before) << c.name;
        // Entries after it are drawn as without it.
        view->append_text(QStringLiteral("\nпосле 🙂👍"));
        view->scroll_to_end();
        EXPECT_TRUE(shows_all()) << c.name;
        EXPECT_TRUE(view->toPlainText().endsWith(QStringLiteral("после 🙂👍"))) << c.name;
    }
}

TEST_F(LogView, ANarrowerViewKeepsTheLayoutsOfLinesThatStillFit)
{
    // Short lines of several scripts, a line that wraps and one from right to left (it stands
    // against the right edge, which moves): those two are laid out again at any other width.
    const QString text = QString::fromUtf8("[12:00] [anna] привет 🙂 x\nsecond line\n")
            + QString("word ").repeated(18) + QString::fromUtf8("\nשלום עולם\nlast");
    struct Case
    {
        const char *name;
        int width;
        int laid_out_again; // paragraphs shaped again for the new width
    };
    const Case cases[] = {
            {"narrower by a scroll bar", 488, 2},
            {"too narrow for the first line", 150, 3},
            {"wider", 560, 2},
    };
    for (const Case &c : cases) {
        make_view();
        view->append_text(text);
        ASSERT_TRUE(shows_all()) << c.name;
        const auto layouts = view->layouts_made();
        view->setFixedSize(c.width, 300);
        ASSERT_TRUE(shows_all()) << c.name;
        EXPECT_EQ(view->layouts_made() - layouts, static_cast<std::uint64_t>(c.laid_out_again))
                << c.name;
        const QImage kept = text_area();
        const qint64 lines = view->line_count();
        // A view made at that width draws the same.
        make_view();
        view->setFixedSize(c.width, 300);
        view->append_text(text);
        ASSERT_TRUE(shows_all()) << c.name;
        EXPECT_EQ(text_area(), kept) << c.name;
        EXPECT_EQ(view->line_count(), lines) << c.name;
    }
}

TEST_F(LogView, AHundredThousandEntriesGoInQuickly)
{
    constexpr int count = 100000;
    QString expected;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const QString entry
                = QString::fromUtf8("%1[12:34:56] [user%2] hello there 🙂 привет %3")
                          .arg(i ? "\n" : "")
                          .arg(i % 97)
                          .arg(i);
        view->append_text(entry);
        view->scroll_to_end();
        expected += entry;
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    settle();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    // Generous: a build with sanitizers is many times slower than a release build.
    EXPECT_LT(seconds.count(), 30.0);
    EXPECT_EQ(view->paragraph_count(), count);
    EXPECT_EQ(view->toPlainText(), expected);
    EXPECT_EQ(view->top_line() + view->visible_lines(), view->line_count());
}

} // namespace
} // namespace marrowbeck::ui
