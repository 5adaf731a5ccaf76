// The audio library on SDL2 audio.
//
// Three kinds of thread meet here:
// - the control thread (whoever calls the public functions; one at a time, serialised by
//   gApiMutex);
// - the update thread, which wakes every update period, calls each playing stream's proc,
//   runs its effect chain and writes the result into the stream's ring. It holds
//   Library::updateMutex for the whole of every pass, so a control-thread change to the
//   stream list or to a chain simply takes that lock and waits for the pass to end;
// - SDL's device thread, which runs DeviceCallback. The callback takes no lock of ours and
//   never allocates: it reads the rings (single producer, single consumer) of the streams on
//   an immutable play list. The control thread replaces that list with an atomic exchange and
//   frees the old one only once the callback is out of any call that could still see it
//   (callbackEpoch is odd while a call is in progress).
#include "bass.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bass_testing.h"
#include "chain.h"
#include "converter.h"
#include "effect.h"
#include "ring.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpdatePeriodMinMs = 5;
constexpr int kUpdatePeriodMaxMs = 100;
constexpr int kUpdatePeriodDefaultMs = 100;
constexpr int kBufferMaxMs = 5000;
constexpr int kBufferDefaultMs = 500;

constexpr DWORD kInitRateMinHz = 1000;
constexpr DWORD kInitRateMaxHz = 384000;
constexpr DWORD kStreamRateMinHz = 100;
constexpr DWORD kStreamRateMaxHz = 384000;

// The device period asked of SDL. About 5 ms keeps the latency low while leaving the device
// thread a comfortable margin on a loaded machine.
constexpr double kDevicePeriodMs = 5.0;
constexpr DWORD kEffectInterfaceVersion = 9;

// Frames mixed per step of the device callback (stack buffer).
constexpr int kMixFrames = 256;

// Latency measurement at init: callbacks to time-stamp, and how long to wait for them.
constexpr int kLatencyCallbacks = 48;
constexpr auto kLatencyTimeout = std::chrono::milliseconds(1500);

thread_local int tError = BASS_OK;
thread_local std::string tReason;

BOOL Fail(int code) {
    tError = code;
    tReason.clear();
    return BASS_FALSE;
}
DWORD FailValue(int code, DWORD value) {
    tError = code;
    tReason.clear();
    return value;
}
// A failure the driver explained: its words are kept for BASS_ErrorGetReason.
BOOL FailDriver(int code, const char* reason) {
    tError = code;
    tReason = reason ? reason : "";
    return BASS_FALSE;
}
template <typename T> T Ok(T value) {
    tError = BASS_OK;
    tReason.clear();
    return value;
}

void CopyText(char* to, std::size_t size, const char* from) {
    std::snprintf(to, size, "%s", from ? from : "");
}

// Configuration, shared by every thread; changed under gConfigMutex so that the two limits
// stay consistent.
std::mutex gConfigMutex;
std::atomic<int> gUpdatePeriodMs{kUpdatePeriodDefaultMs};
std::atomic<int> gBufferMs{kBufferDefaultMs};
static_assert(std::atomic<int>::is_always_lock_free);

// Stream and effect handles share one counter: unique in the process, never reused.
std::atomic<DWORD> gNextHandle{1};
static_assert(std::atomic<DWORD>::is_always_lock_free);

DWORD NewHandle() {
    DWORD h = gNextHandle.fetch_add(1);
    if (h == 0) h = gNextHandle.fetch_add(1); // after 2^32 handles: skip 0
    return h;
}

std::atomic<BassEffectFactory> gEffectFactory{nullptr};
std::atomic<BassConsumeObserver> gConsumeObserver{nullptr};
static_assert(std::atomic<BassEffectFactory>::is_always_lock_free);
static_assert(std::atomic<BassConsumeObserver>::is_always_lock_free);

