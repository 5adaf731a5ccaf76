// libpipewire's functions, opened at run time (runtime_library.h).
#pragma once

#include "runtime_library.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <string>

namespace bass {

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

struct PipeWireLibrary {
    KLAVETTA_PIPEWIRE_FUNCTIONS(KLAVETTA_RUNTIME_MEMBER)
};

// Opens libpipewire on the first call (the later ones only say what the first found); false with
// why in *reason. Every entry point of the client calls it before any other of its calls.
// Threads: control.
bool OpenPipeWire(std::string* reason);

extern std::atomic<const PipeWireLibrary*> gPipeWire;
static_assert(std::atomic<const PipeWireLibrary*>::is_always_lock_free);

// Its functions, once OpenPipeWire has succeeded. Threads: any, the real-time ones included.
inline const PipeWireLibrary& PipeWire() {
    return *gPipeWire.load(std::memory_order_acquire);
}

} // namespace bass
