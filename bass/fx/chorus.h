// Chorus: a modulated fractional delay line with feedback (after Dattorro, "Effect design:
// delay-line modulation and chorus", JAES 1997): at its defaults the delay sweeps
// 14.4 to 17.6 ms at 1.1 Hz, the right channel a quarter cycle ahead of the left, half dry
// and half wet.
#pragma once

#include "mod_delay.h"
#include "range.h"

#include <array>

namespace fx {

struct ChorusParams {
    float wetDryMixPercent = kWetDryMixPercent.init;
    float depthPercent = kDepthPercent.init;
    float feedbackPercent = kFeedbackPercent.init;
    float frequencyHz = kFrequencyHz.init;
    Waveform waveform = Waveform::Sine;
    float delayMs = kDelayMs.init;
    float phaseDegrees = kPhaseDegrees.init;

    // {field, min, max, default}; the delay line holds the longest delay at full depth.
    using R = Range<ChorusParams>;
    static constexpr R kWetDryMixPercent{&ChorusParams::wetDryMixPercent, 0, 100, 50};
    // Sweep half-width as a share of the delay.
    static constexpr R kDepthPercent{&ChorusParams::depthPercent, 0, 100, 10};
    static constexpr R kFeedbackPercent{&ChorusParams::feedbackPercent, -99, 99, 25};
    static constexpr R kFrequencyHz{&ChorusParams::frequencyHz, 0, 10, 1.1f};
    // Centre of the sweep.
    static constexpr R kDelayMs{&ChorusParams::delayMs, 0, 20, 16};
    // The right channel's oscillator ahead of the left.
    static constexpr R kPhaseDegrees{&ChorusParams::phaseDegrees, -180, 180, 90};
    static constexpr std::array kRanges{kWetDryMixPercent, kDepthPercent, kFeedbackPercent,
                                        kFrequencyHz,      kDelayMs,      kPhaseDegrees};
};

using Chorus = ModulatedDelayEffect<ChorusParams>;

} // namespace fx
