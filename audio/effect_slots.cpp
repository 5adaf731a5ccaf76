/*
 * Switches effects on the current stream through EffectHandles, whose nonzero slots also tell
 * which effects a re-created stream must get back.
 */
#include "output.h"

#include "format_line.h"
#include "output_internal.h"

HFX EffectHandles[BASS_FX_TYPE_COUNT] = {};

namespace {

HFX AttachEffect(DWORD code) {
    const HFX fx = BASS_ChannelSetFX(StreamHandle, code, 0);
    if (fx == 0) LogLibraryError(FormatLine(u"Can't set effect %d", {std::int32_t(code)}));
    return fx;
}

} // namespace

void ToggleEffect(std::uint8_t code) {
    // The code indexes the table, so larger values are ignored.
    if (code >= BASS_FX_TYPE_COUNT) return;
    if (EffectHandles[code] != 0) {
        if (!BASS_ChannelRemoveFX(StreamHandle, EffectHandles[code]))
            LogLibraryError(FormatLine(u"Can't remove effect %d", {std::int32_t(code)}));
        EffectHandles[code] = 0;
    } else {
        // A failed attach stores 0, leaving the slot off so that the next toggle tries again.
        EffectHandles[code] = AttachEffect(code);
    }
}

void ReapplyEffects() {
    // The old handles went with the freed stream; a failed attach switches the effect off.
    for (DWORD code = 0; code < BASS_FX_TYPE_COUNT; ++code)
        if (EffectHandles[code] != 0) EffectHandles[code] = AttachEffect(code);
}
