// Recording as a client of a PulseAudio server (PulseAudio itself, or PipeWire's PulseAudio
// service): a record stream on a source, on a main loop of its own (listing.h).
//
// Threads: the loop's thread runs the read callback, the rings' only writer; everything the
// opening thread does to the connection happens under the loop's lock.
#include "backend.h"
#include "capture_rings.h"
#include "pulse_connection.h"
#include "pulse_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bass {
namespace {

constexpr std::size_t kFrameBytes = 4; // 16-bit stereo

class PulseCapture final : public CaptureRings {
public:
    explicit PulseCapture(const CaptureRequest& request)
        : CaptureRings(request), request_(request) {}

    // Nothing is recorded after this: the loop's thread is joined.
    ~PulseCapture() override { PulseDisconnect(loop_, context_, stream_); }

    bool connect(std::string* reason) {
        return PulseConnect("klavetta-in", &PulseCapture::OnContextState, this, &loop_, &context_,
                            reason);
    }

    // The server's sources in its own order.
    bool list(std::vector<InputListing>* inputs, std::string* reason) {
        struct Query {
            pa_threaded_mainloop* loop;
            std::vector<InputListing> inputs;
            std::string defaultSource;
            bool onPipeWire = false;
        } query{loop_, {}, {}};
        Pulse().pa_threaded_mainloop_lock(loop_);
        bool answered = PulseWait(loop_, context_,
                                  Pulse().pa_context_get_server_info(
                                      context_,
                                      [](pa_context*, const pa_server_info* info, void* user) {
                                          auto& q = *static_cast<Query*>(user);
                                          if (info && info->default_source_name)
                                              q.defaultSource = info->default_source_name;
                                          if (info && info->server_name)
                                              q.onPipeWire = std::strstr(info->server_name,
                                                                         "PipeWire") != nullptr;
                                          Pulse().pa_threaded_mainloop_signal(q.loop, 0);
                                      },
                                      &query));
        answered = answered &&
                   PulseWait(loop_, context_,
                             Pulse().pa_context_get_source_info_list(
                                 context_,
                                 [](pa_context*, const pa_source_info* info, int eol, void* user) {
                                     auto& q = *static_cast<Query*>(user);
                                     if (eol == 0 && info && info->name) {
                                         q.inputs.push_back(InputListing{
                                             info->name,
                                             info->description ? info->description : info->name,
                                             info->monitor_of_sink != PA_INVALID_INDEX, false});
                                     }
                                     Pulse().pa_threaded_mainloop_signal(q.loop, 0);
                                 },
                                 &query));
        if (!PulseQueryDone(loop_, context_, answered, reason)) return false;
        for (InputListing& input : query.inputs) input.isDefault = input.id == query.defaultSource;
        onPipeWire_ = query.onPipeWire;
        *inputs = std::move(query.inputs);
        return true;
    }

    // Finds the source, then records from it.
    bool open(const std::string& monitorOf, std::string* reason) {
        std::vector<InputListing> inputs;
        if (!list(&inputs, reason)) return false;
        if (!monitorOf.empty()) {
            if (!findMonitorOf(monitorOf, reason)) return false;
        } else if (!takeInput(inputs, request_.source, reason)) {
            return false;
        }
        return startRecording(reason);
    }

private:
    // The monitor source of the sink of that name.
    bool findMonitorOf(const std::string& sink, std::string* reason) {
        struct Query {
            pa_threaded_mainloop* loop;
            std::string monitor;
        } query{loop_, {}};
        Pulse().pa_threaded_mainloop_lock(loop_);
        const bool answered =
            PulseWait(loop_, context_,
                      Pulse().pa_context_get_sink_info_by_name(
                          context_, sink.c_str(),
                          [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                              auto& q = *static_cast<Query*>(user);
                              if (eol == 0 && info && info->monitor_source_name)
                                  q.monitor = info->monitor_source_name;
                              Pulse().pa_threaded_mainloop_signal(q.loop, 0);
                          },
                          &query));
        if (!PulseQueryDone(loop_, context_, answered, reason)) return false;
        if (query.monitor.empty()) {
            *reason = "the output's sink (" + sink + ") has no monitor to record";
            return false;
        }
        source_ = query.monitor;
        isMonitor_ = true;
        return true;
    }

