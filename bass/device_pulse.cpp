// The device as a client of a PulseAudio server (PulseAudio itself, or PipeWire's PulseAudio
// service). Why, and how the buffering is split: device.h.
//
// Threads: the client's main loop runs on a thread of its own (pa_threaded_mainloop); the
// server's requests for data arrive there and are answered by mix at once. Everything the
// control thread does to the connection happens under the main loop's lock.
#include "device.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bass {
namespace {

constexpr int kDeviceThreadPriority = 4; // under the servers' own (PulseAudio 5, PipeWire 88)
// The server's buffer: six periods, asked for a period at a time. Machines stall now and
// then (a virtual machine whose idle cores take 20 ms and more to wake, whatever runs in the
// real-time class), and only what the server already holds plays through a stall: as much as
// a player that keeps the whole default buffer in the server.
constexpr int kServerPeriods = 6;
// The latency: this many readings of the server's figures, this far apart.
constexpr std::size_t kLatencySamples = 60;
constexpr auto kLatencySampleGap = std::chrono::milliseconds(10);
constexpr auto kSettle = std::chrono::milliseconds(60);
constexpr auto kLatencyTimeout = std::chrono::milliseconds(3500);

constexpr std::size_t kFrameBytes = 4; // 16-bit stereo

class PulseClient final : public Device {
public:
    explicit PulseClient(const DeviceRequest& request) : request_(request) {}

    ~PulseClient() override {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_); // joins the loop's thread: no mix after this
        pa_threaded_mainloop_free(loop_);
    }