struct Stream {
    Stream(HSTREAM h, DWORD rateHz, int chans, STREAMPROC* p, void* u, std::size_t ringFrames,
           DWORD deviceRateHz)
        : handle(h), rateHz(rateHz), channels(chans), proc(p), user(u), ring(ringFrames),
          converter(rateHz, chans, deviceRateHz),
          maxSourceFrames(converter.sourceFramesFor(ringFrames) + 2),
          chain(rateHz, chans, maxSourceFrames),
          sourceBlock(maxSourceFrames * static_cast<std::size_t>(chans)),
          deviceBlock(ringFrames * bass::FrameRing::kChannels) {}

    const HSTREAM handle;
    const DWORD rateHz;
    const int channels;
    STREAMPROC* const proc;
    void* const user;

    bass::FrameRing ring;
    bass::FormatConverter converter; // update thread
    const std::size_t maxSourceFrames;
    bass::EffectChain chain; // changed and run under updateMutex
    std::vector<std::int16_t> sourceBlock;
    std::vector<std::int16_t> deviceBlock;

    // Under updateMutex.
    bool toppedUp = false;    // the update thread keeps the ring full
    bool playRequest = false; // BASS_ChannelPlay waits for the update thread to pre-fill
    bool restartRequest = false;

    // Control thread only.
    bool onPlayList = false;

    // Written by the device callback only.
    std::atomic<std::uint64_t> framesConsumed{0};
};

using PlayList = std::vector<Stream*>;

struct Library {
    SDL_AudioDeviceID device = 0;
    std::string deviceName;
    std::string driverName;
    SDL_AudioSpec spec{};
    DWORD initFlags = 0;
    DWORD latencyMs = 0;

    std::mutex updateMutex;
    std::condition_variable wake;   // to the update thread: a request, or stop
    std::condition_variable served; // from the update thread: play requests done
    bool stopping = false;          // under updateMutex
    std::vector<Stream*> requests;  // under updateMutex
    // Owned streams. Changed under both gApiMutex and updateMutex; read under either.
    std::vector<std::unique_ptr<Stream>> streams;
    std::thread updateThread;

    // Shared with the device callback.
    std::atomic<const PlayList*> playList{nullptr};
    std::atomic<std::uint64_t> callbackEpoch{0};
    std::atomic<DWORD> underruns{0};

