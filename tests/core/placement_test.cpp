/*
 * Pins down the rounding of window placement, down to the geometry text "WxH+X+Y". Both centring
 * functions take sizes in pixels but round differently: on a screen each size is halved
 * separately, while over a window the halved difference is floored.
 */
#include <gtest/gtest.h>

#include "core/placement.hpp"

namespace marrowbeck {
namespace {

// Truncating division would differ at -51 / 2: it gives -25, the floor is -26.
TEST(Placement, FloorDivisionGoesTowardMinusInfinity)
{
    struct Case
    {
        int a, b, q;
    } cases[] = {{-51, 2, -26}, {51, 2, 25}, {-50, 2, -25}, {-1, 2, -1}, {0, 2, 0},
                 {1, 2, 0},     {7, -2, -4}, {-7, -2, 3},   {6, -3, -2}};
    for (const Case &c : cases)
        EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
}

TEST(Placement, CentreOnScreen)
{
    struct Case
    {
        // For height 600 and window height 275: 300 - 137 = 163, where halving the difference
        // gives 162. An oversized window gets a negative offset, written after the plus sign as
        // "+-50".
        int screen_w, screen_h, w, h;
        const char *text;
    } cases[] = {
            {800, 600, 400, 275, "400x275+200+163"},
            // Halving each size on its own gives one more than halving the difference.
            {1024, 768, 401, 275, "401x275+312+247"},
            {1023, 767, 400, 275, "400x275+311+246"},
            {300, 200, 400, 275, "400x275+-50+-37"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(geometry_text(center_on_screen(c.screen_w, c.screen_h, c.w, c.h)), c.text);
}

TEST(Placement, CentreOnMainWindow)
{
    struct Case
    {
        // The last row needs the floor: 100 - 251 = -151 halves to -76, so x is -300 - 76 = -376.
        // Truncation, or halving each size separately, would give -375.
        int main_x, main_y, main_w, main_h, w, h;
        const char *text;
    } cases[] = {
            {120, 80, 700, 350, 500, 300, "500x300+220+105"},
            {120, 80, 700, 350, 250, 400, "250x400+345+55"},
            {120, 10, 700, 350, 250, 400, "250x400+345+-15"},
            {120, 80, 700, 349, 250, 400, "250x400+345+54"}, // main_y - 26
            {0, 0, 700, 349, 250, 400, "250x400+225+-26"},
            {-300, -5, 100, 100, 251, 100, "251x100+-376+-5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(geometry_text(center_on_window(c.main_x, c.main_y, c.main_w, c.main_h, c.w, c.h)),
                  c.text);
    // The same size twice gives the same place.
    EXPECT_EQ(center_on_window(120, 80, 700, 350, 500, 300),
              center_on_window(120, 80, 700, 350, 500, 300));
}

} // namespace
} // namespace marrowbeck
