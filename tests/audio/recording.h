// Recording stand-ins for the audio library and the window: every call the controller makes
// on either lands, in order, in one list of events.
#pragma once

#include "bass.h"

#include <string>
#include <vector>

struct FakeLibrary {
    DWORD version = BASS_VERSION;
    bool initSucceeds = true;
    int initError = BASS_ERROR_DRIVER;
    BASS_INFO info{0, 30, 9, 12, 48000, 0, 2, 0};
    bool fxSucceeds = true;
    DWORD updateMs = 100;
    DWORD bufferMs = 500;
    HSTREAM nextStream = 0x1000;
    HFX nextFx = 0x2000;
    STREAMPROC* lastProc = nullptr;
    const char* initReason = "";
    const char* deviceName = "Built-in Audio";
    const char* driverName = "pulseaudio";
    BASS_OUTPUTSTATE state{};
    std::vector<std::string> listed; // the outputs BASS_GetDeviceInfo(1, 2, ...) names
    // A call whose event starts with failPrefix fails with failCode. Besides, as the library
    // does, calls that need it fail with BASS_ERROR_INIT before Init (and after Free), and
    // those given stream handle 0 with BASS_ERROR_HANDLE.
    std::string failPrefix;
    int failCode = BASS_ERROR_PARAM;
    bool stateFails = false; // BASS_GetOutputState fails with failCode
    bool initialised = false;
};

extern FakeLibrary fake;
extern std::vector<std::string> events;

// ASCII view of a 16-bit text (others as '?'), CR and LF spelt out as \r and \n.
std::string Ascii(const std::u16string& text);

// No events, and the controller's and voices' state at program start.
void ResetController();
// ResetController, and a fresh stand-in library.
void ResetAll();