    // Latency measurement: written by the callback while measuring, read by BASS_Init.
    std::atomic<bool> measuring{false};
    std::atomic<int> stampCount{0};
    std::array<std::atomic<std::int64_t>, kLatencyCallbacks> stampNs{};
    std::array<std::atomic<std::uint64_t>, kLatencyCallbacks> stampFrames{};
    std::uint64_t framesTaken = 0; // device callback only
};
static_assert(std::atomic<const PlayList*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex gApiMutex;
std::unique_ptr<Library> gLibrary; // under gApiMutex

// ---------------------------------------------------------------------------------------
// Device callback

void SDLCALL DeviceCallback(void* userdata, Uint8* bytes, int length) {
    Library& lib = *static_cast<Library*>(userdata);
    lib.callbackEpoch.fetch_add(1); // odd: in a call
    const int frames = length / static_cast<int>(sizeof(std::int16_t) * 2);
    auto* out = reinterpret_cast<std::int16_t*>(bytes);

    if (lib.measuring.load(std::memory_order_relaxed)) {
        const int n = lib.stampCount.load(std::memory_order_relaxed);
        if (n < kLatencyCallbacks) {
            lib.stampNs[n].store(Clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
            lib.stampFrames[n].store(lib.framesTaken + frames, std::memory_order_relaxed);
            lib.stampCount.store(n + 1, std::memory_order_release);
        }
    }
    lib.framesTaken += frames;

    const PlayList* list = lib.playList.load();
    bool ranDry = false;
    std::int32_t mix[kMixFrames * 2];
    for (int done = 0; done < frames;) {
        const int run = std::min(kMixFrames, frames - done);
        std::fill_n(mix, run * 2, 0);
        if (list != nullptr) {
            for (Stream* s : *list) {
                const std::size_t got = s->ring.mixInto(mix, static_cast<std::size_t>(run));
                if (got < static_cast<std::size_t>(run)) ranDry = true;
                s->framesConsumed.store(s->framesConsumed.load(std::memory_order_relaxed) + got,
                                        std::memory_order_relaxed);
            }
        }
        for (int i = 0; i < run * 2; ++i) {
            out[done * 2 + i] = static_cast<std::int16_t>(std::clamp(mix[i], -32768, 32767));
        }
        done += run;
    }
    // Anything SDL asked for beyond whole frames stays silent.
    std::memset(bytes + frames * 4, 0, static_cast<std::size_t>(length - frames * 4));
    if (ranDry) lib.underruns.fetch_add(1, std::memory_order_relaxed);

    if (BassConsumeObserver observer = gConsumeObserver.load(); observer && list) {
        for (const Stream* s : *list) {
            observer(s->handle, s->framesConsumed.load(std::memory_order_relaxed));
        }
    }
    lib.callbackEpoch.fetch_add(1); // even: out
}

// Control thread: returns once the device callback can no longer hold anything it read
// before this call.
void WaitForCallbackExit(Library& lib) {
    const std::uint64_t epoch = lib.callbackEpoch.load();
    if (epoch % 2 == 0) return;
    while (lib.callbackEpoch.load() == epoch) std::this_thread::yield();
}

// Control thread: puts a copy of the play list with `add` added or `remove` taken out in
// place of the current one.
void ChangePlayList(Library& lib, Stream* add, Stream* remove) {
    auto next = std::make_unique<PlayList>();
    if (const PlayList* current = lib.playList.load()) *next = *current;
    if (remove) next->erase(std::remove(next->begin(), next->end(), remove), next->end());
    if (add) next->push_back(add);
    const PlayList* old = lib.playList.exchange(next.release());
    WaitForCallbackExit(lib);
    delete old;
}

// ---------------------------------------------------------------------------------------
// Update thread

// Fills the free part of the ring: the proc's data, then the chain, then the conversion to
// the device format.
void TopUp(Stream& s) {
    const std::size_t freeFrames = s.ring.freeFrames();
    if (freeFrames == 0) return;
    const std::size_t sourceFrames =
        std::min(s.converter.sourceFramesFor(freeFrames), s.maxSourceFrames);
    if (sourceFrames == 0) return;
    const DWORD bytes = static_cast<DWORD>(sourceFrames * s.channels * sizeof(std::int16_t));
    DWORD written = s.proc(s.handle, s.sourceBlock.data(), bytes, s.user);
    written = std::min(written, bytes);
    std::memset(reinterpret_cast<std::uint8_t*>(s.sourceBlock.data()) + written, 0,
                bytes - written);
    s.chain.process(s.sourceBlock.data(), sourceFrames);
    const std::size_t frames =
        s.converter.convert(s.sourceBlock.data(), sourceFrames, s.deviceBlock.data(), freeFrames);
    s.ring.write(s.deviceBlock.data(), frames);
}

void ServePlayRequest(Stream& s) {
    if (s.restartRequest) {
        s.ring.clear();
        s.converter.reset();
        s.chain.reset();
    }
    TopUp(s);
    s.toppedUp = true;
    s.playRequest = false;
    s.restartRequest = false;
}

Clock::duration UpdatePeriod() {
    return std::chrono::milliseconds(gUpdatePeriodMs.load(std::memory_order_relaxed));
}

void UpdateLoop(Library& lib) {
    std::unique_lock lock(lib.updateMutex);
    Clock::time_point next = Clock::now() + UpdatePeriod();
    for (;;) {
        lib.wake.wait_until(lock, next, [&] { return lib.stopping || !lib.requests.empty(); });
        if (lib.stopping) break;
        if (!lib.requests.empty()) {
            for (Stream* s : lib.requests) ServePlayRequest(*s);
            lib.requests.clear();
            lib.served.notify_all();
        }
        const Clock::time_point now = Clock::now();
        if (now < next) continue;
        for (const auto& s : lib.streams) {
            if (s->toppedUp) TopUp(*s);
        }
        next += UpdatePeriod();
        if (next < now) next = now + UpdatePeriod(); // after a stall, no burst of passes
    }
}

// ---------------------------------------------------------------------------------------
// Init helpers

// The device latency, from the callbacks of the first kLatencyCallbacks periods. A device
// that holds data before playing it takes that much at once when it starts, then keeps pace
// with its own clock: frames taken = rate * time since the first callback + backlog. The
// backlog is the delay from data reaching the device to it being played (one period for a
// device that asks for the next period as the last one starts playing). The rate is the
// median slope over spans of a few callbacks, so that a device running a little slow or
// fast does not bias the figure; the backlog is the largest excess over that line, since a
// callback can only come late (a busy machine), never early. Returns ms, 0 when the device
// did not run.
DWORD MeasureLatencyMs(Library& lib) {
    lib.stampCount.store(0);
    lib.measuring.store(true);
    const Clock::time_point deadline = Clock::now() + kLatencyTimeout;
    while (lib.stampCount.load(std::memory_order_acquire) < kLatencyCallbacks &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    lib.measuring.store(false);
    const int n = lib.stampCount.load(std::memory_order_acquire);
    if (n < 8) return 0;
    std::vector<double> seconds(n), frames(n);
    const std::int64_t t0 = lib.stampNs[0].load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k) {
        seconds[k] = std::chrono::duration<double>(
                         Clock::duration(lib.stampNs[k].load(std::memory_order_relaxed) - t0))
                         .count();
        frames[k] = static_cast<double>(lib.stampFrames[k].load(std::memory_order_relaxed));
    }
    // Slopes over a fixed span of callbacks: a stall of the device thread touches only the
    // few spans around it, so the median stays the device's steady rate.
    const int span = n / 6;
    std::vector<double> slopes;
    for (int i = 0; i + span < n; ++i) {
        if (seconds[i + span] > seconds[i]) {
            slopes.push_back((frames[i + span] - frames[i]) / (seconds[i + span] - seconds[i]));
        }
    }
    if (slopes.empty()) return 0;
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    const double rateHz = slopes[slopes.size() / 2];
    double backlogFrames = 0;
    for (int k = 0; k < n; ++k) {
        backlogFrames = std::max(backlogFrames, frames[k] - rateHz * seconds[k]);
    }
    return static_cast<DWORD>(std::lround(backlogFrames * 1000.0 / lib.spec.freq));
}

void CloseDevice(Library& lib) {
    if (lib.device != 0) SDL_CloseAudioDevice(lib.device); // joins SDL's device thread
    lib.device = 0;
    delete lib.playList.exchange(nullptr);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

Stream* FindStream(Library& lib, DWORD handle) {
    if (handle == 0) return nullptr;
    for (const auto& s : lib.streams) {
        if (s->handle == handle) return s.get();
    }
    return nullptr;
}

} // namespace

// -----------------------------------------------------------------------------------------
// Public operations

DWORD BASS_GetVersion() {
    return Ok(BASS_VERSION);
}

int BASS_ErrorGetCode() {
    return tError;
}

const char* BASS_ErrorGetReason() {
    return tReason.c_str();
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    std::lock_guard api(gApiMutex);
    if (info == nullptr) return Fail(BASS_ERROR_PARAM);
    if (device == BASS_DEVICE_CURRENT) {
        if (!gLibrary) return Fail(BASS_ERROR_INIT);
        *info = BASS_DEVICEINFO{};
        CopyText(info->name, sizeof info->name, gLibrary->deviceName.c_str());
        CopyText(info->driver, sizeof info->driver, gLibrary->driverName.c_str());
        info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_INIT;
        return Ok(BASS_TRUE);
    }
    if (device == 0) return Fail(BASS_ERROR_DEVICE);
    const bool ownInit = !gLibrary;
    if (ownInit) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return FailDriver(BASS_ERROR_DRIVER, SDL_GetError());
    }
    const int count = SDL_GetNumAudioDevices(0);
    BOOL result = Fail(BASS_ERROR_DEVICE);
    if (device <= static_cast<DWORD>(std::max(count, 0))) {
        *info = BASS_DEVICEINFO{};
        const char* name = SDL_GetAudioDeviceName(static_cast<int>(device) - 1, 0);
        CopyText(info->name, sizeof info->name, name);
        CopyText(info->driver, sizeof info->driver, SDL_GetCurrentAudioDriver());
        info->flags = BASS_DEVICE_ENABLED;
        char* defaultName = nullptr;
        SDL_AudioSpec defaultSpec{};
        if (SDL_GetDefaultAudioInfo(&defaultName, &defaultSpec, 0) == 0 && defaultName) {
            if (name && std::strcmp(defaultName, name) == 0) info->flags |= BASS_DEVICE_DEFAULT;
            SDL_free(defaultName);
        } else if (device == 1) {
            info->flags |= BASS_DEVICE_DEFAULT; // the driver names no default: the first
        }
        if (gLibrary && name && gLibrary->deviceName == name) info->flags |= BASS_DEVICE_INIT;
        result = Ok(BASS_TRUE);
    }
    if (ownInit) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return result;
}

BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    if (state == nullptr) return Fail(BASS_ERROR_PARAM);
    *state = BASS_OUTPUTSTATE{};
    state->underruns = gLibrary->underruns.load(std::memory_order_relaxed);
    return Ok(BASS_TRUE);
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
    const std::int64_t v = static_cast<std::int32_t>(value);
    std::lock_guard lock(gConfigMutex);
    switch (option) {
    case BASS_CONFIG_UPDATEPERIOD: {
        const int periodMs =
            static_cast<int>(std::clamp<std::int64_t>(v, kUpdatePeriodMinMs, kUpdatePeriodMaxMs));
        gUpdatePeriodMs.store(periodMs);
        // The buffer must stay longer than the update period.
        if (gBufferMs.load() < periodMs + 1) gBufferMs.store(periodMs + 1);
        return Ok(BASS_TRUE);
    }
    case BASS_CONFIG_BUFFER: {
        const int minMs = gUpdatePeriodMs.load() + 1;
        gBufferMs.store(static_cast<int>(std::clamp<std::int64_t>(v, minMs, kBufferMaxMs)));
        return Ok(BASS_TRUE);
    }
    default:
        return Fail(BASS_ERROR_OPTION);
    }
}

