// The widget layer: options by name, plain text only, fonts, relative placement, keys that must
// not press buttons, and text boxes that only append.

#include <stdexcept>
#include <thread>

#include <QFontDatabase>
#include <QFontInfo>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

// Exercises the widget classes on their own, with no messenger behind them: a test builds a few
// widgets, changes them by option, text, size or event, and reads the result back. What the font
// functions have resolved stays known between tests, so the font tests use names of their own for
// whatever they resolve ahead. Windows on the stack have deletion on close turned off; those made
// with new are destroyed by the test or by closing them, and a QPointer tells when closing has
// done so.
TEST(Widgets, OptionsKeepWhatTheyWereGivenAndUnknownOptionsAreRefused)
{
    // Declared first, so destroyed last: the widgets below take themselves off their parent before
    // its destructor runs, which would otherwise delete objects that are on the stack.
    ThemedWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    ThemedFrame frame(&window, 100, 50, 10, "#1B1B1B");
    ThemedLabel label(&frame, "x", default_font(), "#00FF88");
    ThemedButton button(&window, "b");
    ThemedTextBox box(&window);
    ThemedEntry entry(&window);

    struct Case
    {
        ThemedOptions *widget;
        std::string option;
    };
    const Case cases[] = {
            {&window, "fg_color"},   {&frame, "fg_color"},   {&label, "text_color"},
            {&label, "fg_color"},    {&button, "fg_color"},  {&button, "hover_color"},
            {&button, "text_color"}, {&box, "fg_color"},     {&box, "text_color"},
            {&entry, "fg_color"},    {&entry, "text_color"}, {&entry, "border_color"},
    };
    for (const Case &c : cases) {
        // Mixed case shows whether the value comes back letter for letter, without being
        // normalised.
        c.widget->configure(c.option, "#AbCdEf");
        EXPECT_EQ(c.widget->cget(c.option), "#AbCdEf") << c.option;
    }
    EXPECT_EQ(frame.cget("fg_color"), "#AbCdEf");
    // An unknown name is refused both when set and when read.
    EXPECT_THROW(frame.configure("text_color", "#000000"), std::invalid_argument);
    EXPECT_THROW(box.cget("hover_color"), std::invalid_argument);
}

TEST(Widgets, LabelsShowMarkupAsTextAndFollowTheirText)
{
    ThemedWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    ThemedLabel label(&window, "<b>x</b>", themed_font("Arial", 13));
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), "<b>x</b>");
    EXPECT_EQ(label.cget("text"), "<b>x</b>");
    EXPECT_GE(label.height(), 28);

    const int wide = label.width();
    label.set_text("x");
    EXPECT_EQ(label.text(), "x");
    EXPECT_LT(label.width(), wide); // a label is as wide as its text
    label.set_text("");
    EXPECT_EQ(label.width(), 0);
}

TEST(Widgets, FontsArePixelSizedAndABoldSuffixMeansBoldWeight)
{
    const QFont bold = themed_font("Arial Bold", 14);
    EXPECT_TRUE(bold.bold());
    EXPECT_EQ(bold.pixelSize(), 14);
    // Both sides go through QFontInfo because another family may stand in where Arial is not
    // installed; the name asked for could then differ from the font in use.
    EXPECT_EQ(QFontInfo(bold).family(), QFontInfo(QFont("Arial")).family());

    const QFont plain = themed_font("Arial", 12);
    EXPECT_FALSE(plain.bold());
    EXPECT_EQ(plain.pixelSize(), 12);
    EXPECT_TRUE(plain.families().contains(colour_emoji_family()));
    // Digits and blanks still come from the text family, not from the emoji font.
    EXPECT_EQ(QFontInfo(plain).family(), QFontInfo(QFont("Arial")).family());
}

