// Flanger: a short modulated fractional delay line with strong feedback (after Dattorro,
// "Effect design: delay-line modulation and chorus", JAES 1997): at its defaults the delay
// sweeps 0 to 4 ms over 4 s, both channels alike, fed back inverted at half level.
#pragma once

#include "mod_delay.h"
#include "range.h"

#include <array>

namespace fx {

struct FlangerParams {
    float wetDryMixPercent = kWetDryMixPercent.init;
    float depthPercent = kDepthPercent.init;
    float feedbackPercent = kFeedbackPercent.init;
    float frequencyHz = kFrequencyHz.init;
    Waveform waveform = Waveform::Sine;
    float delayMs = kDelayMs.init;
    float phaseDegrees = kPhaseDegrees.init;

    // {field, min, max, default}; the delay line holds the longest delay at full depth.
    using R = Range<FlangerParams>;
    static constexpr R kWetDryMixPercent{&FlangerParams::wetDryMixPercent, 0, 100, 50};
    // Sweep half-width as a share of the delay.
    static constexpr R kDepthPercent{&FlangerParams::depthPercent, 0, 100, 100};
    static constexpr R kFeedbackPercent{&FlangerParams::feedbackPercent, -99, 99, -50};
    static constexpr R kFrequencyHz{&FlangerParams::frequencyHz, 0, 10, 0.25f};
    // Centre of the sweep.
    static constexpr R kDelayMs{&FlangerParams::delayMs, 0, 4, 2};
    // The right channel's oscillator ahead of the left.
    static constexpr R kPhaseDegrees{&FlangerParams::phaseDegrees, -180, 180, 0};
    static constexpr std::array kRanges{kWetDryMixPercent, kDepthPercent, kFeedbackPercent,
                                        kFrequencyHz,      kDelayMs,      kPhaseDegrees};
};

using Flanger = ModulatedDelayEffect<FlangerParams>;

} // namespace fx
