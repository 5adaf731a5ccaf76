// The audio library: streams fed by callbacks, mixed onto one output device (device.h).
//
// Three kinds of thread meet here:
// - the control thread (whoever calls the public functions; one at a time, serialised by
//   gApiMutex);
// - the update thread, which wakes every update period, calls each playing stream's proc,
//   runs its effect chain and writes the result into the stream's ring. It holds
//   Library::updateMutex for the whole of every pass, so a control-thread change to the
//   stream list or to a chain simply takes that lock and waits for the pass to end. It asks
//   for the real-time class, as the device's own thread does: a ring topped up late is heard;
// - the device's thread, which runs Mix. Mix takes no lock of ours and never allocates: it
//   reads the rings (single producer, single consumer) of the streams on an immutable play
//   list. The control thread replaces that list with an atomic exchange and frees the old one
//   only once Mix is out of any call that could still see it (mixEpoch is odd while a call is
//   in progress).
#include "bass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "device.h"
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

// The device period asked of the driver. About 5 ms keeps the latency low while leaving the
// device thread a comfortable margin on a loaded machine.
constexpr double kDevicePeriodMs = 5.0;
constexpr int kUpdateThreadPriority = 3; // under the device thread's
constexpr DWORD kEffectInterfaceVersion = 9;

// Frames mixed per step of the device callback (stack buffer).
constexpr int kMixFrames = 256;

thread_local int tError = BASS_OK;
// True on the update thread: a stream callback that calls back into the library is refused
// instead of waiting for the lock its own pass holds.
thread_local bool tOnUpdateThread = false;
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

    // Set once the stream is freed while playing: the device plays out what its ring holds
    // until the next stream starts, so that a rebuild leaves no silence; its shortfalls are
    // no underruns.
    std::atomic<bool> retired{false};

    // Written by the device callback only.
    std::atomic<std::uint64_t> framesConsumed{0};
};

using PlayList = std::vector<Stream*>;

struct Library {
    std::unique_ptr<bass::Device> device;
    bass::DeviceRequest request; // what opened it, to open it again once it is lost
    DWORD rateHz = 0;
    int periodFrames = 0;
    double minbufMarginMs = 0;
    DWORD initFlags = 0;
    DWORD latencyMs = 0;

    std::mutex updateMutex;
    std::condition_variable wake;   // to the update thread: a request, or stop
    std::condition_variable served; // from the update thread: play requests done
    bool stopping = false;          // under updateMutex
    std::vector<Stream*> requests;  // under updateMutex
    // Owned streams. Changed under both gApiMutex and updateMutex; read under either.
    std::vector<std::unique_ptr<Stream>> streams;
    // Freed streams whose rings the device still plays out (control thread only).
    std::vector<std::unique_ptr<Stream>> retiring;
    std::thread updateThread;

    // Shared with Mix.
    std::atomic<const PlayList*> playList{nullptr};
    std::atomic<std::uint64_t> mixEpoch{0};
    std::atomic<DWORD> underruns{0};
};
static_assert(std::atomic<const PlayList*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<DWORD>::is_always_lock_free);

std::mutex gApiMutex;
std::unique_ptr<Library> gLibrary; // under gApiMutex

// ---------------------------------------------------------------------------------------
// Device callback

void Mix(void* user, std::int16_t* out, int frames) {
    Library& lib = *static_cast<Library*>(user);
    lib.mixEpoch.fetch_add(1); // odd: in a call
    const PlayList* list = lib.playList.load();
    bool ranDry = false;
    std::int32_t mix[kMixFrames * 2];
    for (int done = 0; done < frames;) {
        const int run = std::min(kMixFrames, frames - done);
        std::fill_n(mix, run * 2, 0);
        if (list != nullptr) {
            for (Stream* s : *list) {
                const std::size_t got = s->ring.mixInto(mix, static_cast<std::size_t>(run));
                if (got < static_cast<std::size_t>(run) &&
                    !s->retired.load(std::memory_order_relaxed))
                    ranDry = true;
                s->framesConsumed.store(s->framesConsumed.load(std::memory_order_relaxed) + got,
                                        std::memory_order_relaxed);
            }
        }
        for (int i = 0; i < run * 2; ++i) {
            out[done * 2 + i] = static_cast<std::int16_t>(std::clamp(mix[i], -32768, 32767));
        }
        done += run;
    }
    if (ranDry) lib.underruns.fetch_add(1, std::memory_order_relaxed);

    if (BassConsumeObserver observer = gConsumeObserver.load(); observer && list) {
        for (const Stream* s : *list) {
            observer(s->handle, s->framesConsumed.load(std::memory_order_relaxed));
        }
    }
    lib.mixEpoch.fetch_add(1); // even: out
}