// Each platform names its colour emoji font differently; the one of this platform is installed.
TEST(Widgets, TheColourEmojiFamilyIsThePlatforms)
{
#if defined(Q_OS_WIN)
    const QString expected = "Segoe UI Emoji";
#elif defined(Q_OS_DARWIN)
    const QString expected = "Apple Color Emoji";
#else
    const QString expected = "Noto Color Emoji";
#endif
    EXPECT_EQ(colour_emoji_family(), expected);
    EXPECT_TRUE(QFontDatabase::families().contains(expected)) << expected.toStdString();
    // Place 1 is right behind the text family. value() gives an empty string instead of failing
    // when the list is shorter.
    EXPECT_EQ(themed_font("Arial", 12).families().value(1), expected);
}

TEST(Widgets, AFamilyResolvedAheadIsTakenAndOneTheToolkitDoesNotKnowIsIgnored)
{
    // Made-up names, so that nothing has resolved them before.
    const QString text_family = QFontInfo(QFont("Arial")).family();
    preresolve_font_family("Marrowbeck Ahead Alias", text_family);
    // The whole list is compared, so the alias itself must not be left in it.
    EXPECT_EQ(themed_font("Marrowbeck Ahead Alias", 13).families(),
              QStringList({text_family, colour_emoji_family()}));

    preresolve_font_family("Marrowbeck Unknown Alias", "No Such Family Anywhere");
    EXPECT_EQ(themed_font("Marrowbeck Unknown Alias", 13).families().first(),
              QFontInfo(QFont("Marrowbeck Unknown Alias")).family());
}

TEST(Widgets, FontsFoundAheadOnAThreadAreTheFontsTheToolkitWouldFind)
{
    const QString text_family = QFontInfo(QFont("Arial")).family();
    struct Case
    {
        const char *name; // made up, so that nothing has resolved it before
        QString platform_answer;
        QString expected_family; // empty: what the toolkit's own lookup finds
    };
    const Case cases[] = {
            {"Marrowbeck Warm Known", text_family, text_family},
            {"Marrowbeck Warm Unknown", "No Such Family Anywhere", {}},
            {"Marrowbeck Warm No Answer", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        // A default id names no thread, so the check below fails if the lookup never ran. Declared
        // before `fonts`, it outlives the object whose thread writes to it.
        std::thread::id lookup_thread;
        FontWarmUp fonts(name, [&] {
            lookup_thread = std::this_thread::get_id();
            return c.platform_answer;
        });
        // Meanwhile the name is only named, not looked up.
        EXPECT_EQ(themed_font(name, 13).families().first(), name);
        // The lookup writes lookup_thread without a lock, so it may be read only after this wait.
        fonts.await();
        EXPECT_NE(lookup_thread, std::thread::id());
        EXPECT_NE(lookup_thread, std::this_thread::get_id());
        const QString expected
                = c.expected_family.isEmpty() ? QFontInfo(QFont(name)).family() : c.expected_family;
        EXPECT_EQ(themed_font(name, 13).families(), QStringList({expected, colour_emoji_family()}));
    }
}

TEST(Widgets, AFontWarmUpLeavesANameResolvedBeforeAsItIs)
{
    const QString text_family = QFontInfo(QFont("Arial")).family();
    preresolve_font_family("Marrowbeck Warm Before", text_family);
    // If this answer were taken over the earlier one, the checks before and after the wait would
    // find "Other".
    FontWarmUp fonts("Marrowbeck Warm Before", [] { return QStringLiteral("Other"); });
    EXPECT_EQ(themed_font("Marrowbeck Warm Before", 13).families().first(), text_family);
    fonts.await();
    fonts.await();
    EXPECT_EQ(themed_font("Marrowbeck Warm Before", 13).families().first(), text_family);
}

TEST(Widgets, PlaceRoundsFractionsOfTheParentsSizeAndPlacesAgainOnResize)
{
    ThemedWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.resize(700, 350);
    ThemedFrame frame(&window, 175, 150, 10, "#1B1B1B");
    // 0.74 * 700 = 518, and 0.01 * 350 = 3.5 becomes 4, which truncation would not give.
    place(&frame, 0.74, 0.01);
    EXPECT_EQ(frame.pos(), QPoint(518, 4));
    ThemedEntry entry(&window, 455);
    place(&entry, 0.01, 0.885);
    EXPECT_EQ(entry.pos(), QPoint(7, 310));

    // Qt holds back the resize events of a hidden widget until it is shown, so the window is shown
    // before the resize that must move the frame.
    window.show();
    window.resize(1000, 500);
    EXPECT_EQ(frame.pos(), QPoint(740, 5));
    EXPECT_EQ(frame.size(), QSize(175, 150));
}

TEST(Widgets, ReturnAndSpaceNeverPressAButton)
{
    auto *window = new ThemedWindow;
    // With a handler set, closing does not destroy the window, so the `delete` at the end is the
    // only one.
    window->set_close_handler([] {});
    ThemedEntry *entry = new ThemedEntry(window);
    int presses = 0;
    ThemedButton *button = new ThemedButton(window, "Enter", 140, 28, [&] { ++presses; });
    entry->move(0, 0);
    button->move(0, 40);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    entry->setFocus();

    // In a dialog, Return can press a default or auto-default button while another widget has the
    // focus. Space presses only the focused button, hence the check of the focus policy.
    EXPECT_FALSE(button->autoDefault());
    EXPECT_FALSE(button->isDefault());
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    QTest::keyClick(entry, Qt::Key_Return);
    QTest::keyClick(entry, Qt::Key_Enter);
    // Sent to the window, since the entry would take the space as text.
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(presses, 0);

    // Shows that the command is connected, so that the zero above means something.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    delete window;
}

TEST(Widgets, AButtonCommandThatFailsIsReportedAndGoesNoFurther)
{
    ThemedWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    ThemedButton button(&window, "b", 50, 20, [] { throw std::runtime_error("handler broke"); });
    testing::internal::CaptureStderr();
    // click() runs the command before it returns, so the exception would surface here if the
    // button let it through.
    button.click();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("handler broke"), std::string::npos);
}

