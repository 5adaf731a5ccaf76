#include "output.h"

HFX EffectHandles[BASS_FX_TYPE_COUNT] = {};

void ToggleEffect(std::uint8_t code) {
    if (code >= BASS_FX_TYPE_COUNT) return;
    if (EffectHandles[code] != 0) {
        BASS_ChannelRemoveFX(StreamHandle, EffectHandles[code]);
        EffectHandles[code] = 0;
    } else {
        EffectHandles[code] = BASS_ChannelSetFX(StreamHandle, code, 0);
    }
}

void ReapplyEffects() {
    // The old handles went with the freed stream; a failed attach switches the effect off.
    for (DWORD code = 0; code < BASS_FX_TYPE_COUNT; ++code)
        if (EffectHandles[code] != 0)
            EffectHandles[code] = BASS_ChannelSetFX(StreamHandle, code, 0);
}
