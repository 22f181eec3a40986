#include "ui/topmost.hpp"

#include <QWidget>
#include <QWindow>

namespace marrowbeck::ui {

void set_topmost(QWidget *window, bool topmost)
{
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, topmost);
    if (QWindow *handle = window->windowHandle()) {
        // setWindowFlags() on a created window would hide it until shown again; the native
        // window takes the new state as it is.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

} // namespace marrowbeck::ui
