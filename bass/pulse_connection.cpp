/*
 * Opens and closes a connection to a PulseAudio server and puts a time limit on the waits in
 * between. A caller holding the loop's lock sleeps in a wait that releases it, while the loop's
 * thread runs the callbacks that signal it awake. The limit is a timer on that same loop, so a
 * silent server ends a wait just as an answer would. A query is one or more PulseWait calls closed
 * by PulseQueryDone, which gives up the lock.
 */
#include "pulse_connection.h"

namespace bass {

PulseDeadline::PulseDeadline(pa_threaded_mainloop* loop) : loop_(loop) {
    timeval when{};
    pa_gettimeofday(&when);
    // The timer takes an absolute wall-clock time: made at 12:00:00, it is due at 12:00:03.
    pa_timeval_add(&when, kPulseTimeoutUs);
    api_ = pa_threaded_mainloop_get_api(loop);
    event_ = api_->time_new(api_, &when, &PulseDeadline::OnPassed, this);
}

PulseDeadline::~PulseDeadline() {
    // A timer left on the loop would later fire into a destroyed object.
    if (event_) api_->time_free(event_);
}

void PulseDeadline::OnPassed(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    auto& self = *static_cast<PulseDeadline*>(user);
    self.passed_ = true;
    // With a silent server nothing else would wake the waiter to see passed_.
    pa_threaded_mainloop_signal(self.loop_, 0);
}

bool PulseWait(pa_threaded_mainloop* loop, pa_context* context, pa_operation* op) {
    // A request that could not be sent gives a null op; PulseQueryDone then finds out whether the
    // connection is to blame.
    if (op == nullptr) return true;
    const PulseDeadline deadline(loop);
    // Other callbacks signal the loop too, so each wake checks again. A failed connection also
    // ends the loop but counts as answered here; PulseQueryDone reports it.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !deadline.passed()) {
        pa_threaded_mainloop_wait(loop);
    }
    // The context holds its own reference, so dropping ours would not stop a late callback from
    // writing to data the caller has given up.
    if (deadline.passed()) pa_operation_cancel(op);
    pa_operation_unref(op);
    return !deadline.passed();
}

bool PulseQueryDone(pa_threaded_mainloop* loop, pa_context* context, bool answered,
                    std::string* reason) {
    const bool good = answered && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    // The error is read before the unlock, while the loop's thread cannot change it.
    if (!good) *reason = answered ? pa_strerror(pa_context_errno(context)) : kPulseNoAnswer;
    pa_threaded_mainloop_unlock(loop);
    return good;
}

bool PulseConnect(const char* threadName, pa_context_notify_cb_t onState, void* user,
                  pa_threaded_mainloop** loop, pa_context** context, std::string* reason) {
    *loop = pa_threaded_mainloop_new();
    if (*loop == nullptr) {
        *reason = "cannot start the PulseAudio client";
        return false;
    }
    pa_threaded_mainloop_set_name(*loop, threadName);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Klavetta");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "klavetta");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "io.github.klavetta.Klavetta");
    *context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(*loop), "Klavetta", props);
    pa_proplist_free(props);
    if (*context == nullptr) {
        *reason = "cannot start the PulseAudio client";
        return false;
    }
    pa_context_set_state_callback(*context, onState, user);
    if (pa_context_connect(*context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *reason = pa_strerror(pa_context_errno(*context));
        return false;
    }
    // Held before the thread starts, so that no state change is signalled before the wait below is
    // ready for it.
    pa_threaded_mainloop_lock(*loop);
    if (pa_threaded_mainloop_start(*loop) < 0) {
        pa_threaded_mainloop_unlock(*loop);
        *reason = "cannot start the PulseAudio client's thread";
        return false;
    }
    pa_context* c = *context;
    // On failure this has already unlocked the loop.
    if (!PulseWaitUntil(
            *loop, c, [&] { return pa_context_get_state(c) == PA_CONTEXT_READY; },
            [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }, reason))
        return false;
    pa_threaded_mainloop_unlock(*loop);
    return true;
}

void PulseDisconnect(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream) {
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    if (stream) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    // The stop joins the loop's thread, which needs this lock to finish; holding it would
    // deadlock.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

} // namespace bass
