#pragma once
// The ten built-in colour themes and darken_color.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowbeck {

// Colour texts exactly as stored ("#" + six hex digits, letter case kept).
struct ColorRecord
{
    std::string bg;
    std::string fg;
    std::string button;
    std::string button_hover;
    std::string frame; // part of every record; nothing reads it
    std::string accent;
    std::string text_box;
};

struct ThemeNamePair
{
    std::string display_name;
    std::string id;
};

class ThemeTable
{
public:
    // A new table built from the built-in values.
    ThemeTable();

    bool contains(std::string_view id) const;
    // Throws std::out_of_range for an id that is not in the table.
    const ColorRecord &at(std::string_view id) const;
    // Theme ids in table order.
    std::vector<std::string> ids() const;

private:
    std::vector<std::pair<std::string, ColorRecord>> themes_;
};

// The ten (display name, id) pairs in order, from "Классическая"/dark to "Глубокий пурпур"/deep_purple.
const std::vector<ThemeNamePair> &theme_name_list();

inline constexpr const char *default_theme = "dark";

// Strips every leading '#', reads three hex pairs (either case; the rest ignored), multiplies each
// by `factor`, truncates toward zero, clamps to 0..255 and returns "#rrggbb" in lower case.
// Throws std::invalid_argument when fewer than six characters remain or a pair is not hex.
std::string darken_color(std::string_view hex_color, double factor);

} // namespace marrowbeck
