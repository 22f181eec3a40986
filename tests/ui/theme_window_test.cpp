// The theme window: opening from a settings window, choosing themes, reaching all ten, closing.
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include "settings_fixture.hpp"

namespace marrowbeck::ui::test {
namespace {

// Drives the theme window much as a user would: a test starts the application, opens the settings
// window and a theme window from it, then clicks, drags or closes and reads back colours, places
// and saved settings. The table below holds the expected themes, and buttons_of() sorts the real
// buttons top to bottom, so one index means the same theme in both. The list is longer than its
// frame, so shown_whole() tells what is in view and visible_bar() finds the bar that moves it.
struct ThemeButton
{
    const char *name;
    const char *id;
    const char *button;
    // Each colour channel is 0x10 above `button`: #2D2D40 gives #3D3D50.
    const char *button_hover;
};

// The order counts: the tests use one index for this table and the real buttons, and take entries
// 8 and 9 to be the two out of view.
const ThemeButton theme_buttons[] = {
        {"Классическая", "dark", "#2D2D2D", "#3D3D3D"},
        {"Тёмно-синяя", "dark_blue", "#2D2D40", "#3D3D50"},
        {"Тёмно-красная", "dark_red", "#402D2D", "#503D3D"},
        {"Тёмно-фиолетовая", "dark_purple", "#402D40", "#503D50"},
        {"Тёмно-зелёная", "dark_green", "#2D402D", "#3D503D"},
        {"Тёмно-золотая", "dark_gold", "#40402D", "#50503D"},
        {"Тёмно-голубая", "dark_cyan", "#2D4040", "#3D5050"},
        {"Тёмно-розовая", "dark_pink", "#402D37", "#503D47"},
        {"Полночь", "midnight_blue", "#1D2540", "#2D3550"},
        {"Глубокий пурпур", "deep_purple", "#402D53", "#503D63"},
};

// findChildren() promises no order on screen, hence the sort by y(). That is measured from the
// parent, so the order means something only while all the buttons share one parent.
std::vector<ThemedButton *> buttons_of(ThemedWindow *theme_window)
{
    auto buttons = theme_window->findChildren<ThemedButton *>();
    std::sort(buttons.begin(), buttons.end(),
              [](ThemedButton *a, ThemedButton *b) { return a->y() < b->y(); });
    return {buttons.begin(), buttons.end()};
}

// Whether `button` lies whole inside the visible part of its scroll area.
bool shown_whole(ThemedButton *button)
{
    // Up from the button come the content widget, the viewport and the area itself. With another
    // nesting the cast gives null and the button counts as not shown.
    auto *area
            = qobject_cast<QScrollArea *>(button->parentWidget()->parentWidget()->parentWidget());
    if (!area)
        return false;
    // mapTo() takes the scrolling into account, so the rectangle changes once the bar has moved. A
    // button cut by the edge is not contained.
    const QRect in_viewport(button->mapTo(area->viewport(), QPoint(0, 0)), button->size());
    return area->viewport()->rect().contains(in_viewport);
}

// The scroll bar a user drags.
QScrollBar *visible_bar(ThemedWindow *theme_window)
{
    // A scroll area has a horizontal and a vertical bar, and a hidden one cannot be dragged. The
    // result is null when neither is visible.
    for (QScrollBar *bar : theme_window->findChildren<QScrollBar *>())
        if (bar->isVisible())
            return bar;
    return nullptr;
}

using ThemeWindow = AppFixture;

TEST_F(ThemeWindow, OpensCentredOnTheMainWindowOnTopOfItsSettingsWindow)
{
    // Not the default theme, so a window that ignored the setting would fail the colour checks
    // below.
    start(R"({"current_theme": "dark_green"})");
    ThemedWindow *settings_window = open_settings_window();
    ASSERT_TRUE(settings_window);
    // Where the settings window stands does not matter.
    settings_window->move(10, 10);
    ThemedWindow *theme_window = open_theme_window(settings_window);
    ASSERT_TRUE(theme_window);
    EXPECT_EQ(theme_window->windowTitle(), "Выбор темы");
    EXPECT_EQ(theme_window->parentWidget(), settings_window);
    EXPECT_TRUE(theme_window->isVisible());
    EXPECT_EQ(theme_window->size(), QSize(250, 400));
    EXPECT_EQ(theme_window->minimumSize(), theme_window->maximumSize());
    EXPECT_EQ(theme_window->pos(), QPoint(345, 55));
    EXPECT_TRUE(topmost(theme_window));
    EXPECT_FALSE(topmost(settings_window));
    EXPECT_TRUE(settings_window->isVisible());
    EXPECT_EQ(settings_window->pos(), QPoint(10, 10));

    // What the window system is told: transient for the settings window, so it is minimised with
    // it and gets no taskbar entry of its own. Qt's X11 back end writes WM_TRANSIENT_FOR only for
    // the window types it counts as transient (a dialog, not a plain window), so both count.
    QWindow *handle = theme_window->windowHandle();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(settings_window->windowHandle());
    EXPECT_EQ(handle->transientParent(), settings_window->windowHandle());
    EXPECT_EQ(handle->type(), Qt::Dialog);
    EXPECT_TRUE(handle->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(wait_until([&] { return QGuiApplication::focusWindow() == handle; }));

    EXPECT_EQ(theme_window->cget("fg_color"), "#1A2D1A");
    auto *frame = theme_window->findChild<ThemedFrame *>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->cget("fg_color"), "#2D402D");
    EXPECT_EQ(frame->geometry(), QRect(15, 15, 220, 370));
    // The frame's colour shows around and between the buttons, the window's outside the frame.
    const QImage picture = theme_window->grab().toImage();
    // Four pixels into the frame is left of the buttons, which start at 10. 47 down is level with
    // the gap between the first (5 to 40) and the second (50 to 85).
    EXPECT_EQ(picture.pixelColor(15 + 4, 15 + 47), QColor("#2D402D"));
    EXPECT_EQ(picture.pixelColor(15 + 4, 15 + 200), QColor("#2D402D"));
    EXPECT_EQ(picture.pixelColor(7, 200), QColor("#1A2D1A"));

    // Ten buttons in the list's order, in their themes' own colours, 200 x 35, 10 in from the
    // frame's sides and 10 apart.
    const auto buttons = buttons_of(theme_window);
    ASSERT_EQ(buttons.size(), std::size(theme_buttons));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(theme_buttons[i].name);
        EXPECT_EQ(buttons[i]->cget("text"), theme_buttons[i].name);
        EXPECT_EQ(buttons[i]->cget("fg_color"), theme_buttons[i].button);
        EXPECT_EQ(buttons[i]->cget("hover_color"), theme_buttons[i].button_hover);
        EXPECT_EQ(buttons[i]->size(), QSize(200, 35));
        // One step is 35 of height plus 10 of gap. The last button starts at 5 + 45 * 9 = 410,
        // beyond the frame's 370, so the list has to scroll.
        EXPECT_EQ(buttons[i]->mapTo(frame, QPoint(0, 0)), QPoint(10, 5 + 45 * int(i)));
    }
}

TEST_F(ThemeWindow, AllTenThemesAreReachableWithoutResizing)
{
    start();
    ThemedWindow *theme_window = open_theme_window(open_settings_window());
    ASSERT_TRUE(theme_window);
    const auto buttons = buttons_of(theme_window);
    ASSERT_EQ(buttons.size(), 10u);
    QScrollBar *bar = visible_bar(theme_window);
    ASSERT_TRUE(bar);
    ASSERT_GT(bar->maximum(), 0);
    // Measured in the frame, button 7 ends at 5 + 45 * 7 + 35 = 355 and button 8 at 400, past the
    // frame's height of 370.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        EXPECT_EQ(shown_whole(buttons[i]), i < 8) << i;

    // Dragging the bar to its end brings the last two in.
    const QRect handle_area = bar->rect();
    // The bar stands at its start, so the handle is at the top and a press 5 pixels down takes
    // hold of it.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(handle_area.center().x(), 5));
    // In a move event no button has changed, but the left one is named as held; that is what makes
    // it a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(handle_area.center().x(), handle_area.bottom()),
                     bar->mapToGlobal(QPointF(handle_area.center().x(), handle_area.bottom())),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    QTest::mouseRelease(bar, Qt::LeftButton, {},
                        QPoint(handle_area.center().x(), handle_area.bottom()));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(shown_whole(buttons[8]));
    EXPECT_TRUE(shown_whole(buttons[9]));
    EXPECT_EQ(theme_window->size(), QSize(250, 400));

    SaveCounter saves;
    QTest::mouseClick(buttons[9], Qt::LeftButton);
    EXPECT_EQ(app->current_theme, "deep_purple");
    EXPECT_EQ(saves.take(), 1);
}

TEST_F(ThemeWindow, ChoosingAThemeAppliesItAndLeavesTheWindowAsItWas)
{
    start();
    ThemedWindow *settings_window = open_settings_window();
    ThemedWindow *theme_window = open_theme_window(settings_window);
    ASSERT_TRUE(theme_window);
    // The pointer away from the buttons, so that no hover colour shows in the pictures.
    QTest::mouseMove(theme_window, QPoint(3, 3));
    const QImage before = theme_window->grab().toImage();
    const auto buttons = buttons_of(theme_window);
    QScrollBar *bar = visible_bar(theme_window);

    SaveCounter saves;
    // 2 is in view without scrolling, 8 needs the bar at its end, and the second 8 chooses the
    // theme already in use.
    for (int i : {2, 8, 8}) {
        SCOPED_TRACE(theme_buttons[i].id);
        bar->setValue(i < 8 ? 0 : bar->maximum());
        ASSERT_TRUE(shown_whole(buttons[i]));
        QTest::mouseClick(buttons[i], Qt::LeftButton);
        EXPECT_EQ(saves.take(), 1); // also for the theme already in use
        EXPECT_EQ(saved_settings()["current_theme"], theme_buttons[i].id);
        EXPECT_EQ(app->current_theme, theme_buttons[i].id);
        EXPECT_EQ(master->findChild<ThemedButton *>("send_button")->cget("fg_color"),
                  theme_buttons[i].button);
        EXPECT_EQ(settings_window->cget("fg_color"), master->cget("fg_color"));
        EXPECT_TRUE(theme_window->isVisible());
    }
    EXPECT_EQ(settings_button()->cget("fg_color"), "#171d33");
    // `before` was taken with the list at its top, so a bar left at its end would make the
    // pictures differ.
    bar->setValue(0);
    EXPECT_EQ(theme_window->cget("fg_color"), "#1A1A1A");
    EXPECT_EQ(theme_window->findChild<ThemedFrame *>()->cget("fg_color"), "#2D2D2D");
    QTest::mouseMove(theme_window, QPoint(3, 3));
    const QImage after = theme_window->grab().toImage();
    EXPECT_EQ(after, before);
}

TEST_F(ThemeWindow, ALaterWindowTakesTheNewThemeAnOlderOneKeepsItsOwn)
{
    start();
    ThemedWindow *settings_window = open_settings_window();
    ThemedWindow *older = open_theme_window(settings_window);
    ASSERT_TRUE(older);
    app->apply_theme("dark_blue");
    ThemedWindow *newer = open_theme_window(settings_window);
    ASSERT_TRUE(newer);
    EXPECT_EQ(older->cget("fg_color"), "#1A1A1A");
    EXPECT_EQ(newer->cget("fg_color"), "#1A1A2D");
    EXPECT_EQ(newer->findChild<ThemedFrame *>()->cget("fg_color"), "#2D2D40");
    // The newer window lies exactly over the older one: an open theme window does not shift the
    // next.
    EXPECT_EQ(older->geometry(), newer->geometry());
}

TEST_F(ThemeWindow, ClosingOneByItsCloseButtonPutsTheSettingsWindowOnTopAgain)
{
    start();
    ThemedWindow *settings_window = open_settings_window();
    ThemedWindow *first = open_theme_window(settings_window);
    ThemedWindow *second = open_theme_window(settings_window);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(topmost(settings_window));
    const QRect place = settings_window->geometry();

    // A QPointer turns null when its object is destroyed, while `first` is left dangling and must
    // not be used after the close.
    QPointer<ThemedWindow> gone = first;
    first->close();
    ASSERT_TRUE(wait_until([&] { return !gone; }));
    EXPECT_TRUE(topmost(settings_window));
    EXPECT_TRUE(settings_window->isVisible());
    EXPECT_EQ(settings_window->geometry(), place);
    EXPECT_TRUE(second->isVisible());
    // Both windows are on top now: topmost() is not a rank that only one can hold.
    EXPECT_TRUE(topmost(second));
    EXPECT_EQ(theme_windows(settings_window).size(), 1u);
}

} // namespace
} // namespace marrowbeck::ui::test
