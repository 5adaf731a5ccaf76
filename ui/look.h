// The program's look: Fusion style and palette, its icon and desktop name, the window font.
#pragma once

#include <QString>

class QApplication;

// Fusion style with its own palette, and the window font as the application font.
// Returns the font family in use. Call once, after QApplication exists.
QString SetUpApplication(QApplication& app);
// The same in steps: the style and palette before the window is made; the icon (its theme
// lookup takes a few ms, and Qt hands a shown window the application's new icon) and the
// font (the font database takes a few ms to start) once the window shows; the fixed layout
// does not depend on them.
void SetUpStyle();
void SetUpWindowIcon();
QString SetUpFont();
