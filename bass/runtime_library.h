// The client libraries the device opens at run time rather than link: SDL2, libpulse and
// libpipewire, with the libraries they link in turn (about 30), took some 3 ms to load
// before main(), all of it before the window could show. Each is opened on its first use,
// by the control thread, and kept for the life of the process.
#pragma once

#include <string>

// One member of a library's table: a pointer of the function's own type, under its name.
#define KLAVETTA_RUNTIME_MEMBER(name) decltype(&::name) name = nullptr;

namespace bass {

// The library, or nullptr with why in *failure. Threads: control.
void* OpenRuntimeLibrary(const char* soname, std::string* failure);
// A function of it, or nullptr with why in *failure (the first missing one is kept).
void* FindRuntimeSymbol(void* library, const char* soname, const char* name, std::string* failure);

} // namespace bass
