#pragma once
// A boolean variable and the switch bound to it.
//
// The variable belongs to whoever made it and may outlive the switches bound to it. Writing it
// from code moves every bound switch and runs no handler; a click on a switch writes the variable
// first and then runs that switch's handler, which reads the new state from the variable.

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QWidget>

#include "ui/themed_options.hpp"

namespace marrowbeck::ui {

class BoolVar : public QObject
{
    Q_OBJECT
public:
    explicit BoolVar(bool value = false);

    bool get() const { return value_; }
    // Moves bound switches; never runs a switch handler.
    void set(bool value);

Q_SIGNALS:
    void changed(bool value);

private:
    bool value_;
};

// Options: fg_color (track when off), progress_color (track when on), button_color and
// button_hover_color (the knob), text_color. The switch and its text are one click target.
class ThemedSwitch : public QWidget, public ThemedOptions
{
    Q_OBJECT
public:
    static constexpr int track_width = 36;
    static constexpr int track_height = 18;

    // Starts in the state `variable` holds. `command` runs after each click, with no argument.
    ThemedSwitch(QWidget *parent, const QString &text, std::shared_ptr<BoolVar> variable,
                 std::function<void()> command);

    QString text() const { return text_; }
    bool is_on() const { return variable_->get(); }
    const std::shared_ptr<BoolVar> &variable() const { return variable_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void apply_options() override;

private:
    void toggle();

    QString text_;
    std::shared_ptr<BoolVar> variable_;
    std::function<void()> command_;
    bool hovered_ = false;
};

} // namespace marrowbeck::ui
