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

#include "ui/standard_streams.hpp"
#include "ui/startup.hpp"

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
    marrowbeck::ui::ignore_closed_pipes();
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    prepare_standard_streams();
    previous_handler = qInstallMessageHandler(message_handler);
    try {
        QApplication application(argc, argv);
        return marrowbeck::ui::run_client(application);
    } catch (const std::exception &error) {
        std::cerr << "marrowbeck: " << error.what() << std::endl;
        return 1;
    }
}