DWORD BASS_GetConfig(DWORD option) {
    switch (option) {
    case BASS_CONFIG_UPDATEPERIOD:
        return Ok(static_cast<DWORD>(gUpdatePeriodMs.load()));
    case BASS_CONFIG_BUFFER:
        return Ok(static_cast<DWORD>(gBufferMs.load()));
    default:
        return FailValue(BASS_ERROR_OPTION, static_cast<DWORD>(-1));
    }
}

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* /*win*/, const void* /*clsid*/) {
    std::lock_guard api(gApiMutex);
    if (gLibrary) return Fail(BASS_ERROR_ALREADY);
    if (device == 0 || device < -1) return Fail(BASS_ERROR_DEVICE);
    if (freq < kInitRateMinHz || freq > kInitRateMaxHz) return Fail(BASS_ERROR_PARAM);

    std::unique_ptr<Library> lib;
    try {
        lib = std::make_unique<Library>();
        lib->playList.store(new PlayList());
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    lib->initFlags = flags;

    // SDL would otherwise take over SIGINT and SIGTERM from the program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        delete lib->playList.exchange(nullptr);
        return FailDriver(BASS_ERROR_DRIVER, SDL_GetError());
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    const int periodFrames =
        std::max(16, static_cast<int>(std::lround(freq * kDevicePeriodMs / 1000.0)));
    if (driver != nullptr && std::strcmp(driver, "disk") == 0) {
        // The disk driver waits a whole number of ms per period, by default the period
        // rounded down (4 ms for 5 ms), which would run it fast; round to nearest instead
        // unless the caller chose a delay.
        const long delayMs = std::lround(periodFrames * 1000.0 / freq);
        SDL_setenv("SDL_DISKAUDIODELAY", std::to_string(delayMs).c_str(), 0);
    }

    SDL_AudioSpec want{};
    want.freq = static_cast<int>(freq);
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(periodFrames);
    want.callback = DeviceCallback;
    want.userdata = lib.get();
    const char* name = nullptr;
    if (device > 0) {
        if (device > SDL_GetNumAudioDevices(0)) {
            CloseDevice(*lib);
            return Fail(BASS_ERROR_DEVICE);
        }
        name = SDL_GetAudioDeviceName(device - 1, 0);
    }
    // Only the rate may differ from what we ask; SDL converts format and channels. (Letting
    // SDL 2.26 change the period as well breaks its dummy driver: it allocates the callback
    // buffer for the period asked and fills it for the period chosen.)
    lib->device = SDL_OpenAudioDevice(name, 0, &want, &lib->spec, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (lib->device == 0) {
        const std::string reason = SDL_GetError();
        CloseDevice(*lib);
        return FailDriver(BASS_ERROR_DRIVER, reason.c_str());
    }
    lib->driverName = driver ? driver : "";
    if (name != nullptr) {
        lib->deviceName = name;
    } else {
        char* defaultName = nullptr;
        SDL_AudioSpec defaultSpec{};
        if (SDL_GetDefaultAudioInfo(&defaultName, &defaultSpec, 0) == 0 && defaultName) {
            lib->deviceName = defaultName;
            SDL_free(defaultName);
        } else if (SDL_GetNumAudioDevices(0) == 1) {
            lib->deviceName = SDL_GetAudioDeviceName(0, 0);
        } else {
            lib->deviceName = "default";
        }
    }
    SDL_PauseAudioDevice(lib->device, 0);
    if (flags & BASS_DEVICE_LATENCY) lib->latencyMs = MeasureLatencyMs(*lib);

    try {
        lib->updateThread = std::thread(UpdateLoop, std::ref(*lib));
    } catch (const std::system_error&) {
        CloseDevice(*lib);
        return Fail(BASS_ERROR_THREAD);
    }
    gLibrary = std::move(lib);
    return Ok(BASS_TRUE);
}

BOOL BASS_GetInfo(BASS_INFO* info) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    if (info == nullptr) return Fail(BASS_ERROR_PARAM);
    const Library& lib = *gLibrary;
    const double periodMs = lib.spec.samples * 1000.0 / lib.spec.freq;
    *info = BASS_INFO{};
    // The ring is topped up once per update period and the device takes a period at a time;
    // one more period covers the device thread running late (or taking two at once).
    info->minbuf = static_cast<DWORD>(std::ceil(gUpdatePeriodMs.load() + 2.0 * periodMs));
    info->dsver = kEffectInterfaceVersion;
    info->latency = lib.latencyMs;
    info->freq = static_cast<DWORD>(lib.spec.freq);
    info->initflags = lib.initFlags;
    info->speakers = lib.spec.channels;
    info->underruns = lib.underruns.load(std::memory_order_relaxed);
    return Ok(BASS_TRUE);
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return FailValue(BASS_ERROR_INIT, 0);
    if (freq < kStreamRateMinHz || freq > kStreamRateMaxHz || (chans != 1 && chans != 2) ||
        flags != 0 || proc == nullptr) {
        return FailValue(BASS_ERROR_PARAM, 0);
    }
    Library& lib = *gLibrary;
    const DWORD deviceRateHz = static_cast<DWORD>(lib.spec.freq);
    const std::size_t ringFrames = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::llround(gBufferMs.load() * deviceRateHz / 1000.0)));
    try {
        auto stream = std::make_unique<Stream>(NewHandle(), freq, static_cast<int>(chans), proc,
                                               user, ringFrames, deviceRateHz);
        const HSTREAM handle = stream->handle;
        std::lock_guard update(lib.updateMutex);
        lib.streams.push_back(std::move(stream));
        return Ok(handle);
    } catch (const std::bad_alloc&) {
        return FailValue(BASS_ERROR_MEMORY, 0);
    }
}

