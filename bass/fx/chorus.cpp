#include "chorus.h"

namespace fx {

void Chorus::prepare(double sampleRate, int channels) {
    ModulatedDelaySettings s;
    s.wetDryMix = params_.wetDryMixPercent / 100.0f;
    s.depth = params_.depthPercent / 100.0f;
    s.feedback = params_.feedbackPercent / 100.0f;
    s.rateHz = params_.frequencyHz;
    s.waveform = params_.waveform;
    s.delayMs = params_.delayMs;
    s.phaseDegrees = params_.phaseDegrees;
    s.maxDelayMs = 20.0f;
    core_.prepare(s, sampleRate, channels);
}

} // namespace fx
