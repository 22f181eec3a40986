#pragma once
// Arithmetic of window placement: centring on the screen and on the main window, and the geometry
// text "WxH+X+Y" (a negative coordinate keeps its sign: "+-15").

#include <string>

namespace marrowbeck {

struct Geometry
{
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool operator==(const Geometry &) const = default;
};

// Division rounding toward minus infinity (-51 / 2 == -26), unlike C++ '/'.
int floor_div(int a, int b);

// center_window: each size halved on its own, then subtracted.
Geometry center_on_screen(int screen_width, int screen_height, int width, int height);

// center_toplevel: the size difference halved (floor), added to the main window's client corner.
Geometry center_on_window(int main_x, int main_y, int main_width, int main_height, int width,
                          int height);

std::string geometry_text(const Geometry &geometry);

} // namespace marrowbeck
