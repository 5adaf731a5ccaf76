// The device on SDL2's audio: every driver SDL knows (ALSA, PipeWire, JACK, disk, dummy...).
#include "alsa_messages.h"
#include "backend.h"
#include "latency.h"
#include "sdl_library.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bass {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLatencyCallbacks = 48;
constexpr auto kLatencyTimeout = std::chrono::milliseconds(1500);

// PipeWire's client (SDL's driver, or ALSA's plugin for PipeWire) reads further properties
// from here; ours go in unless the user set their own. Set while the program loads, before
// any thread runs: setenv beside another thread's getenv is a use after free in glibc.
[[maybe_unused]] const bool gPipeWirePropsSet =
    setenv("PIPEWIRE_PROPS",
           "{ application.name=Klavetta application.icon-name=klavetta "
           "media.name=\"Klavetta output\" }",
           0) == 0;

// The disk driver waits the period in whole ms rounded down (4 ms for 4.99 ms at 22050 Hz),
// which would run it fast. Rather than telling it a delay through the environment, whose
// changes race with other threads, the period asked is nudged up to just above a whole
// number of ms, so that rounding down gives the nearest. A delay the caller put in
// SDL_DISKAUDIODELAY still wins.
int DiskPeriodFrames(int periodFrames, std::uint32_t rateHz) {
    const double periodMs = periodFrames * 1000.0 / rateHz;
    const long wholeMs = std::max(1L, std::lround(periodMs));
    if (static_cast<long>(periodMs) == wholeMs) return periodFrames;
    return static_cast<int>(std::ceil(wholeMs * static_cast<double>(rateHz) / 1000.0 - 1e-9));
}

// SDL's words, and the ALSA library's own for what SDL's ALSA driver met.
std::string SdlError() {
    std::string said = Sdl().SDL_GetError();
    if (const std::string alsa = TakeAlsaMessage(); !alsa.empty()) said += " (ALSA: " + alsa + ")";
    return said;
}

bool StartAudio(std::string* reason) {
    if (!OpenSdl(reason)) return false;
    KeepAlsaMessages();
    // SDL would otherwise take over SIGINT and SIGTERM from the program.
    Sdl().SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // What sound servers show for the program and its stream.
    Sdl().SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Klavetta");
    Sdl().SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Klavetta output");
    if (Sdl().SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *reason = SdlError();
        return false;
    }
    return true;
}

class SdlDevice final : public Device {
public:
    explicit SdlDevice(const DeviceRequest& request) : request_(request) {}

