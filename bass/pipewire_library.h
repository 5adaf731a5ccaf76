// libpipewire's functions, opened at run time (runtime_library.h).
#pragma once

#include "runtime_library.h"

#include <pipewire/pipewire.h>

#include <string>

namespace bass {

// One entry for each function called through PipeWire(): a call to one that is not listed does not
// compile. Calls such as pw_core_sync, pw_registry_bind and pw_core_add_listener are missing on
// purpose, since PipeWire's headers define them as macros or inline functions that go through the
// object's own method table, and the spa_ helpers used here are header code too. Every entry but
// the last needs its trailing backslash, or the list ends there.
#define KLAVETTA_PIPEWIRE_FUNCTIONS(X)                                                             \
    X(pw_context_connect)                                                                          \
    X(pw_context_destroy)                                                                          \
    X(pw_context_new)                                                                              \
    X(pw_core_disconnect)                                                                          \
    X(pw_init)                                                                                     \
    X(pw_properties_new)                                                                           \
    X(pw_properties_set)                                                                           \
    X(pw_proxy_destroy)                                                                            \
    X(pw_stream_add_listener)                                                                      \
    X(pw_stream_connect)                                                                           \
    X(pw_stream_dequeue_buffer)                                                                    \
    X(pw_stream_destroy)                                                                           \
    X(pw_stream_get_node_id)                                                                       \
    X(pw_stream_get_time_n)                                                                        \
    X(pw_stream_new)                                                                               \
    X(pw_stream_queue_buffer)                                                                      \
    X(pw_stream_set_active)                                                                        \
    X(pw_stream_update_properties)                                                                 \
    X(pw_thread_loop_destroy)                                                                      \
    X(pw_thread_loop_get_loop)                                                                     \
    X(pw_thread_loop_lock)                                                                         \
    X(pw_thread_loop_new)                                                                          \
    X(pw_thread_loop_signal)                                                                       \
    X(pw_thread_loop_start)                                                                        \
    X(pw_thread_loop_stop)                                                                         \
    X(pw_thread_loop_timed_wait)                                                                   \
    X(pw_thread_loop_unlock)

// Describes the library to the templates in runtime_library.h: the file to open, the name for
// people, and the table of functions.
struct PipeWireLibrary {
    // The name with the .0 suffix is the one a runtime package installs; the plain .so link
    // usually comes only with the development files.
    static constexpr const char* kSoname = "libpipewire-0.3.so.0";
    static constexpr const char* kName = "libpipewire";
    // Turns the list above into the members that callers use, as in PipeWire().pw_init.
    KLAVETTA_RUNTIME_TABLE(KLAVETTA_PIPEWIRE_FUNCTIONS)
};

// OpenLibrary and Functions (runtime_library.h) for it.
inline bool OpenPipeWire(std::string* reason) {
    // On false, connect returns at once with this reason and never touches the table.
    return OpenLibrary<PipeWireLibrary>(reason);
}
// To be used only after OpenPipeWire has returned true, the order connect keeps.
inline const PipeWireLibrary& PipeWire() {
    return Functions<PipeWireLibrary>();
}

} // namespace bass
