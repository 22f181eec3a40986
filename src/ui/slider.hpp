#pragma once
// A horizontal slider with a fixed number of steps.
//
// A press, and every pointer movement while pressed, moves the knob to the nearest step and
// reports that step's value, also when it is the value already shown. The values are counted from
// the upper end: to - k * ((to - from) / steps), so that for 0.8..1.4 in 6 steps the middle is
// exactly 1.0. Setting the value from code clamps it, moves the knob and reports nothing.

#include <functional>

#include <QWidget>

#include "ui/themed_options.hpp"

namespace marrowbeck::ui {

// Options: fg_color (the track), progress_color (the track left of the knob), button_color and
// button_hover_color (the knob).
class ThemedSlider : public QWidget, public ThemedOptions
{
    Q_OBJECT
public:
    ThemedSlider(QWidget *parent, double from, double to, int number_of_steps,
                 std::function<void(double)> command, int width = 200, int height = 16);

    double get() const { return value_; }
    void set(double value);

    // The value a press at horizontal position `x` (widget coordinates) gives.
    double value_at(int x) const;
    // Where the knob's centre is drawn for `value` (widget coordinates); a press there gives it.
    int x_of(double value) const;

    QSize sizeHint() const override { return {width_, height_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void apply_options() override;

private:
    double round_to_step(double value) const;
    double fraction_of(double value) const;
    void report_at(int x);

    double from_;
    double to_;
    int steps_;
    std::function<void(double)> command_;
    int width_;
    int height_;
    double value_;
    bool hovered_ = false;
};

} // namespace marrowbeck::ui
