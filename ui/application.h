// What the program sets up around its window: the look (Fusion style and palette, the
// window font) and a clean quit on SIGTERM and SIGINT.
#pragma once

#include <QString>

class QApplication;

// The window font's file; the system sans when it does not load. Bold text is emboldened
// from it: the bold file beside it draws at regular weight at this size.
inline constexpr const char* kWindowFontFile = "/usr/share/wine/fonts/tahoma.ttf";
// 8 points at 96 dots per inch.
inline constexpr int kWindowFontPixelSize = 11;

// Fusion style with its own palette, and the window font as the application font.
// Returns the font family in use. Call once, after QApplication exists.
QString SetUpApplication(QApplication& app);

// From now on SIGTERM and SIGINT close the main window (its FormClose runs) and so end
// the event loop. Call once, after QApplication exists.
void QuitOnTerminationSignals();
