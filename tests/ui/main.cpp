// GUI tests run headless: test discovery starts this program without the test environment, so the
// platform is chosen here before the QApplication exists.
#include <cstdlib>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

namespace marrowbeck::ui {
// A child run of this program for the closed-pipe tests (startup_test.cpp).
int run_closed_pipe_child(const std::string &which);
} // namespace marrowbeck::ui

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    if (const char *which = std::getenv("MARROWBECK_TEST_CLOSED_PIPE"))
        return marrowbeck::ui::run_closed_pipe_child(which);
    return RUN_ALL_TESTS();
}
