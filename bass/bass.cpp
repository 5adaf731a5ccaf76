// The audio library's public operations (bass.h): configuration, the device, streams and
// their effects. The device callback is in mix.cpp, the update thread in update.cpp; what
// they share, and which thread may touch what, in library.h.
#include "bass.h"

#include <algorithm>
#include <chrono>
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

#include "backend.h"
#include "bass_testing.h"
#include "effect.h"
#include "library.h"
#include "realtime.h"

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
// How long exit() waits for a library call under way on another thread: longer than a play
// takes to fill a ring, far shorter than a user waits for a closing program.
constexpr auto kExitWaitForCall = std::chrono::milliseconds(500);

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
// The open device's own shortest buffer in whole ms (Device::shortestBufferMs), 0 while the
// library is closed or the device has none: then the shortest is the update period and 1 ms.
std::atomic<int> gDeviceShortestMs{0};

// The shortest buffer length in force. Any thread.
int ShortestBufferMs() {
    const int device = gDeviceShortestMs.load();
    return device > 0 ? device : gUpdatePeriodMs.load() + 1;
}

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

// Neither is ever destroyed: exit() may leave a call under way with them, and the library's
// threads running on, while the statics go (see the handler in BASS_Init).
std::mutex& gApiMutex = *new std::mutex;
std::unique_ptr<Library>& gLibrary = *new std::unique_ptr<Library>; // under gApiMutex
// The driver's own names of the outputs BASS_GetDeviceInfo listed last, by number; under
// gApiMutex.
std::vector<std::string> gListedIds;

