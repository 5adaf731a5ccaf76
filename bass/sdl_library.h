// SDL2's functions, opened at run time (runtime_library.h): most runs play through our own
// server clients and ask SDL only for rtkit.
#pragma once

#include "runtime_library.h"

#include <SDL.h>

#include <string>

namespace bass {

#define KLAVETTA_SDL_FUNCTIONS(X)                                                                  \
    X(SDL_CloseAudioDevice)                                                                        \
    X(SDL_GetAudioDeviceName)                                                                      \
    X(SDL_GetAudioDeviceStatus)                                                                    \
    X(SDL_GetCurrentAudioDriver)                                                                   \
    X(SDL_GetDefaultAudioInfo)                                                                     \
    X(SDL_GetError)                                                                                \
    X(SDL_GetNumAudioDevices)                                                                      \
    X(SDL_InitSubSystem)                                                                           \
    X(SDL_LinuxSetThreadPriorityAndPolicy)                                                         \
    X(SDL_OpenAudioDevice)                                                                         \
    X(SDL_PauseAudioDevice)                                                                        \
    X(SDL_QuitSubSystem)                                                                           \
    X(SDL_SetHint)                                                                                 \
    X(SDL_free)

struct SdlLibrary {
    KLAVETTA_SDL_FUNCTIONS(KLAVETTA_RUNTIME_MEMBER)
};

// SDL2's functions, the library opened on the first call and kept for the process; nullptr
// when it cannot be opened, with why in *reason. Threads: any but the real-time ones (the
// first call loads a library); the library's start opens it on the control thread.
const SdlLibrary* Sdl(std::string* reason = nullptr);

} // namespace bass
