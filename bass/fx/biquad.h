// Biquad filters: coefficients after the audio EQ cookbook, the state of one channel, and a
// cascade run across the lines of a network side by side.
#pragma once

#include "x86_sse.h"

#include <array>
#include <cstddef>

namespace fx {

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

// Direct form I state of one channel. The last output enters last, so the recursion is one
// multiply and one subtraction long.
struct BiquadState {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    float process(const BiquadCoefficients& c, float x) noexcept {
        const float y = (c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a2 * y2) - c.a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A cascade of kSections biquads per line over line-major blocks v[line][0..n), direct form
// I with the last output entering last (the recursion one multiply and one subtraction
// long), frame by frame across the lines and with the sections in one loop, so that all
// the recursions run side by side (the lines as one vector of four on x86).
template <std::size_t kLines, std::size_t kSections> struct BiquadLines {
    struct Section {
        std::array<float, kLines> b0{}, b1{}, b2{}, a1{}, a2{};
        std::array<float, kLines> x1{}, x2{}, y1{}, y2{};
    };
    std::array<Section, kSections> sections{};

    void set(std::size_t section, std::size_t line, const BiquadCoefficients& c) noexcept {
        Section& s = sections[section];
        s.b0[line] = c.b0;
        s.b1[line] = c.b1;
        s.b2[line] = c.b2;
        s.a1[line] = c.a1;
        s.a2[line] = c.a2;
    }
    void clear() noexcept {
        for (Section& s : sections) {
            s.x1.fill(0.0f);
            s.x2.fill(0.0f);
            s.y1.fill(0.0f);
            s.y2.fill(0.0f);
        }
    }
    template <int kStride> void process(float (*v)[kStride], int n) noexcept {
#ifdef KLAVETTA_FX_MXCSR
        if constexpr (kLines == 4) {
            processFour(v, n);
            return;
        }
#endif
        // Everything in local arrays, so that the compiler keeps it in registers.
        float b0[kSections][kLines], b1[kSections][kLines], b2[kSections][kLines];
        float a1[kSections][kLines], a2[kSections][kLines];
        float x1[kSections][kLines], x2[kSections][kLines];
        float y1[kSections][kLines], y2[kSections][kLines];
        for (std::size_t k = 0; k < kSections; ++k) {
            const Section& s = sections[k];
            for (std::size_t i = 0; i < kLines; ++i) {
                b0[k][i] = s.b0[i];
                b1[k][i] = s.b1[i];
                b2[k][i] = s.b2[i];
                a1[k][i] = s.a1[i];
                a2[k][i] = s.a2[i];
                x1[k][i] = s.x1[i];
                x2[k][i] = s.x2[i];
                y1[k][i] = s.y1[i];
                y2[k][i] = s.y2[i];
            }
        }
        for (int t = 0; t < n; ++t) {
            float x[kLines];
            for (std::size_t i = 0; i < kLines; ++i) x[i] = v[i][t];
#pragma GCC unroll 4
            for (std::size_t k = 0; k < kSections; ++k) {
#pragma GCC unroll 8
                for (std::size_t i = 0; i < kLines; ++i) {
                    const float y = (b0[k][i] * x[i] + b1[k][i] * x1[k][i] + b2[k][i] * x2[k][i] -
                                     a2[k][i] * y2[k][i]) -
                                    a1[k][i] * y1[k][i];
                    x2[k][i] = x1[k][i];
                    x1[k][i] = x[i];
                    y2[k][i] = y1[k][i];
                    y1[k][i] = y;
                    x[i] = y;
                }
            }
            for (std::size_t i = 0; i < kLines; ++i) v[i][t] = x[i];
        }
        for (std::size_t k = 0; k < kSections; ++k) {
            Section& s = sections[k];
            for (std::size_t i = 0; i < kLines; ++i) {
                s.x1[i] = x1[k][i];
                s.x2[i] = x2[k][i];
                s.y1[i] = y1[k][i];
                s.y2[i] = y2[k][i];
            }
        }
    }

#ifdef KLAVETTA_FX_MXCSR
    // Four lines as one SSE vector: four frames of the four lines are loaded and transposed
    // at a time. The same operations in the same order as the plain loop, lane by lane.
    template <int kStride> void processFour(float (*v)[kStride], int n) noexcept {
        __m128 b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections];
        __m128 x1[kSections], x2[kSections], y1[kSections], y2[kSections];
        for (std::size_t k = 0; k < kSections; ++k) {
            const Section& s = sections[k];
            b0[k] = _mm_loadu_ps(s.b0.data());
            b1[k] = _mm_loadu_ps(s.b1.data());
            b2[k] = _mm_loadu_ps(s.b2.data());
            a1[k] = _mm_loadu_ps(s.a1.data());
            a2[k] = _mm_loadu_ps(s.a2.data());
            x1[k] = _mm_loadu_ps(s.x1.data());
            x2[k] = _mm_loadu_ps(s.x2.data());
            y1[k] = _mm_loadu_ps(s.y1.data());
            y2[k] = _mm_loadu_ps(s.y2.data());
        }
        auto frame = [&](__m128 x) {
            for (std::size_t k = 0; k < kSections; ++k) {
                __m128 acc = _mm_add_ps(_mm_mul_ps(b0[k], x), _mm_mul_ps(b1[k], x1[k]));
                acc = _mm_add_ps(acc, _mm_mul_ps(b2[k], x2[k]));
                acc = _mm_sub_ps(acc, _mm_mul_ps(a2[k], y2[k]));
                const __m128 y = _mm_sub_ps(acc, _mm_mul_ps(a1[k], y1[k]));
                x2[k] = x1[k];
                x1[k] = x;
                y2[k] = y1[k];
                y1[k] = y;
                x = y;
            }
            return x;
        };
        int t = 0;
        for (; t + 4 <= n; t += 4) {
            __m128 r0 = _mm_loadu_ps(v[0] + t), r1 = _mm_loadu_ps(v[1] + t);
            __m128 r2 = _mm_loadu_ps(v[2] + t), r3 = _mm_loadu_ps(v[3] + t);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3); // now r0 holds frame t of every line
            r0 = frame(r0);
            r1 = frame(r1);
            r2 = frame(r2);
            r3 = frame(r3);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(v[0] + t, r0);
            _mm_storeu_ps(v[1] + t, r1);
            _mm_storeu_ps(v[2] + t, r2);
            _mm_storeu_ps(v[3] + t, r3);
        }
        for (; t < n; ++t) {
            alignas(16) float lanes[4] = {v[0][t], v[1][t], v[2][t], v[3][t]};
            _mm_store_ps(lanes, frame(_mm_load_ps(lanes)));
            for (int i = 0; i < 4; ++i) v[i][t] = lanes[i];
        }
        for (std::size_t k = 0; k < kSections; ++k) {
            Section& s = sections[k];
            _mm_storeu_ps(s.x1.data(), x1[k]);
            _mm_storeu_ps(s.x2.data(), x2[k]);
            _mm_storeu_ps(s.y1.data(), y1[k]);
            _mm_storeu_ps(s.y2.data(), y2[k]);
        }
    }
#endif
};

} // namespace fx
