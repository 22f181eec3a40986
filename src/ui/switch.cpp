/*
 * Draws a two-state switch with its text and ties it to a shared boolean variable. A left press
 * flips the variable, whose signal schedules a repaint of the switches bound to it; the pressed
 * switch then runs its command. The on/off state lives in the variable alone and painting reads it
 * from there, so switches sharing one variable cannot disagree.
 */
#include "ui/switch.hpp"

#include <algorithm>
#include <utility>

#include <QColor>
#include <QEnterEvent>
#include <QFont>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "ui/widgets.hpp"

namespace marrowbeck::ui {

namespace {

constexpr int text_gap = 6; // between the track and the text
constexpr int knob_inset = 3; // the knob sits this far inside the track
constexpr int min_width = 100; // a switch with a short text still offers a wide click target
constexpr int widget_height = 24;

} // namespace

BoolVar::BoolVar(bool value) : value_(value) { }

void BoolVar::set(bool value)
{
    // Stored before the signal goes out, so a slot that calls get() sees the new value. The signal
    // is sent even when the value did not change.
    value_ = value;
    Q_EMIT changed(value_);
}

ThemedSwitch::ThemedSwitch(QWidget *parent, const QString &text, std::shared_ptr<BoolVar> variable,
                           std::function<void()> command)
    : QWidget(parent), text_(text), variable_(std::move(variable)), command_(std::move(command))
{
    declare_option("fg_color", "#4A4D50");
    declare_option("progress_color", "#1F6AA5");
    declare_option("button_color", "#D5D9DE");
    declare_option("button_hover_color", "#FFFFFF");
    declare_option("text_color", "#DCE4EE");
    // A size below the layer's default, so that a column of switches with long texts and a
    // column holding a 200-pixel slider fit side by side in a 500-pixel window.
    setFont(themed_font(QStringLiteral("Arial"), 12));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // With this switch as the context object, the connection ends when the switch is destroyed, so
    // a variable that outlives it does not call into a dead widget.
    connect(variable_.get(), &BoolVar::changed, this, [this] { update(); });
}

QSize ThemedSwitch::sizeHint() const
{
    const int text_width = QFontMetrics(font()).horizontalAdvance(text_);
    // A 40-pixel text needs 36 + 6 + 40 + 2 = 84 pixels and gets the minimum of 100; an 80-pixel
    // text gets 124.
    return {std::max(min_width, track_width + text_gap + text_width + 2), widget_height};
}

void ThemedSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = is_on();

    const QRectF track(0, (widget_height - track_height) / 2.0, track_width, track_height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(cget(on ? "progress_color" : "fg_color")));
    painter.drawRoundedRect(track, track_height / 2.0, track_height / 2.0);

    const double knob = track_height - 2 * knob_inset;
    // The knob is 18 - 2 * 3 = 12 pixels wide, so its left edge is at 36 - 3 - 12 = 21 when on and
    // at 3 when off.
    const double knob_x = on ? track.right() - knob_inset - knob : track.left() + knob_inset;
    painter.setBrush(QColor(cget(hovered_ ? "button_hover_color" : "button_color")));
    painter.drawEllipse(QRectF(knob_x, track.top() + knob_inset, knob, knob));

    painter.setPen(QColor(cget("text_color")));
    painter.drawText(
            QRect(track_width + text_gap, 0, width() - track_width - text_gap, widget_height),
            Qt::AlignVCenter | Qt::AlignLeft, text_);
}

void ThemedSwitch::mousePressEvent(QMouseEvent *event)
{
    // The switch acts on the press, not on the release. Other buttons take the default handling.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    toggle();
}

void ThemedSwitch::toggle()
{
    variable_->set(!variable_->get());
    if (!command_)
        return;
    run_reporting_errors(command_);
}

void ThemedSwitch::enterEvent(QEnterEvent *event)
{
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void ThemedSwitch::leaveEvent(QEvent *event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void ThemedSwitch::apply_options()
{
    update();
}

} // namespace marrowbeck::ui
