// Echo: one recirculating delay line per channel (after Dattorro, "Effect design:
// delay-line modulation and chorus", JAES 1997): at its defaults an impulse comes back every
// 500 ms, each repeat at half the level of the one before.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct EchoParams {
    float wetDryMixPercent = 50.0f; // 0..100
    float feedbackPercent = 50.0f;  // 0..100 (held below 100 so repeats die away)
    float leftDelayMs = 500.0f;     // 1..2000
    float rightDelayMs = 500.0f;    // 1..2000
    bool panDelay = false;          // repeats alternate between left and right
};

class Echo final : public Effect {
public:
    explicit Echo(const EchoParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override;
    void process(float* interleaved, int frames) noexcept override;

private:
    EchoParams params_;
    int channels_ = 2;
    float wet_ = 0.5f;
    float feedback_ = 0.5f;
    std::array<int, kMaxChannels> delaySamples_{};
    std::array<DelayLine, kMaxChannels> lines_;
};

} // namespace fx
