// Qt's message filter: it watches what Qt says about the display, and says it in plain words.
#pragma once

// Watches Qt's messages from now on: when the application object cannot be created for
// want of a display, one line on standard error names the display tried and the process
// ends with exit code 1; when the connection to the display breaks later, one line says
// so, the window's close handler releases the output, and the process ends with exit
// code 1. Call before QApplication is created, with the arguments it gets (-display).
void WatchTheDisplay(int argc, char* argv[]);
// The application object exists: messages held back while it was created go out.
void DisplayOpened();
