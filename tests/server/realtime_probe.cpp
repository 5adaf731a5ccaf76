// Opens the library on the driver SDL_AUDIODRIVER names and prints what its update thread
// got: "realtime" or "refused" (BASS_INFO's flag). Run as the user under test.
#include "bass.h"

#include <cstdio>

int main() {
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::printf("the library did not open: error %d, %s\n", BASS_ErrorGetCode(),
                    BASS_ErrorGetReason());
        return 1;
    }
    BASS_INFO info{};
    const bool read = BASS_GetInfo(&info);
    BASS_Free();
    if (!read) return 1;
    std::printf("%s\n", info.flags & BASS_INFO_NOT_REALTIME ? "refused" : "realtime");
    return 0;
}
