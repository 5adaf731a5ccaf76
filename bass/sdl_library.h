// SDL2's functions, opened at run time (runtime_library.h): only the SDL backend
// (device_sdl.cpp) opens it, so that a run on a sound server never loads it.
#pragma once

#include "runtime_library.h"

#include <SDL.h>

#include <string>

namespace bass {

// The loader in sdl_library.cpp expands this list too, so a name added here is looked up there as
// well as by OpenSdl. In both, a single name the installed SDL2 lacks fails the whole open.
#define KLAVETTA_SDL_FUNCTIONS(X)                                                                  \
    X(SDL_CloseAudioDevice)                                                                        \
    X(SDL_GetAudioDeviceName)                                                                      \
    X(SDL_GetAudioDeviceStatus)                                                                    \
    X(SDL_GetCurrentAudioDriver)                                                                   \
    X(SDL_GetDefaultAudioInfo)                                                                     \
    X(SDL_GetError)                                                                                \
    X(SDL_GetNumAudioDevices)                                                                      \
    X(SDL_InitSubSystem)                                                                           \
    X(SDL_OpenAudioDevice)                                                                         \
    X(SDL_PauseAudioDevice)                                                                        \
    X(SDL_QuitSubSystem)                                                                           \
    X(SDL_SetHint)                                                                                 \
    X(SDL_free)

struct SdlLibrary {
    static constexpr const char* kSoname = "libSDL2-2.0.so.0";
    static constexpr const char* kName = "SDL2";
    // The pointers stay null until OpenLibrary's load has visited them.
    KLAVETTA_RUNTIME_TABLE(KLAVETTA_SDL_FUNCTIONS)
};

// OpenLibrary and Functions (runtime_library.h) for it.
inline bool OpenSdl(std::string* reason) {
    // Publishes the table only when every function was found, so a false answer means Sdl() below
    // must not be called.
    return OpenLibrary<SdlLibrary>(reason);
}
// Unlike the overload in sdl_library.cpp that takes a reason, this one loads nothing and cannot
// report a failure: it reads what OpenSdl published, and needs that call to have succeeded first.
inline const SdlLibrary& Sdl() {
    return Functions<SdlLibrary>();
}

} // namespace bass
