#pragma once
// Colour options set and read by name, the base of every widget of the themeable layer.

#include <map>
#include <string>

#include <QString>

namespace marrowbeck::ui {

class ThemedOptions
{
public:
    virtual ~ThemedOptions() = default;

    // Sets one option and repaints. An option this kind of widget does not have is rejected with
    // std::invalid_argument, as a toolkit rejects an unknown option.
    void configure(const std::string &option, const QString &value);
    // The value exactly as last given (colour texts keep their letter case).
    QString cget(const std::string &option) const;
    bool has_option(const std::string &option) const;

protected:
    // Each kind declares its options with their starting values in its constructor.
    void declare_option(const std::string &option, const QString &initial);
    // Called after every configure(): bring the look in line with the options.
    virtual void apply_options() = 0;

private:
    std::map<std::string, QString> options_;
};

} // namespace marrowbeck::ui
