/*
 * Turns a frequency, a sample rate and a width or gain into second-order filter coefficients. The
 * maths stays in double and is rounded to float last; dividing by a0 makes the leading feedback
 * coefficient 1, and the recursion must subtract the a1 and a2 terms.
 */
#include "biquad.h"

#include <cmath>
#include <numbers>

namespace fx {

BiquadCoefficients BiquadCoefficients::Peaking(double centreHz, double sampleRate, double gainDb,
                                               double bandwidthOctaves) noexcept {
    // Half the gain in dB, since the centre's gain is a squared: +6 dB gives a = 1.413 and a peak
    // of 1.995.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
    const double sinW = std::sin(w0);
    // The w0 / sinW factor offsets the bilinear transform's narrowing near Nyquist. The centre
    // must lie strictly between 0 and Nyquist, or sinW vanishes.
    const double alpha = sinW * std::sinh(std::numbers::ln2 / 2.0 * bandwidthOctaves * w0 / sinW);
    const double a0 = 1.0 + alpha / a;
    BiquadCoefficients c;
    c.b0 = static_cast<float>((1.0 + alpha * a) / a0);
    c.b1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    c.b2 = static_cast<float>((1.0 - alpha * a) / a0);
    c.a1 = c.b1;
    c.a2 = static_cast<float>((1.0 - alpha / a) / a0);
    return c;
}

BiquadCoefficients BiquadCoefficients::BandPass(double centreHz, double sampleRate,
                                                double q) noexcept {
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = static_cast<float>(alpha / a0);
    // With b2 = -b0, this blocks DC and Nyquist, while the centre passes at gain 1.
    c.b1 = 0.0f;
    c.b2 = static_cast<float>(-alpha / a0);
    c.a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

BiquadCoefficients BiquadCoefficients::LowPass(double cutoffHz, double sampleRate,
                                               double q) noexcept {
    const double w0 = 2.0 * std::numbers::pi * cutoffHz / sampleRate;
    const double cosW = std::cos(w0);
    // Gain at the cutoff equals q, so 0.7071 gives -3 dB; DC passes at 1.
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = static_cast<float>((1.0 - cosW) / 2.0 / a0);
    c.b1 = static_cast<float>((1.0 - cosW) / a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * cosW / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

} // namespace fx
