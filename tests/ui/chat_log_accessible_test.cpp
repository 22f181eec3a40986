// The chat view as assistive technology sees it, checked against the layer's text box (a
// read-only plain-text view) wherever that one answers: role and states, the text, units at an
// offset, the selection, places of characters, and the announcement of appended text. Also the
// selection highlight, drawn as the text box draws it.

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>

#include "ui/chat_log_view.hpp"
#include "ui/widgets.hpp"

namespace marrowbeck::ui {
namespace {

void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A chat view and a text box of the same size, font and colours in one shown window.
class ChatLogAccessibility : public testing::Test
{
protected:
    void SetUp() override
    {
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.resize(700, 350);
        view = new ChatLogView(&window, 500, 300, 10);
        box = new ThemedTextBox(&window, 500, 300, 10);
        for (QWidget *widget : {static_cast<QWidget *>(view), static_cast<QWidget *>(box)}) {
            widget->setFont(themed_font("Arial", 14));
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
    }

    void append(const QString &text)
    {
        view->append_text(text);
        box->append_text(text);
        settle();
    }

    void select(int anchor, int cursor)
    {
        view->set_selection(anchor, cursor);
        QTextCursor selection(box->document());
        selection.setPosition(anchor);
        selection.setPosition(cursor, QTextCursor::KeepAnchor);
        box->setTextCursor(selection);
        settle();
    }

    QImage picture_of(QWidget *shown, QWidget *hidden)
    {
        hidden->hide();
        shown->show();
        settle();
        return shown->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    ThemedWindow window;
    ChatLogView *view = nullptr;
    ThemedTextBox *box = nullptr;
};

TEST_F(ChatLogAccessibility, TheSelectionHighlightCoversLineBreaksAsTheTextBoxDrawsIt)
{
    // Short lines, an empty one, a wrapped one whose break falls in the selection.
    append("alpha beta\n\ngamma\n" + QString("word ").repeated(30) + "\nlast line");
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
    for (const Case &c : cases) {
        select(c.anchor, c.cursor);
        EXPECT_TRUE(picture_of(view, box) == picture_of(box, view)) << c.name;
    }
    // Without a selection both show the same text (so the comparison above is of highlights).
    select(0, 0);
    EXPECT_TRUE(picture_of(view, box) == picture_of(box, view));
}

} // namespace
} // namespace marrowbeck::ui
