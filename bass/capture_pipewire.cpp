// Recording as a PipeWire client of our own: an input stream linked to a source, or to a
// sink's monitor (listing.h).
//
// Threads: the registry and the stream's state are kept on the loop's thread (read under its
// lock); the graph's data thread runs the process callback, the rings' only writer.
#include "backend.h"
#include "capture_rings.h"
#include "pipewire_common.h"
#include "pipewire_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bass {
namespace {

constexpr std::size_t kFrameBytes = 4;
constexpr const char* kMonitorSuffix = ".monitor";
// How long the graph may take to say its delay once the stream runs.
constexpr auto kDelayWait = std::chrono::milliseconds(200);

class PipeWireCapture final : public CaptureRings {
public:
    explicit PipeWireCapture(const CaptureRequest& request)
        : CaptureRings(request), request_(request) {}

    ~PipeWireCapture() override {
        if (loop_ == nullptr) return;
        PipeWire().pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&streamListener_);
            PipeWire().pw_stream_destroy(stream_); // nothing recorded after this
        }
        PipeWire().pw_thread_loop_unlock(loop_);
    } // graph_ then disconnects and joins the loop's thread

    // Connects and learns the sources, the sinks and the default source; false with *reason
    // when no server answers.
    bool connect(std::string* reason) {
        const bool connected = graph_.connect("klavetta-in", reason);
        loop_ = graph_.loop();
        return connected;
    }

    // The server's loss, or the stream's, as the graph keeps it.
    bool lost(std::string* reason) const override { return graph_.lost(reason); }

    // Sources as they are, sinks as their monitors, in the registry's order. A monitor is
    // named as PulseAudio names it (and PipeWire's PulseAudio service): "<sink>.monitor".
    bool list(std::vector<InputListing>* inputs, std::string* /*reason*/) const {
        inputs->clear();
        PipeWire().pw_thread_loop_lock(loop_);
        for (const PipeWireGraph::Node& n : graph_.nodes()) {
            if (n.isSink)
                inputs->push_back(InputListing{n.name + kMonitorSuffix,
                                               "Monitor of " + n.description, true, false});
            else
                inputs->push_back(
                    InputListing{n.name, n.description, false, n.name == graph_.defaultSource()});
        }
        PipeWire().pw_thread_loop_unlock(loop_);
        return true;
    }

    // Finds the source, then records from it once the graph runs the stream.
    bool open(const std::string& monitorOf, std::string* reason) {
        std::vector<InputListing> inputs;
        list(&inputs, reason);
        if (!monitorOf.empty()) {
            const auto sink = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) {
                return i.isMonitor && i.id == monitorOf + kMonitorSuffix;
            });
            if (sink == inputs.end()) {
                *reason = "the output's sink (" + monitorOf + ") is gone";
                return false;
            }
            source_ = sink->id;
            isMonitor_ = true;
        } else if (!takeInput(inputs, request_.source, reason)) {
            return false;
        }
        return startRecording(reason);
    }

private:
    bool startRecording(std::string* reason) {
        // A monitor is the sink itself, recorded as it plays.
        const std::string target =
            isMonitor_ ? source_.substr(0, source_.size() - std::strlen(kMonitorSuffix)) : source_;
        char latency[32];
        std::snprintf(latency, sizeof latency, "%d/%u",
                      std::max(request_.blockFrames, kShortestGraphBlockFrames), request_.rateHz);
        pw_properties* props = PipeWire().pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Test",
            PW_KEY_MEDIA_NAME, "Klavetta recording", PW_KEY_APP_NAME, "Klavetta", PW_KEY_APP_ID,
            kPipeWireAppId, PW_KEY_APP_ICON_NAME, "klavetta", PW_KEY_NODE_NAME, "klavetta-capture",
            PW_KEY_NODE_DESCRIPTION, "Klavetta recording", PW_KEY_NODE_LATENCY, latency,
            PW_KEY_TARGET_OBJECT, target.c_str(),
            // A measurement that went on from another source would mean nothing.
            PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        if (isMonitor_) PipeWire().pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");

        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireCapture::OnStreamState;
            e.process = &PipeWireCapture::OnProcess;
            return e;
        }();
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        PipeWire().pw_thread_loop_lock(loop_);
        if (!OpenS16StereoStream(graph_.core(), "Klavetta recording", props, &streamEvents,
                                 &streamListener_, this, PW_DIRECTION_INPUT, request_.rateHz, flags,
                                 &stream_)) {
            PipeWire().pw_thread_loop_unlock(loop_);
            *reason = "PipeWire refused the recording's stream";
            return false;
        }
        // A server with no session manager takes the stream and never links it.
        const auto deadline = std::chrono::steady_clock::now() + kPipeWireTimeout;
        while (state_ != PW_STREAM_STATE_STREAMING && state_ != PW_STREAM_STATE_ERROR &&
               !lost(nullptr) && std::chrono::steady_clock::now() < deadline)
            PipeWire().pw_thread_loop_timed_wait(loop_, 1);
        const bool streaming = state_ == PW_STREAM_STATE_STREAMING && !lost(nullptr);
        PipeWire().pw_thread_loop_unlock(loop_);
        if (!streaming) {
            if (!lost(reason))
                *reason = "the PipeWire server did not link the recording to " + source_ +
                          " (does a session manager run?)";
            return false;
        }
        latencyMs_ = graphDelayMs();
        return true;
    }

    // The graph's delay for the stream as pw_stream_get_time_n says it once the graph has
    // run it, in ms; 0 when it says none by kDelayWait.
    double graphDelayMs() {
        const auto deadline = std::chrono::steady_clock::now() + kDelayWait;
        for (;;) {
            pw_time time{};
            PipeWire().pw_thread_loop_lock(loop_);
            const int got = PipeWire().pw_stream_get_time_n(stream_, &time, sizeof time);
            PipeWire().pw_thread_loop_unlock(loop_);
            if (got == 0 && time.rate.denom != 0 && time.now != 0)
                return std::max<double>(0.0, static_cast<double>(time.delay)) * 1000.0 *
                       time.rate.num / time.rate.denom;
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static void OnStreamState(void* user, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto& self = *static_cast<PipeWireCapture*>(user);
        self.state_ = state;
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self.started_))
            self.graph_.markLost(error ? error : "the PipeWire recording was disconnected");
        if (state == PW_STREAM_STATE_STREAMING) self.started_ = true;
        PipeWire().pw_thread_loop_signal(self.loop_, false);
    }

    // A graph cycle has recorded a block: into the rings. The data thread; never blocks.
    static void OnProcess(void* user) {
        auto& self = *static_cast<PipeWireCapture*>(user);
        const std::int64_t arrivedNs = MonotonicNs();
        pw_buffer* buffer = PipeWire().pw_stream_dequeue_buffer(self.stream_);
        if (buffer == nullptr) return;
        const spa_data& data = buffer->buffer->datas[0];
        if (data.data != nullptr && data.chunk != nullptr) {
            const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
            self.record(reinterpret_cast<const std::int16_t*>(
                            static_cast<const std::uint8_t*>(data.data) + offset),
                        size / kFrameBytes);
        }
        PipeWire().pw_stream_queue_buffer(self.stream_, buffer);
        self.stamp(arrivedNs);
    }

    const CaptureRequest request_;
    PipeWireGraph graph_;
    pw_thread_loop* loop_ = nullptr; // graph_'s, once connected
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    // The loop's thread, read under its lock.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool started_ = false;
};

} // namespace

const Inputs kPipeWireInputs = ServerInputs<PipeWireCapture>();

} // namespace bass
