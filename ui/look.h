// The program's look: Fusion style and palette, its icon and desktop name, the window font.
#pragma once

#include <QString>

class QApplication;

// Fusion style with its own palette, and the window font as the application font.
// Returns the font family in use. Call once, after QApplication exists.
QString SetUpApplication(QApplication& app);
// The same in steps: the style, palette and font before the window is made; the icon (its
// theme lookup takes a few ms, and Qt hands a shown window the application's new icon) once
// the window shows.
void SetUpStyle();
void SetUpWindowIcon();
QString SetUpFont();