    ~SdlDevice() override {
        if (device_ != 0) Sdl().SDL_CloseAudioDevice(device_); // joins SDL's device thread
        if (started_) Sdl().SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open(DeviceError* error, std::string* reason) {
        if (!StartAudio(reason)) {
            *error = DeviceError::NoDriver;
            return false;
        }
        started_ = true;
        driver_ = Sdl().SDL_GetCurrentAudioDriver() ? Sdl().SDL_GetCurrentAudioDriver() : "";
        const int periodFrames = driver_ == "disk"
                                     ? DiskPeriodFrames(request_.periodFrames, request_.rateHz)
                                     : request_.periodFrames;

        const char* name = nullptr;
        if (!request_.id.empty()) {
            for (int k = 0; k < Sdl().SDL_GetNumAudioDevices(0) && name == nullptr; ++k) {
                const char* listed = Sdl().SDL_GetAudioDeviceName(k, 0);
                if (listed && request_.id == listed) name = listed;
            }
            if (name == nullptr) {
                *error = DeviceError::NoSuchDevice;
                *reason = "the output device " + std::to_string(request_.number) + " is gone (" +
                          request_.id + ")";
                return false;
            }
        } else if (request_.number > 0) {
            if (request_.number > Sdl().SDL_GetNumAudioDevices(0)) {
                *error = DeviceError::NoSuchDevice;
                *reason = "no output device " + std::to_string(request_.number);
                return false;
            }
            name = Sdl().SDL_GetAudioDeviceName(request_.number - 1, 0);
        }
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(request_.rateHz);
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = static_cast<Uint16>(periodFrames);
        want.callback = &SdlDevice::Callback;
        want.userdata = this;
        // Only the rate may differ from what we ask; SDL converts format and channels.
        // (Letting SDL 2.26 change the period as well breaks its dummy driver: it allocates
        // the callback buffer for the period asked and fills it for the period chosen.)
        device_ =
            Sdl().SDL_OpenAudioDevice(name, 0, &want, &spec_, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (device_ == 0) {
            *error = DeviceError::OpenFailed;
            *reason = SdlError();
            return false;
        }
        if (name != nullptr) {
            name_ = name;
        } else {
            char* defaultName = nullptr;
            SDL_AudioSpec defaultSpec{};
            if (Sdl().SDL_GetDefaultAudioInfo(&defaultName, &defaultSpec, 0) == 0 && defaultName) {
                name_ = defaultName;
                Sdl().SDL_free(defaultName);
            } else if (Sdl().SDL_GetNumAudioDevices(0) == 1) {
                name_ = Sdl().SDL_GetAudioDeviceName(0, 0);
            } else {
                name_ = "default";
            }
        }
        return true;
    }

    Route route() const override { return Route::Sdl; }
    const std::string& driver() const override { return driver_; }
    const std::string& name() const override { return name_; }
    std::uint32_t rateHz() const override { return static_cast<std::uint32_t>(spec_.freq); }
    int periodFrames() const override { return spec_.samples; }
    // SDL's device thread is not ours to schedule: it takes a whole period at a time and may
    // come a period late.
    double minbufMarginMs() const override { return spec_.samples * 1000.0 / spec_.freq; }

    // The first callbacks are stamped from the start: what the device takes at once before it
    // keeps pace is its backlog.
    void start() override {
        stampCount_.store(0);
        measuring_.store(true);
        Sdl().SDL_PauseAudioDevice(device_, 0);
    }

    double measureLatencyMs(const std::atomic<bool>& stop) override {
        const Clock::time_point deadline = Clock::now() + kLatencyTimeout;
        while (stampCount_.load(std::memory_order_acquire) < kLatencyCallbacks &&
               Clock::now() < deadline && !stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        measuring_.store(false);
        const int n = stampCount_.load(std::memory_order_acquire);
        std::vector<CallbackStamp> stamps(static_cast<std::size_t>(n));
        const std::int64_t t0 = n > 0 ? stampNs_[0].load(std::memory_order_relaxed) : 0;
        for (int k = 0; k < n; ++k) {
            stamps[k].seconds =
                std::chrono::duration<double>(
                    Clock::duration(stampNs_[k].load(std::memory_order_relaxed) - t0))
                    .count();
            stamps[k].frames = stampFrames_[k].load(std::memory_order_relaxed);
        }
        const double backlog = EstimateBacklogFrames(stamps);
        return backlog < 0 ? 0 : backlog * 1000.0 / spec_.freq;
    }

    std::uint32_t underflows() const override { return 0; }

    bool lost(std::string* reason) const override {
        // SDL stops a device its driver reports as gone (a write that failed, a server that
        // went away).
        if (Sdl().SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) return false;
        if (reason) *reason = "the " + driver_ + " driver stopped taking sound";
        return true;
    }

private:
    static void SDLCALL Callback(void* userdata, Uint8* bytes, int length) {
        auto& self = *static_cast<SdlDevice*>(userdata);
        const int frames = length / static_cast<int>(sizeof(std::int16_t) * 2);
        if (self.measuring_.load(std::memory_order_relaxed)) {
            const int n = self.stampCount_.load(std::memory_order_relaxed);
            if (n < kLatencyCallbacks) {
                self.stampNs_[n].store(Clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
                self.stampFrames_[n].store(self.framesTaken_ + frames, std::memory_order_relaxed);
                self.stampCount_.store(n + 1, std::memory_order_release);
            }
        }
        self.framesTaken_ += static_cast<std::uint64_t>(frames);
        self.request_.mix(self.request_.user, reinterpret_cast<std::int16_t*>(bytes), frames);
        // Anything SDL asked for beyond whole frames stays silent.
        std::memset(bytes + frames * 4, 0, static_cast<std::size_t>(length - frames * 4));
    }

    DeviceRequest request_;
    SDL_AudioDeviceID device_ = 0;
    SDL_AudioSpec spec_{};
    bool started_ = false;
    std::string driver_;
    std::string name_;

    std::atomic<bool> measuring_{false};
    std::atomic<int> stampCount_{0};
    std::array<std::atomic<std::int64_t>, kLatencyCallbacks> stampNs_{};
    std::array<std::atomic<std::uint64_t>, kLatencyCallbacks> stampFrames_{};
    std::uint64_t framesTaken_ = 0; // device thread only
};

// SDL's drivers are no servers: whatever fails, fails for good.
std::unique_ptr<Device> OpenSdlDevice(const DeviceRequest& request, DeviceError* error,
                                      std::string* reason, bool* noServer) {
    *noServer = false;
    auto device = std::make_unique<SdlDevice>(request);
    if (!device->open(error, reason)) return nullptr;
    return device;
}

bool ListSdlDevices(std::string* driver, std::vector<OutputListing>* devices, std::string* reason,
                    bool* noServer) {
    *noServer = false;
    if (!StartAudio(reason)) return false;
    *driver = Sdl().SDL_GetCurrentAudioDriver() ? Sdl().SDL_GetCurrentAudioDriver() : "";
    devices->clear();
    char* defaultName = nullptr;
    SDL_AudioSpec defaultSpec{};
    const bool namedDefault =
        Sdl().SDL_GetDefaultAudioInfo(&defaultName, &defaultSpec, 0) == 0 && defaultName;
    const int count = Sdl().SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        OutputListing d;
        d.name = Sdl().SDL_GetAudioDeviceName(i, 0) ? Sdl().SDL_GetAudioDeviceName(i, 0) : "";
        // A driver that names no default opens the first.
        d.isDefault = namedDefault ? d.name == defaultName : i == 0;
        d.id = d.name;
        devices->push_back(std::move(d));
    }
    if (defaultName) Sdl().SDL_free(defaultName);
    Sdl().SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return true;
}

} // namespace

const Outputs kSdlOutputs{&OpenSdlDevice, &ListSdlDevices};

} // namespace bass
