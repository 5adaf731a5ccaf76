#include "runtime_library.h"

#include "pipewire_library.h"
#include "pulse_library.h"
#include "sdl_library.h"

#include <dlfcn.h>

namespace bass {

void* OpenRuntimeLibrary(const char* soname, std::string* failure) {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        *failure = why ? why : soname;
    }
    return library;
}

void* FindRuntimeSymbol(void* library, const char* soname, const char* name, std::string* failure) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr && failure->empty()) *failure = std::string(soname) + " has no " + name;
    return symbol;
}

namespace {

// A library's table, filled once; failure stays empty when every function was found.
template <typename Table> struct Loaded {
    Table functions;
    std::string failure;
};

// Opens soname and has fill look up each function of its table.
template <typename Table, typename Fill> Loaded<Table> Load(const char* soname, Fill fill) {
    Loaded<Table> loaded;
    if (void* library = OpenRuntimeLibrary(soname, &loaded.failure)) fill(library, soname, loaded);
    return loaded;
}

#define KLAVETTA_RUNTIME_LOAD(name)                                                                \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(                                   \
        FindRuntimeSymbol(library, soname, #name, &loaded.failure));
#define KLAVETTA_RUNTIME_FILL(functions)                                                           \
    [](void* library, const char* soname, auto& loaded) { functions(KLAVETTA_RUNTIME_LOAD) }

Loaded<SdlLibrary> LoadSdl() {
    return Load<SdlLibrary>("libSDL2-2.0.so.0", KLAVETTA_RUNTIME_FILL(KLAVETTA_SDL_FUNCTIONS));
}

Loaded<PulseLibrary> LoadPulse() {
    return Load<PulseLibrary>("libpulse.so.0", KLAVETTA_RUNTIME_FILL(KLAVETTA_PULSE_FUNCTIONS));
}

Loaded<PipeWireLibrary> LoadPipeWire() {
    return Load<PipeWireLibrary>("libpipewire-0.3.so.0",
                                 KLAVETTA_RUNTIME_FILL(KLAVETTA_PIPEWIRE_FUNCTIONS));
}

#undef KLAVETTA_RUNTIME_FILL
#undef KLAVETTA_RUNTIME_LOAD

template <typename Table>
const Table* Result(const Loaded<Table>& loaded, const char* what, std::string* reason) {
    if (loaded.failure.empty()) return &loaded.functions;
    if (reason) *reason = std::string(what) + " could not be loaded (" + loaded.failure + ")";
    return nullptr;
}

} // namespace

const SdlLibrary* Sdl(std::string* reason) {
    static const Loaded<SdlLibrary> loaded = LoadSdl();
    return Result(loaded, "SDL2", reason);
}

std::atomic<const PulseLibrary*> gPulse{nullptr};
std::atomic<const PipeWireLibrary*> gPipeWire{nullptr};

bool OpenPulse(std::string* reason) {
    static const Loaded<PulseLibrary> loaded = LoadPulse();
    const PulseLibrary* functions = Result(loaded, "libpulse", reason);
    if (functions) gPulse.store(functions, std::memory_order_release);
    return functions != nullptr;
}

bool OpenPipeWire(std::string* reason) {
    static const Loaded<PipeWireLibrary> loaded = LoadPipeWire();
    const PipeWireLibrary* functions = Result(loaded, "libpipewire", reason);
    if (functions) gPipeWire.store(functions, std::memory_order_release);
    return functions != nullptr;
}

} // namespace bass
