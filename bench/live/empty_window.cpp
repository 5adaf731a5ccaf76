// The peers of launch_to_window: an empty Qt window of Klavetta's fixed client size, shown at
// once, so that what remains of Klavetta's launch time is its own; with --text the same window
// holding one label, the least a window that draws text must do (fontconfig's configuration
// and a font to draw with).
#include "layout.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(text ? "Text launch peer" : "Empty launch peer");
    window.setFixedSize(layout::kClientWidthPx, layout::kClientHeightPx);
    if (text) (new QLabel(QStringLiteral("Text launch peer"), &window))->move(16, 16);
    window.show();
    return app.exec();
}
