// Compressor: a stereo-linked peak level detector with attack and release smoothing, a
// static curve of slope 1/ratio above the threshold, and the predelay as look-ahead (the
// feed-forward design of Giannoulis, Massberg and Reiss, "Digital dynamic range compressor
// design", JAES 2012). At its defaults a signal peaking below -20 dBFS passes unchanged,
// 4 ms late; a steady 0 dBFS sine settles at -13.3 dBFS.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct CompressorParams {
    float gainDb = 0.0f;        // -60..60, make-up gain
    float attackMs = 10.0f;     // 0.01..500
    float releaseMs = 200.0f;   // 50..3000
    float thresholdDb = -20.0f; // -60..0, dBFS
    float ratio = 3.0f;         // 1..100
    float predelayMs = 4.0f;    // 0..4, look-ahead
};

class Compressor final : public Effect {
public:
    explicit Compressor(const CompressorParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override;
    void process(float* interleaved, int frames) noexcept override;

private:
    CompressorParams params_;
    int channels_ = 2;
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
