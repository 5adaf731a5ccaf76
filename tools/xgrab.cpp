// xgrab: writes a PNG of an X window, given its id, as the X server shows it.
// Usage: xgrab <window-id> <out.png>   (id in decimal or 0x hex; DISPLAY names the server)
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: xgrab <window-id> <out.png>\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long windowId = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || windowId == 0) {
        std::fprintf(stderr, "xgrab: bad window id %s\n", argv[1]);
        return 2;
    }
    // The window lives on an X server: only the xcb platform can read it.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "xgrab: no screen\n");
        return 1;
    }
    const QPixmap shot = screen->grabWindow(static_cast<WId>(windowId));
    if (shot.isNull()) {
        std::fprintf(stderr, "xgrab: cannot read window %s\n", argv[1]);
        return 1;
    }
    if (!shot.toImage().save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "xgrab: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