    // Connects to the server; false with *reason when none answers.
    bool connect(std::string* reason) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            *reason = "cannot start the PulseAudio client";
            return false;
        }
        pa_threaded_mainloop_set_name(loop_, "klavetta-out");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Klavetta");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "klavetta");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "io.github.klavetta.Klavetta");
        context_ =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Klavetta", props);
        pa_proplist_free(props);
        if (context_ == nullptr) {
            *reason = "cannot start the PulseAudio client";
            return false;
        }
        pa_context_set_state_callback(context_, &PulseClient::OnContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            *reason = pa_strerror(pa_context_errno(context_));
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            *reason = "cannot start the PulseAudio client's thread";
            return false;
        }
        if (!waitUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                       [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }, reason))
            return false;
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    // With the loop locked: waits until ready() holds. Once failed() holds instead, the
    // server's words go to *reason, the loop is unlocked and the answer is false.
    template <class Ready, class Failed>
    bool waitUntil(Ready ready, Failed failed, std::string* reason) {
        while (!ready()) {
            if (failed()) {
                *reason = pa_strerror(pa_context_errno(context_));
                pa_threaded_mainloop_unlock(loop_);
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }

    bool listSinks(std::vector<DeviceListing>* devices, std::string* reason) {
        return listSinks(devices, nullptr, reason);
    }
    // The server's sinks in its own order, their descriptions as names.
    bool listSinks(std::vector<DeviceListing>* devices, std::vector<std::string>* sinkNames,
                   std::string* reason) {
        struct Query {
            PulseClient* self;
            std::vector<std::pair<std::string, std::string>> sinks; // name, description
            std::string defaultSink;
        } query{this, {}, {}};
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto& q = *static_cast<Query*>(user);
                if (info && info->default_sink_name) q.defaultSink = info->default_sink_name;
                pa_threaded_mainloop_signal(q.self->loop_, 0);
            },
            &query));
        wait(pa_context_get_sink_info_list(
            context_,
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto& q = *static_cast<Query*>(user);
                if (eol == 0 && info) {
                    q.sinks.emplace_back(info->name ? info->name : "",
                                         info->description ? info->description
                                                           : (info->name ? info->name : ""));
                }
                pa_threaded_mainloop_signal(q.self->loop_, 0);
            },
            &query));
        const bool good = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        if (!good) *reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (!good) return false;
        devices->clear();
        if (sinkNames) sinkNames->clear();
        for (const auto& [name, description] : query.sinks) {
            devices->push_back(DeviceListing{description, name == query.defaultSink});
            if (sinkNames) sinkNames->push_back(name);
        }
        return true;
    }

    bool openStream(int* error, std::string* reason) {
        std::vector<DeviceListing> devices;
        std::vector<std::string> sinkNames;
        if (!listSinks(&devices, &sinkNames, reason)) {
            *error = 1;
            return false;
        }
        std::string sink;
        if (request_.number > 0) {
            if (request_.number > static_cast<int>(sinkNames.size())) {
                *error = 2;
                *reason = "no output device " + std::to_string(request_.number);
                return false;
            }
            sink = sinkNames[request_.number - 1];
        }

        const pa_sample_spec spec{PA_SAMPLE_S16LE, request_.rateHz, 2};
        if (!pa_sample_spec_valid(&spec)) {
            *error = 7;
            *reason = "the server takes no stream at " + std::to_string(request_.rateHz) + " Hz";
            return false;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Klavetta output");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        pa_proplist_sets(props, PA_PROP_MEDIA_ICON_NAME, "klavetta");
        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new_with_proplist(context_, "Klavetta output", &spec, nullptr, props);
        pa_proplist_free(props);
        if (stream_ == nullptr) {
            *error = 1;
            *reason = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_stream_set_state_callback(stream_, &PulseClient::OnStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseClient::OnWrite, this);
        pa_stream_set_underflow_callback(stream_, &PulseClient::OnUnderflow, this);

        const auto periodBytes = static_cast<std::uint32_t>(request_.periodFrames * kFrameBytes);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = periodBytes * kServerPeriods;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = periodBytes;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                           PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags,
                                       nullptr, nullptr) < 0) {
            *error = 1;
            *reason = pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        if (!waitUntil([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                       [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, reason)) {
            *error = 1;
            return false;
        }
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
            periodFrames_ = static_cast<int>(granted->minreq / kFrameBytes);
            tlengthBytes_ = granted->tlength;
        }
        const char* connectedSink = pa_stream_get_device_name(stream_);
        pa_threaded_mainloop_unlock(loop_);

        name_ = connectedSink ? connectedSink : "default";
        for (std::size_t i = 0; i < sinkNames.size(); ++i) {
            if (sinkNames[i] == name_) name_ = devices[i].name;
        }
        return true;
    }

    const std::string& driver() const override { return driver_; }
    const std::string& name() const override { return name_; }
    std::uint32_t rateHz() const override { return request_.rateHz; }
    int periodFrames() const override { return periodFrames_; }
    // Our real-time thread answers each request with what the rings hold; a millisecond
    // covers its lateness.
    double minbufMarginMs() const override { return 1.0; }

    void start() override {
        pa_threaded_mainloop_lock(loop_);
        wait(pa_stream_cork(stream_, 0, &PulseClient::OnSuccess, this));
        pa_threaded_mainloop_unlock(loop_);
    }

    // The server's own figures for the stream, as it shows them to any client: what it has
    // queued of it (buffer latency) plus the sink's latency. Both swing between two readings
    // (the buffer by a period between requests, a timer-driven sink by its block), so the
    // figure is the mean over a few hundred ms; a sink that was idle first needs up to 2 s to
    // come down to the latency the stream asked for, and readings wait for that.
    double measureLatencyMs() override {
        std::this_thread::sleep_for(kSettle);
        struct Reading {
            PulseClient* self;
            double totalUs = -1;
            double sinkUs = -1;
        };
        // Under the stream's whole buffer, the sink has settled; a few such readings in a
        // row, and the window starts.
        const double settledSinkUs = tlengthBytes_ * 1e6 / kFrameBytes / request_.rateHz;
        int settledInARow = 0;
        std::vector<double> totalsUs, clientTotalsUs;
        const auto deadline = std::chrono::steady_clock::now() + kLatencyTimeout;
        pa_threaded_mainloop_lock(loop_);
        const std::uint32_t index = pa_stream_get_index(stream_);
        pa_threaded_mainloop_unlock(loop_);
        while (totalsUs.size() < kLatencySamples && std::chrono::steady_clock::now() < deadline) {
            Reading reading{this};
            pa_threaded_mainloop_lock(loop_);
            wait(pa_context_get_sink_input_info(
                context_, index,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                    auto& r = *static_cast<Reading*>(user);
                    if (eol == 0 && info) {
                        r.totalUs = static_cast<double>(info->buffer_usec + info->sink_usec);
                        r.sinkUs = static_cast<double>(info->sink_usec);
                    }
                    pa_threaded_mainloop_signal(r.self->loop_, 0);
                },
                &reading));
            // What the client sees queued, for a server that shows no figures (PipeWire's
            // PulseAudio service shows 0 for both).
            double clientUs = -1;
            wait(pa_stream_update_timing_info(stream_, &PulseClient::OnSuccess, this));
            if (const pa_timing_info* t = pa_stream_get_timing_info(stream_);
                t != nullptr && !t->write_index_corrupt && !t->read_index_corrupt) {
                const auto bytes = std::max<std::int64_t>(t->write_index - t->read_index, 0);
                clientUs = static_cast<double>(bytes) / kFrameBytes * 1e6 / request_.rateHz +
                           static_cast<double>(t->sink_usec);
            }
            pa_threaded_mainloop_unlock(loop_);
            settledInARow =
                reading.sinkUs >= 0 && reading.sinkUs < settledSinkUs ? settledInARow + 1 : 0;
            if (settledInARow > 3) {
                totalsUs.push_back(reading.totalUs);
                if (clientUs >= 0) clientTotalsUs.push_back(clientUs);
            }
            std::this_thread::sleep_for(kLatencySampleGap);
        }
        const auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
        };
        const double serverUs = mean(totalsUs);
        return (serverUs > 0 ? serverUs : mean(clientTotalsUs)) / 1000.0;
    }

    std::uint32_t underflows() const override {
        return underflows_.load(std::memory_order_relaxed);
    }

    bool lost(std::string* reason) const override {
        if (!lost_.load(std::memory_order_acquire)) return false;
        if (reason) *reason = lostReason_;
        return true;
    }

