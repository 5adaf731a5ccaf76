// libdbus's functions, opened at run time (runtime_library.h), for rtkit (realtime.cpp).
#pragma once

#include "runtime_library.h"

#include <dbus/dbus.h>

#include <string>

namespace bass {

// X is applied to each name in turn, so whoever passes X decides what a name becomes. The trailing
// backslashes join the lines into one macro: a name added at the end needs one on the line before
// it and none on its own.
#define KLAVETTA_DBUS_FUNCTIONS(X)                                                                 \
    X(dbus_bus_get_private)                                                                        \
    X(dbus_connection_send_with_reply_and_block)                                                   \
    X(dbus_connection_set_exit_on_disconnect)                                                      \
    X(dbus_error_free)                                                                             \
    X(dbus_error_init)                                                                             \
    X(dbus_error_is_set)                                                                           \
    X(dbus_message_append_args)                                                                    \
    X(dbus_message_iter_get_arg_type)                                                              \
    X(dbus_message_iter_get_basic)                                                                 \
    X(dbus_message_iter_init)                                                                      \
    X(dbus_message_iter_recurse)                                                                   \
    X(dbus_message_new_method_call)                                                                \
    X(dbus_message_unref)                                                                          \
    X(dbus_threads_init_default)

// Serves as the template argument that tells OpenLibrary and Functions which library is meant, so
// what describes it is static.
struct DBusLibrary {
    // The 3 is the library's ABI number. It has to agree with the dbus/dbus.h compiled against,
    // whose declarations the calls rely on.
    static constexpr const char* kSoname = "libdbus-1.so.3";
    static constexpr const char* kName = "libdbus";
    KLAVETTA_RUNTIME_TABLE(KLAVETTA_DBUS_FUNCTIONS)
};

// OpenLibrary and Functions (runtime_library.h) for it.
inline bool OpenDBus(std::string* reason) {
    return OpenLibrary<DBusLibrary>(reason);
}
// Hands out a const reference, so callers share one table and cannot change its entries through
// it.
inline const DBusLibrary& DBus() {
    return Functions<DBusLibrary>();
}

} // namespace bass
