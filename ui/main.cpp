// Program entry: the application, its window, the event loop until the window closes.
#include "application.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    SetUpApplication(app);
    QuitOnTerminationSignals();
    auto* window = new TfmMain; // runs FormCreate
    window->show();
    const int exitCode = QApplication::exec(); // FormClose runs as the window closes
    delete window;
    return exitCode;
}
