/*
 * Wraps dlopen and dlsym for the table loader, turning a failure into text that OpenLibrary puts
 * in its reason.
 */
#include "runtime_library.h"

#include <dlfcn.h>

namespace bass {

void* OpenRuntimeLibrary(const char* soname, std::string* failure) {
    // RTLD_NOW makes an unresolved symbol fail here, not later at a first call on an audio thread.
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

} // namespace bass
