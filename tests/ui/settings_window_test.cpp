// The settings window: opening, its switches and slider, the reset, several windows at once.
#include "settings_fixture.hpp"

namespace marrowbeck::ui::test {
namespace {

using Json = nlohmann::ordered_json;

// The order here is shared: switch_states() reports in it, so an expected {false, true, false}
// reads as seconds off, auto-scroll on, join/leave off.
const char *const switch_texts[]
        = {"Отображать секунды", "Автопрокрутка", "Сообщения входа/выхода"};
// Entry i is the settings key that the switch with text i writes. The click test pairs the two
// arrays by index, so they must be kept in step.
const char *const switch_keys[] = {"show_seconds", "auto_scroll", "show_join_leave"};

// Finds the switches by their shown text, so it reads what this window displays rather than the
// record. The window must hold all three: find_by_text() gives null for a text it does not find,
// and the result is used unchecked.
std::vector<bool> switch_states(ThemedWindow *window)
{
    std::vector<bool> states;
    for (const char *text : switch_texts)
        states.push_back(find_by_text<ThemedSwitch>(window, text)->is_on());
    return states;
}

// Leaves the left button down, so that drag_slider_to() can carry on the same gesture; the test
// releases it at the end.
void press_slider_at(ThemedSlider *slider, double value)
{
    QTest::mousePress(slider, Qt::LeftButton, {},
                      QPoint(slider->x_of(value), slider->height() / 2));
}

void drag_slider_to(ThemedSlider *slider, double value)
{
    const QPointF at(slider->x_of(value), slider->height() / 2.0);
    // A move has no button of its own that changed, hence NoButton, while LeftButton in the held
    // buttons is what makes it a drag.
    QMouseEvent move(QEvent::MouseMove, at, slider->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    // sendEvent() delivers before it returns, so the caller can check the font and the file right
    // away without running the event loop.
    QApplication::sendEvent(slider, &move);
}

using SettingsWindow = AppFixture;

TEST_F(SettingsWindow, OpensCentredOnTopWithTheRecordsValuesAndWritesNothing)
{
    // The values "yes" and 0 are deliberately not booleans: the switches have to turn them into on
    // and off without the record being rewritten.
    start(R"({"show_seconds": false, "auto_scroll": "yes", "show_join_leave": 0,
              "text_scale": 1.2, "current_theme": "dark_cyan"})");
    // Taken once the saved scale of 1.2 is in force, so the comparison at the end catches a window
    // that changes the font merely by opening.
    const int font_before = chat_font_pixel_size();
    // Created after start(), so only saves made from the opening of the window onwards are
    // counted.
    SaveCounter saves;
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Настройки");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(topmost(window));
    EXPECT_EQ(window->size(), QSize(500, 300));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    // Main window's client area at (120, 80), 700 x 350: the frame goes to (220, 105).
    ASSERT_EQ(master->geometry(), QRect(120, 80, 700, 350));
    // Centred over the main window: 120 + (700 - 500) / 2 = 220 across and 80 + (350 - 300) / 2 =
    // 105 down.
    EXPECT_EQ(window->pos(), QPoint(220, 105));
    EXPECT_EQ(window->geometry().size(), QSize(500, 300));

    // A text counts as on by the truth rule, 0 as off; the record keeps what it held.
    EXPECT_EQ(switch_states(window), (std::vector<bool>{false, true, false}));
    EXPECT_DOUBLE_EQ(window->findChild<ThemedSlider *>()->get(), 1.2);
    EXPECT_EQ(saves.take(), 0);
    EXPECT_EQ(app->settings["auto_scroll"], "yes");
    EXPECT_EQ(chat_font_pixel_size(), font_before);
}

TEST_F(SettingsWindow, IsBuiltInTheCurrentThemesColoursWithItsWidgetsInOrder)
{
    start(R"({"current_theme": "midnight_blue"})");
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->cget("fg_color"), "#151B2D");
    // The search is limited to direct children because the columns inside this frame are
    // ThemedFrames too.
    auto *outer = window->findChild<ThemedFrame *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->cget("fg_color"), "#1D2540");
    // A margin of 15 on each side: 500 - 2 * 15 = 470 wide and 300 - 2 * 15 = 270 high.
    EXPECT_EQ(outer->geometry(), QRect(15, 15, 470, 270));

