/*
 * Steps the playback buffer by a millisecond by freeing the stream and building another; failed
 * calls are logged and the sequence continues.
 */
#include "output.h"

#include "output_internal.h"

void RebuildStream(std::uint8_t direction) {
    if (!BASS_StreamFree(StreamHandle)) LogLibraryError(u"Can't free stream");
    // The library reads the value as signed, so 0 - 1 asks for its minimum.
    BOOL set = BASS_TRUE;
    if (direction == 0)
        set = BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(BufferLength - 1));
    else if (direction == 1)
        set = BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(BufferLength + 1));
    if (!set) LogLibraryError(u"Can't set the buffer length");
    // The library may settle on a length other than the one requested.
    ReadBackBufferLength();
    CreateStream();
    if (!BASS_GetInfo(&DeviceInfo)) LogLibraryError(u"Can't get device info");
    PublishOutputRate();
    ShowBufferLength();
    // Needs the new StreamHandle, so it follows CreateStream.
    ReapplyEffects();
    if (!BASS_ChannelPlay(StreamHandle, BASS_FALSE)) LogLibraryError(u"Can't play stream");
}
