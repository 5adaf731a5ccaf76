#include "recording.h"

#include <algorithm>
#include <cstdio>

FakeLibrary fake;

void ResetAll() {
    fake = FakeLibrary{};
    ResetController();
}

namespace {
void Record(std::string e) {
    events.push_back(std::move(e));
}
std::string N(long long v) {
    return std::to_string(v);
}
int lastError = BASS_OK;
} // namespace

DWORD BASS_GetVersion() {
    Record("GetVersion");
    return fake.version;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
    Record("SetConfig(" + N(option) + "," + N(std::int32_t(value)) + ")");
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
    Record("GetConfig(" + N(option) + ")");
    return option == BASS_CONFIG_BUFFER ? fake.bufferMs : fake.updateMs;
}

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, const void*) {
    Record("Init(" + N(device) + "," + N(freq) + "," + N(flags) + ")");
    lastError = fake.initSucceeds ? BASS_OK : fake.initError;
    return fake.initSucceeds;
}

int BASS_ErrorGetCode() {
    return lastError;
}

const char* BASS_ErrorGetReason() {
    return lastError == BASS_OK ? "" : fake.initReason;
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    Record("GetDeviceInfo(" + N(std::int32_t(device)) + ")");
    *info = BASS_DEVICEINFO{};
    std::snprintf(info->name, sizeof info->name, "%s", fake.deviceName);
    std::snprintf(info->driver, sizeof info->driver, "%s", fake.driverName);
    info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | BASS_DEVICE_INIT;
    return BASS_TRUE;
}

BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state) {
    *state = fake.state;
    return BASS_TRUE;
}

BOOL BASS_GetInfo(BASS_INFO* info) {
    Record("GetInfo");
    *info = fake.info;
    return BASS_TRUE;
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void*) {
    Record("StreamCreate(" + N(freq) + "," + N(chans) + "," + N(flags) + ")");
    fake.lastProc = proc;
    return ++fake.nextStream;
}

BOOL BASS_StreamFree(HSTREAM handle) {
    Record("StreamFree(" + N(handle) + ")");
    return BASS_TRUE;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    Record("ChannelPlay(" + N(handle) + "," + N(restart) + ")");
    return BASS_TRUE;
}

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    Record("SetFX(" + N(handle) + "," + N(type) + "," + N(priority) + ")");
    return fake.fxSucceeds ? ++fake.nextFx : 0;
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
    Record("RemoveFX(" + N(handle) + "," + N(fx) + ")");
    return BASS_TRUE;
}

BOOL BASS_Free() {
    if (!fake.initSucceeds)
        std::fprintf(stderr, "[stand-in] Free after %s\n",
                     events.empty() ? "" : events.back().c_str());
    Record("Free");
    return BASS_TRUE;
}