    // Frames, headings, switches, scale label, slider, buttons, product label, in their order.
    QStringList kinds;
    // Walks depth first: a frame is noted, then its contents, then its next sibling. That is why
    // the product label, a child of the outer frame itself, comes after the contents of both
    // columns. It is a std::function because the lambda has to call itself by name.
    std::function<void(QObject *)> list = [&](QObject *parent) {
        for (QObject *child : parent->children()) {
            if (auto *frame = qobject_cast<ThemedFrame *>(child)) {
                kinds << "frame:" + frame->cget("fg_color");
                list(frame);
            } else if (auto *label = qobject_cast<ThemedLabel *>(child)) {
                kinds << "label:" + label->cget("text") + ":" + label->cget("text_color");
            } else if (auto *toggle = qobject_cast<ThemedSwitch *>(child)) {
                kinds << "switch:" + toggle->text() + ":" + toggle->cget("progress_color");
            } else if (auto *slider = qobject_cast<ThemedSlider *>(child)) {
                kinds << "slider:" + slider->cget("button_color");
            } else if (auto *button = qobject_cast<ThemedButton *>(child)) {
                kinds << "button:" + button->cget("text") + ":" + button->cget("fg_color") + ":"
                                + button->cget("hover_color") + ":"
                                + QString::number(button->width()) + "x"
                                + QString::number(button->height());
            }
        }
    };
    list(outer);
    // Switches and the slider keep the layer's own colours until a theme is applied.
    EXPECT_EQ(kinds,
              QStringList({
                      "frame:#1D2540",
                      "label:• Отображение:#4169E1",
                      "switch:Отображать секунды:#1F6AA5",
                      "switch:Автопрокрутка:#1F6AA5",
                      "switch:Сообщения входа/выхода:#1F6AA5",
                      "frame:#1D2540",
                      "label:• Персонализация:#4169E1",
                      "label:Масштаб текста чата::#DCE4EE",
                      "slider:#1F6AA5",
                      "button:🎨 Сменить тему:#171d33:#242a40:180x30",
                      "button:↺ Сбросить настройки:#171d33:#242a40:180x30",
                      "label:Marrowbeck 1.0:#888888",
              }));

    // The columns stand side by side at the full height, 10 in from the frame and from each
    // other, each showing its contents whole; the product label sits at the bottom in the middle
    // without covering any of them.
    const auto columns = outer->findChildren<ThemedFrame *>(Qt::FindDirectChildrenOnly);
    // Stops the test here if the count differs, since both columns are indexed next.
    ASSERT_EQ(columns.size(), 2);
    const QRect left = columns[0]->geometry(), right = columns[1]->geometry();
    EXPECT_EQ(left.top(), 10);
    EXPECT_EQ(left.height(), 250);
    EXPECT_EQ(right.top(), 10);
    EXPECT_EQ(right.height(), 250);
    EXPECT_EQ(left.left(), 10);
    // QRect::right() is the last pixel inside the rectangle, so 1 is added to step outside it
    // before the gap of 20.
    EXPECT_EQ(right.left(), left.right() + 1 + 20);
    // The last pixel of the column is 470 - 10 - 1 = 459, which leaves 10 free pixels to the
    // frame's edge.
    EXPECT_EQ(right.right(), 470 - 10 - 1);
    auto *product = find_by_text<ThemedLabel>(outer, "Marrowbeck 1.0");
    const QRect label = product->geometry();
    // The middle of 470 is 235; one pixel of slack allows for rounding when the label's width is
    // odd or even.
    EXPECT_LE(std::abs(label.center().x() - 235), 1);
    EXPECT_EQ(label.bottom(), 270 - 5 - 1);
    for (ThemedFrame *column : columns) {
        for (QWidget *widget : column->findChildren<QWidget *>()) {
            SCOPED_TRACE(widget->metaObject()->className());
            EXPECT_TRUE(column->rect().contains(widget->geometry()));
            // A widget narrower than its size hint would have its text cut off.
            EXPECT_GE(widget->width(), widget->sizeHint().width());
            // The widget's geometry is relative to its column and the label's to the outer frame,
            // so the former is shifted by the column's position before the two are compared.
            EXPECT_FALSE(label.intersects(widget->geometry().translated(column->pos())));
        }
    }
    // The switches line up 10 pixels in from the left column's edge.
    for (const char *text : switch_texts)
        EXPECT_EQ(find_by_text<ThemedSwitch>(window, text)->x(), 10) << text;
}

TEST_F(SettingsWindow, EachSwitchClickWritesItsKeyAtOnce)
{
    // With no text given, no settings file is written first, so the switches start from the
    // defaults. All three are on, which is why the first click is expected to store false.
    start();
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    const int font_before = chat_font_pixel_size();
    SaveCounter saves;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(switch_keys[i]);
        ThemedSwitch *toggle = find_by_text<ThemedSwitch>(window, switch_texts[i]);
        // Aims at the left end, where the switch itself is drawn; the second click aims near the
        // right end, over the text.
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(10, toggle->height() / 2));
        EXPECT_EQ(saves.take(), 1);
        EXPECT_EQ(saved_settings()[switch_keys[i]], false);
        // A click on the text flips it back.
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(toggle->width() - 10, 12));
        EXPECT_EQ(saves.take(), 1);
        EXPECT_EQ(saved_settings()[switch_keys[i]], true);
    }
    EXPECT_EQ(chat_font_pixel_size(), font_before);
}

