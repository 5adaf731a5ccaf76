#include "dsp.h"

#include <bit>

namespace fx {

namespace {

unsigned RingSize(int maxDelaySamples) {
    // One more for the interpolating read, one for the write position itself.
    const unsigned needed = static_cast<unsigned>(std::max(maxDelaySamples, 1)) + 2u;
    return std::bit_ceil(needed);
}

} // namespace

void DelayLine::allocate(int maxDelaySamples) {
    buffer_.assign(RingSize(maxDelaySamples), 0.0f);
    data_ = buffer_.data();
    mask_ = static_cast<unsigned>(buffer_.size()) - 1u;
    pos_ = 0;
}

void DelayLine::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pos_ = 0;
}

void MultiDelay::allocate(int lines, int maxDelaySamples) {
    size_ = RingSize(maxDelaySamples);
    mask_ = size_ - 1u;
    buffer_.assign(static_cast<std::size_t>(size_) * static_cast<std::size_t>(lines), 0.0f);
    data_ = buffer_.data();
    pos_ = 0;
}

void MultiDelay::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pos_ = 0;
}

double DampingPole(double gainAtOmega, double omega) noexcept {
    // |(1 - b) / (1 - b e^-jw)|^2 = r^2 is a quadratic in b; take the root inside (0, 1).
    const double r2 = std::clamp(gainAtOmega * gainAtOmega, 1e-12, 1.0);
    if (r2 >= 1.0 - 1e-12) return 0.0;
    const double c = std::cos(omega);
    const double p = 1.0 - r2 * c;
    const double q = 1.0 - r2;
    const double b = (p - std::sqrt(std::max(p * p - q * q, 0.0))) / q;
    return std::clamp(b, 0.0, 0.999999);
}

LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept {
    LineDamping d;
    const double lowGain = DecayGain(delaySamples, sampleRate, rt60Seconds);
    // A ratio above 1 would need a boost in the loop; the highs at most decay like the lows.
    const double ratio = std::clamp(hfRatio, 1e-6, 1.0);
    const double highGain = DecayGain(delaySamples, sampleRate, rt60Seconds * ratio);
    const double omega = 2.0 * std::numbers::pi * CapHz(hfHz, sampleRate) / sampleRate;
    const double maxPole = std::exp(-2.0 * std::numbers::pi * minCutoffHz / sampleRate);
    d.gain = static_cast<float>(lowGain);
    d.pole = static_cast<float>(std::min(DampingPole(highGain / lowGain, omega), maxPole));
    return d;
}

BiquadCoefficients BiquadCoefficients::Peaking(double centreHz, double sampleRate, double gainDb,
                                               double bandwidthOctaves) noexcept {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
    const double sinW = std::sin(w0);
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
