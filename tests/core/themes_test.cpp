/*
 * Pins down the built-in colour themes and the function that scales a colour. The theme test
 * compares the table and the list of display names with a full copy of the expected rows, in
 * order, so a change to any colour, name or position shows up here. The colour tests cover fixed
 * examples, each possible channel value at factor 0.8, and the inputs that have to be refused with
 * an exception.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/themes.hpp"

namespace marrowbeck {
namespace {

// The order of the rows matters: ids() and theme_name_list() are both compared with them position
// by position.
TEST(Themes, TableAsBuiltIn)
{
    struct Row
    {
        const char *id;
        const char *name;
        ColorRecord colors;
    } rows[] = {
            {"dark",
             "Классическая",
             {"#1A1A1A", "#FFFFFF", "#2D2D2D", "#3D3D3D", "#1A1A1A", "#00ff88", "#2D2D2D"}},
            {"dark_blue",
             "Тёмно-синяя",
             {"#1A1A2D", "#FFFFFF", "#2D2D40", "#3D3D50", "#1A1A2D", "#00bfff", "#2D2D40"}},
            {"dark_red",
             "Тёмно-красная",
             {"#2D1A1A", "#FFFFFF", "#402D2D", "#503D3D", "#2D1A1A", "#ff4444", "#402D2D"}},
            {"dark_purple",
             "Тёмно-фиолетовая",
             {"#2D1A2D", "#FFFFFF", "#402D40", "#503D50", "#2D1A2D", "#bf5fff", "#402D40"}},
            {"dark_green",
             "Тёмно-зелёная",
             {"#1A2D1A", "#FFFFFF", "#2D402D", "#3D503D", "#1A2D1A", "#44ff44", "#2D402D"}},
            {"dark_gold",
             "Тёмно-золотая",
             {"#2D2D1A", "#FFFFFF", "#40402D", "#50503D", "#2D2D1A", "#ffd700", "#40402D"}},
            {"dark_cyan",
             "Тёмно-голубая",
             {"#1A2D2D", "#FFFFFF", "#2D4040", "#3D5050", "#1A2D2D", "#00ffff", "#2D4040"}},
            {"dark_pink",
             "Тёмно-розовая",
             {"#2D1A24", "#FFFFFF", "#402D37", "#503D47", "#2D1A24", "#ff69b4", "#402D37"}},
            {"midnight_blue",
             "Полночь",
             {"#151B2D", "#FFFFFF", "#1D2540", "#2D3550", "#151B2D", "#4169E1", "#1D2540"}},
            {"deep_purple",
             "Глубокий пурпур",
             {"#2D1B40", "#FFFFFF", "#402D53", "#503D63", "#2D1B40", "#9370DB", "#402D53"}},
    };
    const ThemeTable table;
    const auto &names = theme_name_list();
    // The sizes are asserted, not merely expected, because the loop below indexes both lists by
    // the row number.
    ASSERT_EQ(names.size(), std::size(rows));
    ASSERT_EQ(table.ids().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        // Adds the theme's id to every failure inside this pass of the loop, since the colour
        // checks alone would not say which theme they belong to.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(table.ids()[i], row.id);
        EXPECT_EQ(names[i].id, row.id);
        EXPECT_EQ(names[i].display_name, row.name);
        // Has to hold before at() is called, which throws for an id that is not in the table.
        ASSERT_TRUE(table.contains(row.id));
        const ColorRecord &colors = table.at(row.id);
        EXPECT_EQ(colors.bg, row.colors.bg);
        EXPECT_EQ(colors.fg, row.colors.fg);
        EXPECT_EQ(colors.button, row.colors.button);
        EXPECT_EQ(colors.button_hover, row.colors.button_hover);
        EXPECT_EQ(colors.frame, row.colors.frame);
        EXPECT_EQ(colors.accent, row.colors.accent);
        EXPECT_EQ(colors.text_box, row.colors.text_box);
    }
    EXPECT_EQ(std::string(default_theme), "dark");
}

TEST(Themes, UnknownIdIsAnError)
{
    const ThemeTable table;
    EXPECT_FALSE(table.contains("light"));
    // Ids are matched with their case, so "Dark" is not "dark".
    EXPECT_FALSE(table.contains("Dark"));
    EXPECT_FALSE(table.contains(""));
    EXPECT_THROW(table.at("light"), std::out_of_range);
}

TEST(DarkenColor, Results)
{
    // Each channel is scaled by itself, cut down to a whole number and held between 0 and 255. For
    // #1D2540 at 0.8, 29 gives 23.2, 37 gives 29.6 and 64 gives 51.2, which become 23, 29 and 51,
    // or #171d33. Rounding would have made the middle channel 30. Leading # signs may be missing
    // or repeated, and the result is in lower case.
    struct Case
    {
        const char *color;
        double factor;
        const char *result;
    } cases[] = {
            {"#1D2540", 0.8, "#171d33"},   {"#2D3550", 0.8, "#242a40"},
            {"1D2540", 0.8, "#171d33"},    {"###1D2540", 0.8, "#171d33"},
            {"#1d2540", 0.8, "#171d33"},   {"#FFFFFF", 0.8, "#cccccc"},
            {"#ABCDEF", 1.0, "#abcdef"},   {"#123456", 0.0, "#000000"},
            {"#FFFFFF", 1.5, "#ffffff"},   {"#102030", 1.5, "#183048"},
            {"#102030", -1.0, "#000000"},  {"#0A0B0C", 0.8, "#080809"},
            {"#1D2540zz", 0.8, "#171d33"}, // the rest is ignored
            {"#FFFFFF", 1e300, "#ffffff"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(darken_color(c.color, c.factor), c.result) << c.color << " x " << c.factor;
}

// Runs through all 256 channel values, with the same value in the three channels.
TEST(DarkenColor, FactorPointEightOnEveryChannelValue)
{
    for (int c = 0; c < 256; ++c) {
        static const char hex[] = "0123456789ABCDEF";
        const std::string pair{hex[c >> 4], hex[c & 0xF]};
        // Integer arithmetic gives the exact floor of four fifths, free of floating-point error:
        // 255 gives 204 (cc) and 29 gives 23 (17). Multiples of 5 are the delicate ones, as a
        // product just under the whole number would be cut to one less.
        const int expected = c * 4 / 5;
        static const char lower[] = "0123456789abcdef";
        const std::string out{lower[expected >> 4], lower[expected & 0xF]};
        EXPECT_EQ(darken_color("#" + pair + pair + pair, 0.8), "#" + out + out + out) << c;
    }
}

TEST(DarkenColor, Errors)
{
    // The inputs either have fewer than six characters after the # signs or hold something other
    // than a hex digit among the first six. Signs, blanks and "0x" are in the list because common
    // number parsers accept them.
    for (const char *bad : {"", "#", "#####", "#12345", "12345", "#12 456", "#+f0000", "# f0000",
                            "#0x1234", "#GG0000", "#00GG00", "#0000GG", "#-10000", "#12345\xD0"})
        EXPECT_THROW(darken_color(bad, 0.8), std::invalid_argument) << bad;
}

} // namespace
} // namespace marrowbeck
