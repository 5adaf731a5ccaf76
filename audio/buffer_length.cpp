#include "output.h"

#include "output_internal.h"

void RebuildStream(std::uint8_t direction) {
    BASS_StreamFree(StreamHandle);
    // The library reads the value as signed, so 0 - 1 asks for its minimum.
    if (direction == 0)
        BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(BufferLength - 1));
    else if (direction == 1)
        BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(BufferLength + 1));
    BufferLength = static_cast<std::int32_t>(BASS_GetConfig(BASS_CONFIG_BUFFER));
    CreateStream();
    BASS_GetInfo(&DeviceInfo);
    PublishOutputRate();
    ShowBufferLength();
    ReapplyEffects();
    BASS_ChannelPlay(StreamHandle, BASS_FALSE);
}
