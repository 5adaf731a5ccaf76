#include "output.h"

bool ListOutputs(std::vector<ListedOutput>* outputs, std::string* reason) {
    outputs->clear();
    BASS_DEVICEINFO info{};
    for (DWORD number = 1; BASS_GetDeviceInfo(number, &info); ++number)
        outputs->push_back({info.name, (info.flags & BASS_DEVICE_DEFAULT) != 0, info.id});
    // The library says "no such device" past the last one; anything else is the driver's
    // failure to list.
    if (BASS_ErrorGetCode() == BASS_ERROR_DEVICE) return true;
    const char* why = BASS_ErrorGetReason();
    *reason = why && *why ? why : "no reason given";
    return false;
}
