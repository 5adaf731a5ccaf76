#include "alsa_messages.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace bass {
namespace {

using ErrorHandler = void (*)(const char* file, int line, const char* function, int err,
                              const char* format, ...);
using SetErrorHandler = int (*)(ErrorHandler);

// ALSA calls it on the thread that called into it: SDL's opening, on the control thread.
thread_local char tLastMessage[256];

void Keep(const char*, int, const char*, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(tLastMessage, sizeof tLastMessage, format, args);
    va_end(args);
}

} // namespace

void KeepAlsaMessages() {
    static const bool kept = [] {
        // Left open: SDL opens the same library, and the handler must stay with it.
        void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (alsa == nullptr) return false;
        const auto set = reinterpret_cast<SetErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
        return set != nullptr && set(&Keep) == 0;
    }();
    (void)kept;
}

std::string TakeAlsaMessage() {
    std::string message = tLastMessage;
    tLastMessage[0] = '\0';
    return message;
}

} // namespace bass
