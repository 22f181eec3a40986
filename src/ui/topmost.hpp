#pragma once
// "Always on top" for a top-level window, switched on and off while it is on screen.

class QWidget;

namespace marrowbeck::ui {

// Turns "always on top" on or off. A window already on screen keeps its place and stays shown:
// the window system is told directly instead of the window being re-created.
void set_topmost(QWidget *window, bool topmost);

} // namespace marrowbeck::ui
