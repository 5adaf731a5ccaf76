// Low-frequency oscillators: a phase accumulator with its triangle, and a sine and cosine
// pair by rotation.
#pragma once

#include <cmath>
#include <numbers>

namespace fx {

enum class Waveform { Triangle, Sine };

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

private:
    double increment_ = 0.0;
    double phase_ = 0.0;
};

// Sine and cosine by rotation, one complex multiply per sample: much cheaper than a sine
// per sample. Renormalised every 65536 samples (counted, so any block split gives the same
// values) against rounding drift.
class QuadratureOscillator {
public:
    void setRate(double hz, double sampleRate) noexcept {
        const double w = 2.0 * std::numbers::pi * hz / sampleRate;
        stepCos_ = std::cos(w);
        stepSin_ = std::sin(w);
    }
    void reset() noexcept {
        sin_ = 0.0;
        cos_ = 1.0;
        count_ = 0;
    }
    double sine() const noexcept { return sin_; }
    double cosine() const noexcept { return cos_; }
    void advance() noexcept {
        const double s = sin_ * stepCos_ + cos_ * stepSin_;
        const double c = cos_ * stepCos_ - sin_ * stepSin_;
        sin_ = s;
        cos_ = c;
        if (++count_ == 65536u) {
            count_ = 0;
            const double r = 1.0 / std::sqrt(s * s + c * c);
            sin_ *= r;
            cos_ *= r;
        }
    }

private:
    double stepCos_ = 1.0, stepSin_ = 0.0;
    double sin_ = 0.0, cos_ = 1.0;
    unsigned count_ = 0;
};

} // namespace fx
