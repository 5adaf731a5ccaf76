// Compressor: a stereo-linked peak level detector with attack and release smoothing, a
// static curve of slope 1/ratio above the threshold, and the predelay as look-ahead (the
// feed-forward design of Giannoulis, Massberg and Reiss, "Digital dynamic range compressor
// design", JAES 2012). At its defaults a signal peaking below -20 dBFS passes unchanged,
// 4 ms late; a steady 0 dBFS sine settles at -13.3 dBFS.
#pragma once

#include "delay_line.h"
#include "effect.h"
#include "range.h"

#include <array>

namespace fx {

struct CompressorParams {
    float gainDb = kGainDb.init;
    float attackMs = kAttackMs.init;
    float releaseMs = kReleaseMs.init;
    float thresholdDb = kThresholdDb.init;
    float ratio = kRatio.init;
    float predelayMs = kPredelayMs.init;

    // {field, min, max, default}; the look-ahead line holds the longest predelay.
    using R = Range<CompressorParams>;
    static constexpr R kGainDb{&CompressorParams::gainDb, -60, 60, 0}; // make-up gain
    static constexpr R kAttackMs{&CompressorParams::attackMs, 0.01f, 500, 10};
    static constexpr R kReleaseMs{&CompressorParams::releaseMs, 50, 3000, 200};
    static constexpr R kThresholdDb{&CompressorParams::thresholdDb, -60, 0, -20}; // dBFS
    static constexpr R kRatio{&CompressorParams::ratio, 1, 100, 3};
    static constexpr R kPredelayMs{&CompressorParams::predelayMs, 0, 4, 4}; // look-ahead
    static constexpr std::array kRanges{kGainDb,      kAttackMs, kReleaseMs,
                                        kThresholdDb, kRatio,    kPredelayMs};
};

class Compressor final : public Effect {
public:
    explicit Compressor(const CompressorParams& params = {}) : params_(params) {}
    void reset() noexcept override;

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    CompressorParams params_;
    float attackCoeff_ = 0.0f;
    float releaseCoeff_ = 0.0f;
    float threshold_ = 0.1f; // linear
    float slopeLog2_ = 0.0f; // gain exponent: (1/ratio - 1)
    float makeUp_ = 1.0f;
    int lookAheadSamples_ = 0;
    float envelope_ = 0.0f;
    std::array<DelayLine, kMaxChannels> lines_;

    static constexpr int kBlock = 64;
    void processBlock(float* interleaved, int n) noexcept;
    alignas(16) float gain_[kBlock];
    alignas(16) float delayed_[kBlock];
};

} // namespace fx
