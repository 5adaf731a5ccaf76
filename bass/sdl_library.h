// SDL2, opened when the library first needs it rather than with the program: libSDL2 and
// the fifty libraries it links took about 1.3 ms to load, all before the window could show,
// though most runs play through our own server clients and ask SDL only for rtkit.
#pragma once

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
#define KLAVETTA_SDL_MEMBER(name) decltype(&::name) name = nullptr;
    KLAVETTA_SDL_FUNCTIONS(KLAVETTA_SDL_MEMBER)
#undef KLAVETTA_SDL_MEMBER
};

// SDL2's functions, the library opened on the first call and kept for the process; nullptr
// when it cannot be opened, with why in *reason. Threads: any but the real-time ones (the
// first call loads a library); the library's start opens it on the control thread.
const SdlLibrary* Sdl(std::string* reason = nullptr);

} // namespace bass
