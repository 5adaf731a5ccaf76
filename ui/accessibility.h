// What an assistive tool (a screen reader on the accessibility bus) is told about the
// window's own widgets, which Qt cannot describe by itself: the window is a frame, and each
// key a push button named by its caption, whose press action plays the note as a short
// click does. Qt's stock controls describe themselves.
#pragma once

#include <QString>

namespace accessibility {

// How long the press action holds a key before it lets go: a short note, as a click.
inline constexpr int kPressActionHoldMs = 250;

// Teaches Qt these descriptions; once is enough, later calls do nothing. Any window or key
// calls it as it is made.
void Install();

// What a key is called: its caption's lines joined by a blank ("La\r\nA" is "La A").
QString KeyName(const QString& caption);

} // namespace accessibility
