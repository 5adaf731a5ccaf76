// Flanger: a short modulated fractional delay line with strong feedback (after Dattorro,
// "Effect design: delay-line modulation and chorus", JAES 1997): at its defaults the delay
// sweeps 0 to 4 ms over 4 s, both channels alike, fed back inverted at half level.
#pragma once

#include "effect.h"
#include "mod_delay.h"

namespace fx {

struct FlangerParams {
    float wetDryMixPercent = 50.0f; // 0..100
    float depthPercent = 100.0f;    // 0..100, sweep half-width as a share of the delay
    float feedbackPercent = -50.0f; // -99..99
    float frequencyHz = 0.25f;      // 0..10
    Waveform waveform = Waveform::Sine;
    float delayMs = 2.0f;      // 0..4, centre of the sweep
    float phaseDegrees = 0.0f; // -180..180, right channel's oscillator ahead of the left
};

class Flanger final : public Effect {
public:
    explicit Flanger(const FlangerParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override { core_.reset(); }
    void process(float* interleaved, int frames) noexcept override {
        core_.process(interleaved, frames);
    }

private:
    FlangerParams params_;
    ModulatedDelay core_;
};

} // namespace fx
