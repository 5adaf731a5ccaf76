/*
 * Records the window's text calls as tagged ASCII lines in the shared event list, and empties that
 * list along with the output and voice state.
 */
#include "recording.h"
#include "window_port.h"

#include "output.h"
#include "output_internal.h"
#include "output_rate.h"
#include "synth.h"

std::string Ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c == u'\r')
            out += "\\r";
        else if (c == u'\n')
            out += "\\n";
        else
            out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

void AddLogLine(const std::u16string& text) {
    events.push_back("log:" + Ascii(text));
}
void SetFirstKeyCaption(const std::u16string& caption) {
    events.push_back("key:" + Ascii(caption));
}
void SetBufferLabelCaption(const std::u16string& caption) {
    events.push_back("label:" + Ascii(caption));
}

std::vector<std::string> events;

// Leaves the settings in fake as they are, so a failPrefix set earlier still applies afterwards.
void ResetController() {
    events.clear();
    ResetOutputState();
    for (int n = 0; n < kVoiceCount; ++n) {
        VoiceLevel[n].store(0);
        VoiceFrame[n].store(0);
    }
    for (auto& v : SineTable) v = 0;
    SetOutputRate(44100);
}
