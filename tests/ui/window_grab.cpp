// Shows the window as at start-up (focus in the log, a steady text cursor) on whatever
// platform QT_QPA_PLATFORM names and writes what it shows to a PNG file.
//   window_grab OUT.png screen   the pixels the display server holds for the window
//   window_grab OUT.png widget   the window rendered by Qt into an image
// Prints the device pixel ratio. Exit code 0 on success.
#include "frmMain.h"
#include "look.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 3) return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    const bool fromScreen = qstrcmp(argv[2], "screen") == 0;
    SetUpApplication(app);
    // A blinking cursor would make two grabs differ.
    QApplication::setCursorFlashTime(0);

    TfmMain window;
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window, 30000)) {
        std::fprintf(stderr, "the window never became active\n");
        return 3;
    }
    QImage shot;
    if (fromScreen) {
        // The server holds what was last flushed to it: grab until two grabs agree.
        QImage previous;
        for (int attempt = 0; attempt < 200; ++attempt) {
            window.repaint();
            QCoreApplication::processEvents();
            shot = window.screen()->grabWindow(window.winId()).toImage();
            if (!shot.isNull() && shot == previous) break;
            previous = shot;
            QTest::qWait(20);
        }
    } else {
        shot = window.grab().toImage();
    }
    if (shot.isNull()) return 4;
    std::printf("%g\n", window.devicePixelRatio());
    return shot.convertToFormat(QImage::Format_RGB32).save(out, "PNG") ? 0 : 5;
}
