// Program entry: the command line, the application, its window, the event loop until the
// window closes.
#include "application.h"
#include "command_line.h"
#include "frmMain.h"

#include <QApplication>

#include "output.h"

int main(int argc, char* argv[]) {
    CatchTerminationSignals(); // a signal from here on ends the program cleanly
    if (const auto exitCode = HandleCommandLine(argc, argv)) return *exitCode;
    WatchTheDisplay(argc, argv);
    QApplication app(argc, argv);
    DisplayOpened();
    SetUpApplication(app);
    QuitOnTerminationSignals();
    if (TerminationRequested()) return 0; // nothing is open yet
    EndingOnSignal = &TerminationRequested; // an interrupted device opening is no error
    TfmMain* window = nullptr;
    {
        InterruptibleStartUp startUp;
        window = new TfmMain; // runs FormCreate
    }
    // After a signal the loop's first turn closes the window before it ever shows.
    if (!TerminationRequested()) window->show();
    const int exitCode = QApplication::exec(); // FormClose runs as the window closes
    delete window;
    return exitCode;
}