// The exit handler's wait for the API lock. Polled: the timed lock of a timed mutex escapes
// ThreadSanitizer (GCC 12's), which then reports its unlock as one of an unlocked mutex.
bool TryLockApiUntil(std::chrono::steady_clock::time_point deadline) {
    while (!gApiMutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

// What a stream's ring needs to take one update pass until the device has room for it.
int RingNeedFrames(DWORD rateHz) {
    return static_cast<int>(std::lround((gUpdatePeriodMs.load() + 1) * rateHz / 1000.0));
}
// The same for a stream of bufferFrames: on a device with a shortest buffer of its own, a
// buffer shorter than a pass's needs is the ring, and the passes come as often as it needs.
int RingNeedFrames(const Library& lib, int bufferFrames) {
    const int need = RingNeedFrames(lib.rateHz);
    return lib.device->shortestBufferMs() > 0 ? std::min(need, bufferFrames) : need;
}

// Control thread: waits for the latency measurement to end (it ends soon once told to).
void StopLatencyMeasurement(Library& lib) {
    lib.stopLatency.store(true);
    if (lib.latencyThread.joinable()) lib.latencyThread.join();
    lib.latencyPending.store(false);
}

// Control thread: measures the device latency on a thread of its own while the device
// plays, so that opening does not wait for it. Without a thread the figure stays 0.
void StartLatencyMeasurement(Library& lib) {
    lib.stopLatency.store(false);
    lib.latencyPending.store(true);
    try {
        lib.latencyThread = std::thread([&lib] {
            const double ms = lib.device->measureLatencyMs(lib.stopLatency);
            lib.latencyMs.store(static_cast<DWORD>(std::lround(std::max(0.0, ms))));
            lib.latencyPending.store(false);
        });
    } catch (const std::system_error&) {
        lib.latencyPending.store(false);
    }
}

// The reopen thread: while a lost device is wanted back, opens one the same way every half
// second (the output chosen first; the default if that one is gone) and leaves it for the
// control thread. A device at another rate than the streams were made for is no use.
void ReopenLoop(Library& lib) {
    std::unique_lock lock(lib.reopenMutex);
    for (;;) {
        lib.reopenWake.wait(lock, [&] { return lib.stopReopening || lib.reopenWanted; });
        if (lib.stopReopening) return;
        const DeviceRequest chosen = lib.request;
        lock.unlock();
        std::unique_ptr<Device> fresh;
        try {
            DeviceError error{};
            std::string reason;
            fresh = OpenOutput(chosen, &error, &reason);
            if (!fresh && error == DeviceError::NoSuchDevice && chosen.number > 0) {
                DeviceRequest fallback = chosen;
                fallback.number = -1;
                fallback.id.clear();
                fresh = OpenOutput(fallback, &error, &reason);
            }
        } catch (const std::bad_alloc&) {
            fresh.reset();
        }
        if (fresh && fresh->rateHz() != lib.rateHz) fresh.reset();
        lock.lock();
        if (fresh) {
            lib.reopened = std::move(fresh);
            lib.reopenWanted = false;
        } else {
            lib.reopenWake.wait_for(lock, std::chrono::milliseconds(500),
                                    [&] { return lib.stopReopening; });
        }
    }
}

// Control thread: a lost device (the server went away) is replaced by the one the reopen
// thread opened, or that thread is asked for one; the streams, their rings and effects go on
// on it. False while the device stays lost.
bool RecoverDevice(Library& lib) {
    if (!lib.device->lost(nullptr)) return true;
    if (!lib.device->comesBack()) return false;
    std::unique_ptr<Device> fresh;
    {
        std::lock_guard lock(lib.reopenMutex);
        fresh = std::move(lib.reopened);
        if (!fresh) {
            lib.reopenWanted = true;
            lib.reopenWake.notify_all();
            return false;
        }
    }
    StopLatencyMeasurement(lib); // it reads the old device
    {
        // The update thread tells the device of new frames in every pass.
        std::lock_guard update(lib.updateMutex);
        std::swap(lib.device, fresh);
    }
    fresh.reset(); // the old one's thread is joined first: no Mix from it
    if (lib.bufferFrames > 0)
        lib.device->holdInServer(lib.bufferFrames, RingNeedFrames(lib, lib.bufferFrames));
    lib.device->start();
    if (lib.initFlags & BASS_DEVICE_LATENCY) StartLatencyMeasurement(lib);
    return true;
}

void StopReopening(Library& lib) {
    {
        std::lock_guard lock(lib.reopenMutex);
        lib.stopReopening = true;
    }
    lib.reopenWake.notify_all();
    if (lib.reopenThread.joinable()) lib.reopenThread.join();
    lib.reopened.reset();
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
    StopReopening(lib);
    StopLatencyMeasurement(lib);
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
        CopyText(info->id, sizeof info->id, gLibrary->device->playingOnId().c_str());
        info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_INIT;
        return Ok(BASS_TRUE);
    }
    if (device == 0) return Fail(BASS_ERROR_DEVICE);
    std::string driver, reason;
    std::vector<OutputListing> devices;
    try {
        if (!ListOutputs(&driver, &devices, &reason))
            return FailDriver(BASS_ERROR_DRIVER, reason.c_str());
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEMORY);
    }
    // BASS_Init opens the output by this listing's names, not by its place in the list.
    try {
        gListedIds.clear();
        for (const OutputListing& listed : devices) gListedIds.push_back(listed.id);
    } catch (const std::bad_alloc&) {
        gListedIds.clear();
    }
    if (device > devices.size()) return Fail(BASS_ERROR_DEVICE);
    const OutputListing& d = devices[device - 1];
    *info = BASS_DEVICEINFO{};
    CopyText(info->name, sizeof info->name, d.name.c_str());
    CopyText(info->driver, sizeof info->driver, driver.c_str());
    CopyText(info->id, sizeof info->id, d.id.c_str());
    info->flags = BASS_DEVICE_ENABLED | (d.isDefault ? BASS_DEVICE_DEFAULT : 0);
    if (gLibrary && gLibrary->device->driver() == driver && gLibrary->device->name() == d.name)
        info->flags |= BASS_DEVICE_INIT;
    return Ok(BASS_TRUE);
}

BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    const ApiCall call;
    if (call.error) return Fail(call.error);
    if (state == nullptr) return Fail(BASS_ERROR_PARAM);
    Library& lib = *gLibrary;
    *state = BASS_OUTPUTSTATE{};
    RecoverDevice(lib);
    state->underruns = lib.underruns.load(std::memory_order_relaxed) + lib.device->underflows();
    state->periodFrames = static_cast<DWORD>(std::max(0, lib.device->periodFrames()));
    std::string reason;
    try {
        CopyText(state->output, sizeof state->output, lib.device->playingOn().c_str());
    } catch (const std::bad_alloc&) {
        CopyText(state->output, sizeof state->output, lib.device->name().c_str());
    }
    if (lib.device->lost(&reason)) {
        state->lost = 1;
        CopyText(state->reason, sizeof state->reason, reason.c_str());
    } else if (lib.device->stalled()) {
        state->stalled = 1;
    }
    return Ok(BASS_TRUE);
}

