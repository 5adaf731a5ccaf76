// The units the effects' parameters come in: decibels and millibels to linear gain, and the
// highest frequency an effect may use.
#pragma once

#include <algorithm>
#include <cmath>

namespace fx {

inline float DbToGain(float db) noexcept {
    return std::pow(10.0f, db / 20.0f);
}
// Millibels: hundredths of a decibel.
inline float MbToGain(float mB) noexcept {
    return std::pow(10.0f, mB / 2000.0f);
}

// No frequency an effect uses may exceed a third of the sample rate.
inline double CapHz(double hz, double sampleRate) noexcept {
    return std::min(hz, sampleRate / 3.0);
}

} // namespace fx
