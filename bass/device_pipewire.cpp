// The device as a PipeWire client of our own (SDL_AUDIODRIVER=pipewire).
//
// SDL 2.26's PipeWire driver hands the graph one device period per cycle whatever the cycle
// asks for, so a graph that runs at another rate or quantum (a 48 kHz sink under a 44.1 kHz
// stream) hears gaps and jumps every few cycles. Ours fills exactly what each cycle asks for,
// from the rings, on the graph's real-time data thread (PW_STREAM_FLAG_RT_PROCESS), and asks
// for a quantum of about one device period through node.latency.
#include "backend.h"
#include "pipewire_common.h"
#include "pipewire_library.h"
#include "realtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <time.h>

namespace bass {
namespace {

constexpr std::size_t kFrameBytes = 4;

constexpr std::uint32_t QuantumFramesToAsk(int periodFrames) {
    std::uint32_t frames = 1;
    while (frames < static_cast<std::uint32_t>(periodFrames)) frames *= 2;
    return frames;
}
static_assert(QuantumFramesToAsk(221) == 256);

// Below a device period, the ring holds one cycle's pull and what the graph takes before
// the next update pass: passes then come a millisecond apart (the library's shortest gap),
// and half a millisecond more covers a pass that wakes late.
constexpr double kPassRoomMs = 1.5;
// The graph's cycles go down to 32 frames, but one that short leaves a real-time thread no
// room on a busy machine (pw-play at 2 ms broke 24 times in 7 s with every core busy): the
// shortest quantum asked is 64 frames, 1.3 to 1.5 ms.
constexpr std::uint32_t kShortestQuantumFrames = 64;

// The quantum a stream of bufferFrames asks the graph for. A short buffer: the largest power
// of two that leaves the ring kPassRoomMs (passRoomFrames) beside one pull, down to
// kShortestQuantumFrames. Otherwise the largest power of two that leaves the ring, after one
// cycle's pull, a cycle more and the update pass's rendering (ringFrames) to draw on; never
// below the device period's. At 44.1 kHz and a 5 ms update period (a ring of 265 frames) a
// 27 ms buffer asks 256 frames, 30 ms 512, 60 ms 1024: a long buffer lets the whole graph run
// at a long quantum; a 3 ms buffer asks 64 frames, 5 ms 128.
constexpr std::uint32_t QuantumFramesForBuffer(int bufferFrames, int ringFrames, int periodFrames,
                                               int passRoomFrames) {
    std::uint32_t frames = QuantumFramesToAsk(periodFrames);
    while (frames > kShortestQuantumFrames &&
           static_cast<long>(frames) + passRoomFrames > bufferFrames)
        frames /= 2;
    while (static_cast<long>(frames) * 4 + ringFrames <= bufferFrames) frames *= 2;
    return frames;
}
static_assert(QuantumFramesForBuffer(1191, 265, 221, 66) == 256);
static_assert(QuantumFramesForBuffer(1323, 265, 221, 66) == 512);
static_assert(QuantumFramesForBuffer(2646, 265, 221, 66) == 1024);
static_assert(QuantumFramesForBuffer(485, 485, 221, 66) == 256); // 11 ms
static_assert(QuantumFramesForBuffer(221, 221, 221, 66) == 128); // 5 ms
static_assert(QuantumFramesForBuffer(132, 132, 221, 66) == 64);  // 3 ms

class PipeWireClient final : public Device {
public:
    static constexpr const char* kDriver = "pipewire";

    explicit PipeWireClient(const DeviceRequest& request) : request_(request) {}

    ~PipeWireClient() override {
        if (loop_ == nullptr) return;
        PipeWire().pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&streamListener_);
            PipeWire().pw_stream_destroy(stream_);
        }
        PipeWire().pw_thread_loop_unlock(loop_);
    } // graph_ then disconnects and joins the loop's thread

    // Connects and learns the sinks and the default one; false with *reason when no server
    // answers.
    bool connect(std::string* reason) {
        const bool connected = graph_.connect("klavetta-out", reason);
        loop_ = graph_.loop();
        return connected;
    }

