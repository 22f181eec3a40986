/*
 * Keeps a widget's named options in a map and tells the widget, through apply_options(), when one
 * of them is changed.
 */
#include "ui/themed_options.hpp"

#include <stdexcept>

namespace marrowbeck::ui {

void ThemedOptions::configure(const std::string &option, const QString &value)
{
    auto it = options_.find(option);
    if (it == options_.end())
        throw std::invalid_argument("unknown option: " + option);
    // Stored first, because apply_options() reads the new value back through cget().
    it->second = value;
    apply_options();
}

QString ThemedOptions::cget(const std::string &option) const
{
    auto it = options_.find(option);
    if (it == options_.end())
        throw std::invalid_argument("unknown option: " + option);
    return it->second;
}

bool ThemedOptions::has_option(const std::string &option) const
{
    return options_.count(option) != 0;
}

void ThemedOptions::declare_option(const std::string &option, const QString &initial)
{
    // Does not call apply_options(): a constructor can declare its options one by one and apply
    // them once at the end.
    options_[option] = initial;
}

} // namespace marrowbeck::ui