TEST_F(SettingsWindow, EverySliderReportSetsTheChatFontAndWritesTheFile)
{
    start();
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    auto *slider = window->findChild<ThemedSlider *>();
    SaveCounter saves;
    // The font sizes expected in this test fit 14 times the scale with the fraction dropped: 14 *
    // 0.8 = 11.2 gives 11 here, and 14 * 1.4 = 19.6 gives 19 below, not 20.
    press_slider_at(slider, 0.8);
    EXPECT_EQ(chat_font_pixel_size(), 11);
    EXPECT_EQ(saved_settings()["text_scale"], 0.8);
    EXPECT_EQ(saves.take(), 1);

    struct Step
    {
        double aim;
        int font;
    };
    // The steps go up through the range, repeat 1.4 to get a report without a change, then jump
    // back to 1.0 to cover a drag to the left.
    for (const Step step : {Step{0.9, 12}, Step{1.0, 14}, Step{1.1, 15}, Step{1.2, 16},
                            Step{1.3, 18}, Step{1.4, 19}, Step{1.4, 19}, Step{1.0, 14}}) {
        SCOPED_TRACE(step.aim);
        drag_slider_to(slider, step.aim);
        EXPECT_EQ(chat_font_pixel_size(), step.font);
        // The file holds exactly what the slider reported.
        EXPECT_EQ(saved_settings()["text_scale"].get<double>(), slider->get());
        // The record in memory is checked as well as the file, and without a tolerance, so neither
        // may hold a rounded copy.
        EXPECT_EQ(app->settings["text_scale"].get<double>(), slider->get());
        EXPECT_EQ(saves.take(), 1); // also when the value did not change
    }
    EXPECT_EQ(slider->get(), 1.0);
    QTest::mouseRelease(slider, Qt::LeftButton);
}

TEST_F(SettingsWindow, ScaleBeyondTheRangeShowsTheEndAndKeepsTheRecord)
{
    start(R"({"text_scale": 2.0})");
    // 14 * 2.0 = 28: the chat uses the saved scale as it stands, although the slider's range ends
    // at 1.4.
    EXPECT_EQ(chat_font_pixel_size(), 28);
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->findChild<ThemedSlider *>()->get(), 1.4);
    EXPECT_EQ(app->settings["text_scale"], 2.0);
    // Had the slider reported its end value on opening, the font would have dropped to 19 and the
    // record to 1.4.
    EXPECT_EQ(chat_font_pixel_size(), 28);
}

TEST_F(SettingsWindow, UpdateSettingOfAnotherKeyLeavesTheFontAlone)
{
    start(R"({"text_scale": 1.2})");
    SaveCounter saves;
    // Despite its name this key does not set the chat font, which stays at 14 * 1.2 = 16.8, cut to
    // 16.
    app->update_setting("font_size", 20);
    // A key that was not in the record before is accepted and saved like the others.
    app->update_setting("new_key", "x");
    EXPECT_EQ(saves.take(), 2);
    EXPECT_EQ(chat_font_pixel_size(), 16);
    const Json saved = saved_settings();
    EXPECT_EQ(saved["font_size"], 20);
    EXPECT_EQ(saved["new_key"], "x");
}

