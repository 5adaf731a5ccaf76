// The modulated fractional delay with feedback that chorus and flanger share: the delay
// sweeps delay * (1 + depth * lfo) around its centre, the right channel's oscillator runs
// phaseDegrees ahead of the left, and the wet line's output feeds back into its input.
#pragma once

#include "delay_line.h"
#include "effect.h"
#include "oscillators.h"

#include <array>

namespace fx {

// In range, as SettingsFrom gives them.
struct ModulatedDelaySettings {
    float wetDryMix = 0.5f; // 0..1
    float depth = 0.1f;     // 0..1, sweep half-width as a fraction of the centre delay
    float feedback = 0.25f; // below 1 in magnitude
    float rateHz = 1.0f;
    Waveform waveform = Waveform::Sine;
    float delayMs = 16.0f;      // centre delay
    float phaseDegrees = 90.0f; // -180..180, right oscillator relative to the left
    float maxReachMs = 40.0f;   // the longest delay any settings of the effect sweep to
};

// Chorus and flanger parameters (percent, Hz, ms, degrees), held to their ranges, as the
// shared delay's settings.
template <typename Params> ModulatedDelaySettings SettingsFrom(const Params& p) {
    ModulatedDelaySettings s;
    s.wetDryMix = Params::kWetDryMixPercent.of(p) / 100.0f;
    s.depth = Params::kDepthPercent.of(p) / 100.0f;
    s.feedback = Params::kFeedbackPercent.of(p) / 100.0f;
    s.rateHz = Params::kFrequencyHz.of(p);
    s.waveform = p.waveform;
    s.delayMs = Params::kDelayMs.of(p);
    s.phaseDegrees = Params::kPhaseDegrees.of(p);
    s.maxReachMs = Params::kDelayMs.max * (1.0f + Params::kDepthPercent.max / 100.0f);
    return s;
}

class ModulatedDelay {
public:
    void prepare(const ModulatedDelaySettings& s, double sampleRate, int channels);
    void reset() noexcept;
    // As Effect::render: the input already scrubbed, denormals flushing.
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

// Chorus and flanger: the shared delay driven by one effect's parameters.
template <typename Params> class ModulatedDelayEffect final : public Effect {
public:
    explicit ModulatedDelayEffect(const Params& params = {}) : params_(params) {}
    void reset() noexcept override { core_.reset(); }

private:
    void prepareFor(double sampleRate) override {
        core_.prepare(SettingsFrom(params_), sampleRate, channels());
    }
    void render(float* interleaved, int frames) noexcept override {
        core_.process(interleaved, frames);
    }

    Params params_;
    ModulatedDelay core_;
};

} // namespace fx
