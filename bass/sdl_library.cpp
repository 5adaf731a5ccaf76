/*
 * Opens SDL2 with dlopen, fills a table of function pointers from the X-macro list and hands it
 * out through Sdl(reason), which answers nullptr when the library or one of its functions is
 * missing. The table sits in a static of its own, apart from the one OpenLibrary publishes.
 */
#include "sdl_library.h"

#include <dlfcn.h>

namespace bass {
namespace {

constexpr const char* kSdlSoname = "libSDL2-2.0.so.0";

struct Loaded {
    SdlLibrary functions;
    std::string failure; // empty when every function was found
};

Loaded Load() {
    Loaded loaded;
    // Never closed: SDL's own threads and hints outlive any one device.
    void* handle = dlopen(kSdlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        loaded.failure = why ? why : kSdlSoname;
        return loaded;
    }
#define KLAVETTA_SDL_LOAD(name)                                                                    \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));             \
    if (loaded.functions.name == nullptr && loaded.failure.empty())                                \
        loaded.failure = std::string(kSdlSoname) + " has no " #name;
    KLAVETTA_SDL_FUNCTIONS(KLAVETTA_SDL_LOAD)
#undef KLAVETTA_SDL_LOAD
    return loaded;
}

} // namespace

const SdlLibrary* Sdl(std::string* reason) {
    // Runs once, and a failure is kept too: later calls give the same reason without trying dlopen
    // again.
    static const Loaded loaded = Load();
    if (loaded.failure.empty()) return &loaded.functions;
    if (reason) *reason = "SDL2 could not be loaded (" + loaded.failure + ")";
    return nullptr;
}

} // namespace bass
