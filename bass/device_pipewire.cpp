// The device as a PipeWire client of our own (SDL_AUDIODRIVER=pipewire).
//
// SDL 2.26's PipeWire driver hands the graph one device period per cycle whatever the cycle
// asks for, so a graph that runs at another rate or quantum (a 48 kHz sink under a 44.1 kHz
// stream) hears gaps and jumps every few cycles. Ours fills exactly what each cycle asks for,
// from the rings, on the graph's real-time data thread (PW_STREAM_FLAG_RT_PROCESS), and asks
// for a quantum of about one device period through node.latency.
#include "device.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <thread>
#include <time.h>

namespace bass {
namespace {

constexpr int kDeviceThreadPriority = 4;
constexpr const char* kAppId = "io.github.klavetta.Klavetta"; // as the PulseAudio client says
constexpr std::size_t kFrameBytes = 4;
constexpr auto kConnectTimeout = std::chrono::seconds(3);

constexpr std::uint32_t QuantumFramesToAsk(int periodFrames) {
    std::uint32_t frames = 1;
    while (frames < static_cast<std::uint32_t>(periodFrames)) frames *= 2;
    return frames;
}
static_assert(QuantumFramesToAsk(221) == 256);

// The quantum a stream of bufferFrames asks the graph for: the largest power of two that
// leaves the ring, after one cycle's pull, a cycle more and the update pass's rendering
// (ringFrames) to draw on; never below the device period's. At 44.1 kHz and a 5 ms update
// period (a ring of 265 frames) a 27 ms buffer asks 256 frames, 30 ms 512, 60 ms 1024: a
// long buffer lets the whole graph run at a long quantum.
constexpr std::uint32_t QuantumFramesForBuffer(int bufferFrames, int ringFrames,
                                               int periodFrames) {
    std::uint32_t frames = QuantumFramesToAsk(periodFrames);
    while (static_cast<long>(frames) * 4 + ringFrames <= bufferFrames) frames *= 2;
    return frames;
}
static_assert(QuantumFramesForBuffer(1191, 265, 221) == 256);
static_assert(QuantumFramesForBuffer(1323, 265, 221) == 512);
static_assert(QuantumFramesForBuffer(2646, 265, 221) == 1024);

void InitPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class PipeWireClient final : public Device {
public:
    explicit PipeWireClient(const DeviceRequest& request) : request_(request) {}

    ~PipeWireClient() override {
        if (loop_ == nullptr) return;
        pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
        }
        if (metadata_) {
            spa_hook_remove(&metadataListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
        }
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
        }
        if (context_) pw_context_destroy(context_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_); // joins the loop's thread
        pw_thread_loop_destroy(loop_);
    }

