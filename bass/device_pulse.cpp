// The device as a client of a PulseAudio server (PulseAudio itself, or PipeWire's PulseAudio
// service). Why, and how the buffering is split: device.h.
//
// Threads: the client's main loop runs on a thread of its own (pa_threaded_mainloop); the
// server's requests for data arrive there and are answered by mix at once. Everything the
// control thread does to the connection happens under the main loop's lock.
#include "backend.h"
#include "pulse_connection.h"
#include "pulse_library.h"
#include "realtime.h"
#include "test_seams.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bass {
namespace {

// What the server holds until the first stream says how long its buffer is.
constexpr int kOpeningPeriods = 2;
// The latency: this many readings of the server's figures, this far apart.
constexpr std::size_t kLatencySamples = 10;
constexpr auto kLatencySampleGap = std::chrono::milliseconds(10);
constexpr auto kSettle = std::chrono::milliseconds(60);
constexpr auto kLatencyTimeout = std::chrono::milliseconds(4000);

constexpr std::size_t kFrameBytes = 4; // 16-bit stereo
// The buffer asked for to learn the shortest the server grants: about 0.2 ms.
constexpr std::uint32_t kProbeFrames = 8;
// Below an update period, the passes come as often as the ring needs; half a millisecond
// more than the shortest gap between them covers one that wakes late.
constexpr double kPassRoomMs = 1.5;

// A playback stream's buffer: the server holds tlength and asks minreq at a time; prebuf is
// what it waits for before it plays (the server's choice when left out).
constexpr pa_buffer_attr PlaybackAttr(std::uint32_t tlength, std::uint32_t minreq,
                                      std::uint32_t prebuf = static_cast<std::uint32_t>(-1)) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = tlength;
    attr.prebuf = prebuf;
    attr.minreq = minreq;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

class PulseClient final : public Device {
public:
    static constexpr const char* kDriver = "pulseaudio";

    explicit PulseClient(const DeviceRequest& request) : request_(request) {}

    ~PulseClient() override {
        if (loop_ == nullptr) return;
        Pulse().pa_threaded_mainloop_lock(loop_);
        if (dataEvent_) Pulse().pa_threaded_mainloop_get_api(loop_)->io_free(dataEvent_);
        Pulse().pa_threaded_mainloop_unlock(loop_);
        PulseDisconnect(loop_, context_, stream_); // joins the loop's thread: no mix after this
        if (dataFd_ >= 0) ::close(dataFd_);
    }

    // Connects to the server; false with *reason when none answers.
    bool connect(std::string* reason) {
        return PulseConnect("klavetta-out", &PulseClient::OnContextState, this, &loop_, &context_,
                            reason);
    }

    // With the loop locked: PulseWaitUntil, on our loop and context.
    template <class Ready, class Failed>
    bool waitUntil(Ready ready, Failed failed, std::string* reason) {
        return PulseWaitUntil(loop_, context_, ready, failed, reason);
    }

