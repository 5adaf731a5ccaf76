// Chorus: a modulated fractional delay line with feedback (after Dattorro, "Effect design:
// delay-line modulation and chorus", JAES 1997): at its defaults the delay sweeps
// 14.4 to 17.6 ms at 1.1 Hz, the right channel a quarter cycle ahead of the left, half dry
// and half wet.
#pragma once

#include "effect.h"
#include "mod_delay.h"

namespace fx {

struct ChorusParams {
    float wetDryMixPercent = 50.0f; // 0..100
    float depthPercent = 10.0f;     // 0..100, sweep half-width as a share of the delay
    float feedbackPercent = 25.0f;  // -99..99
    float frequencyHz = 1.1f;       // 0..10
    Waveform waveform = Waveform::Sine;
    float delayMs = 16.0f;      // 0..20, centre of the sweep
    float phaseDegrees = 90.0f; // -180..180, right channel's oscillator ahead of the left
};

class Chorus final : public Effect {
public:
    explicit Chorus(const ChorusParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override { core_.reset(); }
    void process(float* interleaved, int frames) noexcept override {
        core_.process(interleaved, frames);
    }

private:
    ChorusParams params_;
    ModulatedDelay core_;
};

} // namespace fx
