// The scheduling class of the threads that feed the device: the update thread and the server
// clients' own threads. As root the real-time class is set directly; otherwise rtkit hands it
// out over D-Bus (libdbus, opened at run time), as it does for a desktop's players.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace bass {

// Puts a thread of this process in the real-time class (SCHED_FIFO at priority, else through
// rtkit over D-Bus), falling back to the highest nice value allowed. Returns what it got.
// May wait for D-Bus: called from the control thread (or the library's reopening thread) for
// an audio thread before it has audio to serve, never from the audio thread itself.
enum class ThreadClass { Realtime, RaisedNice, Normal };
ThreadClass RaiseThread(pid_t thread, int priority);
// The server clients' own threads: under the servers' (PulseAudio 5, PipeWire 88).
constexpr int kDeviceThreadPriority = 4;
// The normal class with the highest nice value the limits allow, down to -11. Any thread.
ThreadClass RaiseNice(pid_t thread);
static_assert(std::atomic<pid_t>::is_always_lock_free);
// The calling thread's id for RaiseThread. Any thread; one system call, no wait.
pid_t ThisThread() noexcept;
// Whether that thread already runs in a real-time class (a server's library may raise its
// own threads). Any thread.
bool InRealtimeClass(pid_t thread);
// What the update thread got, for the log (-1 until it has asked). Any thread.
extern std::atomic<int> gUpdateThreadClass;

} // namespace bass
