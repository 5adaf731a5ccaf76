/*
 * Holds the delay rings and the filter design for feedback lines whose highs fade faster than
 * their lows. The rings move blocks by masked positions. The two line designers turn a delay
 * length and a decay time into a gain per pass plus a high-frequency loss, one as a one-pole
 * smoother through DampingPole, the other as a second-order low-pass through
 * BiquadCoefficients::LowPass. The biquad builders work in double and round to float at the end,
 * with a0 divided out.
 */
#include "dsp.h"

#include <bit>

namespace fx {

namespace {

unsigned RingSize(int maxBackSamples) {
    // A request of 0 or less counts as 1, which needs 3 cells and gets 4. Rounding up to a power
    // of two is what makes size - 1 usable as a mask.
    const unsigned needed = static_cast<unsigned>(std::max(maxBackSamples, 1)) + 2u;
    return std::bit_ceil(needed);
}

// Copies n samples starting at ring index start, in at most two runs.
void CopyOut(const float* ring, unsigned mask, unsigned start, int n, float* dst) noexcept {
    const unsigned i = start & mask;
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    std::copy_n(ring + i, first, dst);
    std::copy_n(ring, n - first, dst + first);
}

void CopyIn(float* ring, unsigned mask, unsigned start, int n, const float* src) noexcept {
    const unsigned i = start & mask;
    // first is the room left before the ring's end; when the block fits, the second copy has
    // length zero.
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    std::copy_n(src, first, ring + i);
    std::copy_n(src + first, n - first, ring);
}

void AddOut(const float* ring, unsigned mask, unsigned start, int n, float gain,
            float* acc) noexcept {
    const unsigned i = start & mask;
    const int first = std::min(n, static_cast<int>(mask + 1u - i));
    const float* a = ring + i;
    // Splitting at the ring's end keeps the mask out of both loops, so each walks plain
    // consecutive memory. The result is added to acc, so the caller must have set its contents
    // beforehand.
    for (int t = 0; t < first; ++t) acc[t] += gain * a[t];
    float* rest = acc + first;
    for (int t = 0; t < n - first; ++t) rest[t] += gain * ring[t];
}

} // namespace

void DelayLine::allocate(int maxBackSamples) {
    buffer_.assign(RingSize(maxBackSamples), 0.0f);
    data_ = buffer_.data();
    mask_ = static_cast<unsigned>(buffer_.size()) - 1u;
    pos_ = 0;
}

void DelayLine::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    // The mask and the storage stay as they are, so the line can be used again at once and reads
    // silence.
    pos_ = 0;
}

void DelayLine::writeBlock(const float* src, int n) noexcept {
    CopyIn(data_, mask_, pos_, n, src);
    pos_ += static_cast<unsigned>(n);
}

void DelayLine::readBlock(int back, int n, float* dst) const noexcept {
    // The subtraction may pass below zero: with 8 cells, pos_ 2 and back 5, it wraps and the mask
    // gives cell 5, which is right because the ring size divides the range of unsigned.
    CopyOut(data_, mask_, pos_ - static_cast<unsigned>(back), n, dst);
}

void DelayLine::addBlock(int back, int n, float gain, float* acc) const noexcept {
    AddOut(data_, mask_, pos_ - static_cast<unsigned>(back), n, gain, acc);
}

void MultiDelay::allocate(int lines, int maxBackSamples) {
    size_ = RingSize(maxBackSamples);
    mask_ = size_ - 1u;
    buffer_.assign(static_cast<std::size_t>(size_) * static_cast<std::size_t>(lines), 0.0f);
    data_ = buffer_.data();
    pos_ = 0;
}

void MultiDelay::clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    pos_ = 0;
}

void MultiDelay::readBlock(int line, int back, int n, float* dst) const noexcept {
    CopyOut(data_ + static_cast<std::size_t>(line) * size_, mask_,
            pos_ - static_cast<unsigned>(back), n, dst);
}

void MultiDelay::writeBlock(int line, const float* src, int n) noexcept {
    // This overwrites the oldest n cells of the line, so a read that still needs them must come
    // first.
    CopyIn(data_ + static_cast<std::size_t>(line) * size_, mask_, pos_, n, src);
}