std::size_t Available(void* user) {
    Library& lib = *static_cast<Library*>(user);
    lib.mixEpoch.fetch_add(1); // odd: in a call, as for Mix
    std::size_t frames = static_cast<std::size_t>(-1);
    if (const PlayList* list = lib.playList.load()) {
        for (const Stream* s : *list) {
            if (!s->retired.load(std::memory_order_relaxed))
                frames = std::min(frames, s->ring.readableFrames());
        }
    }
    lib.mixEpoch.fetch_add(1);
    return frames;
}

// Control thread: returns once Mix can no longer hold anything it read before this call.
// A device that is gone may stop in the middle of nothing, never inside Mix.
void WaitForCallbackExit(Library& lib) {
    const std::uint64_t epoch = lib.mixEpoch.load();
    if (epoch % 2 == 0) return;
    while (lib.mixEpoch.load() == epoch) std::this_thread::yield();
}

// Control thread: puts a copy of the play list with `add` added or `remove` taken out in
// place of the current one. A stream that starts ends the play-out of the retired ones.
void ChangePlayList(Library& lib, Stream* add, Stream* remove) {
    auto next = std::make_unique<PlayList>();
    if (const PlayList* current = lib.playList.load()) *next = *current;
    if (remove) next->erase(std::remove(next->begin(), next->end(), remove), next->end());
    std::vector<std::unique_ptr<Stream>> done;
    if (add) {
        for (auto& r : lib.retiring)
            next->erase(std::remove(next->begin(), next->end(), r.get()), next->end());
        done.swap(lib.retiring);
        next->push_back(add);
    }
    const PlayList* old = lib.playList.exchange(next.release());
    WaitForCallbackExit(lib);
    delete old;
} // the retired streams go here, once the device is out of them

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

// The latest the update thread has started a pass since BASS_Init, for the tests.
std::atomic<std::int64_t> gWorstLateNs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void UpdateLoop(Library& lib) {
    gWorstLateNs.store(0);
    tOnUpdateThread = true;
    bass::gUpdateThreadClass.store(static_cast<int>(bass::RaiseThisThread(kUpdateThreadPriority)));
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
        if (Clock::now() < next) continue;
        if (const auto late = (Clock::now() - next).count(); late > gWorstLateNs.load())
            gWorstLateNs.store(late);
        for (const auto& s : lib.streams) {
            if (s->toppedUp) TopUp(*s);
        }
        next += UpdatePeriod();
        // After a pass that overran (a slow stream callback) or a stall, the next one waits a
        // whole period from now: no burst of passes, and the control thread gets the lock.
        if (const Clock::time_point after = Clock::now(); next < after)
            next = after + UpdatePeriod();
    }
}

// ---------------------------------------------------------------------------------------
// Init helpers

// Control thread: a lost device (the server went away) is opened again the same way when a
// stream starts, so that the sound comes back once the server does. Stays lost otherwise,
// and when the new device would run at another rate than the streams were made for.
void ReopenDevice(Library& lib) {
    int error = 0;
    std::string reason;
    std::unique_ptr<bass::Device> fresh;
    try {
        fresh = bass::OpenDevice(lib.request, &error, &reason);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!fresh || fresh->rateHz() != lib.rateHz) return;
    lib.device = std::move(fresh); // the old one's thread is joined first: no Mix from it
    lib.device->start();
}

void CloseDevice(Library& lib) {
    lib.device.reset(); // Mix is never called after this
    delete lib.playList.exchange(nullptr);
}