TEST_F(SettingsWindow, ResetRestoresFiveKeysWritesTwiceAndRunsNoSwitchHandler)
{
    // Every key that the reset covers starts away from its default, so a missed one shows. The
    // keys "message_sound", "font_size" and "extra" are there to prove that the reset leaves the
    // rest alone.
    start(R"({"show_seconds": false, "message_sound": false, "auto_scroll": false,
              "font_size": 20, "text_scale": 1.2, "show_join_leave": false,
              "current_theme": "dark_red", "extra": [1, 2]})");
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(switch_states(window), (std::vector<bool>{false, false, false}));
    SaveCounter saves;
    QTest::mouseClick(find_by_text<ThemedButton>(window, "↺ Сбросить настройки"), Qt::LeftButton);

    // One write by the theme, one by the reset; a switch handler would have written more.
    EXPECT_EQ(saves.take(), 2);
    // Comparing the whole text also checks the order of the keys, which ordered_json keeps, and
    // that nothing was added or lost.
    EXPECT_EQ(read_file("settings.json"),
              settings_text(Json::parse(R"({"show_seconds": true, "message_sound": false,
                  "auto_scroll": true, "font_size": 20, "text_scale": 1.0,
                  "show_join_leave": true, "current_theme": "dark", "extra": [1, 2]})")));
    EXPECT_EQ(app->current_theme, "dark");
    EXPECT_EQ(master->cget("fg_color"), "#1A1A1A");
    EXPECT_EQ(window->cget("fg_color"), "#1A1A1A");
    EXPECT_EQ(chat_font_pixel_size(), 14);
    EXPECT_EQ(switch_states(window), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(window->findChild<ThemedSlider *>()->get(), 1.0);
}

TEST_F(SettingsWindow, SeveralWindowsAtOnceBehaveEachAsItsOwn)
{
    start(R"({"show_seconds": false, "auto_scroll": false, "show_join_leave": false,
              "text_scale": 0.8})");
    ThemedWindow *first = open_settings_window();
    ThemedWindow *second = open_settings_window();
    ASSERT_TRUE(first && second);
    ASSERT_NE(first, second);
    // Both are centred over the same main window, so the second covers the first exactly.
    EXPECT_EQ(first->geometry(), second->geometry());
    // The application holds the variables of the window opened last. The outcome of the resets
    // below follows from this.
    EXPECT_EQ(app->seconds_var, find_by_text<ThemedSwitch>(second, switch_texts[0])->variable());

    // A switch of the first stores the state the first shows.
    QTest::mouseClick(find_by_text<ThemedSwitch>(first, switch_texts[1]), Qt::LeftButton, {},
                      QPoint(10, 12));
    EXPECT_EQ(saved_settings()["auto_scroll"], true);
    EXPECT_EQ(switch_states(first), (std::vector<bool>{false, true, false}));
    // The second window's switches have variables of their own, so it goes on showing the old
    // state although the file has changed.
    EXPECT_EQ(switch_states(second), (std::vector<bool>{false, false, false}));

    // A theme is applied to all open settings windows, unlike the switch states, which stay with
    // their own window.
    app->apply_theme("dark_pink");
    EXPECT_EQ(first->cget("fg_color"), "#2D1A24");
    EXPECT_EQ(second->cget("fg_color"), "#2D1A24");

    // A reset from the first turns on the switches of the second only; both sliders show 1.0.
    QTest::mouseClick(find_by_text<ThemedButton>(first, "↺ Сбросить настройки"), Qt::LeftButton);
    EXPECT_EQ(switch_states(first), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(switch_states(second), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(first->findChild<ThemedSlider *>()->get(), 1.0);
    EXPECT_EQ(second->findChild<ThemedSlider *>()->get(), 1.0);
    EXPECT_EQ(first->cget("fg_color"), "#1A1A1A");
    EXPECT_EQ(second->cget("fg_color"), "#1A1A1A");

    // The variables outlive their window: closing the second keeps them, and a reset still
    // reaches them.
    QPointer<ThemedWindow> gone = second;
    second->close();
    // The window is deleted some time after close(), so the test waits for the QPointer to turn
    // null. Resetting earlier would not prove that the variables outlive the window.
    ASSERT_TRUE(wait_until([&] { return !gone; }));
    QTest::mouseClick(find_by_text<ThemedButton>(first, "↺ Сбросить настройки"), Qt::LeftButton);
    EXPECT_TRUE(app->seconds_var->get());
    // The first window's switches are still not reached: closing the second does not hand the
    // application's variables back to the first.
    EXPECT_EQ(switch_states(first), (std::vector<bool>{false, true, false}));
}

TEST_F(SettingsWindow, ClosingItClosesItsThemeWindows)
{
    start();
    ThemedWindow *window = open_settings_window();
    ASSERT_TRUE(window);
    // The theme window is a child of the settings window, which is where open_theme_window() looks
    // for it, and so it goes when its parent is destroyed.
    ThemedWindow *theme_window = open_theme_window(window);
    ASSERT_TRUE(theme_window);
    // QPointers turn null when their window is destroyed, whereas the plain pointers would be left
    // dangling.
    QPointer<ThemedWindow> settings_alive = window, theme_alive = theme_window;
    SaveCounter saves;
    window->close();
    ASSERT_TRUE(wait_until([&] { return !settings_alive && !theme_alive; }));
    EXPECT_TRUE(settings_windows().empty());
    // Closing saves nothing; changes are written when they are made.
    EXPECT_EQ(saves.take(), 0);
    EXPECT_TRUE(master->isVisible());
}

} // namespace
} // namespace marrowbeck::ui::test
