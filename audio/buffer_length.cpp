#include "output.h"

#include "output_internal.h"

namespace {

// The rebuild, with the new length set first when one is given.
void Rebuild(const std::int32_t* bufferMs) {
    if (!BASS_StreamFree(StreamHandle)) LogLibraryError(u"Can't free stream");
    // The library reads the value as signed, so 0 - 1 asks for its minimum.
    if (bufferMs && !BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(*bufferMs)))
        LogLibraryError(u"Can't set the buffer length");
    ReadBackBufferLength();
    CreateStream();
    if (!BASS_GetInfo(&DeviceInfo)) LogLibraryError(u"Can't get device info");
    PublishOutputRate();
    ShowBufferLength();
    ReapplyEffects();
    if (!BASS_ChannelPlay(StreamHandle, BASS_FALSE)) LogLibraryError(u"Can't play stream");
}

} // namespace

void RebuildStream(std::uint8_t direction) {
    const std::int32_t shorter = BufferLength - 1, longer = BufferLength + 1;
    Rebuild(direction == 0 ? &shorter : direction == 1 ? &longer : nullptr);
}

void RebuildStreamAt(std::int32_t bufferMs) {
    Rebuild(&bufferMs);
}
