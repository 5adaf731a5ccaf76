// What our two PulseAudio clients share (the output's, device_pulse.cpp, and the recording's,
// capture_pulse.cpp): the connection, and waits on the server that end by a deadline, since a
// server that takes the connection and then hangs must not hold the caller for good.
//
// Threads: the caller's (a control thread); every wait is made with the loop locked.
#pragma once

#include "pulse_library.h"

#include <string>

namespace bass {

// How long any one wait on the server may take (a PipeWire server is given as long).
inline constexpr pa_usec_t kPulseTimeoutUs = 3 * PA_USEC_PER_SEC;
inline constexpr const char* kPulseNoAnswer =
    "the sound server took the connection but did not answer";

// Passed kPulseTimeoutUs after it is made. Made and dropped with the loop locked.
class PulseDeadline {
public:
    explicit PulseDeadline(pa_threaded_mainloop* loop);
    ~PulseDeadline();
    PulseDeadline(const PulseDeadline&) = delete;
    PulseDeadline& operator=(const PulseDeadline&) = delete;
    bool passed() const { return passed_; }

private:
    static void OnPassed(pa_mainloop_api*, pa_time_event*, const timeval*, void* user);
    pa_threaded_mainloop* loop_;
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

// With the loop locked: waits until ready() holds. Once failed() holds instead, or the server
// has not answered by the deadline, its words go to *reason, the loop is unlocked and the
// answer is false. The callbacks that make either hold must signal the loop.
template <class Ready, class Failed>
bool PulseWaitUntil(pa_threaded_mainloop* loop, pa_context* context, Ready ready, Failed failed,
                    std::string* reason) {
    const PulseDeadline deadline(loop);
    while (!ready()) {
        if (failed() || deadline.passed()) {
            *reason = deadline.passed() ? kPulseNoAnswer
                                        : Pulse().pa_strerror(Pulse().pa_context_errno(context));
            Pulse().pa_threaded_mainloop_unlock(loop);
            return false;
        }
        Pulse().pa_threaded_mainloop_wait(loop);
    }
    return true;
}

// With the loop locked: waits for an operation's end (its callback signals the loop) and
// drops it; false when the server did not answer by the deadline. A null op is done.
bool PulseWait(pa_threaded_mainloop* loop, pa_context* context, pa_operation* op);

// With the loop locked, after the PulseWait calls of a query: true when they were answered
// (`answered`) on a connection still good; else the reason in *reason. Unlocks the loop.
bool PulseQueryDone(pa_threaded_mainloop* loop, pa_context* context, bool answered,
                    std::string* reason);

// Makes the loop (its thread named threadName) and a context that says it is Klavetta, with
// onState (which must signal the loop) as its state callback, connects and waits until the
// context is ready; false with *reason when no server answers. Whatever the answer, the loop
// and context made are the caller's to free, and the loop is unlocked.
bool PulseConnect(const char* threadName, pa_context_notify_cb_t onState, void* user,
                  pa_threaded_mainloop** loop, pa_context** context, std::string* reason);

// Ends what PulseConnect made and the stream on it (null when none): the stream's callbacks
// are cleared first, so that none runs on an object being destroyed, and the loop's thread is
// joined before the loop is freed. Takes the loop's lock itself. A null loop is nothing.
void PulseDisconnect(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream);

} // namespace bass