    // Connects and learns the sinks and the default one; false with *reason when no server
    // answers.
    bool connect(std::string* reason) {
        InitPipeWire();
        loop_ = pw_thread_loop_new("klavetta-out", nullptr);
        if (loop_ == nullptr) {
            *reason = "cannot start the PipeWire client";
            return false;
        }
        pw_thread_loop_lock(loop_);
        if (pw_thread_loop_start(loop_) < 0) {
            pw_thread_loop_unlock(loop_);
            *reason = "cannot start the PipeWire client's thread";
            return false;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_APP_NAME, "Klavetta", PW_KEY_APP_ID, kAppId,
                                                    PW_KEY_APP_ICON_NAME, "klavetta", nullptr),
                                  0);
        if (context_ != nullptr) {
            core_ = pw_context_connect(context_,
                                       pw_properties_new(PW_KEY_APP_NAME, "Klavetta", PW_KEY_APP_ID, kAppId,
                                                         PW_KEY_APP_ICON_NAME, "klavetta", nullptr),
                                       0);
        }
        if (core_ == nullptr) {
            *reason = std::string("no PipeWire server answers (") + std::strerror(errno) + ")";
            pw_thread_loop_unlock(loop_);
            return false;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &PipeWireClient::OnCoreDone;
            e.error = &PipeWireClient::OnCoreError;
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &PipeWireClient::OnGlobal;
            e.global_remove = &PipeWireClient::OnGlobalRemove;
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // Two round trips: the globals, then the default sink from the metadata they named.
        const bool ok = roundTrip() && roundTrip();
        if (!ok) *reason = lostReason_[0] ? lostReason_ : "the PipeWire server did not answer";
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // The sinks the registry names now (its listener keeps them on the loop's thread, hence
    // the lock); never fails once connected.
    bool listSinks(std::vector<DeviceListing>* devices, std::string* /*reason*/) const {
        devices->clear();
        pw_thread_loop_lock(loop_);
        for (const Sink& s : sinks_)
            devices->push_back(DeviceListing{s.description, s.name == defaultSink_, s.name});
        pw_thread_loop_unlock(loop_);
        return true;
    }

    bool openStream(DeviceError* error, std::string* reason) {
        std::string target;
        pw_thread_loop_lock(loop_);
        const std::vector<Sink> sinks = sinks_;
        const std::string defaultSink = defaultSink_;
        pw_thread_loop_unlock(loop_);
        const auto named = [&](const std::string& name) {
            return std::find_if(sinks.begin(), sinks.end(),
                                [&](const Sink& s) { return s.name == name; });
        };
        if (!request_.id.empty()) {
            if (named(request_.id) == sinks.end()) {
                *error = DeviceError::NoSuchDevice;
                *reason = "the output device " + std::to_string(request_.number) +
                          " is gone (" + request_.id + ")";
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
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Test", PW_KEY_MEDIA_NAME, "Klavetta output", PW_KEY_APP_NAME, "Klavetta", PW_KEY_APP_ID,
            kAppId, PW_KEY_NODE_DESCRIPTION, "Klavetta",
            PW_KEY_APP_ICON_NAME, "klavetta", PW_KEY_MEDIA_ICON_NAME, "klavetta", PW_KEY_NODE_NAME,
            "klavetta", PW_KEY_NODE_LATENCY, latency, nullptr);
        if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());

        pw_thread_loop_lock(loop_);
        stream_ = pw_stream_new(core_, "Klavetta output", props);
        if (stream_ == nullptr) {
            pw_thread_loop_unlock(loop_);
            *error = DeviceError::OpenFailed;
            *reason = "PipeWire refused the stream";
            return false;
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireClient::OnStreamState;
            e.process = &PipeWireClient::OnProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        std::uint8_t podBuffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16_LE;
        info.rate = request_.rateHz;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            pw_thread_loop_unlock(loop_);
            *error = DeviceError::OpenFailed;
            *reason = "PipeWire refused the stream";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING &&
               state_ != PW_STREAM_STATE_ERROR && std::chrono::steady_clock::now() < deadline) {
            pw_thread_loop_timed_wait(loop_, 1);
        }
        const bool ok = state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING;
        pw_thread_loop_unlock(loop_);
        if (!ok) {
            *error = DeviceError::OpenFailed;
            *reason = lostReason_[0] ? lostReason_ : "the PipeWire stream did not start";
        }
        return ok;
    }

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

    // The graph holds one cycle and plays it while the next is asked for: that is the
    // device's latency, beyond the ring. The cycle asked follows the buffer, so that a stream
    // with a long buffer does not hold every client of the graph to a short quantum.
    int holdInServer(int bufferFrames, int ringFrames) override {
        const std::uint32_t quantum =
            QuantumFramesForBuffer(bufferFrames, ringFrames, request_.periodFrames);
        if (quantum == askedQuantumFrames_) return 0;
        askedQuantumFrames_ = quantum;
        char latency[32];
        std::snprintf(latency, sizeof latency, "%u/%u", quantum, request_.rateHz);
        const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency)};
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        pw_thread_loop_lock(loop_);
        if (stream_) pw_stream_update_properties(stream_, &dict);
        pw_thread_loop_unlock(loop_);
        return 0;
    }

    // Returns once the graph has asked for its first cycle (or 200 ms on), so that the
    // quantum it really runs at is known.
    void start() override {
        stallWatch_.start();
        pw_thread_loop_lock(loop_);
        pw_stream_set_active(stream_, true);
        pw_thread_loop_unlock(loop_);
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
            pw_thread_loop_lock(loop_);
            const int got = pw_stream_get_time_n(stream_, &time, sizeof time);
            pw_thread_loop_unlock(loop_);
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
        std::string now = name_;
        pw_thread_loop_lock(loop_);
        const std::uint32_t node = stream_ ? pw_stream_get_node_id(stream_) : PW_ID_ANY;
        for (const Link& l : links_) {
            if (l.outNode != node) continue;
            for (const Sink& s : sinks_)
                if (s.id == l.inNode) now = s.description;
        }
        pw_thread_loop_unlock(loop_);
        return now;
    }

    std::uint32_t underflows() const override {
        return missedCycles_.load(std::memory_order_relaxed);
    }

    bool comesBack() const override { return true; }

    bool stalled() const override { return stallWatch_.stalled(); }

    bool lost(std::string* reason) const override {
        if (!lost_.load(std::memory_order_acquire)) return false;
        if (reason) *reason = lostReason_;
        return true;
    }

private:
    struct Sink {
        std::uint32_t id;
        std::string name;
        std::string description;
    };

    // Under the loop's lock: waits for the server to answer everything asked so far.
    bool roundTrip() {
        pending_ = pw_core_sync(core_, PW_ID_CORE, pending_);
        done_ = false;
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (!done_ && !lost_.load() && std::chrono::steady_clock::now() < deadline)
            pw_thread_loop_timed_wait(loop_, 1);
        return done_;
    }

    void markLost(const char* why) {
        if (lost_.load(std::memory_order_relaxed)) return;
        std::snprintf(lostReason_, sizeof lostReason_, "%s", why);
        lost_.store(true, std::memory_order_release);
    }

