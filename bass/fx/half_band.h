// Half-band filters for running a stage at twice the sample rate: up, then back down.
#pragma once

#include <algorithm>
#include <array>

namespace fx {

// Polyphase half-band filters for 2x oversampling: a linear-phase FIR whose centre tap is
// 1/2 and whose other even taps are zero, so that one phase is a plain delay and the other
// holds the kTaps odd taps h1, h3, ... (each used twice, the filter being symmetric). One
// instance filters one channel; blocks of up to kMaxIn samples in.
template <int kTaps, int kMaxIn> class HalfBandUp {
public:
    explicit constexpr HalfBandUp(const std::array<float, kTaps>& odd) noexcept : odd_(odd) {}
    void clear() noexcept { history_.fill(0.0f); }
    // out[0..2n): the input at twice the rate, kTaps input samples late.
    void process(const float* in, int n, float* out) noexcept {
        float* x = history_.data();
        std::copy_n(in, n, x + kKeep);
        // Tap by tap across the block, so that the loops vectorise. x[kTaps - 1 + t] is the
        // input kTaps samples ago; the other phase lies halfway between it and the next,
        // from the pairs of samples around that point.
        alignas(16) float acc[kMaxIn];
        std::fill_n(acc, n, 0.0f);
        for (int i = 0; i < kTaps; ++i) {
            const float c = 2.0f * odd_[i];
            const float* before = x + kTaps - 1 - i;
            const float* after = x + kTaps + i;
            for (int t = 0; t < n; ++t) acc[t] += c * (before[t] + after[t]);
        }
        for (int t = 0; t < n; ++t) {
            out[2 * t] = x[kTaps - 1 + t];
            out[2 * t + 1] = acc[t];
        }
        std::copy_n(x + n, kKeep, x);
    }

private:
    static constexpr int kKeep = 2 * kTaps - 1;
    std::array<float, kTaps> odd_;
    std::array<float, kKeep + kMaxIn> history_{};
};

// Low-pass and 2x decimation with the same kind of half-band filter: n output samples from
// 2n input samples, kMaxOut at most per call.
template <int kTaps, int kMaxOut> class HalfBandDown {
public:
    explicit constexpr HalfBandDown(const std::array<float, kTaps>& odd) noexcept : odd_(odd) {}
    void clear() noexcept {
        even_.fill(0.0f);
        oddIn_.fill(0.0f);
    }
    void process(const float* in, int n, float* out) noexcept {
        float* e = even_.data();
        float* o = oddIn_.data();
        for (int t = 0; t < n; ++t) {
            e[kKeep + t] = in[2 * t];
            o[kKeep + t] = in[2 * t + 1];
        }
        for (int t = 0; t < n; ++t) out[t] = 0.5f * e[kTaps + t];
        for (int i = 0; i < kTaps; ++i) {
            const float c = odd_[i];
            const float* before = o + kTaps - 1 - i;
            const float* after = o + kTaps + i;
            for (int t = 0; t < n; ++t) out[t] += c * (before[t] + after[t]);
        }
        std::copy_n(e + n, kKeep, e);
        std::copy_n(o + n, kKeep, o);
    }

private:
    static constexpr int kKeep = 2 * kTaps - 1;
    std::array<float, kTaps> odd_;
    std::array<float, kKeep + kMaxOut> even_{};
    std::array<float, kKeep + kMaxOut> oddIn_{};
};

} // namespace fx
