// The device as a PipeWire client of our own (SDL_AUDIODRIVER=pipewire).
//
// SDL 2.26's PipeWire driver hands the graph one device period per cycle whatever the cycle
// asks for, so a graph that runs at another rate or quantum (a 48 kHz sink under a 44.1 kHz
// stream) hears gaps and jumps every few cycles. Ours fills exactly what each cycle asks for,
// from the rings, on the graph's real-time data thread (PW_STREAM_FLAG_RT_PROCESS), and asks
// for a quantum of one device period through node.latency.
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

namespace bass {
namespace {

constexpr int kDeviceThreadPriority = 4;
constexpr std::size_t kFrameBytes = 4;
constexpr auto kConnectTimeout = std::chrono::seconds(3);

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
                                  pw_properties_new(PW_KEY_APP_NAME, "Klavetta",
                                                    PW_KEY_APP_ICON_NAME, "klavetta", nullptr),
                                  0);
        if (context_ != nullptr) {
            core_ = pw_context_connect(context_,
                                       pw_properties_new(PW_KEY_APP_NAME, "Klavetta",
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
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // Two round trips: the globals, then the default sink from the metadata they named.
        const bool ok = roundTrip() && roundTrip();
        if (!ok) *reason = lostReason_[0] ? lostReason_ : "the PipeWire server did not answer";
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // The sinks the registry named at connect(); never fails once connected.
    bool listSinks(std::vector<DeviceListing>* devices, std::string* /*reason*/) const {
        devices->clear();
        for (const Sink& s : sinks_)
            devices->push_back(DeviceListing{s.description, s.name == defaultSink_});
        return true;
    }

    bool openStream(int* error, std::string* reason) {
        std::string target;
        if (request_.number > 0) {
            if (request_.number > static_cast<int>(sinks_.size())) {
                *error = 2;
                *reason = "no output device " + std::to_string(request_.number);
                return false;
            }
            target = sinks_[request_.number - 1].name;
        }
        const std::string targetName = target.empty() ? defaultSink_ : target;
        name_ = targetName.empty() ? "default" : targetName;
        for (const Sink& s : sinks_) {
            if (s.name == targetName) name_ = s.description;
        }

        char latency[32];
        std::snprintf(latency, sizeof latency, "%d/%u", request_.periodFrames, request_.rateHz);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_MEDIA_NAME, "Klavetta output", PW_KEY_APP_NAME, "Klavetta",
            PW_KEY_APP_ICON_NAME, "klavetta", PW_KEY_MEDIA_ICON_NAME, "klavetta", PW_KEY_NODE_NAME,
            "klavetta", PW_KEY_NODE_LATENCY, latency, nullptr);
        if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());

        pw_thread_loop_lock(loop_);
        stream_ = pw_stream_new(core_, "Klavetta output", props);
        if (stream_ == nullptr) {
            pw_thread_loop_unlock(loop_);
            *error = 1;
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
            *error = 1;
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
            *error = 1;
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

    void start() override {
        pw_thread_loop_lock(loop_);
        pw_stream_set_active(stream_, true);
        pw_thread_loop_unlock(loop_);
    }

    // What the graph says: the delay from our buffer to the device, plus the cycle the buffer
    // waits in (the quantum the graph really runs at: PipeWire rounds the node.latency asked
    // down to a power of two), read over a few hundred ms.
    double measureLatencyMs() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        double sum = 0;
        int count = 0;
        for (int k = 0; k < 16; ++k) {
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

    std::uint32_t underflows() const override { return 0; }

    bool lost(std::string* reason) const override {
        if (!lost_.load(std::memory_order_acquire)) return false;
        if (reason) *reason = lostReason_;
        return true;
    }

private:
    struct Sink {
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
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
            self.sinks_.push_back(
                Sink{name ? name : "", description ? description : (name ? name : "")});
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
        pw_thread_loop_signal(self.loop_, false);
    }

    // A graph cycle asks for data: fill what it asks for.
    static void OnProcess(void* user) {
        auto& self = *static_cast<PipeWireClient*>(user);
        if (!self.raised_) {
            if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER)
                RaiseThisThread(kDeviceThreadPriority);
            self.raised_ = true;
        }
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
        self.request_.mix(self.request_.user, static_cast<std::int16_t*>(data.data),
                          static_cast<int>(frames));
        self.lastRequestFrames_.store(frames, std::memory_order_relaxed);
        data.chunk->offset = 0;
        data.chunk->stride = kFrameBytes;
        data.chunk->size = frames * kFrameBytes;
        pw_stream_queue_buffer(self.stream_, buffer);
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
    bool raised_ = false; // data thread only

    std::vector<Sink> sinks_;
    std::string defaultSink_;

    std::atomic<std::uint32_t> lastRequestFrames_{0};
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {};
};

} // namespace

std::unique_ptr<Device> OpenPipeWireDevice(const DeviceRequest& request, int* error,
                                           std::string* reason, bool* noServer) {
    return OpenThroughServer<PipeWireClient>(request, error, reason, noServer);
}

bool ListPipeWireDevices(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer) {
    return ListThroughServer<PipeWireClient>(devices, reason, noServer);
}

} // namespace bass
