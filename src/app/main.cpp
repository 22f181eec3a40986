// Marrowbeck, a desktop chat client. Everything is in the top-level function run_client.
#include <cstdlib>
#include <exception>
#include <iostream>

#ifdef _WIN32
// Only the console call is needed, and the min/max macros would clash with the standard library.
#    define NOMINMAX
#    define WIN32_LEAN_AND_MEAN
#    include <windows.h>
#endif

#include <QApplication>

#include "platform/standard_streams.hpp"

#ifdef MARROWBECK_WARM_FONTCONFIG
#    include <fontconfig/fontconfig.h>
#    include <string>
#endif

#include "ui/startup.hpp"
#include "ui/widgets.hpp"

namespace {

QtMessageHandler previous_handler = nullptr;

// A toolkit that cannot come up (no display, no platform plugin) is an error escaping the top
// level: report it and end with status 1 instead of aborting.
void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        std::cerr << "marrowbeck: " << message.toStdString() << std::endl;
        std::_Exit(1);
    }
    if (previous_handler)
        previous_handler(type, context, message);
}

// Before the toolkit: a write to a closed pipe fails quietly, and on Windows the console takes the
// UTF-8 of the diagnostic lines (its own code page would garble the Cyrillic).
void prepare_standard_streams()
{
    marrowbeck::platform::ignore_closed_pipes();
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

#ifdef MARROWBECK_WARM_FONTCONFIG
// The family fontconfig puts first for `name`: the one the toolkit would find for it too.
std::string fontconfig_family(const char *name)
{
    std::string family;
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(name));
    if (!pattern)
        return family;
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern *match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8 *found = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch && found)
            family = reinterpret_cast<const char *>(found);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return family;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    prepare_standard_streams();
    previous_handler = qInstallMessageHandler(message_handler);
    try {
        QApplication application(argc, argv);
#ifdef MARROWBECK_WARM_FONTCONFIG
        // Reading fontconfig's configuration and font caches, finding what the windows' font
        // name stands for and the toolkit's own font list take longer than making the nickname
        // window and sending it to the display: they run on another thread meanwhile. (Begun
        // before the toolkit, they slow its start more than they gain.)
        marrowbeck::ui::FontWarmUp fonts(
                QString::fromLatin1(marrowbeck::ui::default_font_name), [] {
                    return FcInit() ? QString::fromStdString(
                                   fontconfig_family(marrowbeck::ui::default_font_name))
                                    : QString();
                });
        marrowbeck::ui::FontWarmUp *warm_up = &fonts;
#else
        marrowbeck::ui::FontWarmUp *warm_up = nullptr;
#endif
        return marrowbeck::ui::run_client(application, {}, warm_up);
    } catch (const std::exception &error) {
        std::cerr << "marrowbeck: " << error.what() << std::endl;
        return 1;
    }
}