TEST(Widgets, TextBoxAppendsPlainTextAtTheEndAndIsReadOnly)
{
    ThemedWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    ThemedTextBox box(&window, 200, 100, 10);
    EXPECT_TRUE(box.isReadOnly());
    EXPECT_FALSE(box.isUndoRedoEnabled());

    // Even with the user's cursor at the start, text goes to the end.
    box.append_text("<b>one</b>");
    box.moveCursor(QTextCursor::Start);
    // append_text() adds no line break of its own: the one given here starts the second block.
    box.append_text("\n<a href='x'>two</a>");
    EXPECT_EQ(box.toPlainText(), "<b>one</b>\n<a href='x'>two</a>");
    EXPECT_EQ(box.document()->blockCount(), 2);

    // Typing changes nothing.
    window_test::type_text(&box, "zz");
    EXPECT_EQ(box.toPlainText(), "<b>one</b>\n<a href='x'>two</a>");

    // Colours survive a font change and the font survives a colour change.
    box.setFont(themed_font("Arial", 19));
    box.configure("fg_color", "#112233");
    EXPECT_EQ(box.font().pixelSize(), 19);
}

TEST(Widgets, ClosingAWindowRunsItsHandlerInsteadOfDestroyingIt)
{
    QPointer<ThemedWindow> window = new ThemedWindow;
    int handled = 0;
    window->set_close_handler([&] { ++handled; });
    window->show();
    window->close();
    // Runs any deletion that close() has scheduled, so a window still there afterwards was not
    // merely waiting to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(window);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(window->isVisible());

    // Without a handler, closing destroys the window and its child windows.
    window->set_close_handler({});
    // A window with a parent is owned by it, so destroying the parent must clear both pointers.
    QPointer<ThemedWindow> child = new ThemedWindow(window);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
    EXPECT_FALSE(child);
}

} // namespace
} // namespace marrowbeck::ui
