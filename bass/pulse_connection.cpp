/*
 * Opens a connection to a PulseAudio server, bounds the waits on it, and takes it down again. The
 * caller's thread sleeps on the threaded main loop while the loop's thread handles replies and
 * signals it. A query holds the loop's lock from the request through PulseWait to PulseQueryDone,
 * which releases it.
 */
#include "pulse_connection.h"
#include "pulse_library.h"

namespace bass {

// pa_threaded_mainloop_wait has no time limit of its own, so a timer event on the same loop
// supplies one by signalling it. Made with the loop locked, as the event joins the running loop.
PulseDeadline::PulseDeadline(pa_threaded_mainloop* loop) : loop_(loop) {
    timeval when{};
    Pulse().pa_gettimeofday(&when);
    Pulse().pa_timeval_add(&when, kPulseTimeoutUs);
    api_ = Pulse().pa_threaded_mainloop_get_api(loop);
    event_ = api_->time_new(api_, &when, &PulseDeadline::OnPassed, this);
}

PulseDeadline::~PulseDeadline() {
    // Freed with the loop still locked, so OnPassed cannot run on an object that is gone.
    if (event_) api_->time_free(event_);
}

void PulseDeadline::OnPassed(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    auto& self = *static_cast<PulseDeadline*>(user);
    self.passed_ = true;
    Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
}

// Takes over the caller's reference to op. True means only that the time did not run out: a null
// op or a dead context also gives true, and PulseQueryDone then checks the context.
bool PulseWait(pa_threaded_mainloop* loop, pa_context* context, pa_operation* op) {
    if (op == nullptr) return true;
    const PulseDeadline deadline(loop);
    while (Pulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(context)) && !deadline.passed()) {
        // Only a signal ends this sleep, so the operation's callback must send one. Any signal on
        // the loop does, hence the conditions are tested again.
        Pulse().pa_threaded_mainloop_wait(loop);
    }
    // Once cancelled, the operation's callback no longer runs, so a late reply cannot write into
    // the caller's variables.
    if (deadline.passed()) Pulse().pa_operation_cancel(op);
    Pulse().pa_operation_unref(op);
    return !deadline.passed();
}

bool PulseQueryDone(pa_threaded_mainloop* loop, pa_context* context, bool answered,
                    std::string* reason) {
    const bool good = answered && PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(context));
    if (!good)
        *reason =
            answered ? Pulse().pa_strerror(Pulse().pa_context_errno(context)) : kPulseNoAnswer;
    // Unlocks on success and failure alike, after the context's error has been read.
    Pulse().pa_threaded_mainloop_unlock(loop);
    return good;
}

// *loop and *context are set as soon as each is made, so that after a failure the caller can hand
// them to PulseDisconnect. On success the loop is left unlocked.
bool PulseConnect(const char* threadName, pa_context_notify_cb_t onState, void* user,
                  pa_threaded_mainloop** loop, pa_context** context, std::string* reason) {
    if (!OpenPulse(reason)) return false;
    *loop = Pulse().pa_threaded_mainloop_new();
    if (*loop == nullptr) {
        *reason = "cannot start the PulseAudio client";
        return false;
    }
    Pulse().pa_threaded_mainloop_set_name(*loop, threadName);
    pa_proplist* props = Pulse().pa_proplist_new();
    Pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Klavetta");
    Pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "klavetta");
    Pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "io.github.klavetta.Klavetta");
    *context = Pulse().pa_context_new_with_proplist(Pulse().pa_threaded_mainloop_get_api(*loop),
                                                    "Klavetta", props);
    Pulse().pa_proplist_free(props);
    if (*context == nullptr) {
        *reason = "cannot start the PulseAudio client";
        return false;
    }
    Pulse().pa_context_set_state_callback(*context, onState, user);
    // Without a running server this fails rather than starting one. No lock is needed yet, as the
    // loop's thread has not started.
    if (Pulse().pa_context_connect(*context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *reason = Pulse().pa_strerror(Pulse().pa_context_errno(*context));
        return false;
    }
    // Taken before the start, so the new thread cannot change the context's state until the wait
    // below begins.
    Pulse().pa_threaded_mainloop_lock(*loop);
    if (Pulse().pa_threaded_mainloop_start(*loop) < 0) {
        Pulse().pa_threaded_mainloop_unlock(*loop);
        *reason = "cannot start the PulseAudio client's thread";
        return false;
    }
    pa_context* c = *context;
    if (!PulseWaitUntil(
            *loop, c, [&] { return Pulse().pa_context_get_state(c) == PA_CONTEXT_READY; },
            [&] { return !PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(c)); }, reason))
        return false;
    Pulse().pa_threaded_mainloop_unlock(*loop);
    return true;
}

void PulseDisconnect(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream) {
    if (loop == nullptr) return;
    Pulse().pa_threaded_mainloop_lock(loop);
    if (stream) {
        // The callbacks go first: disconnecting changes the state, which would otherwise call back
        // into an owner being torn down.
        Pulse().pa_stream_set_write_callback(stream, nullptr, nullptr);
        Pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
        Pulse().pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        Pulse().pa_stream_set_moved_callback(stream, nullptr, nullptr);
        Pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
        Pulse().pa_stream_disconnect(stream);
        Pulse().pa_stream_unref(stream);
    }
    if (context) {
        Pulse().pa_context_set_state_callback(context, nullptr, nullptr);
        Pulse().pa_context_set_subscribe_callback(context, nullptr, nullptr);
        Pulse().pa_context_disconnect(context);
        Pulse().pa_context_unref(context);
    }
    // Stopping joins the loop's thread, which needs this lock to finish.
    Pulse().pa_threaded_mainloop_unlock(loop);
    Pulse().pa_threaded_mainloop_stop(loop);
    Pulse().pa_threaded_mainloop_free(loop);
}

} // namespace bass
