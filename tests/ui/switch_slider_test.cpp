// The switch and the slider of the widget layer, on their own.
#include <cmath>
#include <memory>
#include <vector>

#include <QImage>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "ui/slider.hpp"
#include "ui/switch.hpp"

using marrowbeck::chat_font_size;
using marrowbeck::ui::BoolVar;
using marrowbeck::ui::ThemedSlider;
using marrowbeck::ui::ThemedSwitch;

namespace {

// Draws the widget at the moment of the call through grab(), so an option changed just before
// shows in the result without waiting for a paint event. The coordinates count image pixels, which
// match the widget's own at a device pixel ratio of 1.
QColor pixel(QWidget &widget, int x, int y)
{
    return widget.grab().toImage().pixelColor(x, y);
}

struct SliderFixture : testing::Test
{
    QWidget host;
    std::vector<double> reports;
    // Has to come after host and reports: members are built in declaration order, the constructor
    // takes host, and the callback appends to reports.
    ThemedSlider *slider = new ThemedSlider(&host, 0.8, 1.4, 6,
                                            [this](double value) { reports.push_back(value); });

    void SetUp() override
    {
        host.resize(300, 50);
        slider->move(20, 10);
        host.show();
    }
    // A point in the slider's own coordinates, halfway down, so tests choose only the horizontal
    // position.
    QPoint at(int x) const { return {x, slider->height() / 2}; }
};

// Clicks the seven stops from 0.8 to 1.4 and follows the value from the callback through
// chat_font_size to get(). The expected sizes fit 14 times the scale with the fraction dropped:
// 0.9 gives 12.6, so 12, and 1.3 gives 18.2, so 18.
TEST_F(SliderFixture, EachStepReportsItsValueAndGivesItsFontSize)
{
    struct Case
    {
        int k; // steps down from the right end
        // Equal bounds demand that exact double, while 0.8999 to 0.9001 leaves room for rounding.
        // The upper bound for k = 1 is the double just below 1.3, so a report of exactly 1.3 would
        // fail.
        double low, high;
        int font_size;
    };
    const Case cases[] = {
            {6, 0.8, 0.8, 11},       {5, 0.8999, 0.9001, 12}, {4, 1.0, 1.0, 14},
            {3, 1.0999, 1.1001, 15}, {2, 1.1999, 1.2001, 16}, {1, 1.2999, 1.2999999999999999, 18},
            {0, 1.4, 1.4, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.k);
        reports.clear();
        // Aim at the step, a few pixels off, as a pointer would.
        const double aimed = 1.4 - c.k * 0.1;
        // The 3 pixels must not change the outcome: the click still snaps to the step aimed at,
        // and for k = 0 it lands right of the last stop and still gives 1.4.
        QTest::mouseClick(slider, Qt::LeftButton, {}, at(slider->x_of(aimed) + 3));
        // One report for a press and release together, so the release adds none. ASSERT also keeps
        // the reads of reports[0] below from touching an empty vector.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_GE(reports[0], c.low);
        EXPECT_LE(reports[0], c.high);
        EXPECT_EQ(chat_font_size(reports[0]), c.font_size);
        EXPECT_EQ(slider->get(), reports[0]);
    }
    // The default scale is hit exactly, and the step below the right end lies under 1.3.
    QTest::mouseClick(slider, Qt::LeftButton, {}, at(slider->x_of(1.0)));
    EXPECT_EQ(reports.back(), 1.0);
    QTest::mouseClick(slider, Qt::LeftButton, {}, at(slider->x_of(1.3)));
    EXPECT_LT(reports.back(), 1.3);
}

// Expects five reports: 1.0 for the press, 1.0 for the three small moves that stay on the same
// step, and 1.4 for the move to the right edge. The release adds nothing.
TEST_F(SliderFixture, ReportsOnPressAndEveryMoveWhilePressedEvenWhenUnchanged)
{
    const int x = slider->x_of(1.0);
    QTest::mousePress(slider, Qt::LeftButton, {}, at(x));
    for (int dx : {1, 2, 1}) {
        // A move event names no button as its cause; the held button goes in the argument after
        // that. The hover event further down differs in having none there, and that is what
        // silences it.
        QMouseEvent move(QEvent::MouseMove, QPointF(at(x + dx)),
                         slider->mapToGlobal(QPointF(at(x + dx))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    }
    QMouseEvent far(QEvent::MouseMove, QPointF(at(slider->width() - 1)),
                    slider->mapToGlobal(QPointF(at(slider->width() - 1))), Qt::NoButton,
                    Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &far);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, at(slider->width() - 1));
    EXPECT_EQ(reports, (std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.4}));

    // Movement without the button held reports nothing.
    QMouseEvent hover(QEvent::MouseMove, QPointF(at(x)), slider->mapToGlobal(QPointF(at(x))),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &hover);
    EXPECT_EQ(reports.size(), 5u);
}

// The outermost pixels of the widget must clamp to the range, and the comparison is exact, so the
// ends may carry no rounding error.
TEST_F(SliderFixture, PressesBeyondTheEndsGiveTheEnds)
{
    QTest::mouseClick(slider, Qt::LeftButton, {}, at(0));
    QTest::mouseClick(slider, Qt::LeftButton, {}, at(slider->width() - 1));
    EXPECT_EQ(reports, (std::vector<double>{0.8, 1.4}));
}

// Covers clamping (2.0 to 1.4, -3.0 to 0.8) and snapping: 0.96 is 0.04 from 1.0 but 0.06 from 0.9,
// so it becomes 1.0. The callback stays quiet, so code can set the value without setting off its
// own handler.
TEST_F(SliderFixture, SettingFromCodeClampsSnapsAndDoesNotReport)
{
    struct Case
    {
        double given, shown;
    };
    for (const Case c :
         {Case{2.0, 1.4}, Case{-3.0, 0.8}, Case{1.0, 1.0}, Case{0.96, 1.0}, Case{1.4, 1.4}}) {
        SCOPED_TRACE(c.given);
        slider->set(c.given);
        EXPECT_DOUBLE_EQ(slider->get(), c.shown);
    }
    slider->set(1.0);
    // Stricter than the loop, which tolerates a few units in the last place: 1.0 must come back as
    // exactly 1.0.
    EXPECT_EQ(slider->get(), 1.0);
    EXPECT_TRUE(reports.empty());
}

// Three clearly different colours let a single pixel tell knob, filled track and empty track
// apart. The samples 30 pixels to the side must clear the knob and stay on the track, so the left
// one is taken only at 1.4 and the right one only at 0.8 and 1.0.
TEST_F(SliderFixture, KnobIsDrawnWhereTheValueIsInItsColour)
{
    slider->configure("button_color", "#FF0000");
    slider->configure("fg_color", "#0000FF");
    slider->configure("progress_color", "#00FF00");
    for (double value : {0.8, 1.0, 1.4}) {
        SCOPED_TRACE(value);
        slider->set(value);
        const int knob = slider->x_of(value);
        EXPECT_EQ(pixel(*slider, knob, slider->height() / 2), QColor("#FF0000"));
        // Left of the knob the track is in progress_color, right of it in fg_color.
        if (value > 1.0) {
            EXPECT_EQ(pixel(*slider, knob - 30, slider->height() / 2), QColor("#00FF00"));
        }
        if (value < 1.4) {
            EXPECT_EQ(pixel(*slider, knob + 30, slider->height() / 2), QColor("#0000FF"));
        }
    }
}

struct SwitchFixture : testing::Test
{
    QWidget host;
    std::shared_ptr<BoolVar> variable = std::make_shared<BoolVar>(false);
    std::vector<bool> seen; // the variable's value as each handler call found it
    // Built after variable and seen, which it uses. The handler reads the variable instead of
    // taking a value, so seen reveals whether the write came before the call.
    ThemedSwitch *toggle = new ThemedSwitch(&host, "Автопрокрутка", variable,
                                            [this] { seen.push_back(variable->get()); });

