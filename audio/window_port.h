// What the output controller may do to the window, without knowing the toolkit.
// The window implements these; tests link a recording stand-in instead.
// Threads: the user-interface thread only.
#pragma once

#include <string>

// Appends text as a new last line of the log. Usable from the start of window creation.
void AddLogLine(const std::u16string& text);

// Sets the caption of the first key (tag 0).
void SetFirstKeyCaption(const std::u16string& caption);

// Sets the caption of the buffer length label.
void SetBufferLabelCaption(const std::u16string& caption);
