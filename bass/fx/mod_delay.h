// The modulated fractional delay with feedback that chorus and flanger share: the delay
// sweeps delay * (1 + depth * lfo) around its centre, the right channel's oscillator runs
// phaseDegrees ahead of the left, and the wet line's output feeds back into its input.
#pragma once

#include "dsp.h"

#include <array>

namespace fx {

struct ModulatedDelaySettings {
    float wetDryMix = 0.5f; // 0..1
    float depth = 0.1f;     // 0..1, sweep half-width as a fraction of the centre delay
    float feedback = 0.25f; // -0.99..0.99
    float rateHz = 1.0f;    // 0..10
    Waveform waveform = Waveform::Sine;
    float delayMs = 16.0f;      // centre delay, 0..maxDelayMs
    float phaseDegrees = 90.0f; // -180..180, right oscillator relative to the left
    float maxDelayMs = 20.0f;   // the largest centre delay the effect allows
};

// Chorus and flanger parameters (percent, Hz, ms, degrees) as the shared delay's settings.
template <typename Params> ModulatedDelaySettings SettingsFrom(const Params& p, float maxDelayMs) {
    ModulatedDelaySettings s;
    s.wetDryMix = p.wetDryMixPercent / 100.0f;
    s.depth = p.depthPercent / 100.0f;
    s.feedback = p.feedbackPercent / 100.0f;
    s.rateHz = p.frequencyHz;
    s.waveform = p.waveform;
    s.delayMs = p.delayMs;
    s.phaseDegrees = p.phaseDegrees;
    s.maxDelayMs = maxDelayMs;
    return s;
}

class ModulatedDelay {
public:
    void prepare(const ModulatedDelaySettings& s, double sampleRate, int channels);
    void reset() noexcept;
    void process(float* interleaved, int frames) noexcept;

private:
    template <bool kSine, int kChannels> void run(float* interleaved, int frames) noexcept;

    ModulatedDelaySettings settings_;
    int channels_ = 2;
    float centreSamples_ = 0.0f;
    float depthSamples_ = 0.0f;
    float maxReadSamples_ = 0.0f;
    double phaseOffset_ = 0.0;
    double offsetCos_ = 1.0;
    double offsetSin_ = 0.0;
    Lfo lfo_;                   // triangle
    QuadratureOscillator sine_; // sine
    std::array<DelayLine, kMaxChannels> lines_;
    std::array<float, kMaxChannels> lastWet_{};
};

} // namespace fx
