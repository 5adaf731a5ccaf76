// The ALSA library writes its own errors to standard error ("ALSA lib pcm.c:...: Unknown PCM
// default"), a line each, whenever SDL's ALSA driver is tried: on a machine with no sound
// server and no card, eight lines before the program's own. Kept here instead, so that the
// program says once, in its own words, what failed.
#pragma once

#include <string>

namespace bass {

// Routes the ALSA library's messages to TakeAlsaMessage from now on, if the library is
// there (it is opened at run time, as SDL opens it); nothing if not. Control thread, before
// SDL's audio is started.
void KeepAlsaMessages();

// The last message the ALSA library gave on this thread since the last call (its text,
// without the file and line), or empty. Control thread.
std::string TakeAlsaMessage();

} // namespace bass
