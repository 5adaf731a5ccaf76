#include "compressor.h"

#include "blocks.h"
#include "fast_math.h"
#include "units.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace fx {

namespace {

// Coefficient of a one-pole smoother with time constant ms.
float SmoothingCoeff(double ms, double sampleRate) {
    return static_cast<float>(1.0 - std::exp(-1.0 / (ms * 1e-3 * sampleRate)));
}

} // namespace

void Compressor::prepareFor(double sampleRate) {
    using P = CompressorParams;
    attackCoeff_ = SmoothingCoeff(P::kAttackMs.of(params_), sampleRate);
    releaseCoeff_ = SmoothingCoeff(P::kReleaseMs.of(params_), sampleRate);
    threshold_ = DbToGain(P::kThresholdDb.of(params_));
    slopeLog2_ = 1.0f / P::kRatio.of(params_) - 1.0f;
    makeUp_ = DbToGain(P::kGainDb.of(params_));
    const double predelayMs = P::kPredelayMs.of(params_);
    lookAheadSamples_ = static_cast<int>(std::lround(predelayMs * 1e-3 * sampleRate));
    const int maxSamples =
        static_cast<int>(std::ceil(P::kPredelayMs.max * 1e-3 * sampleRate)) + 1 + kBlock;
    for (auto& line : lines_) line.allocate(maxSamples);
    reset();
}

void Compressor::reset() noexcept {
    for (auto& line : lines_) line.clear();
    envelope_ = 0.0f;
}

void Compressor::render(float* interleaved, int frames) noexcept {
    ForEachBlock(interleaved, frames, channels(), kBlock,
                 [this](float* block, int n) { processBlock(block, n); });
}

void Compressor::processBlock(float* io, int n) noexcept {
    // The detector hears the input now; the gain lands on the input of predelay ago, so
    // the attack has already begun when a transient comes out.
    float env = envelope_;
    const float attack = attackCoeff_;
    const float release = releaseCoeff_;
    const float keepAttack = 1.0f - attack;
    const float keepRelease = 1.0f - release;
    for (int t = 0; t < n; ++t) {
        float peak = std::fabs(io[t * channels()]);
        if (channels() == 2) peak = std::max(peak, std::fabs(io[2 * t + 1]));
        // Both candidates, then a select: the recursion is one multiply-add long.
        const float rising = keepAttack * env + attack * peak;
        const float falling = keepRelease * env + release * peak;
        env = peak > env ? rising : falling;
        gain_[t] = env;
    }
    envelope_ = env;

    // Static curve: unity below the threshold (log2 of 1 is 0), slope 1/ratio above.
    const float invThreshold = 1.0f / threshold_;
    const float slope = slopeLog2_;
    const float makeUp = makeUp_;
    constexpr std::int32_t kOneBits = 0x3F800000; // 1.0f
    for (int t = 0; t < n; ++t) {
        // max(level / threshold, 1) on the bits: positive floats order like their bits, and
        // an integer select keeps the loop free of float branches so that it vectorises.
        const auto bits = std::bit_cast<std::int32_t>(gain_[t] * invThreshold);
        const float over = std::bit_cast<float>(bits > kOneBits ? bits : kOneBits);
        gain_[t] = makeUp * FastExp2(slope * FastLog2(over));
    }

    for (int ch = 0; ch < channels(); ++ch) {
        for (int t = 0; t < n; ++t) delayed_[t] = io[t * channels() + ch];
        lines_[ch].writeBlock(delayed_, n);
        lines_[ch].readBlock(n + lookAheadSamples_, n, delayed_);
        for (int t = 0; t < n; ++t) io[t * channels() + ch] = gain_[t] * delayed_[t];
    }
}

} // namespace fx
