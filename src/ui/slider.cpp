/*
 * Draws a horizontal slider and turns left-button presses and drags into stepped values. Pointer
 * positions are mapped to a value, rounded to a step, stored and then passed to the command, while
 * a value set from code is only stored and redrawn. Painting works from the stored value, so each
 * change ends in a repaint request.
 */
#include "ui/slider.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QColor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/widgets.hpp"

namespace marrowbeck::ui {

namespace {

constexpr int track_thickness = 4;

} // namespace

// The starting value is the middle of the range, rounded. Rounding reads the range and step count,
// so those members must stay declared before value_.
ThemedSlider::ThemedSlider(QWidget *parent, double from, double to, int number_of_steps,
                           std::function<void(double)> command, int width, int height)
    : QWidget(parent), from_(from), to_(to), steps_(number_of_steps), command_(std::move(command)),
      width_(width), height_(height), value_(round_to_step(from + (to - from) / 2))
{
    declare_option("fg_color", "#4A4D50");
    declare_option("progress_color", "#AAB0B5");
    declare_option("button_color", "#1F6AA5");
    declare_option("button_hover_color", "#144870");
    setFixedSize(width_, height_);
    setCursor(Qt::PointingHandCursor);
}

double ThemedSlider::round_to_step(double value) const
{
    // Without a positive step count the slider is continuous.
    if (steps_ <= 0)
        return value;
    // Counted from the upper end, half-way cases to the even step.
    const double step = (to_ - from_) / steps_;
    // For 0.8..1.4 in 6 steps, 1.13 lies 2.7 steps below the top, which rounds to 3 and gives 1.1.
    return to_ - std::nearbyint((to_ - value) / step) * step;
}

double ThemedSlider::fraction_of(double value) const
{
    // An empty range would divide by zero below; the knob rests at the left end instead.
    if (to_ == from_)
        return 0;
    return std::clamp((value - from_) / (to_ - from_), 0.0, 1.0);
}

void ThemedSlider::set(double value)
{
    // The range may run downwards, but std::clamp needs its bounds in ascending order.
    const double low = std::min(from_, to_);
    const double high = std::max(from_, to_);
    value_ = round_to_step(std::clamp(value, low, high));
    update();
}

double ThemedSlider::value_at(int x) const
{
    // The knob's centre stays one radius inside each edge: at 200 x 16 it travels from 8 to 192,
    // and x = 100 gives fraction 0.5.
    const double radius = height_ / 2.0;
    const double span = width_ - 2 * radius;
    const double fraction = span > 0 ? std::clamp((x - radius) / span, 0.0, 1.0) : 0.0;
    return round_to_step(from_ + fraction * (to_ - from_));
}

int ThemedSlider::x_of(double value) const
{
    const double radius = height_ / 2.0;
    return static_cast<int>(std::lround(radius + fraction_of(value) * (width_ - 2 * radius)));
}

void ThemedSlider::report_at(int x)
{
    // Stored before the command runs, so get() called from the command returns the new value.
    value_ = value_at(x);
    update();
    if (!command_)
        return;
    const double value = value_;
    run_reporting_errors([&] { command_(value); });
}

void ThemedSlider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    report_at(qRound(event->position().x()));
}

void ThemedSlider::mouseMoveEvent(QMouseEvent *event)
{
    // A move event carries no button of its own, so the held buttons are tested.
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    report_at(qRound(event->position().x()));
}

void ThemedSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    const double radius = height_ / 2.0;
    const double knob_x = radius + fraction_of(value_) * (width_ - 2 * radius);
    const QRectF track(radius / 2, (height_ - track_thickness) / 2.0, width_ - radius,
                       track_thickness);
    painter.setBrush(QColor(cget("fg_color")));
    painter.drawRoundedRect(track, track_thickness / 2.0, track_thickness / 2.0);
    painter.setBrush(QColor(cget("progress_color")));
    painter.drawRoundedRect(
            QRectF(track.left(), track.top(), knob_x - track.left(), track_thickness),
            track_thickness / 2.0, track_thickness / 2.0);

    // Drawn last, so the knob covers the end of the progress bar beneath its centre.
    painter.setBrush(QColor(cget(hovered_ ? "button_hover_color" : "button_color")));
    painter.drawEllipse(QPointF(knob_x, radius), radius, radius);
}

void ThemedSlider::enterEvent(QEnterEvent *event)
{
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void ThemedSlider::leaveEvent(QEvent *event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void ThemedSlider::apply_options()
{
    // Colours are looked up at each paint, so a repaint is enough.
    update();
}

} // namespace marrowbeck::ui
