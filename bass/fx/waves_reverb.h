// Music reverb: two Schroeder all-passes into a four-line feedback delay network with a
// Hadamard matrix and a second-order damping low-pass in each line (after Jot and Chaigne,
// "Digital delay networks for designing artificial reverberators", AES 1991). The output
// is taken after the lines, so at the defaults (mix 0 dB) nothing of the dry signal
// remains; everything up to 1 kHz decays 60 dB in about 1 s and the highs die within a few
// passes.
#pragma once

#include "biquad.h"
#include "effect.h"
#include "range.h"
#include "reverb_parts.h"

#include <array>

namespace fx {

struct WavesReverbParams {
    float inGainDb = kInGainDb.init;
    float reverbMixDb = kReverbMixDb.init;
    float reverbTimeMs = kReverbTimeMs.init;
    float highFreqRtRatio = kHighFreqRtRatio.init;

    // {field, min, max, default}.
    using R = Range<WavesReverbParams>;
    static constexpr R kInGainDb{&WavesReverbParams::inGainDb, -96, 0, 0};
    static constexpr R kReverbMixDb{&WavesReverbParams::reverbMixDb, -96, 0, 0}; // 0: reverb only
    // RT60 at low frequencies.
    static constexpr R kReverbTimeMs{&WavesReverbParams::reverbTimeMs, 0.001f, 3000, 1000};
    // RT60 at high frequencies over reverbTimeMs.
    static constexpr R kHighFreqRtRatio{&WavesReverbParams::highFreqRtRatio, 0.001f, 0.999f,
                                        0.001f};
    static constexpr std::array kRanges{kInGainDb, kReverbMixDb, kReverbTimeMs, kHighFreqRtRatio};
};

class WavesReverb final : public Effect {
public:
    static constexpr int kLines = 4;
    static constexpr int kMaxBlock = kReverbBlock;

    explicit WavesReverb(const WavesReverbParams& params = {}) : params_(params) {}
    void reset() noexcept override;
    double tailSeconds() const noexcept override { return tailS_; }

private:
    void prepareFor(double sampleRate) override;
    void render(float* interleaved, int frames) noexcept override;

    WavesReverbParams params_;
    float inGain_ = 1.0f;
    float wet_ = 1.0f;
    Diffuser diffuser_;
    NetworkLines<kLines> lines_;
    BiquadLines<kLines, 1> damp_; // damping low-passes with the loop gains folded in
    float outScale_ = 0.0f;
    double tailS_ = 0.0;
    int block_ = kMaxBlock;

    void processBlock(float* interleaved, int n) noexcept;

    // Scratch for one block.
    alignas(16) float in_[kMaxBlock];
    alignas(16) float out_[2][kMaxBlock];
    alignas(16) float v_[kLines][kMaxBlock];
};

} // namespace fx