    void SetUp() override
    {
        host.resize(300, 50);
        toggle->move(10, 10);
        // Gives the widget room for its label as well as the track, so that on_text() falls inside
        // it.
        toggle->resize(toggle->sizeHint());
        host.show();
    }
    QPoint on_track() const { return {10, toggle->height() / 2}; }
    QPoint on_text() const { return {ThemedSwitch::track_width + 20, toggle->height() / 2}; }
};

TEST_F(SwitchFixture, ClickOnTrackOrTextFlipsWritesTheVariableThenRunsTheHandler)
{
    QTest::mouseClick(toggle, Qt::LeftButton, {}, on_track());
    EXPECT_TRUE(toggle->is_on());
    QTest::mouseClick(toggle, Qt::LeftButton, {}, on_text());
    EXPECT_FALSE(toggle->is_on());
    QTest::mouseClick(toggle, Qt::LeftButton, {}, on_text());
    // From false, three left clicks give true, false, true. A handler run ahead of the write would
    // have recorded false, true, false.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(variable->get());
    // Another button does nothing.
    QTest::mouseClick(toggle, Qt::RightButton, {}, on_track());
    EXPECT_EQ(seen.size(), 3u);
}

// The reverse direction: a write to the variable changes both is_on() and the drawing. Off is read
// near the right end of the track in fg_color, on near the left end in progress_color.
TEST_F(SwitchFixture, WritingTheVariableMovesTheSwitchWithoutTheHandler)
{
    toggle->configure("progress_color", "#FF0000");
    toggle->configure("fg_color", "#0000FF");
    const QPoint left_of_track(6, toggle->height() / 2);
    const QPoint right_of_track(ThemedSwitch::track_width - 6, toggle->height() / 2);
    EXPECT_EQ(pixel(*toggle, right_of_track.x(), right_of_track.y()), QColor("#0000FF"));

    variable->set(true);
    EXPECT_TRUE(toggle->is_on());
    EXPECT_EQ(pixel(*toggle, left_of_track.x(), left_of_track.y()), QColor("#FF0000"));
    variable->set(false);
    EXPECT_FALSE(toggle->is_on());
    EXPECT_EQ(pixel(*toggle, right_of_track.x(), right_of_track.y()), QColor("#0000FF"));
    EXPECT_TRUE(seen.empty());
}

TEST(Switch, StartsAsItsVariableAndItsVariableOutlivesIt)
{
    auto variable = std::make_shared<BoolVar>(true);
    {
        QWidget host;
        // Declared after host so that it is destroyed first; a child on the stack that outlived
        // its parent would be deleted twice.
        ThemedSwitch toggle(&host, "x", variable, {});
        EXPECT_TRUE(toggle.is_on());
        EXPECT_EQ(toggle.cget("text_color"), "#DCE4EE");
    }
    variable->set(false); // no switch left to move
    EXPECT_FALSE(variable->get());
}

// Qt does not support exceptions leaving an event handler, so the switch has to catch this one.
// The message must reach stderr, and the variable keeps its new value because it was written
// before the handler ran.
TEST(Switch, AnErrorInTheHandlerStaysInTheHandler)
{
    QWidget host;
    auto variable = std::make_shared<BoolVar>(false);
    auto *toggle = new ThemedSwitch(&host, "x", variable,
                                    [] { throw std::runtime_error("handler failed"); });
    host.show();
    // Starts after show(), so only output from the click is collected. It must be paired with
    // GetCapturedStderr().
    testing::internal::CaptureStderr();
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(5, 5));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(variable->get());
    EXPECT_NE(err.find("handler failed"), std::string::npos);
}

} // namespace
