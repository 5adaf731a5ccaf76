/*
 * Answers the BASS calls without any sound: a call is written as text to the shared events list,
 * and its result comes from the settings in fake. Record does the writing and picks success or
 * failure, leaving the code in lastError for BASS_ErrorGetCode. BASS_Init and BASS_Free switch
 * fake.initialised, which the stream, effect and info calls need. ResetAll puts fake back to its
 * defaults, so a test's own settings must come after it.
 */
#include "recording.h"

#include <algorithm>
#include <cstdio>

FakeLibrary fake;

void ResetAll() {
    fake = FakeLibrary{};
    ResetController();
}

namespace {
std::string N(long long v) {
    return std::to_string(v);
}
int lastError = BASS_OK;

// Records the call; true when it goes through, false when it fails (lastError then says why).
bool Record(std::string e, bool needsLibrary = false, DWORD handle = 1) {
    // Must be worked out before e is moved from. The prefix can pick one call or a family:
    // "SetFX(" fails on every stream, "SetFX(2,1," only for type 1 on stream 2. An empty prefix
    // would match everything, hence the first check.
    const bool chosen = !fake.failPrefix.empty() && e.rfind(fake.failPrefix, 0) == 0;
    events.push_back(std::move(e));
    // The order decides the code: a call with handle 0 and no library open leaves BASS_ERROR_INIT,
    // not BASS_ERROR_HANDLE. Only 0 is refused as a handle.
    lastError = chosen                              ? fake.failCode
                : needsLibrary && !fake.initialised ? BASS_ERROR_INIT
                : handle == 0                       ? BASS_ERROR_HANDLE
                                                    : BASS_OK;
    return lastError == BASS_OK;
}
} // namespace

DWORD BASS_GetVersion() {
    Record("GetVersion");
    return fake.version;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
    if (!Record("SetConfig(" + N(option) + "," + N(std::int32_t(value)) + ")")) return BASS_FALSE;
    // Read as signed, so a period of 0xFFFFFFFF is -1 and is clamped up to 5, not down to 100.
    const auto v = static_cast<std::int32_t>(value);
    if (option == BASS_CONFIG_UPDATEPERIOD)
        fake.updateMs = DWORD(std::clamp(v, 5, 100));
    else if (option == BASS_CONFIG_BUFFER)
        fake.bufferMs = DWORD(std::clamp(v, int(fake.updateMs) + 1, 5000));
    else
        return BASS_FALSE;
    return BASS_TRUE;
}

DWORD BASS_GetConfig(DWORD option) {
    if (!Record("GetConfig(" + N(option) + ")")) return static_cast<DWORD>(-1);
    return option == BASS_CONFIG_BUFFER ? fake.bufferMs : fake.updateMs;
}

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, const void*) {
    Record("Init(" + N(device) + "," + N(freq) + "," + N(flags) + ")");
    // Replaces what Record left: initSucceeds alone decides here, so failPrefix has no say over
    // Init.
    lastError = fake.initSucceeds ? BASS_OK : fake.initError;
    fake.initialised = fake.initSucceeds;
    return fake.initSucceeds;
}

int BASS_ErrorGetCode() {
    return lastError;
}

const char* BASS_ErrorGetReason() {
    return lastError == BASS_OK ? "" : fake.initReason;
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    // Devices count from 1: device 2 reads listed[1], and 0 is refused like a number past the end.
    const bool listed = device >= 1 && device <= fake.listed.size();
    if (!Record("GetDeviceInfo(" + N(std::int32_t(device)) + ")", device == BASS_DEVICE_CURRENT))
        return BASS_FALSE;
    if (device != BASS_DEVICE_CURRENT && !listed) {
        lastError = BASS_ERROR_DEVICE; // past the last one listed
        return BASS_FALSE;
    }
    *info = BASS_DEVICEINFO{};
    std::snprintf(info->name, sizeof info->name, "%s",
                  listed ? fake.listed[device - 1].c_str() : fake.deviceName);
    std::snprintf(info->driver, sizeof info->driver, "%s", fake.driverName);
    info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | BASS_DEVICE_INIT;
    return BASS_TRUE;
}

// Not recorded: the window asks every second.
BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    // stateFails wins over a closed library and shares failCode with Record.
    lastError = fake.stateFails ? fake.failCode : !fake.initialised ? BASS_ERROR_INIT : BASS_OK;
    if (lastError != BASS_OK) return BASS_FALSE;
    *state = fake.state;
    return BASS_TRUE;
}

BOOL BASS_GetInfo(BASS_INFO* info) {
    if (!Record("GetInfo", true)) return BASS_FALSE;
    *info = fake.info;
    return BASS_TRUE;
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void*) {
    if (!Record("StreamCreate(" + N(freq) + "," + N(chans) + "," + N(flags) + ")", true)) return 0;
    fake.lastProc = proc;
    return ++fake.nextStream;
}

BOOL BASS_StreamFree(HSTREAM handle) {
    return Record("StreamFree(" + N(handle) + ")", true, handle);
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    return Record("ChannelPlay(" + N(handle) + "," + N(restart) + ")", true, handle);
}

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    if (!Record("SetFX(" + N(handle) + "," + N(type) + "," + N(priority) + ")", true, handle))
        return 0;
    if (!fake.fxSucceeds) {
        lastError = BASS_ERROR_FXTYPE;
        return 0;
    }
    return ++fake.nextFx;
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
    return Record("RemoveFX(" + N(handle) + "," + N(fx) + ")", true, handle);
}

BOOL BASS_Free() {
    // Runs before Free is recorded, so the last event is the call that came before it.
    if (!fake.initSucceeds)
        std::fprintf(stderr, "[stand-in] Free after %s\n",
                     events.empty() ? "" : events.back().c_str());
    // Taken before the flag is cleared, because Record reads it.
    const bool ok = Record("Free", true);
    fake.initialised = false;
    return ok;
}
