// The loop gain and damping of one line of a feedback delay network (Jot): from the decay
// times wanted at low and high frequencies, as a one-pole or as a biquad.
#pragma once

#include "biquad.h"

#include <algorithm>
#include <cmath>

namespace fx {

// Gain per pass of a loop of delaySamples so that the loop decays 60 dB in rt60Seconds.
inline double DecayGain(double delaySamples, double sampleRate, double rt60Seconds) noexcept {
    return std::pow(10.0, -3.0 * delaySamples / (sampleRate * std::max(rt60Seconds, 1e-9)));
}

// Loop gain and damping pole of one line of a feedback delay network after Jot: the loop
// decays 60 dB in rt60Seconds at low frequencies and in rt60Seconds * hfRatio at hfHz. The
// pole stops at a cutoff of minCutoffHz so that a tiny ratio cannot eat into the lows.
struct LineDamping {
    float gain = 1.0f;
    float pole = 0.0f;
};
LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept;

// Loop gain and damping low-pass of one line of a feedback delay network, as one biquad: a
// second-order Butterworth low-pass scaled to the loop gain, so that the loop decays 60 dB
// in rt60Seconds at low frequencies and no slower than in rt60Seconds * hfRatio at hfHz.
// The cutoff comes from the two decay times but stays at minCutoffHz or above, so that a
// tiny ratio cannot eat into the lows. Its 12 dB per octave leave the octave below the
// cutoff nearly its decay time (a one-pole at the same cutoff takes 0.8 dB a pass off
// 880 Hz) and take the octave above out within a few passes.
BiquadCoefficients DesignLineLowPass(double delaySamples, double sampleRate, double rt60Seconds,
                                     double hfRatio, double hfHz, double minCutoffHz) noexcept;

} // namespace fx