bool bass::CurrentOutput(Route* route, std::string* driver, std::string* sinkId) {
    const ApiCall call;
    if (call.error) return false;
    RecoverDevice(*gLibrary);
    *route = gLibrary->device->route();
    *driver = gLibrary->device->driver();
    *sinkId = gLibrary->device->playingOnId();
    return true;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
    const std::int64_t v = static_cast<std::int32_t>(value);
    std::lock_guard lock(gConfigMutex);
    switch (option) {
    case BASS_CONFIG_UPDATEPERIOD: {
        const int periodMs =
            static_cast<int>(std::clamp<std::int64_t>(v, kUpdatePeriodMinMs, kUpdatePeriodMaxMs));
        gUpdatePeriodMs.store(periodMs);
        // The buffer must stay longer than the update period, where the passes come once a
        // period.
        if (gBufferMs.load() < ShortestBufferMs()) gBufferMs.store(ShortestBufferMs());
        return Ok(BASS_TRUE);
    }
    case BASS_CONFIG_BUFFER: {
        const int minMs = ShortestBufferMs();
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
    lib->requests.reserve(4); // one at a time: BASS_ChannelPlay waits for its own
    request.number = device;
    if (device > 0 && static_cast<std::size_t>(device) <= gListedIds.size()) {
        try {
            request.id = gListedIds[device - 1];
        } catch (const std::bad_alloc&) {
            return Fail(BASS_ERROR_MEMORY);
        }
    }
    request.rateHz = freq;
    request.periodFrames =
        std::max(16, static_cast<int>(std::lround(freq * kDevicePeriodMs / 1000.0)));
    request.mix = &Mix;
    request.available = &Available;
    request.user = lib.get();
    DeviceError error = DeviceError::NoDriver;
    std::string reason;
    try {
        lib->device = OpenOutput(request, &error, &reason);
    } catch (const std::bad_alloc&) {
        delete lib->playList.exchange(nullptr);
        return Fail(BASS_ERROR_MEMORY);
    }
    if (!lib->device) {
        delete lib->playList.exchange(nullptr);
        return FailDriver(LibraryErrorCode(error), reason.c_str());
    }
    lib->request = request;
    lib->rateHz = lib->device->rateHz();
    lib->device->start();
    lib->minbufMarginMs = lib->device->minbufMarginMs();

    try {
        lib->updateThread = std::thread(UpdateLoop, std::ref(*lib));
    } catch (const std::system_error&) {
        CloseDevice(*lib);
        return Fail(BASS_ERROR_THREAD);
    }
    RaiseUpdateThread(*lib);
    try {
        lib->reopenThread = std::thread(ReopenLoop, std::ref(*lib));
    } catch (const std::system_error&) {
        Shutdown(*lib);
        return Fail(BASS_ERROR_THREAD);
    }
    {
        std::lock_guard config(gConfigMutex);
        gDeviceShortestMs.store(
            static_cast<int>(std::ceil(lib->device->shortestBufferMs() - 1e-6)));
    }
    if (flags & BASS_DEVICE_LATENCY) StartLatencyMeasurement(*lib);
    // exit() while the library is open (Qt's X11 support does so when the X server goes)
    // stops the update thread and closes the device before the statics go, so that a capture
    // or a server's stream ends cleanly. A call under way on another thread is waited for a
    // while; one that does not end (a play whose stream callback blocks, or itself called
    // exit()) is left to run: the library, its lock and its threads are never destroyed, so
    // nothing joinable or in use goes with the statics, and the process ends around them.
    static const bool atExitSet =
        std::atexit([] {
            if (!TryLockApiUntil(std::chrono::steady_clock::now() + kExitWaitForCall)) return;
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
    // A graph's quantum is known once it has asked for data.
    const double periodMs = lib.device->periodFrames() * 1000.0 / lib.rateHz;
    *info = BASS_INFO{};
    info->flags = lib.latencyPending.load() ? BASS_INFO_LATENCY_PENDING : 0;
    if (const int got = gUpdateThreadClass.load();
        got >= 0 && got != static_cast<int>(ThreadClass::Realtime))
        info->flags |= BASS_INFO_NOT_REALTIME;
    // The ring is topped up once per update period and the device takes a period at a time,
    // plus what the device's thread needs (device.h). Measured on each driver by holding a
    // note under load at buffers around it: at minbuf it holds, a few ms below it breaks.
    // A device that takes from the ring as its cycle asks has a shortest of its own: passes
    // come as often as a short buffer needs.
    const double deviceShortestMs = lib.device->shortestBufferMs();
    const double holdingMs =
        (deviceShortestMs > 0 ? deviceShortestMs : gUpdatePeriodMs.load() + periodMs) +
        lib.minbufMarginMs;
    info->minbuf = static_cast<DWORD>(std::ceil(holdingMs - 1e-6));
    info->dsver = kEffectInterfaceVersion;
    info->latency = lib.latencyMs.load();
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
    // What the stream holds ahead of the sink is the buffer length: the server holds what
    // the ring does not need to last from one update pass to the next (device.h).
    const int bufferFrames =
        std::max(2, static_cast<int>(std::lround(gBufferMs.load() *
                                                 static_cast<double>(deviceRateHz) / 1000.0)));
    const int ringNeedFrames = RingNeedFrames(lib, bufferFrames);
    const int serverFrames =
        std::clamp(lib.device->holdInServer(bufferFrames, ringNeedFrames), 0, bufferFrames);
    lib.bufferFrames = bufferFrames;
    lib.serverFrames = serverFrames;
    const auto ringFrames =
        static_cast<std::size_t>(std::max(ringNeedFrames, bufferFrames - serverFrames));
    try {
        auto stream = std::make_unique<Stream>(NewHandle(), freq, static_cast<int>(chans), proc,
                                               user, ringFrames, deviceRateHz);
        if (serverFrames == 0 || ringNeedFrames < RingNeedFrames(deviceRateHz)) {
            // The device takes a period at a time straight from the ring, which holds the
            // whole buffer (a graph's stream, or any buffer shorter than an update pass):
            // between two passes a period apart it may take one period more than the ring
            // holds when a pass is a little late. Passes then come before the ring falls
            // under a period and a millisecond (at the shortest lengths only).
            const int periodFrames = lib.device->pullFrames();
            const double roomMs =
                (static_cast<double>(ringFrames) - periodFrames) * 1000.0 / deviceRateHz - 1.0;
            stream->longestPassGap = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(std::max(1.0, roomMs)));
        }
        const HSTREAM handle = stream->handle;
        // Room for one more made here, so that nothing allocates under the update lock.
        std::vector<std::unique_ptr<Stream>> grown;
        if (lib.streams.size() == lib.streams.capacity()) grown.reserve(lib.streams.size() * 2 + 4);
        {
            std::lock_guard update(lib.updateMutex);
            if (grown.capacity() > 0) {
                for (auto& s : lib.streams) grown.push_back(std::move(s));
                lib.streams.swap(grown);
            }
            lib.streams.push_back(std::move(stream));
        }
        return Ok(handle); // the old storage goes here, outside the lock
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
    RecoverDevice(lib);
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
        // Made ready here: nothing allocates under the update lock.
        EffectChain::Spare spare = s->chain.spareForInsert();
        std::vector<std::unique_ptr<fx::Effect>> finished;
        finished.reserve(s->chain.size());
        {
            std::lock_guard update(lib.updateMutex);
            s->chain.insert(fxHandle, priority, std::move(effect), spare);
            s->chain.collect(finished);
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
    try {
        finished.reserve(s->chain.size());
    } catch (const std::bad_alloc&) {
        // Nothing is handed back this time: the faded effects wait for the next call.
    }
    {
        std::lock_guard update(lib.updateMutex);
        removed = s->chain.remove(fx);
        s->chain.collect(finished);
    }
    if (!removed) return Fail(BASS_ERROR_HANDLE);
    return Ok(BASS_TRUE); // effects that have faded out are freed here, outside the update lock
}

BOOL BASS_Free() {
    const ApiCall call;
    if (call.error) return Fail(call.error);
    std::unique_ptr<Library> lib = std::move(gLibrary);
    Shutdown(*lib);
    {
        std::lock_guard config(gConfigMutex);
        gDeviceShortestMs.store(0);
        if (gBufferMs.load() < ShortestBufferMs()) gBufferMs.store(ShortestBufferMs());
    }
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

DWORD BassServerShortFramesForTesting() {
    return gServerShortFrames.load(std::memory_order_relaxed);
}

DWORD BassDevicePeriodFramesForTesting() {
    std::lock_guard api(gApiMutex);
    return gLibrary ? static_cast<DWORD>(gLibrary->device->periodFrames()) : 0;
}

BassStats BassStatsForTesting() {
    std::lock_guard api(gApiMutex);
    BassStats stats;
    if (!gLibrary) return stats;
    stats.ringUnderruns = gLibrary->underruns.load(std::memory_order_relaxed);
    stats.deviceUnderflows = gLibrary->device->underflows();
    stats.worstUpdateLatenessMs = static_cast<double>(gWorstLateNs.load()) / 1e6;
    stats.serverFrames = static_cast<DWORD>(gLibrary->serverFrames);
    stats.updateThreadRealtime =
        gUpdateThreadClass.load() == static_cast<int>(ThreadClass::Realtime);
    return stats;
}