    bool startRecording(std::string* reason) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, request_.rateHz, 2};
        pa_proplist* props = Pulse().pa_proplist_new();
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Klavetta recording");
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test");
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_ICON_NAME, "klavetta");
        Pulse().pa_threaded_mainloop_lock(loop_);
        stream_ = Pulse().pa_stream_new_with_proplist(context_, "Klavetta recording", &spec,
                                                      nullptr, props);
        Pulse().pa_proplist_free(props);
        if (stream_ == nullptr) {
            *reason = Pulse().pa_strerror(Pulse().pa_context_errno(context_));
            Pulse().pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        Pulse().pa_stream_set_state_callback(stream_, &PulseCapture::OnStreamState, this);
        Pulse().pa_stream_set_read_callback(stream_, &PulseCapture::OnRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // PipeWire's service runs the graph at a shorter cycle than the fragment: asked 256
        // frames, the output broke every fifth of a second (runs of 200 silent frames) on a
        // loaded machine; twice that held.
        const int blockFrames = onPipeWire_
                                    ? std::max(request_.blockFrames, 2 * kShortestGraphBlockFrames)
                                    : request_.blockFrames;
        attr.fragsize = static_cast<std::uint32_t>(blockFrames * kFrameBytes);
        // Never moved: a measurement that went on from another source would mean nothing; a
        // source that goes ends the recording (lost).
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (Pulse().pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            *reason = Pulse().pa_strerror(Pulse().pa_context_errno(context_));
            Pulse().pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        if (!PulseWaitUntil(
                loop_, context_,
                [&] { return Pulse().pa_stream_get_state(stream_) == PA_STREAM_READY; },
                [&] { return !PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(stream_)); }, reason))
            return false;
        // The source's latency once our stream has set it (a monitor's: what the server holds
        // between the sink's mix and us).
        struct Query {
            pa_threaded_mainloop* loop;
            pa_usec_t latencyUs = 0;
        } query{loop_};
        const bool answered =
            PulseWait(loop_, context_,
                      Pulse().pa_context_get_source_info_by_name(
                          context_, source_.c_str(),
                          [](pa_context*, const pa_source_info* info, int eol, void* user) {
                              auto& q = *static_cast<Query*>(user);
                              if (eol == 0 && info)
                                  q.latencyUs =
                                      info->latency != 0 ? info->latency : info->configured_latency;
                              Pulse().pa_threaded_mainloop_signal(q.loop, 0);
                          },
                          &query));
        if (!answered) {
            *reason = kPulseNoAnswer;
            Pulse().pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        latencyMs_ = static_cast<double>(query.latencyUs) / 1000.0;
        Pulse().pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    void markLostWithServersWords() {
        const int code = Pulse().pa_context_errno(context_);
        markLost(code != 0 ? Pulse().pa_strerror(code) : "the sound server closed the recording");
    }

    static void OnContextState(pa_context* context, void* user) {
        auto& self = *static_cast<PulseCapture*>(user);
        if (self.stream_ != nullptr && !PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(context)))
            self.markLostWithServersWords();
        Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void OnStreamState(pa_stream* stream, void* user) {
        auto& self = *static_cast<PulseCapture*>(user);
        const pa_stream_state_t state = Pulse().pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self.markLostWithServersWords();
        Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
    }

    // Recorded frames have arrived: into the rings, then one stamp for all of them.
    static void OnRead(pa_stream* stream, std::size_t, void* user) {
        auto& self = *static_cast<PulseCapture*>(user);
        const std::int64_t arrivedNs = MonotonicNs();
        while (Pulse().pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (Pulse().pa_stream_peek(stream, &data, &bytes) < 0) {
                self.markLostWithServersWords();
                return;
            }
            if (bytes == 0) break; // nothing after all
            // No data with a length: the server lost that much (an overrun); it stays in the
            // recording as silence, so that later frames keep their place in time.
            self.record(static_cast<const std::int16_t*>(data), bytes / kFrameBytes);
            Pulse().pa_stream_drop(stream);
        }
        self.stamp(arrivedNs);
    }

    const CaptureRequest request_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool onPipeWire_ = false; // PipeWire's PulseAudio service (the opening thread)
};

} // namespace

const Inputs kPulseInputs = ServerInputs<PulseCapture>();

} // namespace bass
