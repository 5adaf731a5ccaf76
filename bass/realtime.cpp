// The scheduling class of the audio threads (realtime.h), and rtkit asked over D-Bus.
#include "realtime.h"

#include "dbus_library.h"

#include <cstdint>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bass {
namespace {

constexpr int kCallTimeoutMs = 300;

// Who hands out the real-time class: rtkit on the system bus, or the desktop portal that
// speaks for it on the session bus (inside a sandbox rtkit cannot see the process's threads).
struct Granter {
    DBusConnection* connection = nullptr; // null: no one to ask
    const char* service = "org.freedesktop.RealtimeKit1";
    const char* path = "/org/freedesktop/RealtimeKit1";
    const char* interface = "org.freedesktop.RealtimeKit1";
    // rtkit's own limits, where it says them: the highest priority it grants, and the CPU time
    // a real-time thread may take without sleeping (rtkit kills a process that sets more).
    std::int32_t maxPriority = 99;
    std::int64_t maxRealtimeUs = 200000;
};

// A property of a D-Bus object, of the basic type `type`, into *value.
bool ReadProperty(DBusConnection* connection, const char* service, const char* path,
                  const char* interface, const char* name, int type, void* value) {
    DBusMessage* call = DBus().dbus_message_new_method_call(
        service, path, "org.freedesktop.DBus.Properties", "Get");
    if (call == nullptr) return false;
    bool read = false;
    if (DBus().dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                        DBUS_TYPE_INVALID)) {
        if (DBusMessage* reply = DBus().dbus_connection_send_with_reply_and_block(
                connection, call, kCallTimeoutMs, nullptr)) {
            DBusMessageIter answer, variant;
            if (DBus().dbus_message_iter_init(reply, &answer) &&
                DBus().dbus_message_iter_get_arg_type(&answer) == DBUS_TYPE_VARIANT) {
                DBus().dbus_message_iter_recurse(&answer, &variant);
                if (DBus().dbus_message_iter_get_arg_type(&variant) == type) {
                    DBus().dbus_message_iter_get_basic(&variant, value);
                    read = true;
                }
            }
            DBus().dbus_message_unref(reply);
        }
    }
    DBus().dbus_message_unref(call);
    return read;
}

// Found once for the process. Only a process with a session bus asks (a desktop session's
// player; the portal is found there), and it keeps both connections for its life.
Granter FindGranter() {
    Granter granter;
    if (!OpenDBus(nullptr) || !DBus().dbus_threads_init_default()) return granter;
    DBusError error;
    DBus().dbus_error_init(&error);
    DBusConnection* session = DBus().dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (DBus().dbus_error_is_set(&error)) {
        DBus().dbus_error_free(&error);
        return granter;
    }
    DBus().dbus_connection_set_exit_on_disconnect(session, false);
    DBusConnection* system = DBus().dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (DBus().dbus_error_is_set(&error)) {
        system = nullptr;
    } else {
        DBus().dbus_connection_set_exit_on_disconnect(system, false);
    }
    DBus().dbus_error_free(&error);

    std::int64_t portalMaxUs = 0;
    if (ReadProperty(session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.portal.Realtime", "RTTimeUSecMax", DBUS_TYPE_INT64,
                     &portalMaxUs)) {
        granter.connection = session;
        granter.service = "org.freedesktop.portal.Desktop";
        granter.path = "/org/freedesktop/portal/desktop";
        granter.interface = "org.freedesktop.portal.Realtime";
    } else {
        granter.connection = system;
    }
    if (granter.connection == nullptr) return granter;
    ReadProperty(granter.connection, granter.service, granter.path, granter.interface,
                 "MaxRealtimePriority", DBUS_TYPE_INT32, &granter.maxPriority);
    ReadProperty(granter.connection, granter.service, granter.path, granter.interface,
                 "RTTimeUSecMax", DBUS_TYPE_INT64, &granter.maxRealtimeUs);
    return granter;
}

// rtkit's conditions for a client: a limit on real-time CPU time no higher than its own, and
// SCHED_RESET_ON_FORK on the asking thread, so that a fork cannot carry real time off. Set
// every time; refused, the request still goes, and rtkit says whether it holds.
void MeetGrantersConditions(const Granter& granter) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    limit.rlim_max = static_cast<rlim_t>(granter.maxRealtimeUs);
    limit.rlim_cur = limit.rlim_max / 2;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    sched_param param{};
    if (sched_getparam(0, &param) != 0) return;
    sched_setscheduler(0, sched_getscheduler(0) | SCHED_RESET_ON_FORK, &param);
}

// Asks rtkit (or the portal) for the real-time class for a thread of this process, at the
// highest priority it grants; true when it said yes.
bool AskGranter(pid_t thread) {
    static const Granter granter = FindGranter();
    if (granter.connection == nullptr) return false;
    MeetGrantersConditions(granter);
    DBusMessage* call = DBus().dbus_message_new_method_call(
        granter.service, granter.path, granter.interface, "MakeThreadRealtimeWithPID");
    if (call == nullptr) return false;
    dbus_uint64_t process = static_cast<dbus_uint64_t>(getpid());
    dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
    dbus_uint32_t priority = static_cast<dbus_uint32_t>(granter.maxPriority);
    bool granted = false;
    if (DBus().dbus_message_append_args(call, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &id,
                                        DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)) {
        if (DBusMessage* reply = DBus().dbus_connection_send_with_reply_and_block(
                granter.connection, call, kCallTimeoutMs, nullptr)) {
            granted = true;
            DBus().dbus_message_unref(reply);
        }
    }
    DBus().dbus_message_unref(call);
    return granted;
}

} // namespace

std::atomic<int> gUpdateThreadClass{-1};

ThreadClass RaiseThread(pid_t thread, int priority) {
    // SCHED_RESET_ON_FORK: a child of that thread starts in the normal class.
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return ThreadClass::Realtime;
    // Without the privilege, rtkit hands out the real-time class, for any thread of this
    // process.
    if (AskGranter(thread) && InRealtimeClass(thread)) return ThreadClass::Realtime;
    // Refused: the most the limits allow of a raised nice value.
    return RaiseNice(thread);
}

ThreadClass RaiseNice(pid_t thread) {
    for (int nice = -11; nice < 0; ++nice) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
            return ThreadClass::RaisedNice;
    }
    return ThreadClass::Normal;
}

pid_t ThisThread() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool InRealtimeClass(pid_t thread) {
    const int policy = sched_getscheduler(thread);
    return policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER;
}

} // namespace bass
