/*
 * Takes the place of the audio output with functions that only count or list their calls, so
 * window code can be checked by what it asked for. The records are globals, so they carry over
 * from one test to the next until Reset clears them.
 */
#include "output_standin.h"

#include "output.h"
#include "window_port.h"

HFX EffectHandles[BASS_FX_TYPE_COUNT] = {};

namespace standin {
int startCalls = 0;
int stopCalls = 0;
int healthCalls = 0;
std::vector<int> toggled;
std::vector<int> rebuilt;
bool refuseAttach = false;
const char16_t* startLine = nullptr;

void Reset() {
    startCalls = stopCalls = healthCalls = 0;
    toggled.clear();
    rebuilt.clear();
    refuseAttach = false;
    startLine = nullptr;
    // A handle left nonzero would turn the next toggle into a detach.
    for (HFX& handle : EffectHandles) handle = 0;
}
} // namespace standin

void StartOutput() {
    ++standin::startCalls;
    // Without a startLine, a start is only counted and the window's texts stay as they were.
    if (standin::startLine) {
        AddLogLine(standin::startLine);
        SetFirstKeyCaption(u"Do3\r\nC");
        SetBufferLabelCaption(u"52 ms");
    }
}

bool FinishStartUp() {
    return true;
}

void StopOutput() {
    ++standin::stopCalls;
}

void ReportOutputHealth() {
    ++standin::healthCalls;
}

// A nonzero handle means attached: code 3 goes from 0 to 103, then back to 0. refuseAttach blocks
// only attaching, and the call is listed either way.
void ToggleEffect(std::uint8_t code) {
    standin::toggled.push_back(code);
    if (EffectHandles[code] != 0)
        EffectHandles[code] = 0;
    else if (!standin::refuseAttach)
        EffectHandles[code] = 100u + code;
}

void RebuildStream(std::uint8_t direction) {
    standin::rebuilt.push_back(direction);
}
