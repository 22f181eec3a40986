// GUI tests run headless: test discovery starts this program without the test environment, so the
// platform is chosen here before the QApplication exists.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
