// Program entry: the command line, the application, its window, the event loop until the
// window closes.
#include "command_line.h"
#include "frmMain.h"
#include "look.h"
#include "qt_message_filter.h"
#include "start_up_watchdog.h"
#include "termination_signals.h"

#include <QApplication>

#include <memory>

#include "output.h"

int main(int argc, char* argv[]) {
    CatchTerminationSignals(); // a signal from here on ends the program cleanly
    if (const auto exitCode = HandleCommandLine(argc, argv)) return *exitCode;
    WatchTheDisplay(argc, argv);
    QApplication app(argc, argv);
    DisplayOpened();
    SetUpStyle();
    SetUpFont(); // before the controls, whose text would first lay out in the default face
    QuitOnTerminationSignals();
    if (TerminationRequested()) return 0;   // nothing is open yet
    EndingOnSignal = &TerminationRequested; // an interrupted device opening is no error
    // A signal also ends a device opening that blocks for good.
    auto startUp = std::make_unique<InterruptibleStartUp>();
    auto* window = new TfmMain; // shows itself; FormCreate runs once it has been painted
    // The icon theme's lookup takes a few ms: it waits until the window is on the screen.
    QObject::connect(window, &TfmMain::outputOpened, [&startUp] {
        startUp.reset();
        SetUpWindowIcon();
    });
    // After a signal the loop's first turn closes the window.
    const int exitCode = QApplication::exec(); // FormClose runs as the window closes
    delete window;
    return exitCode;
}