// Stops the update thread and closes the device (BASS_Free, and exit()).
void Shutdown(Library& lib) {
    {
        std::lock_guard update(lib.updateMutex);
        lib.stopping = true;
    }
    lib.wake.notify_all();
    if (lib.updateThread.get_id() == std::this_thread::get_id()) {
        lib.updateThread.detach(); // exit() from a stream callback: the process ends anyway
    } else if (lib.updateThread.joinable()) {
        lib.updateThread.join();
    }
    CloseDevice(lib);
    lib.streams.clear();
    lib.retiring.clear();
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
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (info == nullptr) return Fail(BASS_ERROR_PARAM);
    if (device == BASS_DEVICE_CURRENT) {
        if (!gLibrary) return Fail(BASS_ERROR_INIT);
        *info = BASS_DEVICEINFO{};
        CopyText(info->name, sizeof info->name, gLibrary->device->name().c_str());
        CopyText(info->driver, sizeof info->driver, gLibrary->device->driver().c_str());
        info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_INIT;
        return Ok(BASS_TRUE);
    }
    if (device == 0) return Fail(BASS_ERROR_DEVICE);
    std::string driver, reason;
    std::vector<bass::DeviceListing> devices;
    try {
        if (!bass::ListDevices(&driver, &devices, &reason))
            return FailDriver(BASS_ERROR_DRIVER, reason.c_str());
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    if (device > devices.size()) return Fail(BASS_ERROR_DEVICE);
    const bass::DeviceListing& d = devices[device - 1];
    *info = BASS_DEVICEINFO{};
    CopyText(info->name, sizeof info->name, d.name.c_str());
    CopyText(info->driver, sizeof info->driver, driver.c_str());
    info->flags = BASS_DEVICE_ENABLED | (d.isDefault ? BASS_DEVICE_DEFAULT : 0);
    if (gLibrary && gLibrary->device->driver() == driver && gLibrary->device->name() == d.name)
        info->flags |= BASS_DEVICE_INIT;
    return Ok(BASS_TRUE);
}

BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    if (state == nullptr) return Fail(BASS_ERROR_PARAM);
    const Library& lib = *gLibrary;
    *state = BASS_OUTPUTSTATE{};
    state->underruns = lib.underruns.load(std::memory_order_relaxed) + lib.device->underflows();
    std::string reason;
    if (lib.device->lost(&reason)) {
        state->lost = 1;
        CopyText(state->reason, sizeof state->reason, reason.c_str());
    }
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
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (gLibrary) return Fail(BASS_ERROR_ALREADY);
    if (device == 0 || device < -1) return Fail(BASS_ERROR_DEVICE);
    if (freq < kInitRateMinHz || freq > kInitRateMaxHz) return Fail(BASS_ERROR_PARAM);

    std::unique_ptr<Library> lib;
    bass::DeviceRequest request;
    try {
        lib = std::make_unique<Library>();
        lib->playList.store(new PlayList());
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    lib->initFlags = flags;
    lib->retiring.reserve(4);
    request.number = device;
    request.rateHz = freq;
    request.periodFrames =
        std::max(16, static_cast<int>(std::lround(freq * kDevicePeriodMs / 1000.0)));
    request.mix = &Mix;
    request.available = &Available;
    request.user = lib.get();
    int error = BASS_ERROR_DRIVER;
    std::string reason;
    try {
        lib->device = bass::OpenDevice(request, &error, &reason);
    } catch (const std::bad_alloc&) {
        delete lib->playList.exchange(nullptr);
        return Fail(BASS_ERROR_MEMORY);
    }
    if (!lib->device) {
        delete lib->playList.exchange(nullptr);
        return FailDriver(error, reason.c_str());
    }
    lib->request = request;
    lib->rateHz = lib->device->rateHz();
    lib->device->start();
    if (flags & BASS_DEVICE_LATENCY)
        lib->latencyMs = static_cast<DWORD>(std::lround(lib->device->measureLatencyMs()));
    lib->periodFrames = lib->device->periodFrames(); // a graph's quantum is known by now
    lib->minbufMarginMs = lib->device->minbufMarginMs();

    try {
        lib->updateThread = std::thread(UpdateLoop, std::ref(*lib));
    } catch (const std::system_error&) {
        CloseDevice(*lib);
        return Fail(BASS_ERROR_THREAD);
    }
    // exit() while the library is open (Qt's X11 support does so when the X server goes)
    // stops the update thread and closes the device before the statics go.
    static const bool atExitSet = std::atexit([] {
                                      if (!gApiMutex.try_lock())
                                          return; // a library call is under way: leave it to _exit
                                      std::unique_ptr<Library> open = std::move(gLibrary);
                                      gApiMutex.unlock();
                                      if (open) Shutdown(*open);
                                  }) == 0;
    (void)atExitSet;
    gLibrary = std::move(lib);
    return Ok(BASS_TRUE);
}

BOOL BASS_GetInfo(BASS_INFO* info) {
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    if (info == nullptr) return Fail(BASS_ERROR_PARAM);
    const Library& lib = *gLibrary;
    const double periodMs = lib.periodFrames * 1000.0 / lib.rateHz;
    *info = BASS_INFO{};
    // The ring is topped up once per update period and the device takes a period at a time,
    // plus what the device's thread needs (device.h). Measured on each driver by holding a
    // note under load at buffers around it: at minbuf it holds, a few ms below it breaks.
    info->minbuf = static_cast<DWORD>(
        std::ceil(gUpdatePeriodMs.load() + periodMs + lib.minbufMarginMs - 1e-6));
    info->dsver = kEffectInterfaceVersion;
    info->latency = lib.latencyMs;
    info->freq = lib.rateHz;
    info->initflags = lib.initFlags;
    info->speakers = 2;
    info->underruns = lib.underruns.load(std::memory_order_relaxed) + lib.device->underflows();
    return Ok(BASS_TRUE);
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user) {
    if (tOnUpdateThread) return FailValue(BASS_ERROR_REENTRANT, 0);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return FailValue(BASS_ERROR_INIT, 0);
    if (freq < kStreamRateMinHz || freq > kStreamRateMaxHz || (chans != 1 && chans != 2) ||
        flags != 0 || proc == nullptr) {
        return FailValue(BASS_ERROR_PARAM, 0);
    }
    Library& lib = *gLibrary;
    const DWORD deviceRateHz = lib.rateHz;
    const std::size_t ringFrames = std::max<std::size_t>(
        1, static_cast<std::size_t>(
               std::llround(gBufferMs.load() * static_cast<double>(deviceRateHz) / 1000.0)));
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
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    Library& lib = *gLibrary;
    Stream* s = FindStream(lib, handle);
    if (s == nullptr) return Fail(BASS_ERROR_HANDLE);
    std::unique_ptr<Stream> doomed;
    {
        // Once the update thread is between passes, it no longer sees the stream.
        std::lock_guard update(lib.updateMutex);
        auto at = std::find_if(lib.streams.begin(), lib.streams.end(),
                               [s](const auto& p) { return p.get() == s; });
        doomed = std::move(*at);
        lib.streams.erase(at);
    }
    if (s->onPlayList) {
        // The device plays out what the ring holds until the next stream starts.
        s->retired.store(true, std::memory_order_relaxed);
        try {
            lib.retiring.push_back(std::move(doomed));
        } catch (const std::bad_alloc&) {
            try {
                ChangePlayList(lib, nullptr, s); // no room to keep it: off the list at once
            } catch (const std::bad_alloc&) {
                (void)doomed.release(); // the device may still read it: leave it be
                return Fail(BASS_ERROR_MEMORY);
            }
        }
    }
    return Ok(BASS_TRUE); // doomed (its ring and effects) goes here, outside the locks
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    Library& lib = *gLibrary;
    if (lib.device->lost(nullptr)) ReopenDevice(lib);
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
    if (tOnUpdateThread) return FailValue(BASS_ERROR_REENTRANT, 0);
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
        std::vector<std::unique_ptr<fx::Effect>> finished;
        {
            std::lock_guard update(lib.updateMutex);
            s->chain.insert(fxHandle, priority, std::move(effect));
            finished = s->chain.collect();
        }
        return Ok(fxHandle); // effects that have faded out are freed here, outside the lock
    } catch (const std::bad_alloc&) {
        return FailValue(BASS_ERROR_MEMORY, 0);
    }
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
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
    if (tOnUpdateThread) return Fail(BASS_ERROR_REENTRANT);
    std::lock_guard api(gApiMutex);
    if (!gLibrary) return Fail(BASS_ERROR_INIT);
    std::unique_ptr<Library> lib = std::move(gLibrary);
    Shutdown(*lib);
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
    return gLibrary ? static_cast<DWORD>(gLibrary->periodFrames) : 0;
}

BassStats BassStatsForTesting() {
    std::lock_guard api(gApiMutex);
    BassStats stats;
    if (!gLibrary) return stats;
    stats.ringUnderruns = gLibrary->underruns.load(std::memory_order_relaxed);
    stats.deviceUnderflows = gLibrary->device->underflows();
    stats.worstUpdateLatenessMs = static_cast<double>(gWorstLateNs.load()) / 1e6;
    stats.updateThreadRealtime =
        bass::gUpdateThreadClass.load() == static_cast<int>(bass::ThreadClass::Realtime);
    return stats;
}