    // The sinks the registry names now (its listener keeps them on the loop's thread, hence
    // the lock); never fails once connected.
    bool list(std::vector<OutputListing>* devices, std::string* /*reason*/) const {
        devices->clear();
        PipeWire().pw_thread_loop_lock(loop_);
        for (const Sink& s : graph_.nodes())
            if (s.isSink)
                devices->push_back(
                    OutputListing{s.description, s.name == graph_.defaultSink(), s.name});
        PipeWire().pw_thread_loop_unlock(loop_);
        return true;
    }

    bool open(DeviceError* error, std::string* reason) {
        std::string target;
        PipeWire().pw_thread_loop_lock(loop_);
        std::vector<Sink> sinks;
        for (const Sink& s : graph_.nodes())
            if (s.isSink) sinks.push_back(s);
        const std::string defaultSink = graph_.defaultSink();
        PipeWire().pw_thread_loop_unlock(loop_);
        const auto named = [&](const std::string& name) {
            return std::find_if(sinks.begin(), sinks.end(),
                                [&](const Sink& s) { return s.name == name; });
        };
        if (!request_.id.empty()) {
            if (named(request_.id) == sinks.end()) {
                *error = DeviceError::NoSuchDevice;
                *reason = "the output device " + std::to_string(request_.number) + " is gone (" +
                          request_.id + ")";
                return false;
            }
            target = request_.id;
        } else if (request_.number > 0) {
            if (request_.number > static_cast<int>(sinks.size())) {
                *error = DeviceError::NoSuchDevice;
                *reason = "no output device " + std::to_string(request_.number);
                return false;
            }
            target = sinks[request_.number - 1].name;
        }
        target_ = target;
        const std::string targetName = target.empty() ? defaultSink : target;
        name_ = targetName.empty() ? "default" : targetName;
        if (const auto s = named(targetName); s != sinks.end()) name_ = s->description;

        // The graph rounds the latency asked down to a power of two of frames at its own rate:
        // a device period (221 frames at 44.1 kHz) became 128 frames at 48 kHz, a 2.7 ms cycle
        // that a busy or virtual machine breaks. Asking the next power of two at our rate
        // gives 256 frames at 44.1 or 48 kHz, 5.3 to 5.8 ms.
        askedQuantumFrames_ = QuantumFramesToAsk(request_.periodFrames);
        char latency[32];
        std::snprintf(latency, sizeof latency, "%u/%u", askedQuantumFrames_, request_.rateHz);
        pw_properties* props = PipeWire().pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Test", PW_KEY_MEDIA_NAME, "Klavetta output", PW_KEY_APP_NAME, "Klavetta",
            PW_KEY_APP_ID, kPipeWireAppId, PW_KEY_NODE_DESCRIPTION, "Klavetta",
            PW_KEY_APP_ICON_NAME, "klavetta", PW_KEY_MEDIA_ICON_NAME, "klavetta", PW_KEY_NODE_NAME,
            "klavetta", PW_KEY_NODE_LATENCY, latency, nullptr);
        if (!target.empty())
            PipeWire().pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());

        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireClient::OnStreamState;
            e.process = &PipeWireClient::OnProcess;
            return e;
        }();
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        PipeWire().pw_thread_loop_lock(loop_);
        if (!OpenS16StereoStream(graph_.core(), "Klavetta output", props, &streamEvents,
                                 &streamListener_, this, PW_DIRECTION_OUTPUT, request_.rateHz,
                                 flags, &stream_)) {
            PipeWire().pw_thread_loop_unlock(loop_);
            *error = DeviceError::OpenFailed;
            *reason = "PipeWire refused the stream";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kPipeWireTimeout;
        while (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING &&
               state_ != PW_STREAM_STATE_ERROR && std::chrono::steady_clock::now() < deadline) {
            PipeWire().pw_thread_loop_timed_wait(loop_, 1);
        }
        const bool ok = state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING;
        PipeWire().pw_thread_loop_unlock(loop_);
        if (!ok) {
            *error = DeviceError::OpenFailed;
            if (!graph_.lost(reason)) *reason = "the PipeWire stream did not start";
        }
        return ok;
    }

    Route route() const override { return Route::PipeWire; }
    const std::string& driver() const override { return driver_; }
    const std::string& name() const override { return name_; }
    std::uint32_t rateHz() const override { return request_.rateHz; }
    // The quantum the graph really runs at, once a cycle has asked.
    int periodFrames() const override {
        const auto frames = lastRequestFrames_.load(std::memory_order_relaxed);
        return frames > 0 ? static_cast<int>(frames) : request_.periodFrames;
    }
    // PipeWire's own data thread asks; a millisecond covers its lateness.
    double minbufMarginMs() const override { return 1.0; }
    // The graph takes what each cycle asks for from the ring, so a buffer may be as short as
    // the shortest quantum asked and the room beside it; one that holds has a millisecond more
    // for the data thread's lateness.
    double shortestBufferMs() const override {
        return kShortestQuantumFrames * 1000.0 / request_.rateHz + kPassRoomMs;
    }
    int pullFrames() const override { return static_cast<int>(askedQuantumFrames_); }

    // The graph holds one cycle and plays it while the next is asked for: that is the
    // device's latency, beyond the ring. The cycle asked follows the buffer, so that a stream
    // with a long buffer does not hold every client of the graph to a short quantum.
    int holdInServer(int bufferFrames, int ringFrames) override {
        const auto passRoomFrames =
            static_cast<int>(std::lround(kPassRoomMs * request_.rateHz / 1000.0));
        const std::uint32_t quantum =
            QuantumFramesForBuffer(bufferFrames, ringFrames, request_.periodFrames, passRoomFrames);
        if (quantum == askedQuantumFrames_) return 0;
        askedQuantumFrames_ = quantum;
        char latency[32];
        std::snprintf(latency, sizeof latency, "%u/%u", quantum, request_.rateHz);
        const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency)};
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        PipeWire().pw_thread_loop_lock(loop_);
        if (stream_) PipeWire().pw_stream_update_properties(stream_, &dict);
        PipeWire().pw_thread_loop_unlock(loop_);
        return 0;
    }

    // Returns once the graph has asked for its first cycle (or 200 ms on), so that the
    // quantum it really runs at is known.
    void start() override {
        stallWatch_.start();
        PipeWire().pw_thread_loop_lock(loop_);
        PipeWire().pw_stream_set_active(stream_, true);
        PipeWire().pw_thread_loop_unlock(loop_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (lastRequestFrames_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // PipeWire's library may have raised its data thread itself; if not, it goes into the
        // real-time class from here, never by a D-Bus call inside a cycle. The first cycles
        // play silence while the rings fill anyway.
        if (const pid_t thread = dataThread_.load(std::memory_order_relaxed);
            thread != 0 && !InRealtimeClass(thread))
            RaiseThread(thread, kDeviceThreadPriority);
    }

    // What the graph says: the delay from our buffer to the device, plus the cycle the buffer
    // waits in (the quantum the graph really runs at: PipeWire rounds the node.latency asked
    // down to a power of two), read over a few hundred ms.
    double measureLatencyMs(const std::atomic<bool>& stop) override {
        for (int k = 0; k < 75 && !stop.load(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        double sum = 0;
        int count = 0;
        for (int k = 0; k < 16 && !stop.load(); ++k) {
            pw_time time{};
            PipeWire().pw_thread_loop_lock(loop_);
            const int got = PipeWire().pw_stream_get_time_n(stream_, &time, sizeof time);
            PipeWire().pw_thread_loop_unlock(loop_);
            const auto frames = lastRequestFrames_.load(std::memory_order_relaxed);
            if (got == 0 && time.rate.denom != 0 && frames > 0) {
                const double delayMs =
                    static_cast<double>(time.delay) * 1000.0 * time.rate.num / time.rate.denom;
                // A cycle's worth waits for the device, and the resampler holds a few frames.
                sum += std::max(0.0, delayMs) +
                       (frames + static_cast<double>(time.buffered)) * 1000.0 / request_.rateHz;
                ++count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count > 0 ? sum / count : 0;
    }

    // The sink our node is linked to (the session manager links it to the default, and
    // moves it when that changes or the sink goes).
    std::string playingOn() const override {
        PipeWire().pw_thread_loop_lock(loop_);
        const Sink* linked = linkedSink();
        std::string now = linked ? linked->description : name_;
        PipeWire().pw_thread_loop_unlock(loop_);
        return now;
    }

    // Its node.name; until the session manager links the stream, the sink it was sent to.
    std::string playingOnId() const override {
        PipeWire().pw_thread_loop_lock(loop_);
        const Sink* linked = linkedSink();
        std::string now =
            linked ? linked->name : (target_.empty() ? graph_.defaultSink() : target_);
        PipeWire().pw_thread_loop_unlock(loop_);
        return now;
    }

    std::uint32_t underflows() const override {
        return missedCycles_.load(std::memory_order_relaxed);
    }

    bool comesBack() const override { return true; }

    bool stalled() const override { return stallWatch_.stalled(); }

    bool lost(std::string* reason) const override { return graph_.lost(reason); }

private:
    using Sink = PipeWireGraph::Node;

    // Under the loop's lock: the sink our node is linked to, if any.
    const Sink* linkedSink() const {
        const std::uint32_t node = stream_ ? PipeWire().pw_stream_get_node_id(stream_) : PW_ID_ANY;
        const Sink* linked = nullptr;
        for (const PipeWireGraph::Link& l : graph_.links()) {
            if (l.outNode != node) continue;
            for (const Sink& s : graph_.nodes())
                if (s.isSink && s.id == l.inNode) linked = &s;
        }
        return linked;
    }

    static void OnStreamState(void* user, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto& self = *static_cast<PipeWireClient*>(user);
        self.state_ = state;
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self.started_))
            self.graph_.markLost(error ? error : "the PipeWire stream was disconnected");
        if (state == PW_STREAM_STATE_STREAMING)
            self.started_ = true;
        else
            self.resync_.store(true, std::memory_order_relaxed); // a pause is no stall
        PipeWire().pw_thread_loop_signal(self.loop_, false);
    }

    // A graph cycle asks for data: fill what it asks for.
    static void OnProcess(void* user) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (self.dataThread_.load(std::memory_order_relaxed) == 0)
            self.dataThread_.store(ThisThread(), std::memory_order_relaxed);
        const std::int64_t nowNs = MonotonicNs();
        self.stallWatch_.note(nowNs);
        pw_buffer* buffer = PipeWire().pw_stream_dequeue_buffer(self.stream_);
        if (buffer == nullptr) return;
        spa_data& data = buffer->buffer->datas[0];
        if (data.data == nullptr) {
            PipeWire().pw_stream_queue_buffer(self.stream_, buffer);
            return;
        }
        std::uint32_t frames = data.maxsize / kFrameBytes;
        if (buffer->requested != 0)
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        self.countMissedCycles(frames, nowNs);
        self.request_.mix(self.request_.user, static_cast<std::int16_t*>(data.data),
                          static_cast<int>(frames));
        self.lastRequestFrames_.store(frames, std::memory_order_relaxed);
        data.chunk->offset = 0;
        data.chunk->stride = kFrameBytes;
        data.chunk->size = frames * kFrameBytes;
        PipeWire().pw_stream_queue_buffer(self.stream_, buffer);
    }

    // Data thread: the graph does not tell a client that it went on without it (a stall of
    // ours, or of the machine), so a cycle that comes two quanta or more after the last is
    // counted as a shortfall: what the sink played meanwhile was not ours.
    void countMissedCycles(std::uint32_t frames, std::int64_t nowNs) noexcept {
        const std::int64_t quantumNs =
            static_cast<std::int64_t>(frames) * 1'000'000'000LL / request_.rateHz;
        if (resync_.exchange(false, std::memory_order_relaxed)) lastCycleNs_ = 0;
        if (lastCycleNs_ != 0 && nowNs - lastCycleNs_ >= 2 * quantumNs)
            missedCycles_.fetch_add(1, std::memory_order_relaxed);
        lastCycleNs_ = nowNs;
    }

    DeviceRequest request_;
    const std::string driver_ = kDriver;
    std::string name_;
    std::string target_; // the sink asked for; empty: the default (control thread)

    PipeWireGraph graph_;
    pw_thread_loop* loop_ = nullptr; // graph_'s, once connected
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool started_ = false;
    std::uint32_t askedQuantumFrames_ = 0; // control thread
    std::atomic<pid_t> dataThread_{0};     // as the first cycle saw it
    StallWatch stallWatch_;                // noted by the data thread every cycle
    std::int64_t lastCycleNs_ = 0;         // data thread only

    std::atomic<std::uint32_t> lastRequestFrames_{0};
    std::atomic<std::uint32_t> missedCycles_{0};
    std::atomic<bool> resync_{false};
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
};

} // namespace

const Outputs kPipeWireOutputs = ServerOutputs<PipeWireClient>();

} // namespace bass