private:
    // Control thread, under the loop's lock: waits for an operation's end.
    void wait(pa_operation* op) {
        if (op == nullptr) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
        pa_operation_unref(op);
    }

    void markLost() {
        if (lost_.load(std::memory_order_relaxed)) return;
        const int code = pa_context_errno(context_);
        std::snprintf(lostReason_, sizeof lostReason_, "%s",
                      code != 0 ? pa_strerror(code) : "the sound server closed the stream");
        lost_.store(true, std::memory_order_release);
    }

    static void OnContextState(pa_context* context, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        const pa_context_state_t state = pa_context_get_state(context);
        if (self.stream_ != nullptr && !PA_CONTEXT_IS_GOOD(state)) self.markLost();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void OnStreamState(pa_stream* stream, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self.markLost();
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void OnSuccess(pa_stream*, int, void* user) {
        pa_threaded_mainloop_signal(static_cast<PulseClient*>(user)->loop_, 0);
    }

    static void OnUnderflow(pa_stream*, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        self.underflows_.store(self.underflows_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }

    // The server asks for data: mix straight into its memory. It may be given less than it
    // asks for (it asks again a period later): what the rings hold goes now, never silence in
    // its place, so that a large request (a server may ask for its whole buffer at once)
    // never puts a gap into the sound. Should the rings stay short, the server runs dry and
    // says so (an underflow).
    static void OnWrite(pa_stream* stream, std::size_t bytes, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        if (!self.raised_) {
            RaiseThisThread(kDeviceThreadPriority);
            self.raised_ = true;
        }
        bytes = std::min(bytes, self.request_.available(self.request_.user) * kFrameBytes);
        while (bytes >= kFrameBytes) {
            void* data = nullptr;
            std::size_t n = bytes;
            if (pa_stream_begin_write(stream, &data, &n) < 0 || data == nullptr) return;
            n = std::min(n, bytes);
            n -= n % kFrameBytes;
            if (n == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            self.request_.mix(self.request_.user, static_cast<std::int16_t*>(data),
                              static_cast<int>(n / kFrameBytes));
            if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }

    DeviceRequest request_;
    const std::string driver_ = "pulseaudio";
    std::string name_;
    int periodFrames_ = request_.periodFrames;
    std::size_t tlengthBytes_ = 0; // as the server granted it

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool raised_ = false; // the loop's thread only

    std::atomic<std::uint32_t> underflows_{0};
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {}; // written once, before lost_ is set
};

} // namespace

std::unique_ptr<Device> OpenPulseDevice(const DeviceRequest& request, int* error,
                                        std::string* reason, bool* noServer) {
    return OpenThroughServer<PulseClient>(request, error, reason, noServer);
}

bool ListPulseDevices(std::vector<DeviceListing>* devices, std::string* reason, bool* noServer) {
    return ListThroughServer<PulseClient>(devices, reason, noServer);
}

} // namespace bass
