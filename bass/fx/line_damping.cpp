#include "line_damping.h"

#include "one_pole.h"
#include "units.h"

#include <numbers>

namespace fx {

LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept {
    LineDamping d;
    const double rt60 = std::max(rt60Seconds, 1e-9);
    // A ratio above 1 would need a boost in the loop; the highs at most decay like the lows.
    const double ratio = std::clamp(hfRatio, 1e-6, 1.0);
    // The highs' gain relative to the lows', from the exponents: both gains alone can
    // underflow to zero for a very short decay.
    const double relative =
        std::pow(10.0, -3.0 * delaySamples / sampleRate * (1.0 / (rt60 * ratio) - 1.0 / rt60));
    const double omega = 2.0 * std::numbers::pi * CapHz(hfHz, sampleRate) / sampleRate;
    const double maxPole = std::exp(-2.0 * std::numbers::pi * minCutoffHz / sampleRate);
    d.gain = static_cast<float>(DecayGain(delaySamples, sampleRate, rt60));
    d.pole = static_cast<float>(std::min(DampingPole(relative, omega), maxPole));
    return d;
}

BiquadCoefficients DesignLineLowPass(double delaySamples, double sampleRate, double rt60Seconds,
                                     double hfRatio, double hfHz, double minCutoffHz) noexcept {
    const double rt60 = std::max(rt60Seconds, 1e-9);
    const double ratio = std::clamp(hfRatio, 1e-6, 1.0);
    // The highs' gain per pass relative to the lows', from the exponents (see above).
    const double relative =
        std::pow(10.0, -3.0 * delaySamples / sampleRate * (1.0 / (rt60 * ratio) - 1.0 / rt60));
    const double nyquistSafe = sampleRate / 3.0;
    const double hf = std::min(hfHz, nyquistSafe);
    // A bilinear Butterworth low-pass has |H|^2 = 1 / (1 + (tan(w/2) / tan(wc/2))^4): solve
    // for the cutoff that gives the relative gain at hf.
    double cutoffHz = nyquistSafe;
    if (relative < 1.0 - 1e-9) {
        const double tanHf = std::tan(std::numbers::pi * hf / sampleRate);
        const double tanCut = tanHf / std::pow(1.0 / (relative * relative) - 1.0, 0.25);
        cutoffHz = std::atan(tanCut) * sampleRate / std::numbers::pi;
    }
    cutoffHz = std::clamp(cutoffHz, std::min(minCutoffHz, nyquistSafe), nyquistSafe);
    BiquadCoefficients lp =
        BiquadCoefficients::LowPass(cutoffHz, sampleRate, std::numbers::sqrt2 / 2.0);
    const float gain = static_cast<float>(DecayGain(delaySamples, sampleRate, rt60));
    lp.b0 *= gain;
    lp.b1 *= gain;
    lp.b2 *= gain;
    return lp;
}

} // namespace fx
