// One-pole low-pass filters: one filter, a bank of them run across the lines of a network,
// and the pole that gives a chosen gain at a chosen frequency.
#pragma once

#include <array>
#include <cstddef>

namespace fx {

// Coefficient b of the damping low-pass y = (1 - b) x + b y (unity at DC) whose gain at
// omega radians per sample is gainAtOmega (0 < gainAtOmega <= 1), after Jot.
double DampingPole(double gainAtOmega, double omega) noexcept;

// One-pole low-pass y = a x + b y with a = 1 - b (unity gain at DC), or a = g (1 - b) for
// a gain g folded in. The feedback path is one multiply and one add long.
struct OnePole {
    float a = 1.0f;
    float b = 0.0f;
    float y = 0.0f;
    void setPole(float pole, float gain = 1.0f) noexcept {
        b = pole;
        a = gain * (1.0f - pole);
    }
    float process(float x) noexcept {
        y = a * x + b * y;
        return y;
    }
};

// Runs one one-pole filter per line over line-major blocks v[line][0..n), frame by frame
// across the lines so that their recursions overlap, the states held in registers.
template <std::size_t kLines, int kStride>
void FilterLines(std::array<OnePole, kLines>& filters, float (*v)[kStride], int n) noexcept {
    float y[kLines], a[kLines], b[kLines];
    for (std::size_t i = 0; i < kLines; ++i) {
        y[i] = filters[i].y;
        a[i] = filters[i].a;
        b[i] = filters[i].b;
    }
    for (int t = 0; t < n; ++t) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < kLines; ++i) {
            y[i] = a[i] * v[i][t] + b[i] * y[i];
            v[i][t] = y[i];
        }
    }
    for (std::size_t i = 0; i < kLines; ++i) filters[i].y = y[i];
}

} // namespace fx
