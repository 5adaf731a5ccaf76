// The audio library's public operations (bass.h): configuration, the device, streams and
// their effects. The device callback is in mix.cpp, the update thread in update.cpp; what
// they share, and which thread may touch what, in library.h.
#include "bass.h"

#include <algorithm>
#include <cmath>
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
#include "effect.h"
#include "library.h"

namespace bass {
namespace {

constexpr int kUpdatePeriodMinMs = 5;
constexpr int kUpdatePeriodMaxMs = 100;
constexpr int kUpdatePeriodDefaultMs = 100;
constexpr int kBufferMaxMs = 5000;
constexpr int kBufferDefaultMs = 500;

} // namespace

// Configuration, shared by every thread; changed under gConfigMutex so that the update
// period and the buffer length stay consistent.
std::atomic<int> gUpdatePeriodMs{kUpdatePeriodDefaultMs};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace bass

namespace {

using namespace bass;

constexpr DWORD kInitRateMinHz = 1000;
constexpr DWORD kInitRateMaxHz = 384000;
constexpr DWORD kStreamRateMinHz = 100;
constexpr DWORD kStreamRateMaxHz = 384000;

// The device period asked of the driver. About 5 ms keeps the latency low while leaving the
// device thread a comfortable margin on a loaded machine.
constexpr double kDevicePeriodMs = 5.0;
constexpr DWORD kEffectInterfaceVersion = 9;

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

std::mutex gConfigMutex;
std::atomic<int> gBufferMs{kBufferDefaultMs};

// Stream and effect handles share one counter: unique in the process, never reused.
std::atomic<DWORD> gNextHandle{1};
static_assert(std::atomic<DWORD>::is_always_lock_free);

DWORD NewHandle() {
    DWORD h = gNextHandle.fetch_add(1);
    if (h == 0) h = gNextHandle.fetch_add(1); // after 2^32 handles: skip 0
    return h;
}

std::atomic<BassEffectFactory> gEffectFactory{nullptr};
static_assert(std::atomic<BassEffectFactory>::is_always_lock_free);

std::mutex gApiMutex;
std::unique_ptr<Library> gLibrary; // under gApiMutex

// What every public operation does first: refuse a call from a stream callback (its own
// pass holds the lock it would wait for), then take the API lock. `error` is BASS_OK when
// the call may go on: the lock is held and, if asked, the library is open.
struct ApiCall {
    enum Needs { kAnyState, kOpenLibrary };
    explicit ApiCall(Needs needs = kOpenLibrary) {
        if (tOnUpdateThread) {
            error = BASS_ERROR_REENTRANT;
            return;
        }
        lock = std::unique_lock(gApiMutex);
        if (needs == kOpenLibrary && !gLibrary) error = BASS_ERROR_INIT;
    }
    std::unique_lock<std::mutex> lock;
    int error = BASS_OK;
};

// ---------------------------------------------------------------------------------------
// Opening and closing the device

// Control thread: a lost device (the server went away) is opened again the same way when a
// stream starts, so that the sound comes back once the server does. Stays lost otherwise,
// and when the new device would run at another rate than the streams were made for.
void ReopenDevice(Library& lib) {
    int error = 0;
    std::string reason;
    std::unique_ptr<Device> fresh;
    try {
        fresh = OpenDevice(lib.request, &error, &reason);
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
    const ApiCall call(ApiCall::kAnyState);
    if (call.error) return Fail(call.error);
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
    std::vector<DeviceListing> devices;
    try {
        if (!ListDevices(&driver, &devices, &reason))
            return FailDriver(BASS_ERROR_DRIVER, reason.c_str());
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    if (device > devices.size()) return Fail(BASS_ERROR_DEVICE);
    const DeviceListing& d = devices[device - 1];
    *info = BASS_DEVICEINFO{};
    CopyText(info->name, sizeof info->name, d.name.c_str());
    CopyText(info->driver, sizeof info->driver, driver.c_str());
    info->flags = BASS_DEVICE_ENABLED | (d.isDefault ? BASS_DEVICE_DEFAULT : 0);
    if (gLibrary && gLibrary->device->driver() == driver && gLibrary->device->name() == d.name)
        info->flags |= BASS_DEVICE_INIT;
    return Ok(BASS_TRUE);
}

BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
    const ApiCall call(ApiCall::kAnyState);
    if (call.error) return Fail(call.error);
    if (gLibrary) return Fail(BASS_ERROR_ALREADY);
    if (device == 0 || device < -1) return Fail(BASS_ERROR_DEVICE);
    if (freq < kInitRateMinHz || freq > kInitRateMaxHz) return Fail(BASS_ERROR_PARAM);

    std::unique_ptr<Library> lib;
    DeviceRequest request;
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
        lib->device = OpenDevice(request, &error, &reason);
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
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
    const ApiCall call;
    if (call.error) return FailValue(call.error, 0);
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
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
    const ApiCall call;
    if (call.error) return FailValue(call.error, 0);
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
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
    const ApiCall call;
    if (call.error) return Fail(call.error);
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
        gUpdateThreadClass.load() == static_cast<int>(ThreadClass::Realtime);
    return stats;
}
