// Distortion: pre-emphasis low-pass, a memoryless soft-clipping waveshaper and a post
// band-pass (the classic overdrive chain of Zoelzer, "DAFX", ch. 5; biquads after the audio
// EQ cookbook). The shaper saturates at full scale whatever the drive, so the output gains
// harmonics, stops growing with the input, and the output gain sets its loud level.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct DistortionParams {
    float gainDb = -18.0f;                   // -60..0, output level
    float edgePercent = 15.0f;               // 0..100, drive into the shaper
    float postEqCenterFrequencyHz = 2400.0f; // 100..8000
    float postEqBandwidthHz = 2400.0f;       // 100..8000
    float preLowpassCutoffHz = 8000.0f;      // 100..8000
};

class Distortion final : public Effect {
public:
    explicit Distortion(const DistortionParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override;
    void process(float* interleaved, int frames) noexcept override;

private:
    DistortionParams params_;
    int channels_ = 2;
    float drive_ = 1.0f;
    float outGain_ = 1.0f;
    BiquadCoefficients lowPass_;
    BiquadCoefficients bandPass_;
    std::array<BiquadState, kMaxChannels> lowState_{};
    std::array<BiquadState, kMaxChannels> bandState_{};

    static constexpr int kBlock = 64;
    void processBlock(float* interleaved, int n) noexcept;
    alignas(16) float scratch_[kMaxChannels][kBlock];
};

} // namespace fx
