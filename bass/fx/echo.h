// Echo: one recirculating delay line per channel (after Dattorro, "Effect design:
// delay-line modulation and chorus", JAES 1997): at its defaults an impulse comes back every
// 500 ms, each repeat at half the level of the one before.
#pragma once

#include "delay_line.h"
#include "effect.h"
#include "range.h"

#include <array>

namespace fx {

struct EchoParams {
    float wetDryMixPercent = kWetDryMixPercent.init;
    float feedbackPercent = kFeedbackPercent.init;
    float leftDelayMs = kLeftDelayMs.init;
    float rightDelayMs = kRightDelayMs.init;
    bool panDelay = false; // repeats alternate between left and right

    // {field, min, max, default}; the lines hold the longest delay.
    using R = Range<EchoParams>;
    static constexpr R kWetDryMixPercent{&EchoParams::wetDryMixPercent, 0, 100, 50};
    // Held just below 100 in prepare(), so that repeats die away.
    static constexpr R kFeedbackPercent{&EchoParams::feedbackPercent, 0, 100, 50};
    static constexpr R kLeftDelayMs{&EchoParams::leftDelayMs, 1, 2000, 500};
    static constexpr R kRightDelayMs{&EchoParams::rightDelayMs, 1, 2000, 500};
    static constexpr std::array kRanges{kWetDryMixPercent, kFeedbackPercent, kLeftDelayMs,
                                        kRightDelayMs};
};

class Echo final : public Effect {
public:
    explicit Echo(const EchoParams& params = {}) : params_(params) {}
    void reset() noexcept override;

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    EchoParams params_;
    float wet_ = 0.5f;
    float feedback_ = 0.5f;
    std::array<int, kMaxChannels> delaySamples_{};
    std::array<DelayLine, kMaxChannels> lines_;
};

} // namespace fx
