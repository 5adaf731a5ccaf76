// The test binaries read screenshots and draw text to compare with them: that needs a
// QGuiApplication, on the offscreen platform (the program under test has its own display).
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