BOOL BASS_StreamFree(HSTREAM handle) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    Library& lib = *gLibrary;
    Stream* s = FindStream(lib, handle);
    if (s == nullptr) return Fail(BASS_ERROR_HANDLE);
    if (s->onPlayList) {
        try {
            ChangePlayList(lib, nullptr, s);
        } catch (const std::bad_alloc&) {
            return Fail(BASS_ERROR_MEMORY);
        }
        s->onPlayList = false;
    }
    std::unique_ptr<Stream> doomed;
    {
        // Once the update thread is between passes, it no longer sees the stream.
        std::lock_guard update(lib.updateMutex);
        auto at = std::find_if(lib.streams.begin(), lib.streams.end(),
                               [s](const auto& p) { return p.get() == s; });
        doomed = std::move(*at);
        lib.streams.erase(at);
    }
    return Ok(BASS_TRUE); // doomed (its ring and effects) goes here, outside the locks
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    Library& lib = *gLibrary;
    Stream* s = FindStream(lib, handle);
    if (s == nullptr) return Fail(BASS_ERROR_HANDLE);
    if (s->onPlayList && !restart) return Ok(BASS_TRUE);
    try {
        if (s->onPlayList) {
            ChangePlayList(lib, nullptr, s); // the ring is the update thread's alone now
            s->onPlayList = false;
        }
        {
            std::unique_lock update(lib.updateMutex);
            s->playRequest = true;
            s->restartRequest = restart != BASS_FALSE;
            lib.requests.push_back(s);
            lib.wake.notify_all();
            lib.served.wait(update, [s] { return !s->playRequest; });
        }
        ChangePlayList(lib, s, nullptr);
        s->onPlayList = true;
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    return Ok(BASS_TRUE);
}

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return FailValue(BASS_ERROR_INIT, 0);
    Library& lib = *gLibrary;
    Stream* s = FindStream(lib, handle);
    if (s == nullptr) return FailValue(BASS_ERROR_HANDLE, 0);
    if (type >= BASS_FX_TYPE_COUNT) return FailValue(BASS_ERROR_FXTYPE, 0);
    try {
        const BassEffectFactory factory = gEffectFactory.load();
        std::unique_ptr<fx::Effect> effect = factory ? factory(type) : fx::MakeEffect(type);
        if (!effect) return FailValue(BASS_ERROR_FXTYPE, 0);
        effect->prepare(static_cast<double>(s->rateHz), s->channels);
        const HFX fxHandle = NewHandle();
        std::lock_guard update(lib.updateMutex);
        s->chain.insert(fxHandle, priority, std::move(effect));
        return Ok(fxHandle);
    } catch (const std::bad_alloc&) {
        return FailValue(BASS_ERROR_MEMORY, 0);
    }
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    Library& lib = *gLibrary;
    Stream* s = FindStream(lib, handle);
    if (s == nullptr || fx == 0) return Fail(BASS_ERROR_HANDLE);
    bool removed = false;
    std::vector<std::unique_ptr<fx::Effect>> finished;
    {
        std::lock_guard update(lib.updateMutex);
        removed = s->chain.remove(fx);
        finished = s->chain.collect();
    }
    if (!removed) return Fail(BASS_ERROR_HANDLE);
    return Ok(BASS_TRUE); // effects that have faded out are freed here, outside the update lock
}

BOOL BASS_Free() {
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    std::unique_ptr<Library> lib = std::move(gLibrary);
    {
        std::lock_guard update(lib->updateMutex);
        lib->stopping = true;
    }
    lib->wake.notify_all();
    lib->updateThread.join();
    CloseDevice(*lib);
    lib->streams.clear();
    return Ok(BASS_TRUE);
}

// -----------------------------------------------------------------------------------------
// Test seams

void BassSetEffectFactoryForTesting(BassEffectFactory factory) {
    gEffectFactory.store(factory);
}

void BassSetConsumeObserverForTesting(BassConsumeObserver observer) {
    gConsumeObserver.store(observer);
}

DWORD BassDevicePeriodFramesForTesting() {
    std::lock_guard api(gApiMutex);
    return gLibrary ? gLibrary->spec.samples : 0;
}
