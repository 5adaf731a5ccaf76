// The peer of launch_to_window: an empty Qt window of Klavetta's fixed client size, shown at
// once, so that what remains of Klavetta's launch time is its own.
#include "layout.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Empty launch peer");
    window.setFixedSize(layout::kClientWidthPx, layout::kClientHeightPx);
    window.show();
    return app.exec();
}
