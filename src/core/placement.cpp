/*
 * Works out window positions in whole pixels and writes them as geometry text. Both centring
 * functions halve through floor_div, so odd sizes round the same way on either side of zero.
 */
#include "core/placement.hpp"

#include <stdexcept>

namespace marrowbeck {

int floor_div(int a, int b)
{
    if (b == 0)
        throw std::domain_error("division by zero");
    const int quotient = a / b;
    // C++ truncates toward zero: step one down when the exact quotient is negative and not whole.
    if (a % b != 0 && ((a < 0) != (b < 0)))
        return quotient - 1;
    return quotient;
}

Geometry center_on_screen(int screen_width, int screen_height, int width, int height)
{
    // Halving first matters for odd sizes: screen 100 and width 51 give 50 - 25 = 25, while
    // halving the difference 49 would give 24.
    return {width, height, floor_div(screen_width, 2) - floor_div(width, 2),
            floor_div(screen_height, 2) - floor_div(height, 2)};
}

Geometry center_on_window(int main_x, int main_y, int main_width, int main_height, int width,
                          int height)
{
    return {width, height, main_x + floor_div(main_width - width, 2),
            main_y + floor_div(main_height - height, 2)};
}

std::string geometry_text(const Geometry &geometry)
{
    return std::to_string(geometry.width) + "x" + std::to_string(geometry.height) + "+"
            + std::to_string(geometry.x) + "+" + std::to_string(geometry.y);
}

} // namespace marrowbeck
