// Music reverb: two Schroeder all-passes into a four-line feedback delay network with a
// Hadamard matrix and a second-order damping low-pass in each line (after Jot and Chaigne,
// "Digital delay networks for designing artificial reverberators", AES 1991). The output
// is taken after the lines, so at the defaults (mix 0 dB) nothing of the dry signal
// remains; everything up to 1 kHz decays 60 dB in about 1 s and the highs die within a few
// passes.
#pragma once

#include "dsp.h"
#include "effect.h"

#include <array>

namespace fx {

struct WavesReverbParams {
    float inGainDb = 0.0f;          // -96..0
    float reverbMixDb = 0.0f;       // -96..0; 0 is reverb only
    float reverbTimeMs = 1000.0f;   // 0.001..3000, RT60 at low frequencies
    float highFreqRtRatio = 0.001f; // 0.001..0.999, RT60 at high frequencies over reverbTimeMs
};

class WavesReverb final : public Effect {
public:
    static constexpr int kLines = 4;
    // Frames per inner block, never longer than the shortest recirculating delay.
    static constexpr int kMaxBlock = 64;

    explicit WavesReverb(const WavesReverbParams& params = {}) : params_(params) {}
    void prepare(double sampleRate, int channels) override;
    void reset() noexcept override;
    void process(float* interleaved, int frames) noexcept override;
    double tailSeconds() const noexcept override { return tailS_; }

private:
    WavesReverbParams params_;
    int channels_ = 2;
    float inGain_ = 1.0f;
    float wet_ = 1.0f;
    std::array<DelayLine, 2> diffusers_;
    std::array<int, 2> diffuserDelay_{};
    MultiDelay lines_;
    std::array<int, kLines> length_{};
    BiquadLines<kLines, 1> damp_; // damping low-passes with the loop gains folded in
    float outScale_ = 0.0f;
    double tailS_ = 0.0;
    int block_ = kMaxBlock;

    void processBlock(float* interleaved, int n) noexcept;

    // Scratch for one block.
    alignas(16) float in_[kMaxBlock];
    alignas(16) float tmp_[kMaxBlock];
    alignas(16) float out_[2][kMaxBlock];
    alignas(16) float v_[kLines][kMaxBlock];
};

} // namespace fx