    bool list(std::vector<OutputListing>* devices, std::string* reason) {
        return listSinks(devices, nullptr, reason);
    }
    // The server's sinks in its own order, their descriptions as names.
    bool listSinks(std::vector<OutputListing>* devices, std::vector<std::string>* sinkNames,
                   std::string* reason) {
        struct Query {
            PulseClient* self;
            std::vector<std::pair<std::string, std::string>> sinks; // name, description
            std::string defaultSink;
        } query{this, {}, {}};
        Pulse().pa_threaded_mainloop_lock(loop_);
        bool answered = wait(Pulse().pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto& q = *static_cast<Query*>(user);
                if (info && info->default_sink_name) q.defaultSink = info->default_sink_name;
                if (info && info->server_name)
                    q.self->onPipeWire_ = std::strstr(info->server_name, "PipeWire") != nullptr;
                Pulse().pa_threaded_mainloop_signal(q.self->loop_, 0);
            },
            &query));
        answered = answered && wait(Pulse().pa_context_get_sink_info_list(
                                   context_,
                                   [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                                       auto& q = *static_cast<Query*>(user);
                                       if (eol == 0 && info) {
                                           q.sinks.emplace_back(
                                               info->name ? info->name : "",
                                               info->description ? info->description
                                                                 : (info->name ? info->name : ""));
                                       }
                                       Pulse().pa_threaded_mainloop_signal(q.self->loop_, 0);
                                   },
                                   &query));
        if (!PulseQueryDone(loop_, context_, answered, reason)) return false;
        devices->clear();
        if (sinkNames) sinkNames->clear();
        for (const auto& [name, description] : query.sinks) {
            devices->push_back(OutputListing{description, name == query.defaultSink, name});
            if (sinkNames) sinkNames->push_back(name);
        }
        return true;
    }

    bool open(DeviceError* error, std::string* reason) {
        std::vector<OutputListing> devices;
        std::vector<std::string> sinkNames;
        if (!listSinks(&devices, &sinkNames, reason)) {
            *error = DeviceError::OpenFailed;
            return false;
        }
        std::string sink;
        if (!request_.id.empty()) {
            if (std::find(sinkNames.begin(), sinkNames.end(), request_.id) == sinkNames.end()) {
                *error = DeviceError::NoSuchDevice;
                *reason = "the output device " + std::to_string(request_.number) + " is gone (" +
                          request_.id + ")";
                return false;
            }
            sink = request_.id;
        } else if (request_.number > 0) {
            if (request_.number > static_cast<int>(sinkNames.size())) {
                *error = DeviceError::NoSuchDevice;
                *reason = "no output device " + std::to_string(request_.number);
                return false;
            }
            sink = sinkNames[request_.number - 1];
        }

        const pa_sample_spec spec{PA_SAMPLE_S16LE, request_.rateHz, 2};
        if (!Pulse().pa_sample_spec_valid(&spec)) {
            *error = DeviceError::BadFormat;
            *reason = "the server takes no stream at " + std::to_string(request_.rateHz) + " Hz";
            return false;
        }
        pa_proplist* props = Pulse().pa_proplist_new();
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Klavetta output");
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test"); // a test tone, not music
        Pulse().pa_proplist_sets(props, "node.description", "Klavetta");
        Pulse().pa_proplist_sets(props, PA_PROP_MEDIA_ICON_NAME, "klavetta");
        Pulse().pa_threaded_mainloop_lock(loop_);
        stream_ =
            Pulse().pa_stream_new_with_proplist(context_, "Klavetta output", &spec, nullptr, props);
        Pulse().pa_proplist_free(props);
        if (stream_ == nullptr) {
            *error = DeviceError::OpenFailed;
            *reason = Pulse().pa_strerror(Pulse().pa_context_errno(context_));
            Pulse().pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        Pulse().pa_stream_set_state_callback(stream_, &PulseClient::OnStreamState, this);
        Pulse().pa_stream_set_write_callback(stream_, &PulseClient::OnWrite, this);
        // The update thread's word that the rings have new frames, for a request they could
        // not fill.
        dataFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (dataFd_ >= 0) {
            dataEvent_ = Pulse().pa_threaded_mainloop_get_api(loop_)->io_new(
                Pulse().pa_threaded_mainloop_get_api(loop_), dataFd_, PA_IO_EVENT_INPUT,
                &PulseClient::OnDataWritten, this);
        }
        Pulse().pa_stream_set_underflow_callback(stream_, &PulseClient::OnUnderflow, this);
        Pulse().pa_stream_set_started_callback(stream_, &PulseClient::OnStarted, this);
        Pulse().pa_stream_set_moved_callback(stream_, &PulseClient::OnMoved, this);

        const auto periodBytes = static_cast<std::uint32_t>(request_.periodFrames * kFrameBytes);
        const pa_buffer_attr attr = PlaybackAttr(periodBytes * kOpeningPeriods, periodBytes);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (Pulse().pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(),
                                               &attr, flags, nullptr, nullptr) < 0) {
            *error = DeviceError::OpenFailed;
            *reason = Pulse().pa_strerror(Pulse().pa_context_errno(context_));
            Pulse().pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        if (!waitUntil([&] { return Pulse().pa_stream_get_state(stream_) == PA_STREAM_READY; },
                       [&] { return !PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(stream_)); },
                       reason)) {
            *error = DeviceError::OpenFailed;
            return false;
        }
        if (const pa_buffer_attr* granted = Pulse().pa_stream_get_buffer_attr(stream_)) {
            periodFrames_.store(static_cast<int>(granted->minreq / kFrameBytes),
                                std::memory_order_relaxed);
            tlengthBytes_.store(granted->tlength, std::memory_order_relaxed);
        }
        probeShortest(attr);
        // A copy: the name belongs to the stream, and a move on the loop's thread frees it.
        const char* connectedSink = Pulse().pa_stream_get_device_name(stream_);
        name_ = connectedSink ? connectedSink : "default";
        playingOnId_ = connectedSink ? connectedSink : "";
        Pulse().pa_threaded_mainloop_unlock(loop_);

        for (std::size_t i = 0; i < sinkNames.size(); ++i) {
            if (sinkNames[i] == name_) name_ = devices[i].name;
        }
        Pulse().pa_threaded_mainloop_lock(loop_);
        playingOn_ = name_;
        Pulse().pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    std::string playingOn() const override {
        Pulse().pa_threaded_mainloop_lock(loop_);
        std::string now = playingOn_;
        Pulse().pa_threaded_mainloop_unlock(loop_);
        return now;
    }

    std::string playingOnId() const override {
        Pulse().pa_threaded_mainloop_lock(loop_);
        std::string now = playingOnId_;
        Pulse().pa_threaded_mainloop_unlock(loop_);
        return now;
    }

    Route route() const override { return Route::Pulse; }
    const std::string& driver() const override { return driver_; }
    const std::string& name() const override { return name_; }
    std::uint32_t rateHz() const override { return request_.rateHz; }
    int periodFrames() const override { return periodFrames_.load(std::memory_order_relaxed); }
    // Our loop's thread answers each request with what the rings hold; a millisecond covers
    // its lateness.
    double minbufMarginMs() const override { return 1.0; }
    // The shortest buffer the server grants a stream on this sink, and room for the update
    // passes that come as often as a buffer that short needs. PipeWire's service grants no
    // buffer shorter than an update pass: the passes keep their period there.
    double shortestBufferMs() const override {
        if (grantedShortestMs_ <= 0) return 0; // the server did not say: the library's own
        return onPipeWire_ ? grantedShortestMs_ : grantedShortestMs_ + kPassRoomMs;
    }
    int pullFrames() const override { return pullFrames_; }

    // The loop's thread serves the server's requests; its class is set here, before the
    // first, and again when the buffer length crosses two rings (holdInServer). From there
    // on it gets a raised nice value and not the real-time class: the server holds the whole
    // buffer, so an answer has most of the buffer to come in, as a player's has, while on a
    // virtual machine a real-time thread's wake-up from an idle core cost about twice as
    // much (the idle program's loop thread: 1.0 to 3.2 % of a core against 0.6 to 1.2 %, at
    // the same 120 to 200 wake-ups a second). Under it, the real-time class: at a raised nice
    // value, the length --find-minbuf found on a private PulseAudio (14 ms) ran dry once in
    // a note held 6 s with both cores busy. The update thread, whose ring is short, keeps
    // the real-time class. On PipeWire's PulseAudio service the loop thread has it at every
    // length: there, a note held under load at the default length broke more than the
    // service's own player.
    void start() override {
        stallWatch_.start();
        placeLoopThread();
        Pulse().pa_threaded_mainloop_lock(loop_);
        wait(Pulse().pa_stream_cork(stream_, 0, &PulseClient::OnSuccess, this));
        Pulse().pa_threaded_mainloop_unlock(loop_);
    }

    // The server holds the whole buffer, as it would for a player asking for that latency
    // (the sink's latency adjusted to it). It asks for a device period at a time; PipeWire's
    // PulseAudio service for half of one, since it otherwise takes what the update thread
    // renders in steps large enough to be heard as latency. The answer comes on the loop's
    // thread; nothing waits for it.
    int holdInServer(int bufferFrames, int ringFrames) override {
        ringBytes_.store(static_cast<std::size_t>(std::max(0, ringFrames)) * kFrameBytes,
                         std::memory_order_relaxed);
        shortBuffer_ = bufferFrames < 2 * ringFrames;
        placeLoopThread();
        const int held = std::max(1, bufferFrames);
        const int period = onPipeWire_ ? request_.periodFrames / 2 : request_.periodFrames;
        const int request = std::max(1, std::min(period, held / 4));
        pullFrames_ = std::max(request, shortestRequestFrames_);
        // After a shortfall (a stall, or a server that drops what it held when the buffer
        // changes) the sound resumes once a request's worth is in, not a whole buffer later.
        const auto requestBytes = static_cast<std::uint32_t>(request * kFrameBytes);
        const pa_buffer_attr attr = PlaybackAttr(static_cast<std::uint32_t>(held * kFrameBytes),
                                                 requestBytes, requestBytes);
        Pulse().pa_threaded_mainloop_lock(loop_);
        if (pa_operation* op =
                Pulse().pa_stream_set_buffer_attr(stream_, &attr, &PulseClient::OnAttrSet, this))
            Pulse().pa_operation_unref(op);
        Pulse().pa_threaded_mainloop_unlock(loop_);
        return held;
    }

    // The server's own figure for the sink the stream plays on: the latency it configured the
    // sink to (what the stream's buffer waits behind is the library's buffer length). The
    // sink's momentary latency is no figure to report: on a timer-driven sink it slides
    // between 0 and its block over a second or more. A sink that was idle first needs up to
    // 2 s to come down to the latency the stream asked for, and readings wait for that.
    double measureLatencyMs(const std::atomic<bool>& stop) override {
        const auto deadline = std::chrono::steady_clock::now() + kLatencyTimeout;
        const auto pause = [&](std::chrono::milliseconds gap) {
            const auto until = std::chrono::steady_clock::now() + gap;
            while (!stop.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        pause(kSettle);
        struct Reading {
            PulseClient* self;
            double sinkUs = -1;
        };
        int settledInARow = 0;
        std::vector<double> configuredUs, sinksUs, clientSinksUs;
        Pulse().pa_threaded_mainloop_lock(loop_);
        const std::uint32_t index = Pulse().pa_stream_get_index(stream_);
        Pulse().pa_threaded_mainloop_unlock(loop_);
        while (sinksUs.size() < kLatencySamples && !stop.load() &&
               std::chrono::steady_clock::now() < deadline) {
            Reading reading{this};
            Pulse().pa_threaded_mainloop_lock(loop_);
            wait(Pulse().pa_context_get_sink_input_info(
                context_, index,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                    auto& r = *static_cast<Reading*>(user);
                    if (eol == 0 && info) r.sinkUs = static_cast<double>(info->sink_usec);
                    Pulse().pa_threaded_mainloop_signal(r.self->loop_, 0);
                },
                &reading));
            // What the client is told, for a server that shows no figure for the stream
            // (PipeWire's PulseAudio service shows 0).
            double clientUs = -1, sinkConfiguredUs = -1;
            wait(Pulse().pa_stream_update_timing_info(stream_, &PulseClient::OnSuccess, this));
            if (const pa_timing_info* t = Pulse().pa_stream_get_timing_info(stream_)) {
                clientUs = static_cast<double>(t->sink_usec);
                sinkConfiguredUs = static_cast<double>(t->configured_sink_usec);
            }
            Pulse().pa_threaded_mainloop_unlock(loop_);
            // Under the stream's whole buffer, the sink has come down from an idle sink's
            // latency; a few such readings in a row, and the figures count.
            const double settledSinkUs =
                static_cast<double>(tlengthBytes_.load()) * 1e6 / kFrameBytes / request_.rateHz;
            settledInARow =
                reading.sinkUs >= 0 && reading.sinkUs <= settledSinkUs ? settledInARow + 1 : 0;
            if (settledInARow > 3) {
                sinksUs.push_back(reading.sinkUs);
                if (clientUs >= 0) clientSinksUs.push_back(clientUs);
                if (sinkConfiguredUs >= 0) configuredUs.push_back(sinkConfiguredUs);
            }
            pause(kLatencySampleGap);
        }
        const auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
        };
        for (const auto* figures : {&configuredUs, &sinksUs, &clientSinksUs}) {
            if (const double us = mean(*figures); us > 0) return us / 1000.0;
        }
        return 0;
    }

    // A request was left short: the loop's thread serves it now. One write, no wait.
    bool dataWritten() noexcept override {
        if (dataFd_ < 0 || !wanting_.exchange(false, std::memory_order_acq_rel)) return false;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(dataFd_, &one, sizeof one);
        return true;
    }

    std::uint32_t underflows() const override {
        return underflows_.load(std::memory_order_relaxed);
    }

    bool comesBack() const override { return true; }

    // A server asks for data every request's worth while the stream plays.
    bool stalled() const override { return stallWatch_.stalled(); }

    bool lost(std::string* reason) const override {
        if (!lost_.load(std::memory_order_acquire)) return false;
        if (reason) *reason = lostReason_;
        return true;
    }

private:
    // Control thread: the loop's thread in the class start() describes, changed only when
    // that changes (the real-time class may come through rtkit, which limits how often).
    void placeLoopThread() {
        const pid_t thread = loopThread_.load(std::memory_order_relaxed);
        const bool realtime = onPipeWire_ || shortBuffer_;
        if (thread == 0 || (loopPlaced_ && realtime == loopRealtime_)) return;
        if (realtime) {
            RaiseThread(thread, kDeviceThreadPriority);
        } else {
            const sched_param normal{};
            sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
            RaiseNice(thread);
        }
        loopPlaced_ = true;
        loopRealtime_ = realtime;
    }

    // Control thread, under the loop's lock: waits for an operation's end; false when the
    // server did not answer by the deadline.
    bool wait(pa_operation* op) { return PulseWait(loop_, context_, op); }

    void markLost() {
        if (lost_.load(std::memory_order_relaxed)) return;
        const int code = Pulse().pa_context_errno(context_);
        std::snprintf(lostReason_, sizeof lostReason_, "%s",
                      code != 0 ? Pulse().pa_strerror(code) : "the sound server closed the stream");
        lost_.store(true, std::memory_order_release);
    }

    static void OnContextState(pa_context* context, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        const pa_context_state_t state = Pulse().pa_context_get_state(context);
        self.loopThread_.store(ThisThread(), std::memory_order_relaxed);
        if (self.stream_ != nullptr && !PA_CONTEXT_IS_GOOD(state)) self.markLost();
        Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void OnStreamState(pa_stream* stream, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        const pa_stream_state_t state = Pulse().pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self.markLost();
        Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void OnSuccess(pa_stream*, int, void* user) {
        Pulse().pa_threaded_mainloop_signal(static_cast<PulseClient*>(user)->loop_, 0);
    }

    static void OnAttrSet(pa_stream* stream, int, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        if (const pa_buffer_attr* granted = Pulse().pa_stream_get_buffer_attr(stream)) {
            self.tlengthBytes_.store(granted->tlength, std::memory_order_relaxed);
            self.periodFrames_.store(static_cast<int>(granted->minreq / kFrameBytes),
                                     std::memory_order_relaxed);
        }
        Pulse().pa_threaded_mainloop_signal(self.loop_, 0);
    }

    // The server moved the stream to another sink: learn the sink's description.
    static void OnMoved(pa_stream* stream, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        const char* sink = Pulse().pa_stream_get_device_name(stream);
        if (sink == nullptr) return;
        self.playingOnId_ = sink;
        self.playingOn_ = sink;
        if (pa_operation* op = Pulse().pa_context_get_sink_info_by_name(
                self.context_, sink,
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    auto& me = *static_cast<PulseClient*>(user);
                    if (eol == 0 && info && info->name && info->description &&
                        me.playingOn_ == info->name)
                        me.playingOn_ = info->description;
                },
                &self))
            Pulse().pa_operation_unref(op);
    }

    static void OnUnderflow(pa_stream*, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        self.prebuffering_.store(true, std::memory_order_relaxed);
        self.underflows_.store(self.underflows_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }

    // The server asks for data: mix straight into its memory. It may be given less than it
    // asks for: what the rings hold goes now, never silence in its place, so that a large
    // request (a server may ask for its whole buffer at once) never puts a gap into the
    // sound, and the rest is served a moment later (a server that waits for its buffer to
    // fill before it plays does not ask again). Should the rings stay short, the server runs
    // dry and says so (an underflow).
    static void OnWrite(pa_stream* stream, std::size_t bytes, void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        self.stallWatch_.note(MonotonicNs());
        const std::size_t asked = bytes;
        bytes = std::min(bytes, self.request_.available(self.request_.user) * kFrameBytes);
        // The rest goes once the update thread has written more (dataWritten): a server that
        // waits for its buffer to fill (or to go on after running dry) does not ask again.
        // A playing PulseAudio server that, short of the rest, still holds a ring's length
        // (an update pass) is answered at its next request, which brings the rest along. At
        // the default buffer the server asks at its sink's pace, a little under the update
        // period, and one request in seven found the ring short; answering each at once cost
        // a wake-up of this thread and a second pass of the update thread. Near the shortest
        // lengths the server holds less than that, and the rest goes at once, as before: left
        // to the next request, lengths that held broke (11 ms: 8 and 12 underruns in 10 s).
        const std::size_t rest = asked - bytes;
        if (rest >= kFrameBytes &&
            (self.onPipeWire_ || self.prebuffering_.load(std::memory_order_relaxed) ||
             rest + self.ringBytes_.load(std::memory_order_relaxed) >
                 self.tlengthBytes_.load(std::memory_order_relaxed)))
            self.wanting_.store(true, std::memory_order_release);
        gServerShortFrames.store(static_cast<std::uint32_t>(rest / kFrameBytes),
                                 std::memory_order_relaxed);
        while (bytes >= kFrameBytes) {
            void* data = nullptr;
            std::size_t n = bytes;
            if (Pulse().pa_stream_begin_write(stream, &data, &n) < 0 || data == nullptr) return;
            n = std::min(n, bytes);
            n -= n % kFrameBytes;
            if (n == 0) {
                Pulse().pa_stream_cancel_write(stream);
                return;
            }
            self.request_.mix(self.request_.user, static_cast<std::int16_t*>(data),
                              static_cast<int>(n / kFrameBytes));
            if (Pulse().pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }

    // The server plays again after running dry, or for the first time.
    static void OnStarted(pa_stream*, void* user) {
        static_cast<PulseClient*>(user)->prebuffering_.store(false, std::memory_order_relaxed);
    }

    static void OnDataWritten(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
                              void* user) {
        auto& self = *static_cast<PulseClient*>(user);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
        const std::size_t writable = Pulse().pa_stream_writable_size(self.stream_);
        if (writable != static_cast<std::size_t>(-1) && writable >= kFrameBytes)
            OnWrite(self.stream_, writable, user);
    }

    // Control thread, under the loop's lock, while the stream is still corked: asks the
    // server for a buffer far shorter than any it grants and keeps what it grants instead,
    // the shortest it holds for a stream on that sink.
    void probeShortest(const pa_buffer_attr& opening) {
        pa_buffer_attr attr = PlaybackAttr(kProbeFrames * kFrameBytes, kFrameBytes);
        if (!wait(Pulse().pa_stream_set_buffer_attr(stream_, &attr, &PulseClient::OnAttrSet, this)))
            return;
        if (const pa_buffer_attr* granted = Pulse().pa_stream_get_buffer_attr(stream_)) {
            // PipeWire's service asks a quantum at a time (256 frames at 48 kHz by its own
            // configuration) and grants any buffer of two quanta or more as asked; anything
            // shorter it makes three (pacat at 10 ms is given 16 ms, at 11 ms 10.9 ms).
            const std::uint32_t shortest = onPipeWire_ ? 2 * granted->minreq : granted->tlength;
            grantedShortestMs_ = shortest * 1000.0 / kFrameBytes / request_.rateHz;
            shortestRequestFrames_ = static_cast<int>(granted->minreq / kFrameBytes);
        }
        // Back to what the stream opened with, until the first stream names its buffer.
        attr.tlength = opening.tlength;
        attr.minreq = opening.minreq;
        wait(Pulse().pa_stream_set_buffer_attr(stream_, &attr, &PulseClient::OnAttrSet, this));
    }

    DeviceRequest request_;
    const std::string driver_ = kDriver;
    std::string name_;
    std::string playingOn_;                                // under the loop's lock
    std::string playingOnId_;                              // the sink's name; under the loop's lock
    std::atomic<int> periodFrames_{request_.periodFrames}; // the request size granted
    double grantedShortestMs_ = 0;  // the shortest buffer the server granted (probeShortest)
    int shortestRequestFrames_ = 1; // and the shortest request it makes
    int pullFrames_ = request_.periodFrames;   // the most a request asks for (holdInServer)
    std::atomic<std::size_t> tlengthBytes_{0}; // as the server granted it
    std::atomic<std::size_t> ringBytes_{0};    // what the ring needs for one update pass

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int dataFd_ = -1;                  // eventfd, written by dataWritten
    pa_io_event* dataEvent_ = nullptr; // on the loop's thread
    std::atomic<bool> wanting_{false}; // a request was left short
    // The server waits for its buffer to fill before it plays: at the start and after running
    // dry (loop's thread).
    std::atomic<bool> prebuffering_{true};
    bool onPipeWire_ = false;   // PipeWire's PulseAudio service (set while connecting)
    bool shortBuffer_ = false;  // under two rings' length (control thread)
    bool loopPlaced_ = false;   // the loop's thread has its class (control thread)
    bool loopRealtime_ = false; // and it is the real-time one
    // The loop's thread, as the context's state changes saw it (connecting is said on the
    // caller's thread, the rest on the loop's).
    std::atomic<pid_t> loopThread_{0};
    StallWatch stallWatch_; // noted by the loop's thread at every request

    std::atomic<std::uint32_t> underflows_{0};
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {}; // written once, before lost_ is set
};

} // namespace

std::atomic<std::uint32_t> gServerShortFrames{0};

const Outputs kPulseOutputs = ServerOutputs<PulseClient>();

} // namespace bass
