/*
 * Holds the built-in colour themes and derives darker shades from colour texts. One static list
 * feeds both the ThemeTable constructor and theme_name_list(), so ids, colours and display names
 * come from the same entries in the same order. Lookups scan the table from the front and compare
 * ids exactly, case included. darken_color() stands apart from the table: it parses a colour text,
 * scales each channel and writes the result back as hex.
 */
#include "core/themes.hpp"

#include <cmath>
#include <stdexcept>

namespace marrowbeck {

namespace {

struct BuiltInTheme
{
    const char *id;
    const char *display_name;
    ColorRecord colors; // bg, fg, button, button_hover, frame, accent, text_box
};

const std::vector<BuiltInTheme> &built_in_themes()
{
    // Built on the first call, which C++ makes thread-safe, so a ThemeTable constructed during
    // another file's static initialisation still finds the list filled.
    static const std::vector<BuiltInTheme> themes = {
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
    return themes;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test for -1 before
// combining two digits.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

ThemeTable::ThemeTable()
{
    for (const BuiltInTheme &theme : built_in_themes())
        themes_.emplace_back(theme.id, theme.colors);
}

bool ThemeTable::contains(std::string_view id) const
{
    for (const auto &[theme_id, record] : themes_) {
        if (theme_id == id)
            return true;
    }
    return false;
}

// The result refers into the table itself, so it must not outlive the table. An unknown id throws,
// so test an id from outside with contains() first.
const ColorRecord &ThemeTable::at(std::string_view id) const
{
    for (const auto &[theme_id, record] : themes_) {
        if (theme_id == id)
            return record;
    }
    throw std::out_of_range("no theme with the id '" + std::string(id) + "'");
}

std::vector<std::string> ThemeTable::ids() const
{
    std::vector<std::string> result;
    result.reserve(themes_.size());
    for (const auto &[theme_id, record] : themes_)
        result.push_back(theme_id);
    return result;
}

const std::vector<ThemeNamePair> &theme_name_list()
{
    // The lambda runs once, on the first call; later calls return the same vector.
    static const std::vector<ThemeNamePair> names = [] {
        std::vector<ThemeNamePair> list;
        for (const BuiltInTheme &theme : built_in_themes())
            list.push_back({theme.display_name, theme.id});
        return list;
    }();
    return names;
}

std::string darken_color(std::string_view hex_color, double factor)
{
    // Strips every leading '#', so "2D2D2D" and "##2D2D2D" read alike. Text made only of '#'
    // leaves no digits and fails the length check.
    const std::size_t start = hex_color.find_first_not_of('#');
    const std::string_view digits
            = start == std::string_view::npos ? std::string_view{} : hex_color.substr(start);
    // The loop below indexes digits 0 to 5 without a bounds check, so this must come first.
    // Anything after the sixth digit is ignored.
    if (digits.size() < 6)
        throw std::invalid_argument("colour text too short: '" + std::string(hex_color) + "'");
    // NaN fails both comparisons of the clamp below and would reach the conversion to int, which
    // is undefined for it.
    if (std::isnan(factor))
        throw std::invalid_argument("darken factor is not a number");

    static constexpr char hex[] = "0123456789abcdef";
    std::string result = "#";
    for (std::size_t channel = 0; channel < 3; ++channel) {
        // Exactly two hex digits per channel: no sign, no blank, no prefix.
        const int high = hex_digit(digits[2 * channel]);
        const int low = hex_digit(digits[2 * channel + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("not a colour text: '" + std::string(hex_color) + "'");
        // Clamped before the conversion, so an infinite factor cannot overflow the int.
        const double product = std::trunc((high * 16 + low) * factor);
        // With factor 0.5, "#2D2D2D" has channels of 45, 22.5 truncates to 22, and the result is
        // "#161616". A factor above 1 brightens up to 255, and a negative one gives 0.
        const int value = product <= 0.0 ? 0 : product >= 255.0 ? 255 : static_cast<int>(product);
        // High four bits, then low four: the clamp to 0..255 keeps both indexes within the 16
        // digits. Output is lowercase whatever the input's case.
        result += hex[value >> 4];
        result += hex[value & 0xF];
    }
    return result;
}

} // namespace marrowbeck
