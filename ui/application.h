// What the program sets up around its window: the look (Fusion style and palette, the
// window font), a clean quit on SIGTERM and SIGINT from the first line of main on, and
// plain words when the display is missing or goes away.
#pragma once

#include <QString>

class QApplication;

// Fusion style with its own palette, and the window font as the application font.
// Returns the font family in use. Call once, after QApplication exists.
QString SetUpApplication(QApplication& app);

// From now on SIGTERM and SIGINT are only noted (TerminationRequested), never fatal.
// Needs no application object: call it first thing in main. Once is enough.
void CatchTerminationSignals();
// True once SIGTERM or SIGINT has come.
bool TerminationRequested();

// From now on SIGTERM and SIGINT close the main window (its FormClose runs) and so end
// the event loop; a signal that came earlier does so as soon as the loop runs. Call once,
// after QApplication exists.
void QuitOnTerminationSignals();

// While one lives, a termination signal also interrupts whatever blocking call this
// thread is in (opening a device can block for good, on a FIFO with no reader): the
// signal is sent to this thread again and again, without SA_RESTART, until the object
// goes. Create it on the user-interface thread around the window's creation.
class InterruptibleStartUp {
public:
    InterruptibleStartUp();
    ~InterruptibleStartUp();
    InterruptibleStartUp(const InterruptibleStartUp&) = delete;
    InterruptibleStartUp& operator=(const InterruptibleStartUp&) = delete;
};

// Watches Qt's messages from now on: when the application object cannot be created for
// want of a display, one line on standard error names the display tried and the process
// ends with exit code 1; when the connection to the display breaks later, one line says
// so, the window's close handler releases the output, and the process ends with exit
// code 1. Call before QApplication is created, with the arguments it gets (-display).
void WatchTheDisplay(int argc, char* argv[]);
// The application object exists: messages held back while it was created go out.
void DisplayOpened();