double DampingPole(double gainAtOmega, double omega) noexcept {
    // |(1 - b) / (1 - b e^-jw)|^2 = r^2 is a quadratic in b; take the root inside (0, 1).
    const double r2 = std::clamp(gainAtOmega * gainAtOmega, 1e-12, 1.0);
    // With no loss to model, q below would be close to zero and the division would break down; a
    // pole of 0 passes the signal unfiltered.
    if (r2 >= 1.0 - 1e-12) return 0.0;
    const double c = std::cos(omega);
    const double p = 1.0 - r2 * c;
    const double q = 1.0 - r2;
    // The two roots multiply to 1, so the smaller one is the stable pole. For a gain of 0.5 at a
    // quarter of the sample rate, p = 1 and q = 0.75 give b = 0.451. The max() guards the root
    // against rounding below zero.
    const double b = (p - std::sqrt(std::max(p * p - q * q, 0.0))) / q;
    return std::clamp(b, 0.0, 0.999999);
}

LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept {
    LineDamping d;
    // The floor keeps a zero or negative decay time from dividing by zero.
    const double rt60 = std::max(rt60Seconds, 1e-9);
    // A ratio above 1 would need a boost in the loop; the highs at most decay like the lows.
    const double ratio = std::clamp(hfRatio, 1e-6, 1.0);
    // The highs' gain relative to the lows', from the exponents: both gains alone can
    // underflow to zero for a very short decay.
    const double relative =
        std::pow(10.0, -3.0 * delaySamples / sampleRate * (1.0 / (rt60 * ratio) - 1.0 / rt60));
    const double omega = 2.0 * std::numbers::pi * CapHz(hfHz, sampleRate) / sampleRate;
    // The pole of a one-pole smoother with its cutoff near minCutoffHz. A larger pole cuts lower,
    // so taking the smaller of the two keeps the damping from closing further than that.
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
    // A third of the rate keeps the tangents below well away from their pole at half the rate.
    const double nyquistSafe = sampleRate / 3.0;
    const double hf = std::min(hfHz, nyquistSafe);
    // A bilinear Butterworth low-pass has |H|^2 = 1 / (1 + (tan(w/2) / tan(wc/2))^4): solve
    // for the cutoff that gives the relative gain at hf.
    double cutoffHz = nyquistSafe;
    // At a relative gain of 1 the power below would be zero and the cutoff infinite, so the widest
    // cutoff stays in place.
    if (relative < 1.0 - 1e-9) {
        const double tanHf = std::tan(std::numbers::pi * hf / sampleRate);
        // A relative gain of 0.7071 makes the power 1, so the cutoff lands on hf itself; a smaller
        // gain pulls it lower.
        const double tanCut = tanHf / std::pow(1.0 / (relative * relative) - 1.0, 0.25);
        cutoffHz = std::atan(tanCut) * sampleRate / std::numbers::pi;
    }
    // The inner min() keeps the lower bound from passing the upper one, which std::clamp requires.
    cutoffHz = std::clamp(cutoffHz, std::min(minCutoffHz, nyquistSafe), nyquistSafe);
    BiquadCoefficients lp =
        BiquadCoefficients::LowPass(cutoffHz, sampleRate, std::numbers::sqrt2 / 2.0);
    const float gain = static_cast<float>(DecayGain(delaySamples, sampleRate, rt60));
    // Scaling only the feed-forward side leaves the poles alone. The low-pass has unity gain at 0
    // Hz, so the lows now lose exactly the decay gain per pass.
    lp.b0 *= gain;
    lp.b1 *= gain;
    lp.b2 *= gain;
    return lp;
}

BiquadCoefficients BiquadCoefficients::Peaking(double centreHz, double sampleRate, double gainDb,
                                               double bandwidthOctaves) noexcept {
    // The square root of the linear peak gain: at the centre the filter yields a * a, so 6 dB
    // gives a = 1.413 and a gain of 1.995. At 0 dB, a is 1, both sides of the filter match and the
    // signal passes unchanged.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * centreHz / sampleRate;
    const double sinW = std::sin(w0);
    // centreHz must lie strictly between 0 and half the sample rate, as sinW is a divisor here.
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
    // With b1 zero and b2 = -b0, the response vanishes at 0 Hz and at half the sample rate.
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
    // At a quarter of the sample rate with q = 0.7071, b0 is 0.293, b1 0.586 and a2 0.172, with a1
    // practically zero. Both sides then sum to 1.172, which is the unity gain at 0 Hz.
    c.b0 = static_cast<float>((1.0 - cosW) / 2.0 / a0);
    c.b1 = static_cast<float>((1.0 - cosW) / a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * cosW / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

} // namespace fx
