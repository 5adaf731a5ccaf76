// Small building blocks the nine effects share: level conversions, a denormal guard, a
// delay line, one-pole and biquad filters, and a low-frequency oscillator. Everything here
// that runs per sample is inline; nothing allocates outside allocate().
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <xmmintrin.h>
#define KLAVETTA_FX_MXCSR 1
#endif

namespace fx {

inline constexpr int kMaxChannels = 2;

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

// Gain per pass of a loop of delaySamples so that the loop decays 60 dB in rt60Seconds.
inline double DecayGain(double delaySamples, double sampleRate, double rt60Seconds) noexcept {
    return std::pow(10.0, -3.0 * delaySamples / (sampleRate * std::max(rt60Seconds, 1e-9)));
}

// Flush-to-zero and denormals-are-zero for the life of the object; the caller's mode comes
// back on destruction. A feedback loop that decays into denormals would otherwise cost a
// hundred times more per sample on x86.
class DenormalGuard {
public:
#ifdef KLAVETTA_FX_MXCSR
    DenormalGuard() noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFtzDaz);
    }
    ~DenormalGuard() {
        _mm_setcsr(saved_);
    }

private:
    static constexpr unsigned kFtzDaz = 0x8040; // bit 15 flush to zero, bit 6 DAZ
    unsigned saved_;
#elif defined(__aarch64__)
    DenormalGuard() noexcept {
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        std::uint64_t fz = saved_ | (std::uint64_t{1} << 24);
        asm volatile("msr fpcr, %0" : : "r"(fz));
    }
    ~DenormalGuard() {
        asm volatile("msr fpcr, %0" : : "r"(saved_));
    }

private:
    std::uint64_t saved_;
#else
    DenormalGuard() noexcept = default;
#endif
public:
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;
};

// A ring of floats with power-of-two size. write() appends; read(d) returns the sample
// written d writes ago (0 = the latest).
class DelayLine {
public:
    // Room for delays up to maxDelaySamples (plus one for interpolation).
    void allocate(int maxDelaySamples);
    void clear() noexcept;

    void write(float x) noexcept {
        pos_ = (pos_ + 1) & mask_;
        data_[pos_] = x;
    }
    float read(int d) const noexcept { return data_[(pos_ - static_cast<unsigned>(d)) & mask_]; }
    // Linear interpolation between whole delays; d >= 0.
    float readLinear(float d) const noexcept {
        const int whole = static_cast<int>(d);
        const float frac = d - static_cast<float>(whole);
        const float a = read(whole);
        const float b = read(whole + 1);
        return a + frac * (b - a);
    }

private:
    std::vector<float> buffer_;
    float* data_ = nullptr;
    unsigned mask_ = 0;
    unsigned pos_ = 0;
};

// Several delay lines sharing one allocation and one write position; line i of a frame is
// written with write(i, x) before advance().
class MultiDelay {
public:
    void allocate(int lines, int maxDelaySamples);
    void clear() noexcept;

    float read(int line, int d) const noexcept {
        return data_[static_cast<unsigned>(line) * size_ +
                     ((pos_ - static_cast<unsigned>(d)) & mask_)];
    }
    // Stores x as the newest sample of line (read(line, 0) after advance()).
    void write(int line, float x) noexcept {
        data_[static_cast<unsigned>(line) * size_ + ((pos_ + 1) & mask_)] = x;
    }
    void advance() noexcept { pos_ = (pos_ + 1) & mask_; }

private:
    std::vector<float> buffer_;
    float* data_ = nullptr;
    unsigned size_ = 0;
    unsigned mask_ = 0;
    unsigned pos_ = 0;
};

// Coefficient b of the damping low-pass y = (1 - b) x + b y (unity at DC) whose gain at
// omega radians per sample is gainAtOmega (0 < gainAtOmega <= 1), after Jot.
double DampingPole(double gainAtOmega, double omega) noexcept;

// Loop gain and damping pole of one line of a feedback delay network after Jot: the loop
// decays 60 dB in rt60Seconds at low frequencies and in rt60Seconds * hfRatio at hfHz. The
// pole stops at a cutoff of minCutoffHz so that a tiny ratio cannot eat into the lows.
struct LineDamping {
    float gain = 1.0f;
    float pole = 0.0f;
};
LineDamping DesignLineDamping(double delaySamples, double sampleRate, double rt60Seconds,
                              double hfRatio, double hfHz, double minCutoffHz) noexcept;

// One-pole low-pass y += (1 - b)(x - y), unity gain at DC.
struct OnePole {
    float b = 0.0f;
    float y = 0.0f;
    float process(float x) noexcept {
        y = x + b * (y - x);
        return y;
    }
};

// Biquad coefficients after the audio EQ cookbook (R. Bristow-Johnson), normalised a0 = 1.
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // Peaking EQ of gainDb at centreHz, bandwidth in octaves between the half-gain points.
    static BiquadCoefficients Peaking(double centreHz, double sampleRate, double gainDb,
                                      double bandwidthOctaves) noexcept;
    // Band-pass with 0 dB at centreHz, quality q = centre / bandwidth.
    static BiquadCoefficients BandPass(double centreHz, double sampleRate, double q) noexcept;
    static BiquadCoefficients LowPass(double cutoffHz, double sampleRate, double q) noexcept;
};

// Transposed direct form II state of one channel.
struct BiquadState {
    float s1 = 0.0f, s2 = 0.0f;
    float process(const BiquadCoefficients& c, float x) noexcept {
        const float y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

enum class Waveform { Triangle, Sine };

// Bipolar sine of phase in cycles [0, 1): a ninth-order polynomial, within 4e-6 of sin.
inline float SineOfPhase(double phase) noexcept {
    // Fold to [-1/4, 1/4] cycle where the odd polynomial is accurate.
    double p = phase - std::floor(phase + 0.5); // [-0.5, 0.5)
    if (p > 0.25)
        p = 0.5 - p;
    else if (p < -0.25)
        p = -0.5 - p;
    const double x = 2.0 * std::numbers::pi * p;
    const double x2 = x * x;
    return static_cast<float>(
        x * (1.0 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 / 362880.0)))));
}

// Bipolar triangle of phase in cycles [0, 1): 0 at 0, +1 at 1/4, -1 at 3/4.
inline float TriangleOfPhase(double phase) noexcept {
    const double p = phase - std::floor(phase);
    if (p < 0.25) return static_cast<float>(4.0 * p);
    if (p < 0.75) return static_cast<float>(2.0 - 4.0 * p);
    return static_cast<float>(4.0 * p - 4.0);
}

// Phase accumulator of a low-frequency oscillator, in cycles.
class Lfo {
public:
    void setRate(double hz, double sampleRate) noexcept { increment_ = hz / sampleRate; }
    void reset() noexcept { phase_ = 0.0; }
    double phase() const noexcept { return phase_; }
    void advance() noexcept {
        phase_ += increment_;
        if (phase_ >= 1.0) phase_ -= 1.0;
    }
    static float Shape(Waveform w, double phase) noexcept {
        return w == Waveform::Sine ? SineOfPhase(phase) : TriangleOfPhase(phase);
    }

private:
    double increment_ = 0.0;
    double phase_ = 0.0;
};

} // namespace fx