    static void OnCoreDone(void* user, std::uint32_t id, int seq) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (id == PW_ID_CORE && seq == self.pending_) {
            self.done_ = true;
            pw_thread_loop_signal(self.loop_, false);
        }
    }

    static void OnCoreError(void* user, std::uint32_t id, int, int res, const char* message) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (id == PW_ID_CORE) {
            // The server went away (or refused us as a whole).
            char why[200];
            std::snprintf(why, sizeof why, "%s",
                          res == -EPIPE ? "the PipeWire server went away"
                                        : (message ? message : "PipeWire error"));
            self.markLost(why);
            pw_thread_loop_signal(self.loop_, false);
        }
    }

    static void OnGlobal(void* user, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (props == nullptr) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
            const char* in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
            if (out && in)
                self.links_.push_back(Link{id, static_cast<std::uint32_t>(std::atoll(out)),
                                           static_cast<std::uint32_t>(std::atoll(in))});
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
            self.sinks_.push_back(
                Sink{id, name ? name : "", description ? description : (name ? name : "")});
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
                   self.metadata_ == nullptr) {
            const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
            if (name == nullptr || std::strcmp(name, "default") != 0) return;
            self.metadata_ = static_cast<pw_metadata*>(
                pw_registry_bind(self.registry_, id, type, PW_VERSION_METADATA, 0));
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = &PipeWireClient::OnMetadata;
                return e;
            }();
            pw_metadata_add_listener(self.metadata_, &self.metadataListener_, &metadataEvents,
                                     &self);
        }
    }

    static void OnGlobalRemove(void* user, std::uint32_t id) {
        auto& self = *static_cast<PipeWireClient*>(user);
        std::erase_if(self.sinks_, [id](const Sink& s) { return s.id == id; });
        std::erase_if(self.links_, [id](const Link& l) { return l.id == id; });
    }

    static int OnMetadata(void* user, std::uint32_t, const char* key, const char*,
                          const char* value) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (key == nullptr || value == nullptr || std::strcmp(key, "default.audio.sink") != 0)
            return 0;
        // {"name":"<node name>"}
        spa_json it[2];
        spa_json_init(&it[0], value, std::strlen(value));
        if (spa_json_enter_object(&it[0], &it[1]) <= 0) return 0;
        char k[64];
        while (spa_json_get_string(&it[1], k, sizeof k) > 0) {
            char v[256];
            if (std::strcmp(k, "name") == 0 && spa_json_get_string(&it[1], v, sizeof v) > 0) {
                self.defaultSink_ = v;
                break;
            }
            const char* skip;
            if (spa_json_next(&it[1], &skip) <= 0) break;
        }
        return 0;
    }

    static void OnStreamState(void* user, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto& self = *static_cast<PipeWireClient*>(user);
        self.state_ = state;
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self.started_))
            self.markLost(error ? error : "the PipeWire stream was disconnected");
        if (state == PW_STREAM_STATE_STREAMING) self.started_ = true;
        else self.resync_.store(true, std::memory_order_relaxed); // a pause is no stall
        pw_thread_loop_signal(self.loop_, false);
    }

    // A graph cycle asks for data: fill what it asks for.
    static void OnProcess(void* user) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (self.dataThread_.load(std::memory_order_relaxed) == 0)
            self.dataThread_.store(ThisThread(), std::memory_order_relaxed);
        const std::int64_t nowNs = MonotonicNs();
        self.stallWatch_.note(nowNs);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream_);
        if (buffer == nullptr) return;
        spa_data& data = buffer->buffer->datas[0];
        if (data.data == nullptr) {
            pw_stream_queue_buffer(self.stream_, buffer);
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
        pw_stream_queue_buffer(self.stream_, buffer);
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
    const std::string driver_ = "pipewire";
    std::string name_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_metadata* metadata_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook metadataListener_{};
    spa_hook streamListener_{};
    int pending_ = 0;
    bool done_ = false;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool started_ = false;
    std::uint32_t askedQuantumFrames_ = 0; // control thread
    std::atomic<pid_t> dataThread_{0}; // as the first cycle saw it
    StallWatch stallWatch_; // noted by the data thread every cycle
    std::int64_t lastCycleNs_ = 0; // data thread only

    struct Link {
        std::uint32_t id;
        std::uint32_t outNode;
        std::uint32_t inNode;
    };
    // Kept by the registry and metadata listeners on the loop's thread: read under its lock.
    std::vector<Sink> sinks_;
    std::vector<Link> links_;
    std::string defaultSink_;

    std::atomic<std::uint32_t> lastRequestFrames_{0};
    std::atomic<std::uint32_t> missedCycles_{0};
    std::atomic<bool> resync_{false};
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {};
};

} // namespace

std::unique_ptr<Device> OpenPipeWireDevice(const DeviceRequest& request, DeviceError* error,
                                           std::string* reason, bool* noServer) {
    return OpenThroughServer<PipeWireClient>(request, error, reason, noServer);
}

bool ListPipeWireDevices(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer) {
    return ListThroughServer<PipeWireClient>(devices, reason, noServer);
}

} // namespace bass
