// libpulse's functions, opened at run time (runtime_library.h).
#pragma once

#include "runtime_library.h"

#include <pulse/pulseaudio.h>

#include <string>

namespace bass {

// Each name here is expanded twice by KLAVETTA_RUNTIME_TABLE: X(pa_strerror) gives the member
// `decltype(&::pa_strerror) pa_strerror = nullptr;` and the step `visit(pa_strerror,
// "pa_strerror");`. A name must therefore be a function declared by pulse/pulseaudio.h, spelled as
// the library exports it. One that the installed libpulse lacks makes OpenPulse fail as a whole,
// not just the calls that use it, so a newer function added here shuts out older libraries. Every
// line but the last ends in a backslash, and a // comment between them would swallow the rest of
// the list.
#define KLAVETTA_PULSE_FUNCTIONS(X)                                                                \
    X(pa_context_connect)                                                                          \
    X(pa_context_disconnect)                                                                       \
    X(pa_context_errno)                                                                            \
    X(pa_context_get_server_info)                                                                  \
    X(pa_context_get_sink_info_by_name)                                                            \
    X(pa_context_get_sink_info_list)                                                               \
    X(pa_context_get_sink_input_info)                                                              \
    X(pa_context_get_source_info_by_name)                                                          \
    X(pa_context_get_source_info_list)                                                             \
    X(pa_context_get_state)                                                                        \
    X(pa_context_new_with_proplist)                                                                \
    X(pa_context_set_state_callback)                                                               \
    X(pa_context_set_subscribe_callback)                                                           \
    X(pa_context_unref)                                                                            \
    X(pa_gettimeofday)                                                                             \
    X(pa_operation_cancel)                                                                         \
    X(pa_operation_get_state)                                                                      \
    X(pa_operation_unref)                                                                          \
    X(pa_proplist_free)                                                                            \
    X(pa_proplist_new)                                                                             \
    X(pa_proplist_sets)                                                                            \
    X(pa_sample_spec_valid)                                                                        \
    X(pa_stream_begin_write)                                                                       \
    X(pa_stream_cancel_write)                                                                      \
    X(pa_stream_connect_playback)                                                                  \
    X(pa_stream_connect_record)                                                                    \
    X(pa_stream_cork)                                                                              \
    X(pa_stream_disconnect)                                                                        \
    X(pa_stream_drop)                                                                              \
    X(pa_stream_get_buffer_attr)                                                                   \
    X(pa_stream_get_device_name)                                                                   \
    X(pa_stream_get_index)                                                                         \
    X(pa_stream_get_state)                                                                         \
    X(pa_stream_get_timing_info)                                                                   \
    X(pa_stream_new_with_proplist)                                                                 \
    X(pa_stream_peek)                                                                              \
    X(pa_stream_readable_size)                                                                     \
    X(pa_stream_set_buffer_attr)                                                                   \
    X(pa_stream_set_moved_callback)                                                                \
    X(pa_stream_set_read_callback)                                                                 \
    X(pa_stream_set_started_callback)                                                              \
    X(pa_stream_set_state_callback)                                                                \
    X(pa_stream_set_underflow_callback)                                                            \
    X(pa_stream_set_write_callback)                                                                \
    X(pa_stream_unref)                                                                             \
    X(pa_stream_update_timing_info)                                                                \
    X(pa_stream_writable_size)                                                                     \
    X(pa_stream_write)                                                                             \
    X(pa_strerror)                                                                                 \
    X(pa_threaded_mainloop_free)                                                                   \
    X(pa_threaded_mainloop_get_api)                                                                \
    X(pa_threaded_mainloop_lock)                                                                   \
    X(pa_threaded_mainloop_new)                                                                    \
    X(pa_threaded_mainloop_set_name)                                                               \
    X(pa_threaded_mainloop_signal)                                                                 \
    X(pa_threaded_mainloop_start)                                                                  \
    X(pa_threaded_mainloop_stop)                                                                   \
    X(pa_threaded_mainloop_unlock)                                                                 \
    X(pa_threaded_mainloop_wait)                                                                   \
    X(pa_timeval_add)

// Has the shape OpenLibrary expects of a table: kSoname, kName and forEach. Its pointers start
// null and are filled in one pass by detail::Load; after that the table is only reached as const,
// so threads can share it without a lock. Since each member bears its function's own name and
// type, a call such as Pulse().pa_strerror(code) is checked by the compiler like a direct one.
struct PulseLibrary {
    // Handed to dlopen as it stands. The .0 is part of the name: it picks the binary interface the
    // headers describe, and it is the file a plain runtime install has, where the bare .so usually
    // comes with the development package.
    static constexpr const char* kSoname = "libpulse.so.0";
    // Used just for the text of a failure, for example "libpulse could not be loaded
    // (libpulse.so.0 has no pa_stream_cork)"; the lookup goes by kSoname.
    static constexpr const char* kName = "libpulse";
    // forEach visits in the order of the list, which decides what a failure names: with
    // pa_stream_cork and pa_timeval_add both missing, the reason tells of pa_stream_cork, the
    // earlier one.
    KLAVETTA_RUNTIME_TABLE(KLAVETTA_PULSE_FUNCTIONS)
};

// OpenLibrary and Functions (runtime_library.h) for it.
inline bool OpenPulse(std::string* reason) {
    // The result lives in a function-local static, so threads that race on the first call wait for
    // one load and then share it. A failure is kept as well: a libpulse installed while the
    // process runs is not found until the next start. On success *reason is left as it was.
    return OpenLibrary<PulseLibrary>(reason);
}
// Call it only after OpenPulse has returned true: until then the published pointer is null, and
// this dereferences it without a check. It never loads anything itself.
inline const PulseLibrary& Pulse() {
    // Costs one acquire load, with no lock or allocation, which is why a real-time thread may call
    // it. The load pairs with the release store in OpenLibrary, so a thread that sees the pointer
    // also sees the filled table.
    return Functions<PulseLibrary>();
}

} // namespace bass
